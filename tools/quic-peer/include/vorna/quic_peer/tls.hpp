#pragma once
// GnuTLS pieces of the peer: the certificate a side presents, the TLS 1.3 session set up for
// QUIC (priority, ALPN, SNI, pin check) and the names of what was negotiated.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/quic_peer/options.hpp"

namespace vorna::quic_peer {

// A certificate with its private key, loaded into GnuTLS credentials.
class Identity {
 public:
  // A fresh self-signed certificate (CN and DNS name "vorna", valid from a day ago for a year).
  static Result<Identity> generate(KeyType type);
  // Certificate and key files, PEM or DER; both empty: credentials without a certificate.
  static Result<Identity> load(const std::string& cert_file, const std::string& key_file);

  gnutls_certificate_credentials_t credentials() const { return cred_.get(); }
  const std::vector<uint8_t>& der() const { return der_; }
  // Lowercase hex SHA-256 of der().
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
  };
  std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, Free> cred_;
  std::vector<uint8_t> der_;
  std::string fingerprint_;
};

// Lowercase hex SHA-256.
std::string sha256_hex(std::span<const uint8_t> bytes);

// The TLS side of one QUIC connection.
struct TlsSetup {
  bool server = false;
  std::vector<std::string> alpn;
  std::vector<std::string> groups;   // priority keywords; empty: GnuTLS defaults
  std::vector<std::string> ciphers;  // priority keywords; empty: GnuTLS defaults
  std::string sni;                   // client only; empty: none
  // The peer must present a certificate whose DER has this SHA-256 (lowercase hex). Without it
  // a client accepts any server certificate and a server asks for none.
  std::optional<std::string> pin;
  gnutls_certificate_credentials_t credentials = nullptr;  // ours (a client may go without)

  TlsSetup() = default;
  // ALPN, groups and suites from the command line.
  explicit TlsSetup(const Common& c) : alpn(c.alpn), groups(c.groups), ciphers(c.ciphers) {}
};

// The GnuTLS priority string: TLS 1.3 only, no middlebox compatibility mode, the given groups
// and suites first in their order.
std::string priority_string(const TlsSetup& s);

// What the session pointer holds: ngtcp2's GnuTLS helper reads the conn_ref at its start, our
// certificate check reads the setup.
struct SessionRef {
  ngtcp2_crypto_conn_ref conn_ref{};
  const TlsSetup* setup = nullptr;
  std::string verify_error;  // why our side refused the handshake, when it did
};

// A session configured for QUIC through ngtcp2's GnuTLS helper. `ref` and `ref->setup` must
// outlive the session.
Result<gnutls_session_t> make_session(SessionRef* ref);

// Names of what was negotiated: "x25519", "secp256r1", ...; "TLS_AES_128_GCM_SHA256", ...
std::string group_name(gnutls_session_t session);
std::string cipher_name(gnutls_session_t session);
// The negotiated ALPN protocol, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace vorna::quic_peer
