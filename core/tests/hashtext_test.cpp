// Hash and fingerprint text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <cstdlib>
#include <iterator>
#include <vector>

#include <vorna/core/hashtext.hpp>

using namespace vorna::core;

namespace {

// Byte i has the value i, so a swapped or shifted byte shows up at once.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The hash reader takes only the plain form, and a capital letter gets the length message even
// when the length is right; other bad characters in 64 give "not hex". The fingerprint reader
// ignores colons and white space, lowers capitals, and has one message for every refusal in the
// table.
TEST(HashText, ReadersTable) {
  const std::string want_len = "invalid hash: want 64 lowercase hex chars";
  const std::string not_hex = "invalid hash: not hex";
  const std::string bad_fp = "invalid fingerprint: need 64 lowercase hex chars";
  std::string upper_a = kHex;
  upper_a[10] = 'A';
  std::string with_g = kHex;
  with_g[63] = 'g';
  std::string pairs;  // 32 colon-separated capital pairs, 95 characters
  for (size_t i = 0; i < 64; i += 2) {
    if (i) pairs += ':';
    pairs += static_cast<char>(std::toupper(kHex[i]));
    pairs += static_cast<char>(std::toupper(kHex[i + 1]));
  }
  // 64 digits plus 31 colons make 95.
  ASSERT_EQ(pairs.size(), 95u);
  std::string grouped = kHex.substr(0, 16) + " " + kHex.substr(16, 16) + "\t" + kHex.substr(32, 16) + "\r\n" + kHex.substr(48);
  std::string upper_z = kHex;
  upper_z[0] = 'Z';
  struct Case {
    std::string text;
    std::string hash;  // "" = accepted
    std::string fp;    // expected fingerprint text, or its error
  } cases[] = {
      {kHex, "", kHex},
      {upper_a, want_len, kHex.substr(0, 10) + "a" + kHex.substr(11)},
      {upper_z, want_len, bad_fp},
      {with_g, not_hex, bad_fp},
      {kHex.substr(0, 63), want_len, bad_fp},
      {kHex + "0", want_len, bad_fp},
      {"", want_len, bad_fp},
      {pairs, want_len, kHex},
      {grouped, want_len, kHex},
      {"0x" + kHex.substr(2), not_hex, bad_fp},
      {kHex.substr(0, 62) + "-1", not_hex, bad_fp},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parse_hash_hex(c.text);
    // error() is read only when parsing failed; success is shown as empty text to match the table.
    EXPECT_EQ(h ? "" : h.error().text, c.hash);
    if (h) {
      EXPECT_EQ(hash_hex(*h), c.text);
    }
    auto f = parse_fingerprint(c.text);
    EXPECT_EQ(f ? *f : f.error().text, c.fp);
  }
}

// Two digits make one byte, leftmost pair first: the final "1f" must land at index 31 as 31.
TEST(HashText, HashBytesFirstByteFirst) {
  auto h = parse_hash_hex(kHex);
  ASSERT_TRUE(h);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*h)[i], i);
}

TEST(HashText, CertFingerprintIsSha256OfDer) {
  // This is the SHA-256 digest of empty input.
  EXPECT_EQ(cert_fingerprint_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A real certificate made by the openssl tool, its fingerprint computed by the same tool.
  std::string dir = std::string(VORNA_BUILD_DIR) + "/hashtext_cert";
  std::string cmd = "mkdir -p " + dir + " && cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                    " -out c.pem -subj /CN=vorna-test -days 1 2>/dev/null"
                    " && openssl x509 -in c.pem -outform DER -out c.der"
                    " && openssl x509 -in c.pem -noout -fingerprint -sha256 > fp.txt";
  // The steps are joined with &&, so a failure in any of them, including a missing openssl tool,
  // ends the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream der_in(dir + "/c.der", std::ios::binary);
  // istreambuf_iterator hands over raw bytes without skipping white space, which binary DER needs.
  std::vector<uint8_t> der((std::istreambuf_iterator<char>(der_in)), {});
  std::ifstream fp_in(dir + "/fp.txt");
  std::string line;
  std::getline(fp_in, line);  // "sha256 Fingerprint=AB:CD:..."
  // Taking the text after the equals sign drops the label; the reader then removes colons and
  // capitals, so the result can be compared directly with the computed digest.
  auto fp = parse_fingerprint(line.substr(line.find('=') + 1));
  ASSERT_TRUE(fp) << line;
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(cert_fingerprint_hex(der), *fp);
}

}  // namespace
