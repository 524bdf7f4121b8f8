/*
 * Tests the JSON text of catalog messages and how a large catalog is cut into pages. Small
 * builders make manifests and directory names; the tests then compare the exact text, or parse it
 * back and check the fields. The largest test also feeds its pages to a CatalogStreamReader and
 * expects the original lists back. Disabled server capabilities and the web seed mirror outlive a
 * single test, so the fixture resets both.
 */
#include "vorna/catalog/catalog_msg.hpp"

#include <gtest/gtest.h>

#include "vorna/catalog/catalog_update.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/core/servercaps.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::catalog {
namespace {

core::FileManifest pending_file(std::string name, int64_t size, std::string rel = "") {
  core::FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = 4194304;
  // Rounds up: 10 bytes make 1 chunk, 4194305 make 2, and 0 bytes make none.
  m.chunk_count = (size + 4194303) / 4194304;
  m.pending = true;
  m.rel_path = std::move(rel);
  return m;
}

std::vector<core::FileManifest> many(size_t n) {
  std::vector<core::FileManifest> v;
  for (size_t i = 0; i < n; ++i) v.push_back(pending_file("f" + std::to_string(i), 1));
  return v;
}

std::vector<std::string> dirs(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back("d/" + std::to_string(i));
  return v;
}

core::Catalog parsed(const std::string& json) {
  auto c = core::parse_catalog(json);
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  // EXPECT_TRUE does not stop the test, so a failed parse yields an empty catalog instead of
  // dereferencing an error.
  return c ? *c : core::Catalog{};
}

const std::string kZeros(64, '0');
// 32 times "ab", the hex text of a root hash filled with 0xAB.
const std::string kAbs = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();
const std::string kFeatures = R"("features":["redial","st-invite","skip","runs","catd"])";

class CatalogMessage : public ::testing::Test {
 protected:
  void TearDown() override {
    core::set_server_disabled_caps({});
    install_web_seed_mirror(nullptr);
  }
};

TEST_F(CatalogMessage, ExactTextOfOnePage) {
  // The only time is 0, and so the expected text has no "mtimes" key at all.
  EXPECT_EQ(write_catalog_json("t1", {pending_file("a.txt", 10)}, {0}, {}, 0),
            R"({"transferId":"t1","files":[{"name":"a.txt","size":10,"chunkSize":4194304,"chunkCount":1,"rootHash":")" +
                kZeros + R"(","pending":true}],)" + kFeatures + "}");

  // A hashed file: "pending" disappears and "relPath" shows up. The negative time, from before
  // 1970, must be written unchanged.
  core::FileManifest h = pending_file("a.txt", 10, "dir/a.txt");
  h.pending = false;
  h.root_hash.fill(0xAB);
  EXPECT_EQ(write_catalog_json("t1", {h}, {-5}, {"dir/empty"}, 0),
            R"({"transferId":"t1","files":[{"name":"a.txt","size":10,"chunkSize":4194304,"chunkCount":1,"rootHash":")" +
                kAbs +
                R"(","relPath":"dir/a.txt"}],)" + kFeatures + R"(,"emptyDirs":["dir/empty"],"mtimes":[-5]})");

  EXPECT_EQ(write_catalog_json("t2", {}, {}, {}, 0), R"({"transferId":"t2","files":[],)" + kFeatures + "}");
}

TEST_F(CatalogMessage, FeaturesLeaveOutWhatTheServerDisabled) {
  core::set_server_disabled_caps({"skip", "catd"});
  EXPECT_EQ(parsed(write_catalog_json("t", {}, {}, {}, 0)).features,
            (std::vector<std::string>{"redial", "st-invite", "runs"}));
  // With each feature disabled the key itself goes away; no empty list is written.
  core::set_server_disabled_caps({"redial", "st-invite", "skip", "runs", "catd"});
  EXPECT_EQ(write_catalog_json("t", {}, {}, {}, 0), R"({"transferId":"t","files":[]})");
}

TEST_F(CatalogMessage, WebSeedsOnePerFileWhileAMirrorIsInstalled) {
  install_web_seed_mirror(std::make_shared<const WebSeedMirror>(
      [](std::string_view name) { return name == "b" ? std::string("https://m/b") : std::string(); }));
  auto c = parsed(write_catalog_json("t", {pending_file("a", 1), pending_file("b", 1)}, {}, {}, 0));
  // The file without a seed keeps an empty string, so the list still lines up with the files.
  EXPECT_EQ(c.web_seeds, (std::vector<std::string>{"", "https://m/b"}));
  EXPECT_EQ(write_catalog_json("t", {}, {}, {"x"}, 0).find("webSeeds"), std::string::npos);
}

// Files and directories are paged side by side, up to 4096 of each: 10 files with 5000 directories
// give page 0 all 10 files and 4096 directories, and page 1 the remaining 904 directories. Page 5
// of a one-page catalog is empty and announces nothing more.
TEST_F(CatalogMessage, PagingTable) {
  struct Case {
    size_t files, dirs, page;
    size_t page_files, page_dirs;
    bool more;
    uint64_t total;
  } cases[] = {
      {4096, 0, 0, 4096, 0, false, 0},  {4097, 0, 0, 4096, 0, true, 4097}, {4097, 0, 1, 1, 0, false, 4097},
      {10, 5000, 0, 10, 4096, true, 10}, {10, 5000, 1, 0, 904, false, 10}, {0, 5000, 1, 0, 904, false, 0},
      {3, 0, 5, 0, 0, false, 0},
  };
  for (auto& k : cases) {
    std::string json = write_catalog_json("t", many(k.files), std::vector<int64_t>(k.files, 7), dirs(k.dirs), k.page);
    auto c = parsed(json);
    EXPECT_EQ(c.files.size(), k.page_files) << k.files << "/" << k.dirs << "/" << k.page;
    EXPECT_EQ(c.empty_dirs.size(), k.page_dirs);
    EXPECT_EQ(c.mtimes.size(), k.page_files);
    EXPECT_EQ(c.more, k.more);
    // 0 stands for a catalog that fits one page, where the count is not written, as well as for
    // one of several pages without files; the text search below tells the two apart.
    EXPECT_EQ(c.total_files, k.total);
    // A catalog of several pages names its file count on every page, also when it is 0.
    EXPECT_EQ(json.find("\"totalFiles\"") != std::string::npos, k.files > 4096 || k.dirs > 4096);
  }
}

TEST_F(CatalogMessage, DeepPathsMakeSmallerPagesThatStillFitAFrame) {
  // 4,096 rows of the longest names and paths would pass the 16 MiB frame limit in one page.
  std::string comp(250, 'x');
  std::vector<core::FileManifest> files;
  std::vector<std::string> deep_dirs;
  // The loop stops at 15 folders of 251 characters, 3765 in all; with a name of up to 244 the path
  // has at most 4009 and stays under 4096.
  for (int i = 0; i < 4200; ++i) {
    std::string rel;
    while (rel.size() + 256 < 4096 - 300) rel += comp + "/";
    std::string name = std::to_string(i) + std::string(240, 'n');
    rel += name;
    files.push_back(pending_file(name, 5, rel));
    deep_dirs.push_back(rel);
  }
  std::vector<int64_t> times(files.size(), 1);
  CatalogPager pager("t", files, times, deep_dirs);
  // By row count alone 4200 files would need two pages (4096 and 104), so a third shows that the
  // size in bytes cut them earlier.
  ASSERT_GT(pager.page_count(), 2u);

  CatalogStreamReader reader;
  std::optional<CatalogUpdate> whole;
  for (size_t p = 0; p < pager.page_count(); ++p) {
    std::string json = pager.page_json(p);
    ASSERT_LT(json.size(), wire::kMaxFramePayload) << p;
    auto c = parsed(json);
    EXPECT_LE(c.files.size(), 4096u);
    EXPECT_LE(c.empty_dirs.size(), 4096u);
    EXPECT_EQ(c.more, p + 1 < pager.page_count());
    auto r = reader.take(wire::ControlFrame{wire::FrameType::Catalog,
                                                 std::vector<uint8_t>(json.begin(), json.end())});
    ASSERT_TRUE(r) << r.error().text;
    // The reader hands out an update once it has put the pages together; until then its result is
    // empty.
    if (*r) whole = std::move(*r);
  }
  ASSERT_TRUE(whole);
  auto& c = std::get<core::Catalog>(*whole);
  EXPECT_EQ(c.files, files);
  EXPECT_EQ(c.empty_dirs, deep_dirs);
  EXPECT_EQ(c.mtimes, times);
}

// The bound may exceed the written text but never fall short of it. The samples cover what can
// make text grow: quotes and backslashes, control characters, bytes that are not valid UTF-8, and
// characters of two and four bytes.
TEST_F(CatalogMessage, StringBoundsCoverTheWrittenText) {
  for (std::string s : {std::string("plain"), std::string("q\"b\\"), std::string("\x01\x1f\n"),
                        std::string("\xFF\xFE bad"), std::string("\xC3\xA4\xF0\x9F\x98\x80")}) {
    core::json::Writer w;
    w.string(s);
    EXPECT_LE(w.str().size(), json_string_bound(s)) << s;
  }
}

}  // namespace
}  // namespace vorna::catalog
