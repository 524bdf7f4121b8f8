#pragma once
// What the TLS harnesses share: one certificate and signer made at start-up, and
// configurations whose verifier hooks accept anything so that inputs reach deep states.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/signing.hpp"

namespace vorna::transport::tls::fuzz {

struct Identity {
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> der;
  SignerHook signer;
};

inline const Identity& identity() {
  static const Identity id = [] {
    Identity i;
    i.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, i.key);
    X509_sign(x, i.key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    i.der.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    i.signer = *classical_signer(i.key, i.der);
    return i;
  }();
  return id;
}

inline Config config(Role role, uint8_t flags) {
  Config c;
  c.role = role;
  c.signer = identity().signer;
  c.verify_certificate = [](std::span<const uint8_t>) -> Result<void> { return {}; };
  c.verify_signature = [](auto, auto, auto, auto) -> Result<void> { return {}; };
  c.require_client_certificate = flags & 1;
  if (flags & 2) c.alpn = {"vorna/1", "h2"};
  // x25519 alone lets an input carry a valid key share (any 32 bytes of a non-weak point).
  if (flags & 4) {
    c.groups = {group::kX25519};
  } else {
    c.groups = {group::kX25519, group::kSecp256r1};
    c.key_share_groups = std::vector<uint16_t>{group::kSecp256r1};
  }
  c.server_name = "vorna";
  c.max_handshake_message = 16384;
  return c;
}

}  // namespace vorna::transport::tls::fuzz
