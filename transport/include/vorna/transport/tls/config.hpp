#pragma once
// What one side of a TLS 1.3 handshake offers, accepts and checks. Certificates, keys and
// verification are the caller's: the engine asks a signer hook for a certificate and a signature
// and hands the peer's certificate and CertificateVerify to verifier hooks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::tls {

// The certificate and signing function chosen for one handshake.
struct Signer {
  uint16_t scheme = 0;                     // must be one the peer listed
  std::vector<uint8_t> certificate_der;    // the end-entity certificate (a chain of one)
  // Signs the CertificateVerify content; an error ends the handshake with internal_error.
  std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t> content)> sign;
};

// Given the peer's signature_algorithms list (its order), a signer, or nullopt when no scheme fits.
using SignerHook = std::function<std::optional<Signer>(std::span<const uint16_t> peer_schemes)>;

// Accepts or refuses the peer's end-entity certificate (DER, exactly as received). An error
// text ends the handshake with bad_certificate.
using CertificateHook = std::function<Result<void>(std::span<const uint8_t> certificate_der)>;

// Checks the peer's CertificateVerify: its certificate, the scheme, the content it signed and the
// signature. An error text ends the handshake with decrypt_error.
using SignatureHook =
    std::function<Result<void>(std::span<const uint8_t> certificate_der, uint16_t scheme,
                               std::span<const uint8_t> signed_content, std::span<const uint8_t> signature)>;

struct Config {
  Role role = Role::Client;

  // Offered (client) or accepted (server) in this order of preference.
  std::vector<uint16_t> cipher_suites{suite::kAes256GcmSha384, suite::kAes128GcmSha256,
                                      suite::kChacha20Poly1305Sha256};
  // Server: choose the first of its own suites that the client offers; otherwise the client's
  // first suite that the server has. Groups always go by the server's order.
  bool server_preference = false;

  std::vector<uint16_t> groups{group::kX25519MlKem768, group::kX25519, group::kSecp256r1,
                               group::kSecp384r1};
  // Client: the groups it sends key shares for; nullopt means the first two of `groups`.
  std::optional<std::vector<uint16_t>> key_share_groups;

  // Listed in signature_algorithms (ClientHello; CertificateRequest on the server) and the only
  // schemes accepted in the peer's CertificateVerify.
  std::vector<uint16_t> signature_schemes{scheme::kEcdsaSecp256r1Sha256, scheme::kEcdsaSecp384r1Sha384,
                                          scheme::kEd25519, scheme::kRsaPssRsaeSha256,
                                          scheme::kRsaPssRsaeSha384, scheme::kRsaPssRsaeSha512};

  SignerHook signer;                 // server: required; client: used when a certificate is requested
  CertificateHook verify_certificate;  // required wherever a peer certificate is checked
  SignatureHook verify_signature;    // empty: the built-in classical schemes against the certificate key

  // Server: ask for a client certificate (mandatory, no CA hints, empty context).
  bool require_client_certificate = false;

  // Client: offered in this order; server: the first of its own that the client offers. With a
  // list on both sides and nothing in common the server refuses with no_application_protocol.
  std::vector<std::string> alpn;

  // Client: the name sent as SNI; an IP literal (or empty) sends none.
  std::string server_name;

  // QUIC: no records, CCS, KeyUpdate or EndOfEarlyData; transport parameters carried both ways.
  bool quic = false;
  std::vector<uint8_t> quic_transport_parameters;

  // Largest handshake message accepted (the hybrid certificate is about 6 KB, its
  // CertificateVerify about 3.4 KB).
  size_t max_handshake_message = 64 * 1024;

  // Records sent under one key before a KeyUpdate; 0 uses the suite's limit (2^24 for AES-GCM).
  uint64_t key_update_after_records = 0;
};

// Checks a configuration before use; the texts name the first problem found.
Result<void> validate(const Config& cfg);

}  // namespace vorna::transport::tls
