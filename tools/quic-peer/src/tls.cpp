/*
 * Builds the GnuTLS side of a QUIC connection: a certificate identity, generated or loaded, and a
 * TLS 1.3 session configured from a TlsSetup. make_session() stores a SessionRef pointer in the
 * session; verify_pin() and require_alpn() fetch it during the handshake and leave a readable
 * reason in verify_error when they refuse. The SessionRef, its setup and the credentials therefore
 * have to outlive the session. The functions at the end turn negotiated values into the words of
 * the handshake line.
 */
#include "vorna/quic_peer/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cctype>
#include <ctime>

#include "vorna/base/hex.hpp"

namespace vorna::quic_peer {

namespace {

tl::unexpected<Error> tls_fail(const std::string& what, int rv) {
  return fail(ErrorKind::Other, what + ": " + gnutls_strerror(rv));
}

// Frees a GnuTLS object when it goes out of scope.
template <class T, void (*F)(T)>
struct Owned {
  // Null until an init call fills it, so an early return before that frees nothing. Copying is
  // deleted because two owners would free the handle twice.
  T v{};
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (v) F(v);
  }
};
using OwnedKey = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using OwnedCrt = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;

std::vector<uint8_t> copy_datum(const gnutls_datum_t& d) { return std::vector<uint8_t>(d.data, d.data + d.size); }

// A verify hook for both sides: the peer's leaf certificate must match the pin.
int verify_pin(gnutls_session_t session) {
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  // Without a pin the hook accepts whatever certificate came, or none, and leaves verify_error
  // alone.
  if (!ref || !ref->setup || !ref->setup->pin) return 0;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    ref->verify_error = "the peer sent no certificate";
    return GNUTLS_E_NO_CERTIFICATE_FOUND;
  }
  // Hashes the whole DER encoding of the leaf, so names, dates and issuer play no part and a
  // self-signed certificate can match. The strings are compared as they are: the pin has to use
  // the same letter case as to_hex().
  const std::string got = sha256_hex(std::span<const uint8_t>(certs[0].data, certs[0].size));
  // Fingerprints are public; a plain comparison leaks nothing worth hiding.
  if (got != *ref->setup->pin) {
    ref->verify_error = "peer certificate " + got + " does not match the pin";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Server: QUIC needs an agreed application protocol (no_application_protocol otherwise).
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) != 0 || p.size == 0) {
    if (auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session)))
      ref->verify_error = "no common ALPN protocol";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// The 32 digest bytes become 64 hex characters, the form in which pins and fingerprints are
// compared.
std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> d{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), d.data());
  return to_hex(d);
}

// Makes a new key and a self-signed certificate on each call, so the fingerprint changes from run
// to run and a client has to be told it anew.
Result<Identity> Identity::generate(KeyType type) {
  OwnedKey key;
  OwnedCrt crt;
  int rv = gnutls_x509_privkey_init(&key.v);
  if (rv == 0) {
    rv = type == KeyType::Ed25519
             ? gnutls_x509_privkey_generate(key.v, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0)
             : gnutls_x509_privkey_generate(key.v, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rv != 0) return tls_fail("generate key", rv);
  if ((rv = gnutls_x509_crt_init(&crt.v)) != 0) return tls_fail("certificate", rv);

  std::array<uint8_t, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  // For example, 0x80 becomes 0x01 and 0xFE becomes 0x7F: the sign bit is cleared, and the low bit
  // keeps the first byte from being zero, which DER would drop.
  serial[0] = uint8_t((serial[0] & 0x7F) | 0x01);  // positive and exactly 16 bytes
  // Validity starts 86400 s (one day) before this time, so a peer whose clock runs somewhat behind
  // does not see a certificate from the future.
  const time_t now = std::time(nullptr);
  static constexpr char kName[] = "vorna";
  // A braced list is evaluated from left to right, so the signature comes last and covers the
  // fields set before it. The calls all run even if one fails; the loop then reports the first
  // error.
  const int steps[] = {
      gnutls_x509_crt_set_version(crt.v, 3),
      gnutls_x509_crt_set_serial(crt.v, serial.data(), serial.size()),
      gnutls_x509_crt_set_dn_by_oid(crt.v, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1),
      gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_DNSNAME, kName, sizeof kName - 1, GNUTLS_FSAN_SET),
      gnutls_x509_crt_set_activation_time(crt.v, now - 86400),
      gnutls_x509_crt_set_expiration_time(crt.v, now + 365 * 86400),
      gnutls_x509_crt_set_key(crt.v, key.v),
      gnutls_x509_crt_set_basic_constraints(crt.v, 0, -1),
      gnutls_x509_crt_set_key_usage(crt.v, GNUTLS_KEY_DIGITAL_SIGNATURE),
      gnutls_x509_crt_sign2(crt.v, crt.v, key.v, type == KeyType::Ed25519 ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256, 0),
  };
  for (int s : steps)
    if (s != 0) return tls_fail("self-signed certificate", s);

  Identity id;
  gnutls_certificate_credentials_t cred = nullptr;
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) != 0) return tls_fail("credentials", rv);
  // From here on id owns the credentials, so the error returns below free them.
  id.cred_.reset(cred);
  // A result above 0 is also success here, hence the test for a negative value. The credentials
  // keep their own copy, since key and crt are freed on return.
  if ((rv = gnutls_certificate_set_x509_key(cred, &crt.v, 1, key.v)) < 0) return tls_fail("credentials", rv);
  gnutls_datum_t der{};
  if ((rv = gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_DER, &der)) != 0) return tls_fail("export certificate", rv);
  id.der_ = copy_datum(der);
  // gnutls_x509_crt_export2() allocated this buffer, so it is freed after the copy; load() gets a
  // borrowed one and must not free it.
  gnutls_free(der.data);
  id.fingerprint_ = sha256_hex(id.der_);
  return id;
}

// With an empty cert_file the result holds credentials without a certificate and no fingerprint,
// which suits a client that has none to present.
Result<Identity> Identity::load(const std::string& cert_file, const std::string& key_file) {
  Identity id;
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return tls_fail("credentials", rv);
  id.cred_.reset(cred);
  if (!cert_file.empty()) {
    // PEM is tried first, then DER. If both fail, the message carries the error of the DER
    // attempt.
    rv = gnutls_certificate_set_x509_key_file2(cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0)
      rv = gnutls_certificate_set_x509_key_file2(cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_DER, nullptr, 0);
    if (rv < 0) return tls_fail("load " + cert_file + " and " + key_file, rv);
    gnutls_datum_t der{};
    if ((rv = gnutls_certificate_get_crt_raw(cred, 0, 0, &der)) != 0) return tls_fail("read " + cert_file, rv);
    id.der_ = copy_datum(der);  // owned by the credentials
    id.fingerprint_ = sha256_hex(id.der_);
  }
  return id;
}

// A list that is not empty replaces the default set: the groups {"GROUP-X25519"} append
// ":-GROUP-ALL:+GROUP-X25519". Names have to be in GnuTLS priority syntax, and their order is the
// order of preference.
std::string priority_string(const TlsSetup& s) {
  // QUIC needs TLS 1.3 and forbids its middlebox compatibility mode, so both are fixed here
  // whatever the setup says.
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
  if (!s.groups.empty()) {
    p += ":-GROUP-ALL";
    for (const std::string& g : s.groups) p += ":+" + g;
  }
  if (!s.ciphers.empty()) {
    p += ":-CIPHER-ALL";
    for (const std::string& c : s.ciphers) p += ":+" + c;
  }
  return p;
}

// On success the caller owns the session and has to deinit it. ref and ref->setup must not be
// null.
Result<gnutls_session_t> make_session(SessionRef* ref) {
  const TlsSetup& s = *ref->setup;
  gnutls_session_t session = nullptr;
  int rv = gnutls_init(&session, (s.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS |
                                     GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_fail("TLS session", rv);
  // Failures after gnutls_init() have to leave through here, or the session leaks.
  auto give_up = [&](const std::string& what, int code) {
    gnutls_deinit(session);
    return tls_fail(what, code);
  };
  const std::string prio = priority_string(s);
  const char* err_at = nullptr;
  // err_at points into prio, so the message is built while that string is alive.
  if ((rv = gnutls_priority_set_direct(session, prio.c_str(), &err_at)) != 0)
    return give_up("TLS priority at '" + std::string(err_at ? err_at : prio.c_str()) + "'", rv);
  if ((s.server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                : ngtcp2_crypto_gnutls_configure_client_session(session)) != 0)
    return give_up("QUIC set-up of the TLS session", GNUTLS_E_INTERNAL_ERROR);
  // ngtcp2's GnuTLS callbacks read this same pointer as an ngtcp2_crypto_conn_ref, so SessionRef
  // has to stay readable as one from its first byte.
  gnutls_session_set_ptr(session, ref);
  if (s.credentials && (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, s.credentials)) != 0)
    return give_up("TLS credentials", rv);

  std::vector<gnutls_datum_t> protos;
  for (const std::string& a : s.alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  if (!protos.empty()) {
    // With server precedence the order of s.alpn decides when client and server share several
    // protocols.
    const unsigned flags = GNUTLS_ALPN_MANDATORY | (s.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    if ((rv = gnutls_alpn_set_protocols(session, protos.data(), unsigned(protos.size()), flags)) != 0)
      return give_up("ALPN protocols", rv);
  }
  if (s.server) {
    // Runs once the ClientHello is processed, when the protocol choice is known, and so also stops
    // a client that offered no ALPN at all.
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
    // A client certificate is demanded only when there is a pin to hold it against.
    if (s.pin) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  } else if (!s.sni.empty()) {
    if ((rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, s.sni.data(), s.sni.size())) != 0)
      return give_up("server name", rv);
  }
  gnutls_session_set_verify_function(session, verify_pin);
  return session;
}

// The fixed spellings are compared word for word by the interop tests; other groups fall back to
// GnuTLS's own name in lower case.
std::string group_name(gnutls_session_t session) {
  const gnutls_group_t g = gnutls_group_get(session);
  switch (g) {
    case GNUTLS_GROUP_X25519: return "x25519";
    case GNUTLS_GROUP_X448: return "x448";
    case GNUTLS_GROUP_SECP256R1: return "secp256r1";
    case GNUTLS_GROUP_SECP384R1: return "secp384r1";
    case GNUTLS_GROUP_SECP521R1: return "secp521r1";
    default: break;
  }
  const char* n = gnutls_group_get_name(g);
  std::string out = n ? n : "unknown";
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// GnuTLS reports the cipher alone, but in TLS 1.3 each of these ciphers belongs to one suite, so
// the full suite name with its hash can be given.
std::string cipher_name(gnutls_session_t session) {
  switch (gnutls_cipher_get(session)) {
    case GNUTLS_CIPHER_AES_128_GCM: return "TLS_AES_128_GCM_SHA256";
    case GNUTLS_CIPHER_AES_256_GCM: return "TLS_AES_256_GCM_SHA384";
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return "TLS_CHACHA20_POLY1305_SHA256";
    case GNUTLS_CIPHER_AES_128_CCM: return "TLS_AES_128_CCM_SHA256";
    default: break;
  }
  const char* n = gnutls_cipher_get_name(gnutls_cipher_get(session));
  return n ? n : "unknown";
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace vorna::quic_peer
