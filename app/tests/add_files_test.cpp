// Adding files and folders to the send list on real temporary trees: what enters the catalog
// and the send list, the notices for refused paths and skipped items, the entry bound of one
// transfer and the plan's size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/hashcache.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;

class AddFilesTest : public ::testing::Test {
 protected:
  fs::path file(const fs::path& p, size_t size = 3) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p;
  }
  fs::path root() const { return fx.dir.path() / "src"; }
  size_t entries() const { return fx.app->catalog->size(); }
  const std::vector<std::string>& notices() const { return fx.app->notices; }
  void TearDown() override {
    signal::clear_limits_plan();
    set_language("en");
  }
  testing::AppFixture fx;
};

TEST_F(AddFilesTest, FilesAndFoldersEnterTheCatalogAndTheSendList) {
  const fs::path a = file(root() / "a.txt");
  file(root() / "tree" / "x.txt");
  file(root() / "tree" / "sub" / "y.txt");
  fs::create_directories(root() / "tree" / "empty");
  add_send_paths(*fx.app, {a.string(), a.string(), (root() / "tree").string()});
  EXPECT_EQ(entries(), 4u) << "the same file twice is listed twice";
  EXPECT_EQ(fx.app->send_list.size(), 4u);
  auto rows = catalog::catalog_snapshot(*fx.app->catalog);
  EXPECT_EQ(rows[2].rel_path, "tree/sub/y.txt");
  EXPECT_EQ(catalog::catalog_empty_dirs(*fx.app->catalog), std::vector<std::string>{"tree/empty"});
  EXPECT_TRUE(notices().empty());
}

// With no thread to hash them the files are taken out again and the user is told; nothing
// stays "hashing…" for ever.
TEST_F(AddFilesTest, FilesThatCannotBeHashedLeaveTheListWithANotice) {
  const fs::path keep = file(root() / "kept.txt");
  add_send_paths(*fx.app, {keep.string()});
  ASSERT_TRUE(testsupport::eventually([&] { return catalog::catalog_snapshot(*fx.app->catalog).size() == 1; }));
  {
    RefuseThreads refuse;
    add_send_paths(*fx.app, {file(root() / "a.txt").string(), file(root() / "b.txt").string()});
  }
  EXPECT_EQ(entries(), 1u) << "the earlier file stays";
  ASSERT_EQ(fx.app->send_list.size(), 1u);
  EXPECT_EQ(fx.app->send_list[0].path, keep.string());
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0], "2 added file(s) could not be checked and were left out");
}

// A file that fails its hashing is named in the user's language, the name taken as it is.
TEST_F(AddFilesTest, AFileNotSharedIsToldInTheWindowsLanguage) {
  set_language("de");
  fs::create_directories(root());
  const fs::path pipe = root() / "{reason} pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  add_send_paths(*fx.app, {pipe.string()});
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lk(fx.app->catalog_notices->mutex);
    got = fx.app->catalog_notices->items;
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "Nicht geteilt: " + pipe.string() + " \u2014 not a regular file");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(AddFilesTest, ARefusedPathSaysWhyAndAddsNothing) {
  const fs::path bidi = root() / "evil\u202egnp.exe";
  file(bidi / "inside.txt");
  fs::create_directories(root() / "nothing");
  add_send_paths(*fx.app, {(root() / "missing").string(), bidi.string(), file(root() / "ok.txt").string()});
  EXPECT_EQ(entries(), 1u) << "the good path still goes in";
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[0].rfind("Couldn't add " + (root() / "missing").string() + ": " + (root() / "missing").string() + ": ", 0),
            0u)
      << notices()[0];
  EXPECT_EQ(notices()[1], "Couldn't add " + bidi.string() + ": " + bidi.string() + ": unusable folder name");
}

// A folder whose own name is not UTF-8 is taken like the names inside one: as text with the
// bad bytes replaced, while its files are still read from the folder on disk.
TEST_F(AddFilesTest, AFolderNamedInAnotherEncodingIsSentUnderItsTextForm) {
  struct Case {
    std::string name, rel;
  };
  const Case cases[] = {
      {"caf\xe9", "caf\uFFFD/x.txt"},
      {"\xff\xfe", "\uFFFD\uFFFD/x.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    fx.app->catalog->clear();
    fx.app->notices.clear();
    const fs::path dir = root() / c.name;
    file(dir / "x.txt", 5);
    add_send_paths(*fx.app, {dir.string()});
    EXPECT_TRUE(notices().empty()) << (notices().empty() ? "" : notices()[0]);
    std::vector<catalog::CatalogRow> rows = catalog::catalog_snapshot(*fx.app->catalog);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rel_path, c.rel);
    ASSERT_TRUE(testsupport::eventually([&] {
      rows = catalog::catalog_snapshot(*fx.app->catalog);
      return rows.size() == 1 && !rows[0].pending;
    })) << "the file is read and hashed under the folder's real name";
  }
}

TEST_F(AddFilesTest, SkippedItemsAreOneNoticePerPath) {
  const fs::path dir = root() / "links";
  file(dir / "real.txt");
  for (int i = 0; i < 5; ++i) fs::create_symlink(dir / "real.txt", dir / ("l" + std::to_string(i)));
  add_send_paths(*fx.app, {dir.string()});
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].rfind("links: 5 item(s) skipped (", 0), 0u) << notices()[0];
  EXPECT_NE(notices()[0].find(", \u2026+3 more)"), std::string::npos) << notices()[0];

  fx.app->notices.clear();
  fx.app->settings.skip_junk = true;
  const fs::path junk = root() / "junk";
  file(junk / "keep.txt");
  for (int i = 0; i < 40; ++i) file(junk / ("d" + std::to_string(i)) / ".DS_Store");
  add_send_paths(*fx.app, {junk.string()});
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0], "junk: 1 item(s) skipped (40 item(s) left out by the exclude rules)");
}

// The window keeps its hash cache in the profile: after a restart (the state torn down and the
// cache made afresh, as a new process makes it) the same file added again is taken from the
// file the first run saved, not read and hashed again.
TEST_F(AddFilesTest, AFileAddedAgainAfterARestartIsNotHashedAgain) {
  if (catalog::hash_cache_mode() != catalog::HashCacheMode::Disk) GTEST_SKIP() << "the hash cache is off the disk";
  const fs::path big = file(root() / "big.bin", 9 * 1024 * 1024 + 17);
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto hashed_root = [&]() -> std::optional<core::Hash32> {
    for (const auto& e : catalog::catalog_file_manifests(*fx.app->catalog).stamps)
      if (!e.pending) return e.root;
    return std::nullopt;
  };
  auto add_and_wait = [&](catalog::HashCacheContext& cache) {
    fx.hash_cache = &cache;
    fx.make_app();
    EXPECT_TRUE(cache.persistence()) << "the window turns persistence on";
    const int repaints = fx.repaint->now.load();
    add_send_paths(*fx.app, {big.string()});
    // The hashing thread's last act is its repaint, after the batch was written out.
    EXPECT_TRUE(testsupport::eventually([&] { return fx.repaint->now.load() > repaints; }));
    EXPECT_FALSE(cache.stats().dirty);
    return hashed_root().value_or(core::Hash32{});
  };
  core::Hash32 first_root;
  {
    catalog::HashCacheContext first;
    first_root = add_and_wait(first);
    EXPECT_EQ(first.stats().misses, 1u);
    EXPECT_EQ(first.stats().inserts, 1u) << "hashed once";
    fx.app.reset();
  }
  ASSERT_TRUE(fs::exists(fx.dir.path() / "config" / catalog::kHashCacheFileName));
  catalog::HashCacheContext second;
  EXPECT_EQ(add_and_wait(second), first_root);
  EXPECT_EQ(second.stats().files_loaded, 1u);
  EXPECT_EQ(second.stats().hits, 1u);
  EXPECT_EQ(second.stats().misses, 0u);
  EXPECT_EQ(second.stats().inserts, 0u) << "not hashed again";
  fx.app.reset();
  fx.hash_cache = nullptr;
}

TEST_F(AddFilesTest, OneTransferHoldsAtMostAMillionEntries) {
  const fs::path filler = file(root() / "filler.bin");
  for (size_t i = 0; i < kMaxSendEntries - 10; ++i) catalog::catalog_add_pending(*fx.app->catalog, filler, "", 3);
  auto folder_of = [&](const std::string& name, int n) {
    for (int i = 0; i < n; ++i) file(root() / name / ("f" + std::to_string(i)));
    return (root() / name).string();
  };
  add_send_paths(*fx.app, {folder_of("eleven", 11)});
  EXPECT_EQ(entries(), kMaxSendEntries - 10);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_NE(notices()[0].find("too many entries (more than 10) for one transfer"), std::string::npos) << notices()[0];
  add_send_paths(*fx.app, {folder_of("ten", 10)});
  EXPECT_EQ(entries(), kMaxSendEntries) << "exactly the room left is taken";
}

TEST_F(AddFilesTest, FilesOverThePlanLimitAreTakenOutOnce) {
  const fs::path before = file(root() / "before.bin", 3000);
  add_send_paths(*fx.app, {before.string()});
  EXPECT_EQ(entries(), 1u) << "no limit known yet";
  signal::set_limits_plan("basic", 2000);
  add_send_paths(*fx.app, {file(root() / "big.bin", 5000).string(), file(root() / "small.bin", 10).string()});
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(catalog::catalog_snapshot(*fx.app->catalog)[0].name, "small.bin");
  ASSERT_EQ(notices().size(), 2u) << "the earlier file is checked too";
  EXPECT_EQ(notices()[0].rfind("before.bin (", 0), 0u) << notices()[0];
  EXPECT_NE(notices()[1].find("exceeds your basic plan limit"), std::string::npos) << notices()[1];
  add_send_paths(*fx.app, {file(root() / "tiny.bin", 1).string()});
  EXPECT_EQ(notices().size(), 2u) << "a removed file is not reported again";
}

}  // namespace
}  // namespace vorna::app
