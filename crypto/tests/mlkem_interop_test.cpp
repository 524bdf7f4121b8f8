// ML-KEM-768 against @noble/post-quantum in both directions.
#include <gtest/gtest.h>

#include "mlkem_mldsa_common.hpp"

namespace vorna::crypto::mlkem768 {
namespace {

using pqtest::run_noble;
using pqtest::unhex;
using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

// The same seeds (d || z) and message give byte-identical keys, ciphertexts and secrets.
TEST(MlKem768Interop, SameSeedsSameOutputs) {
  const std::pair<uint8_t, uint8_t> seeds[] = {{0x00, 0x00}, {0xFF, 0x01}, {0x5A, 0xA5}};
  json ops = json::array();
  std::vector<KeyPair> ours;
  std::vector<Encapsulation> our_enc;
  for (auto [fd, fz] : seeds) {
    std::array<uint8_t, 32> d, z, m;
    for (int i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(fd ^ i), z[i] = static_cast<uint8_t>(fz + 3 * i), m[i] = static_cast<uint8_t>(fd + fz + i);
    ours.push_back(keygen(d, z));
    auto e = encaps(ours.back().encaps_key, m);
    ASSERT_TRUE(e);
    our_enc.push_back(std::move(*e));
    Bytes seed(d.begin(), d.end());
    seed.insert(seed.end(), z.begin(), z.end());
    ops.push_back(json{{"op", "kem_keygen"}, {"seed", to_hex(seed)}});
    ops.push_back(json{{"op", "kem_encaps"}, {"ek", to_hex(ours.back().encaps_key)}, {"m", to_hex(m)}});
  }
  const json out = run_noble(ops);
  ASSERT_EQ(out.size(), ops.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(out[2 * i]["ek"], to_hex(ours[i].encaps_key)) << i;
    EXPECT_EQ(out[2 * i]["dk"], to_hex(ours[i].decaps_key)) << i;
    EXPECT_EQ(out[2 * i + 1]["ct"], to_hex(our_enc[i].ciphertext)) << i;
    EXPECT_EQ(out[2 * i + 1]["ss"], to_hex(our_enc[i].shared_secret)) << i;
  }
}

// Random keys and randomness on each side: each decapsulates what the other encapsulated, and both
// give the same implicit-rejection secret for a damaged ciphertext.
TEST(MlKem768Interop, EachSideOpensTheOther) {
  const KeyPair ours = keygen();
  const json first = run_noble(json::array({
      {{"op", "kem_keygen"}},
      {{"op", "kem_encaps"}, {"ek", to_hex(ours.encaps_key)}},
  }));
  ASSERT_EQ(first.size(), 2u);
  auto k = decaps(ours.decaps_key, unhex(first[1]["ct"]));
  ASSERT_TRUE(k);
  EXPECT_EQ(to_hex(*k), first[1]["ss"]);

  const Bytes noble_ek = unhex(first[0]["ek"]);
  auto e = encaps(noble_ek);
  ASSERT_TRUE(e) << e.error().text;
  Bytes damaged = unhex(first[1]["ct"]);
  damaged[700] ^= 0x40;
  auto rejected = decaps(ours.decaps_key, damaged);
  ASSERT_TRUE(rejected);
  const json second = run_noble(json::array({
      {{"op", "kem_decaps"}, {"dk", first[0]["dk"]}, {"ct", to_hex(e->ciphertext)}},
      {{"op", "kem_decaps"}, {"dk", to_hex(ours.decaps_key)}, {"ct", to_hex(damaged)}},
  }));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["ss"], to_hex(e->shared_secret));
  EXPECT_EQ(second[1]["ss"], to_hex(*rejected));
  EXPECT_NE(to_hex(*rejected), first[1]["ss"]);
}

// The accumulated run (final key generation) agrees with noble's; the pinned 10 000-iteration
// figure in mlkem_test.cpp is the same computation, taken from this peer.
TEST(MlKem768Interop, AccumulatedRunAgrees) {
  const json out = run_noble(json::array({{{"op", "kem_accumulated"}, {"n", 300}}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["digest"], pqtest::mlkem_accumulated(300));
}

}  // namespace
}  // namespace vorna::crypto::mlkem768
