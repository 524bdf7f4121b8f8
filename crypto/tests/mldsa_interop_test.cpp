// ML-DSA-65 against @noble/post-quantum in both directions, with context strings.
#include <gtest/gtest.h>

#include "mlkem_mldsa_common.hpp"

namespace vorna::crypto::mldsa65 {
namespace {

using pqtest::run_noble;
using pqtest::unhex;
using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

// Repeatable bytes rising by 7 modulo 256: filled(9, 2) starts 2, 9, 16.
Bytes filled(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

struct SignCase {
  const char* name;
  Bytes msg, ctx;
};
// The tests match peer results to cases by position, so the order here must stay the same for the
// whole run; a function-local static gives one list. 255 bytes is the longest context ML-DSA
// allows.
const std::vector<SignCase>& sign_cases() {
  static const std::vector<SignCase> c = {
      {"empty message, empty context", {}, {}},
      {"short message and context", filled(11, 1), filled(9, 2)},
      {"long message, 255-byte context", filled(10000, 3), filled(255, 4)},
  };
  return c;
}

// Seeded keys are byte-identical, and so are signatures with the same randomness (zero and given).
TEST(MlDsa65Interop, SameSeedsAndRandomnessSameOutputs) {
  std::array<uint8_t, kSeedSize> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xC0 + i);
  const KeyPair kp = keygen(seed);
  std::array<uint8_t, kRandomSize> rnd;
  for (size_t i = 0; i < rnd.size(); ++i) rnd[i] = static_cast<uint8_t>(i * 5);
  const std::array<uint8_t, kRandomSize> zero{};

  // The key generation takes slot 0 of the batch, so signature results start at slot 1.
  json ops = json::array({{{"op", "dsa_keygen"}, {"seed", to_hex(seed)}}});
  std::vector<Bytes> expect;
  const std::array<uint8_t, kRandomSize>* rnds[] = {&zero, &rnd};
  // Cases are the outer loop and randomness the inner one, zero first: the signature for case c
  // with randomness r lands in out[1 + 2 * c + r].
  for (const auto& c : sign_cases())
    for (const auto* r : rnds) {
      auto s = sign_with_randomness(kp.secret_key, c.msg, c.ctx, *r);
      ASSERT_TRUE(s) << c.name;
      expect.push_back(*s);
      ops.push_back(json{{"op", "dsa_sign"}, {"sk", to_hex(kp.secret_key)}, {"msg", to_hex(c.msg)},
                         {"ctx", to_hex(c.ctx)}, {"rnd", to_hex(*r)}});
    }
  const json out = run_noble(ops);
  ASSERT_EQ(out.size(), ops.size());
  EXPECT_EQ(out[0]["pk"], to_hex(kp.public_key));
  EXPECT_EQ(out[0]["sk"], to_hex(kp.secret_key));
  // Undoes that order for the message: i = 3 is case 1 (3 / 2) with the given randomness (3 % 2).
  for (size_t i = 0; i < expect.size(); ++i)
    EXPECT_EQ(out[i + 1]["sig"], to_hex(expect[i])) << sign_cases()[i / 2].name << (i % 2 ? " (given rnd)" : " (zero rnd)");
  // Deterministic signing is signing with zero randomness.
  auto det = sign_deterministic(kp.secret_key, sign_cases()[1].msg, sign_cases()[1].ctx);
  ASSERT_TRUE(det);
  // Slot 3 is 1 + 2 * 1 + 0: case 1 with zero randomness.
  EXPECT_EQ(to_hex(*det), out[3]["sig"]);
}

// Hedged signatures made on one side verify on the other, and only with the right context.
TEST(MlDsa65Interop, EachSideVerifiesTheOther) {
  const KeyPair ours = keygen();
  json ops = json::array({{{"op", "dsa_keygen"}}});
  std::vector<Bytes> our_sigs;
  for (const auto& c : sign_cases()) {
    auto s = sign(ours.secret_key, c.msg, c.ctx);
    ASSERT_TRUE(s);
    our_sigs.push_back(*s);
    Bytes wrong_ctx = c.ctx;
    // An empty context has no byte to flip, so the wrong one is a single zero byte; otherwise the
    // length stays and one bit of the last byte changes.
    if (wrong_ctx.empty()) wrong_ctx.push_back(0); else wrong_ctx.back() ^= 1;
    // The cast makes both list elements `const Bytes*`; without it the initializer list has no
    // single type. The right context goes first, which the result check below relies on.
    for (const Bytes* ctx : {&c.ctx, static_cast<const Bytes*>(&wrong_ctx)})
      ops.push_back(json{{"op", "dsa_verify"}, {"pk", to_hex(ours.public_key)}, {"msg", to_hex(c.msg)},
                     {"ctx", to_hex(*ctx)}, {"sig", to_hex(*s)}});
  }
  const json out = run_noble(ops);
  ASSERT_EQ(out.size(), ops.size());
  // Each case has two slots after the key generation: case 2 uses 5 for the right context and 6
  // for the wrong one.
  for (size_t i = 0; i < sign_cases().size(); ++i) {
    EXPECT_EQ(out[1 + 2 * i]["ok"], true) << sign_cases()[i].name;
    EXPECT_EQ(out[2 + 2 * i]["ok"], false) << sign_cases()[i].name << " (wrong context)";
  }

  // noble signs with its own key and fresh randomness; we verify.
  const Bytes noble_pk = unhex(out[0]["pk"]);
  // This needs a second run because the operations carry the secret key that the first run
  // returned.
  json sign_ops = json::array();
  for (const auto& c : sign_cases())
    sign_ops.push_back(json{{"op", "dsa_sign"}, {"sk", out[0]["sk"]}, {"msg", to_hex(c.msg)}, {"ctx", to_hex(c.ctx)}});
  const json sigs = run_noble(sign_ops);
  ASSERT_EQ(sigs.size(), sign_ops.size());
  for (size_t i = 0; i < sign_cases().size(); ++i) {
    const auto& c = sign_cases()[i];
    const Bytes sig = unhex(sigs[i]["sig"]);
    EXPECT_TRUE(verify(noble_pk, c.msg, c.ctx, sig)) << c.name;
    // Here the wrong context differs in length: 255 bytes become 254, and an empty one gains a
    // zero byte.
    Bytes other_ctx = c.ctx.empty() ? Bytes{0} : Bytes(c.ctx.begin(), c.ctx.end() - 1);
    EXPECT_FALSE(verify(noble_pk, c.msg, other_ctx, sig)) << c.name << " (wrong context)";
  }
}

TEST(MlDsa65Interop, AccumulatedRunAgrees) {
  const json out = run_noble(json::array({{{"op", "dsa_accumulated"}, {"n", 50}}}));
  ASSERT_EQ(out.size(), 1u);
  // If our run fails midway it returns an error text instead of a digest, so the mismatch shows
  // the cause.
  EXPECT_EQ(out[0]["digest"], pqtest::mldsa_accumulated(50));
}

}  // namespace
}  // namespace vorna::crypto::mldsa65
