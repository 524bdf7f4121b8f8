/*
 * Supplies the default suite and signature lists and filters a provider's suites down to TLS 1.3.
 * The default lists are built once and returned by reference. Their order matters: tls13_suites
 * keeps it, and it carries over into the TLS configurations.
 */
#include "vorna/transport/trust/crypto_provider.hpp"

#include "vorna/transport/tls/types.hpp"

namespace vorna::transport {

const std::vector<uint16_t>& default_cipher_suites() {
  static const std::vector<uint16_t> suites{
      tls::suite::kAes256GcmSha384,
      tls::suite::kAes128GcmSha256,
      tls::suite::kChacha20Poly1305Sha256,
      tls12_suite::kEcdheEcdsaAes256GcmSha384,
      tls12_suite::kEcdheEcdsaAes128GcmSha256,
      tls12_suite::kEcdheEcdsaChacha20Poly1305Sha256,
      tls12_suite::kEcdheRsaAes256GcmSha384,
      tls12_suite::kEcdheRsaAes128GcmSha256,
      tls12_suite::kEcdheRsaChacha20Poly1305Sha256,
  };
  return suites;
}

const std::vector<uint16_t>& default_signature_schemes() {
  static const std::vector<uint16_t> schemes{
      tls::scheme::kEcdsaSecp256r1Sha256, tls::scheme::kEcdsaSecp384r1Sha384, tls::scheme::kEd25519,
      tls::scheme::kRsaPssRsaeSha256,     tls::scheme::kRsaPssRsaeSha384,     tls::scheme::kRsaPssRsaeSha512,
  };
  return schemes;
}

// A TLS 1.3 suite added to the defaults has to be listed here too, or tls13_suites drops it
// without an error.
bool is_tls13_suite(uint16_t suite) {
  return suite == tls::suite::kAes128GcmSha256 || suite == tls::suite::kAes256GcmSha384 ||
         suite == tls::suite::kChacha20Poly1305Sha256;
}

std::vector<uint16_t> tls13_suites(const CryptoProvider& provider) {
  std::vector<uint16_t> out;
  for (uint16_t s : provider.cipher_suites)
    if (is_tls13_suite(s)) out.push_back(s);
  return out;
}

}  // namespace vorna::transport
