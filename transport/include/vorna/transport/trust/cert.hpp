#pragma once
// The self-signed hybrid certificate of one session run and the check of a peer's hybrid
// handshake signature. The certificate carries an ECDSA P-256 subject key and, in the
// non-critical extension 2.5.29.72 (subjectAltPublicKeyInfo), the ML-DSA-65 public key as a
// DER SubjectPublicKeyInfo; the peer's pin on the whole DER binds both keys.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/transport/trust/hybrid_key.hpp"

namespace vorna::transport {

// Largest certificate the check parses (2^28 - 1 bytes).
inline constexpr size_t kMaxCertificateSize = (size_t{1} << 28) - 1;
inline constexpr size_t kMldsaSpkiSize = 1974;  // the DER SubjectPublicKeyInfo of an ML-DSA-65 key

struct SessionCert {
  std::vector<uint8_t> cert_der;   // the self-signed certificate, DER
  crypto::SecretBytes key_der;     // the ECDSA P-256 private key, PKCS#8 DER
  std::string fingerprint;         // 64 lowercase hex characters of SHA-256 over cert_der
  crypto::SecretBytes mldsa_seed;  // 32 bytes; the ML-DSA-65 key pair is generated from it
};

// A fresh certificate and fresh keys. Errors: "keygen: <cause>", "keygen: OS random source
// failed", "cert params: <cause>", "self-sign: <cause>".
Result<SessionCert> generate_self_signed_cert();

// What the TLS configurations present in both roles: a chain of one certificate and its key
// (no OCSP response).
struct CertifiedKey {
  std::vector<std::vector<uint8_t>> chain;
  SharedHybridKey key;
};

// Loads the session's keys and checks that they are the keys of its certificate. Errors:
// "identity: ECDSA key rejected: <cause>", "identity: ML-DSA key rejected: <cause>",
// "identity: certificate rejected: <cause>".
Result<CertifiedKey> load_hybrid_key(const SessionCert& cert);

// The DER SubjectPublicKeyInfo of an ML-DSA-65 public key (1952 bytes in, 1974 bytes out).
std::vector<uint8_t> mldsa65_spki(std::span<const uint8_t> public_key);

// The hybrid check of a peer's TLS 1.3 CertificateVerify: the scheme, the end-entity
// certificate (its P-256 key and its one ML-DSA-65 alternative key), the signature layout and
// both halves (both are always verified). Every error text begins "vorna: ".
Result<void> verify_hybrid_signature(std::span<const uint8_t> certificate_der, uint16_t scheme,
                                     std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace vorna::transport
