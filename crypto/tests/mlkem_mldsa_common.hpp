#pragma once
// Shared by the ML-KEM and ML-DSA tests: the accumulated runs and the @noble/post-quantum peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "mlkem768_internal.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/keccak.hpp"
#include "vorna/crypto/mldsa65.hpp"
#include "vorna/crypto/mlkem768.hpp"
#include "vorna/testsupport/command.hpp"

namespace vorna::crypto::pqtest {

// ML-KEM-768: per iteration d, z, m and a random ciphertext from one SHAKE-128 stream; ek, dk,
// ct, K and the decapsulation of the random ciphertext into another; its first 32 bytes.
inline std::string mlkem_accumulated(int iterations,
                                     mlkem768::detail::KeyGenDomain domain = mlkem768::detail::KeyGenDomain::Final) {
  using namespace mlkem768;
  Shake128 in, out;
  std::array<uint8_t, 32> d, z, m;
  std::vector<uint8_t> ct_rand(kCiphertextSize);
  for (int i = 0; i < iterations; ++i) {
    in.squeeze(d);
    in.squeeze(z);
    in.squeeze(m);
    in.squeeze(ct_rand);
    const auto kp = detail::keygen_internal(d, z, domain);
    out.absorb(kp.encaps_key);
    out.absorb(kp.decaps_key);
    auto en = encaps(kp.encaps_key, m);
    if (!en) return "encaps failed: " + en.error().text;
    out.absorb(en->ciphertext);
    out.absorb(en->shared_secret);
    auto k = decaps(kp.decaps_key, en->ciphertext);
    if (!k || to_hex(*k) != to_hex(en->shared_secret)) return "decaps disagrees at iteration " + std::to_string(i);
    auto kr = decaps(kp.decaps_key, ct_rand);
    if (!kr) return "decaps failed: " + kr.error().text;
    out.absorb(*kr);
  }
  uint8_t digest[32];
  out.squeeze(digest);
  return to_hex(digest);
}

// ML-DSA-65: per iteration a seed from one SHAKE-128 stream; the public key and the deterministic
// signature of the empty message (empty context) into another; each signature must verify.
inline std::string mldsa_accumulated(int iterations) {
  using namespace mldsa65;
  Shake128 in, out;
  std::array<uint8_t, kSeedSize> seed;
  for (int i = 0; i < iterations; ++i) {
    in.squeeze(seed);
    const auto kp = keygen(seed);
    out.absorb(kp.public_key);
    auto sig = sign_deterministic(kp.secret_key, {}, std::span<const uint8_t>{});
    if (!sig) return "sign failed: " + sig.error().text;
    out.absorb(*sig);
    if (!verify(kp.public_key, {}, std::span<const uint8_t>{}, *sig))
      return "no verify at iteration " + std::to_string(i);
  }
  uint8_t digest[32];
  out.squeeze(digest);
  return to_hex(digest);
}

// Runs crypto/tests/js/pq_peer.mjs (node, @noble/post-quantum) on a batch of operations and
// returns its results in order; a failed run is a test failure and gives an empty array.
inline nlohmann::json run_noble(const nlohmann::json& ops) {
  static std::atomic<int> counter{0};
  const auto file = std::filesystem::path(VORNA_BUILD_DIR) /
                    ("pq_peer_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".json");
  std::ofstream(file) << ops.dump();
  const std::string cmd = std::string("node '") + VORNA_REPO_ROOT + "/crypto/tests/js/pq_peer.mjs' '" +
                          file.string() + "'";
  const std::string text = testsupport::checked_output(cmd);
  std::filesystem::remove(file);
  auto out = nlohmann::json::parse(text, nullptr, false);
  if (!out.is_array() || out.size() != ops.size()) {
    ADD_FAILURE() << "bad output from the noble peer: " << text.substr(0, 300);
    return nlohmann::json::array();
  }
  for (const auto& r : out) EXPECT_FALSE(r.contains("error")) << r.dump();
  return out;
}

inline std::vector<uint8_t> unhex(const nlohmann::json& v) {
  auto b = from_hex(v.is_string() ? v.get<std::string>() : std::string());
  EXPECT_TRUE(b.has_value()) << v.dump().substr(0, 80);
  return b.value_or(std::vector<uint8_t>{});
}

}  // namespace vorna::crypto::pqtest
