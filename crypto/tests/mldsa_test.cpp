// ML-DSA-65: the accumulated tests of the shared README, signing and verification behaviour,
// and the strict signature encoding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mlkem_mldsa_common.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/keccak.hpp"
#include "vorna/crypto/mldsa65.hpp"

namespace vorna::crypto::mldsa65 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MlDsa65Accumulated, HundredIterations) {
  EXPECT_EQ(pqtest::mldsa_accumulated(100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

TEST(MlDsa65Accumulated, TenThousandIterations) {
  EXPECT_EQ(pqtest::mldsa_accumulated(10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

// Key pairs are made once for the suite and shared by its tests, so a test must change only copies
// of them. `kp_` comes from a fixed seed and is the same in every run; `other_` is random and
// serves as a valid key that did not sign.
class MlDsa65 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::array<uint8_t, kSeedSize> seed;
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    kp_ = new KeyPair(keygen(seed));
    other_ = new KeyPair(keygen());
  }
  static void TearDownTestSuite() {
    delete kp_;
    delete other_;
  }
  static KeyPair* kp_;
  static KeyPair* other_;
  const Bytes msg_ = bytes("the handshake transcript");
  const std::string ctx_ = "vorna-test-context";
};
KeyPair* MlDsa65::kp_ = nullptr;
KeyPair* MlDsa65::other_ = nullptr;

TEST_F(MlDsa65, KeysFollowTheSeed) {
  std::array<uint8_t, kSeedSize> seed;
  // Must be the same seed as in SetUpTestSuite (0, 1, 2 up to 31), since the result is compared
  // with `kp_`.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  const auto again = keygen(seed);
  EXPECT_EQ(again.public_key, kp_->public_key);
  EXPECT_EQ(to_hex(again.secret_key), to_hex(kp_->secret_key));
  EXPECT_EQ(kp_->public_key.size(), kPublicKeySize);
  EXPECT_EQ(kp_->secret_key.size(), kSecretKeySize);
  // Changing one bit of the last byte shows that the seed is used to its end.
  seed[31] ^= 1;
  EXPECT_NE(keygen(seed).public_key, kp_->public_key);
}

TEST_F(MlDsa65, HedgedSignaturesDifferDeterministicOnesRepeat) {
  auto h1 = sign(kp_->secret_key, msg_, ctx_), h2 = sign(kp_->secret_key, msg_, ctx_);
  auto d1 = sign_deterministic(kp_->secret_key, msg_, ctx_), d2 = sign_deterministic(kp_->secret_key, msg_, ctx_);
  // All four results are checked before any is dereferenced below.
  ASSERT_TRUE(h1 && h2 && d1 && d2);
  EXPECT_NE(*h1, *h2);
  EXPECT_EQ(*d1, *d2);
  // `d2` is left out because it was just found equal to `d1`.
  for (const auto* s : {&*h1, &*h2, &*d1}) {
    EXPECT_EQ(s->size(), kSignatureSize);
    EXPECT_TRUE(verify(kp_->public_key, msg_, ctx_, *s));
  }
}

// Each case changes one thing about a valid (key, message, context, signature).
TEST_F(MlDsa65, VerifyRefusesEveryChange) {
  auto sig = sign(kp_->secret_key, msg_, ctx_);
  ASSERT_TRUE(sig);
  struct Case {
    const char* name;
    std::function<void(Bytes& pk, Bytes& msg, std::string& ctx, Bytes& sig)> change;
  };
  // A signature is a 48-byte challenge, 3200 bytes of response and 61 bytes of hints, so byte 0,
  // byte 1000 and the last byte hit one part each. A public key starts with a 32-byte seed for the
  // matrix, so byte 0 is in the seed and byte 100 in the packed vector after it.
  const Case cases[] = {
      {"nothing (control)", [](Bytes&, Bytes&, std::string&, Bytes&) {}},
      {"message byte", [](Bytes&, Bytes& m, std::string&, Bytes&) { m[0] ^= 1; }},
      {"message longer", [](Bytes&, Bytes& m, std::string&, Bytes&) { m.push_back(0); }},
      {"context byte", [](Bytes&, Bytes&, std::string& c, Bytes&) { c[3] ^= 1; }},
      {"context empty", [](Bytes&, Bytes&, std::string& c, Bytes&) { c.clear(); }},
      // The context is length-prefixed: moving a byte between context and message must fail.
      {"context byte moved into message",
       [](Bytes&, Bytes& m, std::string& c, Bytes&) { m.insert(m.begin(), static_cast<uint8_t>(c.back())); c.pop_back(); }},
      {"challenge byte", [](Bytes&, Bytes&, std::string&, Bytes& s) { s[0] ^= 1; }},
      {"response byte", [](Bytes&, Bytes&, std::string&, Bytes& s) { s[1000] ^= 0x10; }},
      {"last hint count", [](Bytes&, Bytes&, std::string&, Bytes& s) { s.back() ^= 1; }},
      {"signature short", [](Bytes&, Bytes&, std::string&, Bytes& s) { s.pop_back(); }},
      {"signature long", [](Bytes&, Bytes&, std::string&, Bytes& s) { s.push_back(0); }},
      {"public key byte", [](Bytes& pk, Bytes&, std::string&, Bytes&) { pk[100] ^= 1; }},
      {"public key seed byte", [](Bytes& pk, Bytes&, std::string&, Bytes&) { pk[0] ^= 1; }},
      {"other public key", [](Bytes& pk, Bytes&, std::string&, Bytes&) { pk = other_->public_key; }},
      {"public key short", [](Bytes& pk, Bytes&, std::string&, Bytes&) { pk.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Fresh copies keep each case to a single change and leave the shared key untouched.
    Bytes pk = kp_->public_key, m = msg_, s = *sig;
    std::string ctx = ctx_;
    c.change(pk, m, ctx, s);
    // The control must verify; without it, a verify that refuses everything would pass all the
    // other cases.
    const bool control = std::string(c.name) == "nothing (control)";
    EXPECT_EQ(verify(pk, m, ctx, s), control) << c.name;
  }
}

// The hint part must be in its one canonical form; any other spelling of the same hints is refused.
TEST_F(MlDsa65, VerifyRefusesNonCanonicalHints) {
  constexpr size_t kHintAt = kSignatureSize - 61;  // omega (55) positions, then 6 counts
  // Find a signature whose hints leave padding and have two positions in one polynomial.
  Bytes sig;
  // Stays -1 until a fitting signature turns up. Signing is hedged, so the search varies from run
  // to run and is capped at 50 messages.
  int poly = -1;
  for (int n = 0; n < 50 && poly < 0; ++n) {
    auto s = sign(kp_->secret_key, bytes("message " + std::to_string(n)), ctx_);
    ASSERT_TRUE(s);
    // The six counts are running totals, not sizes per polynomial: 1, 1, 4 means one position in
    // the first, none in the second and three in the third.
    int prev = 0;
    for (int i = 0; i < 6; ++i) {
      const int end = (*s)[kHintAt + 55 + i];
      // The swap below needs two positions in one polynomial, and the padding change needs a total
      // under 55 so that at least one unused position byte exists.
      if (end - prev >= 2 && (*s)[kHintAt + 55 + 5] < 55) {
        poly = i;
        sig = *s;
        // The signature is kept, as signing the message again would give another one. The index is
        // below 50 and fits in the byte. Until that byte is erased below, every offset into `sig`
        // is one too high, so `kHintAt` must not be used on it before then.
        sig.insert(sig.begin(), 0);  // remember the message index in front
        sig[0] = static_cast<uint8_t>(n);
        break;
      }
      prev = end;
    }
  }
  ASSERT_GE(poly, 0) << "no signature with two hints in one polynomial";
  const Bytes m = bytes("message " + std::to_string(sig[0]));
  sig.erase(sig.begin());
  // The unchanged signature must verify first, or the three refusals below would prove nothing.
  ASSERT_TRUE(verify(kp_->public_key, m, ctx_, sig));
  // The previous running total is where this polynomial's positions start. With counts 1, 1, 4 and
  // poly 2, `first` is 1 and its positions are at offsets 1 to 3.
  const int first = poly == 0 ? 0 : sig[kHintAt + 55 + poly - 1];
  const int total = sig[kHintAt + 55 + 5];

  Bytes swapped = sig;  // the same set of positions, out of order
  // Positions within one polynomial must strictly increase, so swapping two neighbours breaks the
  // order without changing the set.
  std::swap(swapped[kHintAt + first], swapped[kHintAt + first + 1]);
  EXPECT_FALSE(verify(kp_->public_key, m, ctx_, swapped));

  Bytes padded = sig;  // a non-zero byte after the last position
  // `total` is below 55 by the search condition, so this byte is padding and not the first of the
  // counts.
  padded[kHintAt + total] = 1;
  EXPECT_FALSE(verify(kp_->public_key, m, ctx_, padded));

  Bytes over = sig;  // a count beyond omega
  // Only 55 position bytes exist; a total of 56 taken at its word would read the first count as a
  // position.
  over[kHintAt + 55 + 5] = 56;
  EXPECT_FALSE(verify(kp_->public_key, m, ctx_, over));
}

TEST_F(MlDsa65, ContextLengthLimit) {
  // The signed data carries the context length in one byte, so 255 is the longest that fits.
  const std::string longest(255, 'c'), too_long(256, 'c');
  auto ok = sign(kp_->secret_key, msg_, longest);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(verify(kp_->public_key, msg_, longest, *ok));

  auto refused = sign(kp_->secret_key, msg_, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(sign_deterministic(kp_->secret_key, msg_, too_long));
  // verify() gives a plain bool, so an overlong context is just a false result, where the signing
  // calls return an error.
  EXPECT_FALSE(verify(kp_->public_key, msg_, too_long, *ok));
}

TEST_F(MlDsa65, RefusesSecretKeyOfWrongLength) {
  // Copies through the key's span into a plain byte vector, so that shortening it leaves the
  // shared key whole.
  Bytes sk(kp_->secret_key.span().begin(), kp_->secret_key.span().end());
  sk.pop_back();
  auto r = sign(sk, msg_, ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace vorna::crypto::mldsa65
