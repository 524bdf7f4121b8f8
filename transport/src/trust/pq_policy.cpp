/*
 * Works out the post-quantum mode from a setting byte and the VORNA_PQ variable, and turns it into
 * a list of key-exchange groups.
 */
#include "vorna/transport/trust/pq_policy.hpp"

#include "vorna/base/env.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport {
uint8_t parse_pq_mode(std::string_view text) { return core::parse_pq_word(text); }

uint8_t pq_mode_from_env(std::optional<std::string_view> value) {
  if (!value || value->empty()) return pq::kNotSet;
  return parse_pq_mode(*value);
}

uint8_t pq_env_mode() {
  // Read once and cached for the process, so later changes to the variable have no effect.
  static const uint8_t mode = [] {
    auto v = env_get("VORNA_PQ");
    return v ? pq_mode_from_env(*v) : pq::kNotSet;
  }();
  return mode;
}

uint8_t resolve_pq_mode(uint8_t byte, uint8_t env_mode) {
  if (byte == pq::kRequire || byte == pq::kOff) return byte;
  // The variable counts only while the byte is unset: a byte of kPrefer with kRequire in the
  // environment gives kPrefer.
  if (byte == pq::kNotSet && (env_mode == pq::kRequire || env_mode == pq::kOff)) return env_mode;
  return pq::kPrefer;
}

std::vector<uint16_t> kx_groups_for_policy(uint8_t mode) {
  using namespace tls::group;
  if (mode == pq::kPrefer) return {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1};
  if (mode == pq::kRequire) return {kX25519MlKem768};
  // Any other value lands here, so kNotSet has to be resolved before the call or the hybrid group
  // is left out.
  return {kX25519, kSecp256r1, kSecp384r1};
}

CryptoProvider crypto_provider_for(uint8_t byte, uint8_t env_mode) {
  const bool off = byte == pq::kOff || (byte == pq::kNotSet && env_mode == pq::kOff);
  return CryptoProvider{default_cipher_suites(), kx_groups_for_policy(off ? pq::kOff : pq::kPrefer),
                        default_signature_schemes()};
}

CryptoProvider crypto_provider() { return crypto_provider_for(pq_mode(), pq_env_mode()); }

}  // namespace vorna::transport
