/*
 * Follows a delivery receipt through its stages: built from a catalog, the received indices and
 * their saved paths, turned into JSON text, then stored in a folder under a name made from the
 * transfer id. The last test runs all stages through write_delivery_receipt, steered by the
 * VORNA_RECEIPT_DIR variable and watched through the captured diagnostics. The sample builders at
 * the top feed several tests as well as the golden file, so a change to their values has to be
 * carried into that file and into the expected strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/recv/receipt.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::recv {
namespace {
namespace fs = std::filesystem;

// Reads in binary mode, so line ends are compared as they are on disk. A missing file gives an
// empty string, which then fails the comparison with the expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Hash32 filled(uint8_t b) {
  core::Hash32 h;
  h.fill(b);
  return h;
}

// The chunk count rounds up with chunks of 4194304 bytes: 5000000 bytes give 2, 9 bytes give 1 and
// 0 bytes give 0.
core::FileManifest file(std::string name, std::string rel, int64_t size, uint8_t root) {
  core::FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel);
  m.size = size;
  m.chunk_size = 4 << 20;
  m.chunk_count = (size + m.chunk_size - 1) / m.chunk_size;
  m.root_hash = filled(root);
  return m;
}

// The id mixes kept and dropped characters, so it turns into transfer42x in the file name checked
// further down. The last entry has an empty rel_path and no bytes, to cover both edge cases.
core::Catalog sample_catalog() {
  core::Catalog c;
  c.transfer_id = "tr/ans:fer 42.x";
  c.files = {file("a.jpg", "photos/a.jpg", 5000000, 0xa0), file("b.bin", "b.bin", 9, 0x22),
             file("notes.txt", "", 0, 0x11)};
  return c;
}

// The fingerprint is 32 times "0f", so 64 hex digits.
ConnectionFacts sample_facts() {
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) fingerprint += "0f";
  return {"quic", true, "apple river stone", fingerprint};
}

// Indices and paths belong together by position: 2 with the notes path, 0 with the photo path, 7
// with /x, while /y has no partner. Two files remain, in the order of the indices and not of the
// catalog.
DeliveryReceipt sample_receipt() {
  // Index 7 is outside the catalog and left out; the third path has no index.
  return build_delivery_receipt(sample_catalog(), {2, 0, 7}, {"/dest/notes (1).txt", "/dest/photos/a.jpg", "/x", "/y"},
                                sample_facts(), 0x11EC, 1700000000123);
}

TEST(DeliveryReceipt, MatchesTheGoldenFile) {
  const std::string text = receipt_to_json(sample_receipt());
  const fs::path golden = fs::path(VORNA_REPO_ROOT) / "recv/tests/receipt_golden.json";
  EXPECT_EQ(text, slurp(golden));

  // An independent reader agrees on the keys, their order and the layout: python's own
  // two-space dump of what it read gives back the same text.
  testsupport::TempDir dir;
  const fs::path out = dir.path() / "r.json";
  // The temporary stream is closed at the end of this statement, so the text is completely on disk
  // before python opens it.
  std::ofstream(out, std::ios::binary) << text;
  // The pairs hook turns each object into a list of pairs, which keeps the key order and would
  // also show a repeated key. The last line compares the whole text, including the final line
  // break.
  const std::string script =
      "import json,sys\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "d=json.loads(t,object_pairs_hook=lambda p:p)\n"
      "print(','.join(k for k,_ in d))\n"
      "print('|'.join(','.join(k for k,_ in f) for f in dict(d)['files']))\n"
      "o=json.loads(t)\n"
      "print(json.dumps(o,indent=2,ensure_ascii=False)+'\\n'==t)\n";
  const std::string py = (dir.path() / "check.py").string();
  std::ofstream(py) << script;
  auto lines = testsupport::checked_output("python3 " + testsupport::shell_quote(py) + " " +
                                           testsupport::shell_quote(out.string()));
  EXPECT_EQ(lines,
            "schema,transferId,receivedAtMs,transport,relayed,keyExchange,postQuantum,sas,peerFingerprint,files\n"
            "name,relPath,size,rootHash,savedPath,verified|name,relPath,size,rootHash,savedPath,verified\n"
            "True");
}

TEST(DeliveryReceipt, EmptySessionAndGroups) {
  // The name and the post-quantum flag both follow from the group number. A number without a known
  // name, such as 0x0200, is shown in hex and counts as not post-quantum; no group gives an empty
  // name.
  struct Case {
    std::optional<uint16_t> group;
    std::string name;
    bool pq;
  } cases[] = {
      {0x11EC, "X25519MLKEM768", true}, {0x0201, "MLKEM768", true},       {0x0202, "MLKEM1024", true},
      {0x11EB, "SecP256r1MLKEM768", true}, {0x11ED, "SecP384r1MLKEM1024", true}, {29, "X25519", false},
      {0x0200, "group 0x0200", false},  {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto r = build_delivery_receipt(sample_catalog(), {}, {}, sample_facts(), c.group, 5);
    EXPECT_EQ(r.key_exchange, c.name);
    EXPECT_EQ(r.post_quantum, c.pq) << c.name;
    EXPECT_TRUE(r.files.empty());
  }
  // Index 1 is in the catalog but has no saved path beside it, so the file list stays empty.
  auto text = receipt_to_json(build_delivery_receipt(sample_catalog(), {1}, {}, sample_facts(), std::nullopt, 0));
  EXPECT_NE(text.find("\"keyExchange\": \"\",\n  \"postQuantum\": false,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"files\": []\n}\n"), std::string::npos) << text;
}

TEST(DeliveryReceipt, IdFromTransferId) {
  // Letters, digits, - and _ are kept, and the cut to 64 comes after the filtering: 70 dots
  // followed by 70 Qs still give 64 Qs. When nothing is left, the id is "unknown". Bytes outside
  // ASCII are dropped as well.
  struct Case {
    std::string transfer_id, want;
  } cases[] = {
      {"a/b:c.d e-f_g9", "abcde-f_g9"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(70, '.') + std::string(70, 'Q'), std::string(64, 'Q')},
      {"/./ :", "unknown"},
      {"", "unknown"},
      {"\xc3\xa9t\xc3\xa9", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_id(c.transfer_id), c.want) << c.transfer_id;
}

// A later receipt of the same transfer replaces the earlier one whole, and nothing temporary
// stays; another transfer's receipt is left alone.
TEST(DeliveryReceipt, ALaterSessionReplacesTheReceipt) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "deep/er";
  auto other = store_delivery_receipt(folder, "t2", "other\n");
  ASSERT_TRUE(other.has_value()) << other.error().text;
  // The last text is shorter than the one before it, so leftover bytes of an overwritten file
  // would show.
  for (const char* text : {"one\n", "two, and longer than one\n", "3\n"}) {
    auto stored = store_delivery_receipt(folder, "t1", text);
    ASSERT_TRUE(stored.has_value()) << stored.error().text;
    EXPECT_EQ(*stored, folder / "vorna-receipt-t1.json");
    EXPECT_EQ(slurp(*stored), text);
  }
  EXPECT_EQ(slurp(*other), "other\n");
  // The complete listing is compared, so a leftover temporary file would fail the test. Sorting is
  // needed because directory iteration has no fixed order.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vorna-receipt-t1.json", "vorna-receipt-t2.json"}));
}

// Sets the variable for one scope, or removes it when given null. The destructor removes it and
// does not bring back an earlier value. The environment belongs to the whole process, so two of
// these must not overlap.
struct EnvDir {
  explicit EnvDir(const char* v) {
    if (v) ::setenv("VORNA_RECEIPT_DIR", v, 1);
    else ::unsetenv("VORNA_RECEIPT_DIR");
  }
  ~EnvDir() { ::unsetenv("VORNA_RECEIPT_DIR"); }
};

TEST(DeliveryReceipt, WrittenWhereTheEnvironmentSays) {
  testsupport::TempDir dir;
  auto [a, b] = testsupport::memory_conn_pair();
  const auto catalog = sample_catalog();
  // Unset, blank and empty all mean that no receipt is wanted, and nothing is reported. The cast
  // gives the list one element type, which a bare nullptr beside string literals would not.
  for (const char* off : {static_cast<const char*>(nullptr), "   ", ""}) {
    EnvDir env(off);
    testsupport::DiagCapture diag;
    write_delivery_receipt(catalog, {0}, {"/p"}, sample_facts(), *b);
    EXPECT_TRUE(diag.lines().empty()) << (off ? off : "<unset>");
  }
  {
    const fs::path folder = dir.path() / "new/receipts";
    // The space and the tab around the path must be trimmed, as the expected path has neither.
    EnvDir env((" " + folder.string() + "\t").c_str());
    testsupport::DiagCapture diag;
    write_delivery_receipt(catalog, {0}, {"/dest/photos/a.jpg"}, sample_facts(), *b);
    const fs::path want = folder / "vorna-receipt-transfer42x.json";
    ASSERT_EQ(diag.lines(), std::vector<std::string>{"[receipt] wrote delivery receipt: " + want.string()});
    const std::string text = slurp(want);
    // The group is taken from the connection passed in; the memory connection reports the one
    // named X25519.
    EXPECT_NE(text.find("\"keyExchange\": \"X25519\",\n  \"postQuantum\": false,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"relPath\": \"photos/a.jpg\""), std::string::npos) << text;
  }
  {
    // A file stands where the folder should be made.
    const fs::path blocker = dir.path() / "blocker";
    std::ofstream(blocker) << "x";
    // No directory can be made below a regular file, so storing fails. The call still returns
    // normally and reports it in one line.
    EnvDir env((blocker / "sub").c_str());
    testsupport::DiagCapture diag;
    write_delivery_receipt(catalog, {}, {}, sample_facts(), *b);
    auto lines = diag.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
    EXPECT_EQ(lines[0].rfind("[receipt] could not write receipt: ", 0), 0u) << lines[0];
  }
}

}  // namespace
}  // namespace vorna::recv
