#include "vorna/core/sas.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/testsupport/command.hpp"

namespace vorna::core {
namespace {

SasPublicKey key_from(uint8_t first, uint8_t fill, uint8_t last) {
  SasPublicKey k;
  k.fill(fill);
  k.front() = first;
  k.back() = last;
  return k;
}

std::array<uint8_t, 32> secret_from(uint32_t seed) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (seed >> 8));
  return s;
}

std::string run(const std::string& cmd) { return testsupport::trim_end(testsupport::run_command(cmd).out); }

// The commitment and SAS computed by Python's hashlib from the same inputs, written from the
// byte layout alone: "<commit of side a> <digest> <8-digit text>".
std::string python_sas(std::string_view code, std::string_view fa, std::string_view fb, const SasPublicKey& pa,
                       const SasPublicKey& pb, std::span<const uint8_t> secret) {
  static const char* kScript =
      "import hashlib,sys\n"
      "cl,sl,code,fa,fb,pa,pb,sec=[bytes.fromhex(a) for a in sys.argv[1:]]\n"
      "lp=lambda b: len(b).to_bytes(4,'big')+b\n"
      "c=hashlib.sha256(cl+lp(fa)+lp(pa)).digest()\n"
      "f=sorted([fa,fb]); k=sorted([pa,pb])\n"
      "d=hashlib.sha256(sl+lp(code)+lp(f[0])+lp(f[1])+lp(k[0])+lp(k[1])+lp(sec)).digest()\n"
      "print(c.hex(), d.hex(), '%08d' % (int.from_bytes(d[:8],'big') % 100000000))\n";
  std::string cmd = "python3 -c \"" + std::string(kScript) + "\"";
  for (auto s : {bytes_of(labels::kSasCommit), bytes_of(labels::kSas), bytes_of(code), bytes_of(fa),
                 bytes_of(fb), std::span<const uint8_t>(pa), std::span<const uint8_t>(pb), secret})
    cmd += " '" + to_hex(s) + "'";
  return run(cmd);
}

TEST(SasLabels, LengthsAndValuesArePinned) {
  EXPECT_EQ(labels::kSasCommit.size(), 19u);
  EXPECT_EQ(labels::kSas.size(), 12u);
  EXPECT_EQ(labels::kSasCommit, "vorna-sas-commit-v1");
  EXPECT_EQ(labels::kSas, "vorna-sas-v1");
  EXPECT_NE(labels::kSasCommit, labels::kSas);
}

TEST(Sha256Hasher, LengthPrefixIsBigEndian32Bit) {
  // SHA-256 of 00 00 00 03 'a' 'b' 'c' and of an empty item (four zero bytes).
  Sha256Hasher h;
  hash_len_prefixed(h, std::string_view("abc"));
  Sha256Hasher plain;
  const uint8_t raw[] = {0, 0, 0, 3, 'a', 'b', 'c'};
  plain.update(raw);
  EXPECT_EQ(to_hex(h.finish()), to_hex(plain.finish()));

  Sha256Hasher empty;
  hash_len_prefixed(empty, std::string_view());
  EXPECT_EQ(to_hex(empty.finish()), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
}

struct KatCase {
  const char* name;
  std::string code;
  std::string fp_a, fp_b;
  SasPublicKey pk_a, pk_b;
  uint32_t secret_seed;
  friend void PrintTo(const KatCase& c, std::ostream* os) { *os << c.name; }
};

class SasKnownAnswer : public ::testing::TestWithParam<KatCase> {};

TEST_P(SasKnownAnswer, MatchesAnIndependentComputation) {
  const KatCase& c = GetParam();
  const auto secret = secret_from(c.secret_seed);
  const std::string py = python_sas(c.code, c.fp_a, c.fp_b, c.pk_a, c.pk_b, secret);
  ASSERT_FALSE(py.empty()) << "python3 did not run";
  const std::string ours = to_hex(sas_commit(c.fp_a, c.pk_a)) + " " +
                           to_hex(sas_digest(c.code, c.fp_a, c.fp_b, c.pk_a, c.pk_b, secret)) + " " +
                           sas_hash(c.code, c.fp_a, c.fp_b, c.pk_a, c.pk_b, secret);
  EXPECT_EQ(ours, py);
  // Either side computes the same text.
  EXPECT_EQ(sas_hash(c.code, c.fp_b, c.fp_a, c.pk_b, c.pk_a, secret),
            sas_hash(c.code, c.fp_a, c.fp_b, c.pk_a, c.pk_b, secret));
}

const std::string kFp1 = "3b1f0e7c9a2d4f6081b3c5d7e9fa1c3e5a7b9d0f2e4c6a8b0d2f4e6a8c0e2a4b";
const std::string kFp2 = "a0c2e4f6081a3b5c7d9eaf1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9d";

INSTANTIATE_TEST_SUITE_P(
    Sas, SasKnownAnswer,
    ::testing::Values(
        KatCase{"plain", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", kFp1, kFp2, key_from(1, 2, 3), key_from(9, 8, 7), 1},
        KatCase{"sender_larger", "abandon-zoo-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access",
                kFp2, kFp1, key_from(200, 1, 1), key_from(5, 1, 1), 2},
        // Keys differ only in the last byte; the high byte orders unsigned (0x80 after 0x7f).
        KatCase{"last_byte", "t#alice", kFp1, kFp2, key_from(0x10, 0x44, 0x80), key_from(0x10, 0x44, 0x7f), 3},
        KatCase{"high_first_byte", "room", kFp1, kFp2, key_from(0x80, 0, 0), key_from(0x7f, 0xff, 0xff), 4},
        KatCase{"equal_keys", "room", kFp1, kFp2, key_from(4, 4, 4), key_from(4, 4, 4), 5},
        // A text that is a prefix of the other sorts first; a byte above 0x7f sorts last.
        KatCase{"prefix_fingerprint", "room", kFp1 + "00", kFp1, key_from(1, 1, 1), key_from(2, 2, 2), 6},
        KatCase{"non_ascii", "caf\xc3\xa9-room", "\xc3\xa9" + kFp1, "z" + kFp1, key_from(3, 3, 3),
                key_from(3, 3, 4), 7},
        KatCase{"empty_code", "", kFp1, kFp1, key_from(0, 0, 0), key_from(0xff, 0xff, 0xff), 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SasText, AlwaysEightDigits) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  for (const Case& c : {Case{0, "00000000"}, Case{417302, "00417302"}, Case{9999999, "09999999"},
                        Case{10000000, "10000000"}, Case{99999999, "99999999"}})
    EXPECT_EQ(sas_text(c.value), c.text);
}

TEST(SasValue, FirstEightBytesBigEndianModulo) {
  std::array<uint8_t, 32> d{};
  d.fill(0xee);  // bytes after the eighth must not matter
  const uint8_t head[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::copy(std::begin(head), std::end(head), d.begin());
  EXPECT_EQ(sas_value(d), 18446744073709551615ull % 100000000ull);  // 9551615
  const uint8_t small[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x00};
  std::copy(std::begin(small), std::end(small), d.begin());
  EXPECT_EQ(sas_value(d), 256u);
}

TEST(SasHash, SmallValueGetsLeadingZerosAndMatchesPython) {
  // Search secrets until the value falls below 10,000,000 (about one in ten).
  for (uint32_t seed = 100; seed < 1100; ++seed) {
    const auto secret = secret_from(seed);
    auto d = sas_digest("ZZZZ", kFp1, kFp2, key_from(1, 1, 1), key_from(2, 2, 2), secret);
    if (sas_value(d) >= 10'000'000) continue;
    const std::string text = sas_hash("ZZZZ", kFp1, kFp2, key_from(1, 1, 1), key_from(2, 2, 2), secret);
    EXPECT_EQ(text.size(), 8u);
    EXPECT_EQ(text[0], '0');
    const std::string py = python_sas("ZZZZ", kFp1, kFp2, key_from(1, 1, 1), key_from(2, 2, 2), secret);
    EXPECT_EQ(py.substr(py.size() - 8), text);
    return;
  }
  FAIL() << "no small SAS value found";
}

TEST(SasHash, EveryInputChangesTheDigest) {
  const auto secret = secret_from(42);
  const auto pa = key_from(1, 5, 9), pb = key_from(2, 6, 10);
  const auto base = sas_digest("CODE", kFp1, kFp2, pa, pb, secret);
  auto other_secret = secret;
  other_secret[31] ^= 1;
  auto pa2 = pa;
  pa2[16] ^= 0x40;
  std::string fp2 = kFp2;
  fp2[10] = fp2[10] == 'a' ? 'b' : 'a';
  EXPECT_NE(sas_digest("CODF", kFp1, kFp2, pa, pb, secret), base);
  EXPECT_NE(sas_digest("CODE", kFp1, fp2, pa, pb, secret), base);
  EXPECT_NE(sas_digest("CODE", kFp1, kFp2, pa2, pb, secret), base);
  EXPECT_NE(sas_digest("CODE", kFp1, kFp2, pa, pb, other_secret), base);
  // Moving a byte between adjacent items must not give the same hash (the length prefixes).
  EXPECT_NE(sas_digest("CODE", "ab", "c", pa, pb, secret), sas_digest("CODE", "a", "bc", pa, pb, secret));
}

TEST(SasCommit, VerifyAcceptsOnlyTheExactInputs) {
  const auto pk = key_from(0x11, 0x22, 0x33);
  const SasCommitment commit = sas_commit(kFp1, pk);
  EXPECT_TRUE(verify_sas_commit(commit, kFp1, pk));

  for (size_t i = 0; i < pk.size(); ++i) {
    auto k = pk;
    k[i] ^= 0x01;
    EXPECT_FALSE(verify_sas_commit(commit, kFp1, k)) << "key byte " << i;
  }
  for (size_t i = 0; i < kFp1.size(); ++i) {
    std::string fp = kFp1;
    fp[i] = fp[i] == '0' ? '1' : '0';
    EXPECT_FALSE(verify_sas_commit(commit, fp, pk)) << "fingerprint char " << i;
  }
  for (size_t i = 0; i < commit.size(); ++i) {
    auto c = commit;
    c[i] ^= 0x80;
    EXPECT_FALSE(verify_sas_commit(c, kFp1, pk)) << "commitment byte " << i;
  }
  EXPECT_FALSE(verify_sas_commit(std::span<const uint8_t>(commit).first(31), kFp1, pk));
  EXPECT_FALSE(verify_sas_commit({}, kFp1, pk));
}

TEST(SasCommit, CapitalFingerprintGivesAnotherCommitment) {
  std::string upper = kFp1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto pk = key_from(7, 7, 7);
  EXPECT_NE(sas_commit(upper, pk), sas_commit(kFp1, pk));
  EXPECT_FALSE(verify_sas_commit(sas_commit(kFp1, pk), upper, pk));
}

}  // namespace
}  // namespace vorna::core
