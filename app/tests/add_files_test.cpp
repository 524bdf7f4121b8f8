// Adding files and folders to the send list on real temporary trees: what enters the catalog
// and the send list, the notices for refused paths and skipped items, the entry bound of one
// transfer and the plan's size limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "vorna/app/state.hpp"
#include "vorna/catalog/catalog.hpp"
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
  void TearDown() override { signal::clear_limits_plan(); }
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
