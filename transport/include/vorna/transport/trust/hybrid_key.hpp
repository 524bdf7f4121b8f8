#pragma once
// The hybrid signing key of a session: ECDSA P-256 and ML-DSA-65 signing together under the
// private TLS signature scheme 0xFE65. A signature is
//   u16 n (big-endian, 1..72) || ECDSA P-256/SHA-256 DER over (ECDSA context || m) || ML-DSA-65 over m
// (hedged, with the ML-DSA context string), n + 3311 bytes in all.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::transport {

inline constexpr uint16_t kHybridScheme = 0xFE65;
inline constexpr size_t kHybridEcdsaMaxLength = 72;   // largest DER ECDSA P-256 signature
inline constexpr size_t kHybridMldsaLength = 3309;     // ML-DSA-65 signature
inline constexpr size_t kHybridOverhead = 2 + kHybridMldsaLength;  // total = n + 3311

// What the signer reports to the TLS library as its key's algorithm.
enum class HybridKeyAlgorithm : uint8_t { Ecdsa };

// ECDSA P-256 key pair and ML-DSA-65 key pair. Immutable once built; the 4032-byte ML-DSA
// signing key is overwritten with zeros when the key is released.
class HybridKey {
 public:
  // Loads the ECDSA key from PKCS#8 DER (P-256 only) and regenerates the ML-DSA-65 pair from
  // its 32-byte seed. Errors: "identity: ECDSA key rejected: <cause>",
  // "identity: ML-DSA key rejected: <cause>".
  static Result<HybridKey> load(std::span<const uint8_t> pkcs8_der, std::span<const uint8_t> mldsa_seed);

  HybridKey(HybridKey&&) noexcept;
  HybridKey& operator=(HybridKey&&) noexcept;
  HybridKey(const HybridKey&) = delete;
  HybridKey& operator=(const HybridKey&) = delete;
  ~HybridKey();

  // The 65-byte uncompressed ECDSA public point and the 1952-byte ML-DSA-65 public key.
  std::span<const uint8_t> ecdsa_public_point() const { return ecdsa_point_; }
  std::span<const uint8_t> mldsa_public_key() const { return mldsa_public_; }

  // "HybridKey(ecdsa-p256 + ml-dsa-65)"; never any key bytes.
  std::string to_string() const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const;
  };
  HybridKey() = default;
  friend Result<std::vector<uint8_t>> hybrid_sign(const HybridKey& key, std::span<const uint8_t> message);

  std::unique_ptr<EVP_PKEY, PkeyFree> ecdsa_;
  std::vector<uint8_t> ecdsa_point_;
  crypto::SecretBytes mldsa_secret_;
  std::vector<uint8_t> mldsa_public_;
};

// Signs the message (the TLS 1.3 CertificateVerify content) with both keys. Errors:
// "identity: ECDSA signing failed", "identity: ML-DSA signing failed: <cause>".
Result<std::vector<uint8_t>> hybrid_sign(const HybridKey& key, std::span<const uint8_t> message);

// The signer chosen for one handshake: scheme 0xFE65 over a shared key.
class HybridSigner {
 public:
  uint16_t scheme() const { return kHybridScheme; }
  Result<std::vector<uint8_t>> sign(std::span<const uint8_t> message) const { return hybrid_sign(*key_, message); }

 private:
  friend class SharedHybridKey;
  explicit HybridSigner(std::shared_ptr<const HybridKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const HybridKey> key_;
};

// A shared handle to one HybridKey: the signing key the TLS library asks for a scheme, and the
// signer it then uses. Several handshakes may sign with it at once.
class SharedHybridKey {
 public:
  explicit SharedHybridKey(HybridKey key);

  // Given the peer's signature_algorithms: a signer exactly when the list holds 0xFE65.
  std::optional<HybridSigner> choose_scheme(std::span<const uint16_t> peer_schemes) const;
  HybridKeyAlgorithm algorithm() const { return HybridKeyAlgorithm::Ecdsa; }
  Result<std::vector<uint8_t>> sign(std::span<const uint8_t> message) const { return hybrid_sign(*key_, message); }

  const HybridKey& key() const { return *key_; }
  // "SharedHybridKey(HybridKey(ecdsa-p256 + ml-dsa-65))".
  std::string to_string() const;

 private:
  std::shared_ptr<const HybridKey> key_;
};

std::ostream& operator<<(std::ostream& os, const HybridKey& key);
std::ostream& operator<<(std::ostream& os, const SharedHybridKey& key);

}  // namespace vorna::transport
