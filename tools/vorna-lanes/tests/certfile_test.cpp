// The session certificate file: written private, read back whole, and refused when any part
// does not belong to the rest.
#include "vorna/lanes_tool/certfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::lanes_tool {
namespace {

using testsupport::read_text;
using testsupport::TempDir;

// The temporary stream is closed at the end of the statement, so the contents are on disk before
// the next call reads them. An existing file is truncated but keeps its permissions, which the
// first test depends on.
void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission bits with setuid, setgid and
  // sticky, so an unexpected special bit would also fail the comparison with 0600.
  return st.st_mode & 07777;
}

// The value of the line that starts with name.
std::string field(const std::string& text, const std::string& name) {
  // The leading newline ties the match to the start of a line, so the name cannot match inside a
  // value or in the header line.
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  // The 2 covers the newline and the space. In "h\nkey ab\n" the match for key is at 1, the value
  // starts at 1 + 3 + 2 = 6, and the newline at 8 ends it, giving "ab".
  const size_t from = at + name.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// Works on its own copy of the text, and the new value may differ in length. The named line must
// exist, since the position is used without a check.
std::string with_field(std::string text, const std::string& name, const std::string& value) {
  const std::string old = field(text, name);
  const size_t at = text.find("\n" + name + " ") + name.size() + 2;
  return text.replace(at, old.size(), value);
}

TEST(LanesToolCertFile, RoundTripsPrivately) {
  TempDir dir("lanes-cert");
  auto cert = transport::generate_self_signed_cert();
  ASSERT_TRUE(cert) << cert.error().text;
  const auto path = dir / "a.cert";
  put(path, "old contents\n");
  // The wider mode is set explicitly so that the test does not depend on the umask, and so that
  // 0600 afterwards can only come from write_cert_file().
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_cert_file(path, *cert));
  EXPECT_EQ(mode_of(path), 0600u) << "an existing file is narrowed to its owner";

  auto back = read_cert_file(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->fingerprint, cert->fingerprint);
  EXPECT_EQ(back->cert_der, cert->cert_der);
  // The form of std::equal with four iterators also compares lengths, so a key cut short would not
  // pass as a matching prefix.
  EXPECT_TRUE(std::equal(back->key_der.span().begin(), back->key_der.span().end(), cert->key_der.span().begin(),
                         cert->key_der.span().end()));
  EXPECT_TRUE(std::equal(back->mldsa_seed.span().begin(), back->mldsa_seed.span().end(),
                         cert->mldsa_seed.span().begin(), cert->mldsa_seed.span().end()));
  EXPECT_TRUE(transport::load_hybrid_key(*back)) << "the keys read back sign for the certificate";
}

TEST(LanesToolCertFile, RefusesPartsThatDoNotBelong) {
  TempDir dir("lanes-cert");
  auto a = transport::generate_self_signed_cert();
  auto b = transport::generate_self_signed_cert();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_cert_file(dir / "a.cert", *a));
  ASSERT_TRUE(write_cert_file(dir / "b.cert", *b));
  const std::string good = read_text(dir / "a.cert"), other = read_text(dir / "b.cert");
  std::string upper_fp = field(good, "fingerprint");
  // toupper() is undefined for negative values, hence the cast. The digits 0 to 9 stay as they
  // are; only a to f change.
  for (char& c : upper_fp) c = char(std::toupper(static_cast<unsigned char>(c)));

  // Each row spoils one thing in an otherwise good file and names a part of the expected error.
  // The values borrowed from the second certificate are well formed, so only a check of how the
  // parts fit together can refuse them. The changed certificate byte is the first one, where DER
  // has 30 for a SEQUENCE.
  const struct {
    const char* name;
    std::string text;
    const char* want;
  } rows[] = {
      {"another header", "vorna-lanes session certificate 2" + good.substr(good.find('\n')),
       "not a vorna-lanes certificate file"},
      {"an empty file", "", "not a vorna-lanes certificate file"},
      {"another certificate's fingerprint", with_field(good, "fingerprint", field(other, "fingerprint")),
       "the fingerprint is not the certificate's"},
      {"an upper-case fingerprint", with_field(good, "fingerprint", upper_fp), "64 lowercase hex digits"},
      {"another certificate's ECDSA key", with_field(good, "key", field(other, "key")), "ECDSA key rejected"},
      {"another certificate's ML-DSA seed", with_field(good, "mldsa-seed", field(other, "mldsa-seed")),
       "ML-DSA key rejected"},
      {"a certificate byte changed", with_field(good, "cert", "31" + field(good, "cert").substr(2)),
       "the fingerprint is not the certificate's"},
      {"no key line",
       [&] {
         std::string t = good;
         // Starts one past the newline and swaps three characters for three, so the line keeps its
         // place and length and only its name is unknown.
         return t.replace(t.find("\nkey ") + 1, 3, "kex");
       }(),
       "missing the key line"},
      {"odd hex", with_field(good, "mldsa-seed", field(good, "mldsa-seed") + "0"), "the mldsa-seed line is not hex"},
      {"text after the last line", good + "extra\n", "unexpected text"},
  };
  for (const auto& row : rows) {
    const auto path = dir / "x.cert";
    // The same path serves all rows; put() truncates, so nothing of the previous row remains.
    put(path, row.text);
    auto r = read_cert_file(path);
    ASSERT_FALSE(r) << row.name;
    EXPECT_NE(r.error().text.find(row.want), std::string::npos) << row.name << ": " << r.error().text;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().text.rfind(path.string(), 0), 0u) << "errors start with the path: " << r.error().text;
  }
  auto missing = read_cert_file((dir / "none.cert").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("none.cert: "), std::string::npos);
}

// The key line keeps the public point beside the private scalar; a changed scalar with the old
// point beside it must not pass for the certificate's key.
TEST(LanesToolCertFile, AChangedPrivateScalarIsRefusedAtLoad) {
  TempDir dir("lanes-cert");
  auto a = transport::generate_self_signed_cert();
  ASSERT_TRUE(a);
  ASSERT_TRUE(write_cert_file(dir / "a.cert", *a));
  const std::string good = read_text(dir / "a.cert");
  ASSERT_TRUE(read_cert_file(dir / "a.cert")) << "the untouched file loads";
  const std::string key = field(good, "key");
  // ECPrivateKey: version 1, then the octet string of the 32-byte scalar.
  const size_t at = key.find("0201010420");
  ASSERT_NE(at, std::string::npos) << key;
  const size_t scalar = at + 10;

  struct Row {
    std::string what, key, want;
  };
  std::vector<Row> rows;
  // One row per hex digit, so a check that skipped part of the scalar would be caught. A '0'
  // becomes '8' and another digit becomes '0', so the digit really changes each time, while the
  // public point later in the line is left alone.
  for (size_t i = 0; i < 64; ++i) {
    std::string k = key;
    k[scalar + i] = k[scalar + i] == '0' ? '8' : '0';
    rows.push_back({"scalar digit " + std::to_string(i), k, "the stored public point is not the private scalar's"});
  }
  // Valid scalars run from 1 to the order minus 1, so the order itself is the smallest value that
  // is too large. It must be refused for its range, not for a mismatch with the point.
  rows.push_back({"the scalar replaced by the group order",
                  key.substr(0, scalar) + "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551" +
                      key.substr(scalar + 64),
                  "the private scalar is out of range"});
  for (const Row& row : rows) {
    const auto path = dir / "x.cert";
    put(path, with_field(good, "key", row.key));
    auto r = read_cert_file(path);
    ASSERT_FALSE(r) << row.what;
    EXPECT_NE(r.error().text.find("ECDSA key rejected"), std::string::npos) << row.what << ": " << r.error().text;
    EXPECT_NE(r.error().text.find(row.want), std::string::npos) << row.what << ": " << r.error().text;
  }
}

TEST(LanesToolCertFile, KeygenPrintsTheFingerprintOfTheFileItWrote) {
  TempDir dir("lanes-cert");
  const auto path = dir / "k.cert";
  // Runs the built tool through the shell, which covers option parsing, exit status and output as
  // well as the file functions.
  auto r = testsupport::run_command(testsupport::shell_quote(VORNA_LANES_TOOL) + " keygen --out " +
                                    testsupport::shell_quote(path.string()));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(mode_of(path), 0600u);
  auto cert = read_cert_file(path);
  ASSERT_TRUE(cert) << cert.error().text;
  EXPECT_EQ(testsupport::trim_end(r.out), cert->fingerprint);

  // Writes over the same path. cert was read into memory before this, so it still holds the first
  // run's fingerprint for the comparison.
  auto again = testsupport::run_command(testsupport::shell_quote(VORNA_LANES_TOOL) + " keygen --out " +
                                        testsupport::shell_quote(path.string()));
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(testsupport::trim_end(again.out), cert->fingerprint) << "every run makes a fresh certificate";
  // The parent directories do not exist, so writing must fail. Complaints go to stderr, and 2>&1
  // brings them into the captured output.
  auto bad = testsupport::run_command(testsupport::shell_quote(VORNA_LANES_TOOL) + " keygen --out " +
                                      testsupport::shell_quote((dir / "no/such/dir/k.cert").string()) + " 2>&1");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("vorna-lanes: "), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace vorna::lanes_tool
