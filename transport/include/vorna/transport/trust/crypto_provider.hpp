#pragma once
// The crypto provider record of the peer TLS configurations: the cipher suites and key-exchange
// groups offered, in order, and the classical signature schemes the provider verifies.
#include <cstdint>
#include <memory>
#include <vector>

namespace vorna::transport {

// The TLS 1.2 suites the provider lists (IANA). The configurations allow TLS 1.3 only, so
// these are never offered or negotiated.
namespace tls12_suite {
inline constexpr uint16_t kEcdheEcdsaAes256GcmSha384 = 0xC02C;
inline constexpr uint16_t kEcdheEcdsaAes128GcmSha256 = 0xC02B;
inline constexpr uint16_t kEcdheEcdsaChacha20Poly1305Sha256 = 0xCCA9;
inline constexpr uint16_t kEcdheRsaAes256GcmSha384 = 0xC030;
inline constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xC02F;
inline constexpr uint16_t kEcdheRsaChacha20Poly1305Sha256 = 0xCCA8;
}  // namespace tls12_suite

struct CryptoProvider {
  std::vector<uint16_t> cipher_suites;      // IANA codes, in order of preference
  std::vector<uint16_t> kx_groups;          // IANA codes, in order of preference
  std::vector<uint16_t> signature_schemes;  // the classical schemes verified, in order
};

using SharedCryptoProvider = std::shared_ptr<const CryptoProvider>;

// The nine suites of the default provider in their default order: the three TLS 1.3 suites
// (AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305), then the six TLS 1.2 suites.
const std::vector<uint16_t>& default_cipher_suites();
// The classical signature schemes of the default provider, in order.
const std::vector<uint16_t>& default_signature_schemes();

// True for the suites of TLS 1.3 (0x1301..0x1303).
bool is_tls13_suite(uint16_t suite);
// The provider's suites that TLS 1.3 can use, in the provider's order.
std::vector<uint16_t> tls13_suites(const CryptoProvider& provider);

}  // namespace vorna::transport
