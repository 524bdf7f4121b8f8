// Our Keccak sponges against libcrypto's SHA-3 and SHAKE, and incremental use against one-shot.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/crypto/keccak.hpp"

namespace vorna::crypto {
namespace {

// Repeatable test bytes: 7, 138, 13 and so on, modulo 256. Since 131 is odd, all 256 byte values
// appear before the sequence repeats, so swapped or misplaced bytes within a block show up.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

std::vector<uint8_t> openssl_digest(const char* name, std::span<const uint8_t> in, size_t out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // An extendable-output function takes its length from the caller. A fixed digest writes its own
  // full size whatever the buffer holds, so `out_len` must be the true digest size for SHA-3
  // names; the length check confirms it.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    EXPECT_EQ(len, out_len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

// For the SHA-3 names the result takes the digest's own size and `out_len` has no effect; for
// SHAKE the size of `out` decides how much is squeezed. Any name not listed falls through to
// SHAKE256, so a new algorithm needs its own branch.
std::vector<uint8_t> ours(const char* name, std::span<const uint8_t> in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  const std::string n = name;
  if (n == "SHA3-256") {
    auto d = sha3_256(in);
    out.assign(d.begin(), d.end());
  } else if (n == "SHA3-512") {
    auto d = sha3_512(in);
    out.assign(d.begin(), d.end());
  } else if (n == "SHAKE128") {
    shake128(in, out);
  } else {
    shake256(in, out);
  }
  return out;
}

struct Algo {
  const char* name;
  size_t out_len;
};

// Message lengths around every rate (72, 136, 168) and multi-block ones.
TEST(Keccak, MatchesLibcryptoAroundBlockBoundaries) {
  // 500 bytes make the SHAKEs squeeze several blocks: three of 168 bytes for SHAKE128, four of 136
  // for SHAKE256.
  const Algo algos[] = {{"SHA3-256", 32}, {"SHA3-512", 64}, {"SHAKE128", 500}, {"SHAKE256", 500}};
  // One byte below a rate is the tight case for padding: with 135 bytes at rate 136, the suffix
  // and the final padding bit share the one byte left. A length equal to the rate needs a further
  // block for padding alone. 7, 8 and 9 do the same around a 64-bit lane, and 335 to 337 around
  // two SHAKE128 blocks.
  const size_t lengths[] = {0, 1, 7, 8, 9, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1000, 4099};
  for (const auto& a : algos)
    for (size_t len : lengths) {
      const auto msg = pattern(len);
      EXPECT_EQ(to_hex(ours(a.name, msg, a.out_len)), to_hex(openssl_digest(a.name, msg, a.out_len)))
          << a.name << " over " << len << " bytes";
    }
}

TEST(Keccak, KnownEmptyInputDigests) {
  // Fixed values keep this check independent of libcrypto.
  EXPECT_EQ(to_hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  uint8_t out[16];
  shake128({}, out);
  EXPECT_EQ(to_hex(out), "7f9c2ba4e88f827d616045507605853e");
}

// Absorbing and squeezing in uneven pieces gives the same stream as one call each.
TEST(Keccak, IncrementalAbsorbAndSqueezeMatchOneShot) {
  const auto msg = pattern(1234);
  // 167 and 169 sit on either side of SHAKE128's rate, so the piece boundary drifts through the
  // block by one byte per call.
  const size_t absorb_steps[] = {1, 5, 8, 13, 167, 169, 300};
  const size_t squeeze_steps[] = {1, 3, 8, 31, 136, 168, 500};
  for (int which = 0; which < 2; ++which) {
    std::vector<uint8_t> expect(3000);
    if (which == 0) shake128(msg, expect); else shake256(msg, expect);
    for (size_t a : absorb_steps)
      for (size_t s : squeeze_steps) {
        Shake128 s128;
        Shake256 s256;
        // The cast gives both arms of the conditional a common type, the base class, since the two
        // sponges are unrelated otherwise. Both are built anew for each pair of steps because a
        // sponge that has been squeezed takes no more input.
        KeccakSponge& x = which == 0 ? static_cast<KeccakSponge&>(s128) : s256;
        // The last piece is cut to what remains: 1234 bytes in steps of 300 go in as four full
        // pieces and one of 34.
        for (size_t off = 0; off < msg.size(); off += a)
          x.absorb(std::span(msg).subspan(off, std::min(a, msg.size() - off)));
        std::vector<uint8_t> got(expect.size());
        for (size_t off = 0; off < got.size(); off += s)
          x.squeeze(std::span(got).subspan(off, std::min(s, got.size() - off)));
        ASSERT_EQ(got, expect) << (which == 0 ? "SHAKE128" : "SHAKE256") << " absorb " << a << " squeeze " << s;
      }
  }
}

TEST(Keccak, ResetStartsAFreshSponge) {
  Sha3_512 h;
  h.absorb(pattern(50));
  (void)h.digest();
  // Without the reset, the first 50 bytes and the finished state would still be in the sponge; the
  // digest must depend on the second message alone.
  h.reset();
  h.absorb(pattern(10));
  EXPECT_EQ(to_hex(h.digest()), to_hex(openssl_digest("SHA3-512", pattern(10), 64)));
}

TEST(KeccakDeathTest, AbsorbAfterSqueezeAborts) {
  Shake128 x;
  uint8_t out[4];
  x.squeeze(out);
  // The statement runs in a child process, so the abort does not end the test run. The empty
  // pattern accepts any message on stderr.
  EXPECT_DEATH(x.absorb(out), "");
}

}  // namespace
}  // namespace vorna::crypto
