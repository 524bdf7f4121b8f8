// The download task: fetch into a staging path, then into the destination without ever
// replacing what the user did not ask to replace.
#include <gtest/gtest.h>

#include <stdexcept>

#include "upload_fixture.hpp"
#include "vorna/cloud/download.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// Runs the download task against a test server with real files in temporary folders, and checks
// the result text, the destination and what is left beside it. put stores a file on the server,
// job describes the download, and the task fetches into the staging path before it places the item
// at the destination. Placing is where many cases differ: through PlaceHooks the hard link can be
// refused or throw, and something may already stand at the destination. Faults set on the server
// replace single replies, such as a listing.
class DownloadTaskTest : public ::testing::Test {
 protected:
  // Declared before client, which is initialised from it; members are built in declaration order.
  test::NubraServer server;
  test::TempDir local;
  // Upload sources live apart from local, so names() sees just what a download left.
  test::TempDir files;
  CloudClient client = server.client();

  // Stores bytes on the server through an upload, so the server holds their checksum.
  void put(const std::string& path, const std::string& bytes) {
    auto p = files.path() / "src";
    test::write_file(p, bytes);
    auto r = server.run(cloud_upload_dispatch(client, p.string(), path, {}));
    ASSERT_TRUE(r) << cloud_error_text(r.error());
  }
  DownloadJob job(std::string remote, std::string name) {
    DownloadJob j;
    j.client = client;
    j.remote_path = std::move(remote);
    j.dest = local.path() / name;
    // Beside the destination, thus normally on the same file system: neither a hard link nor a
    // rename can cross from one to another.
    j.staging = local.path() / ("." + name + ".vorna-7.partial");
    j.display_name = name;
    j.download_id = 7;
    return j;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(local.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DownloadTaskTest, OneFileIntoAFreeDestination) {
  put("docs/r.pdf", "report");
  auto j = job("docs/r.pdf", "r.pdf");
  auto r = server.run(cloud_download_task(j));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "Saved r.pdf \u2192 " + j.dest.string() + " \u00b7 \u2713 checksum verified");
  EXPECT_EQ(test::read_file(j.dest), "report");
  EXPECT_EQ(names(), std::vector<std::string>{"r.pdf"});
}

// The size the page listed bounds the download: a reply that states more is refused and
// leaves nothing behind.
TEST_F(DownloadTaskTest, AReplyLongerThanTheListedSizeSavesNothing) {
  put("docs/r.pdf", "report");
  // Sixteen base64 characters without padding are 12 bytes, twice the 6 that were listed.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", "cmVwb3J0cmVwb3J0"}, {"times", 1}});
  auto j = job("docs/r.pdf", "r.pdf");
  j.listed_size = 6;
  auto r = server.run(cloud_download_task(j));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("the server announced 12 bytes but the listing gives 6"), std::string::npos) << r.error().text;
  EXPECT_TRUE(names().empty());
}

TEST_F(DownloadTaskTest, WithoutHardLinksTheRenameNeverReplaces) {
  put("a.txt", "new data");
  struct Case {
    const char* name;
    bool appears_meanwhile;
  } cases[] = {{"free destination", false}, {"destination appears meanwhile", true}};
  for (const auto& c : cases) {
    // The first pass leaves a.txt behind, which would be in the way of the second.
    std::filesystem::remove_all(local.path() / "a.txt");
    auto j = job("a.txt", "a.txt");
    const auto dest = j.dest;
    const bool appears = c.appears_meanwhile;
    PlaceHooks no_links{[dest, appears](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> {
      // The file is written inside the link step, after the download and right before the
      // fallback, so the rename has to notice it by itself.
      if (appears) test::write_file(dest, "theirs");
      return fail(ErrorKind::PermissionDenied, "Operation not permitted");
    }};
    auto r = server.run(cloud_download_task(j, no_links));
    if (!c.appears_meanwhile) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(test::read_file(dest), "new data") << c.name;
      EXPECT_FALSE(std::filesystem::exists(j.staging)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text.starts_with("save " + dest.string() + ": ")) << r.error().text;
      EXPECT_EQ(test::read_file(dest), "theirs") << c.name;
      std::filesystem::remove(j.staging);
    }
  }
}

// A placing job that throws ends the task with the save text instead of leaving it without
// a result.
TEST_F(DownloadTaskTest, APlacingJobThatThrowsGivesTheSaveText) {
  put("a.txt", "new data");
  auto j = job("a.txt", "a.txt");
  PlaceHooks throwing{[](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> {
    throw std::runtime_error("the disk went away");
  }};
  auto r = server.run(cloud_download_task(j, throwing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "save " + j.dest.string() + ": the disk went away");
  EXPECT_FALSE(std::filesystem::exists(j.dest));
}

TEST_F(DownloadTaskTest, ExistingDestinationOnlyReplacedWhenAsked) {
  put("a.txt", "new data");
  // Without replace: what appeared stays.
  auto j = job("a.txt", "a.txt");
  // Without replace, anything standing at the destination is reported in the same words, also a
  // file that was there before the task started.
  test::write_file(j.dest, "mine");
  auto r = server.run(cloud_download_task(j));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The destination " + j.dest.string() + " appeared while downloading. Nothing was replaced.");
  EXPECT_EQ(test::read_file(j.dest), "mine");
  // Clears the staging path, which the second run of the same job uses again.
  std::filesystem::remove(j.staging);

  // With replace, a folder in the way is kept aside until the new item is in place.
  std::filesystem::remove(j.dest);
  test::write_file(j.dest / "inner.txt", "old folder");
  // The plain backup name for id 7 is taken, so the old folder has to go to the name with -1, and
  // this file must survive.
  test::write_file(local.path() / ".a.txt.vorna-7.backup", "someone's");
  j.replace = true;
  r = server.run(cloud_download_task(j));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(test::read_file(j.dest), "new data");
  EXPECT_EQ(test::read_file(local.path() / ".a.txt.vorna-7.backup"), "someone's");
  // The -1 backup is gone again: once the new item is in place, the old folder isn't kept.
  EXPECT_EQ(names(), (std::vector<std::string>{".a.txt.vorna-7.backup", "a.txt"}));
  EXPECT_EQ(backup_path(j.dest, 7), local.path() / ".a.txt.vorna-7-1.backup");
}

TEST_F(DownloadTaskTest, FolderFileByFileSkipsHostileNames) {
  put("f/x.txt", "x");
  put("f/sub/y.txt", "yy");
  put("f/sub/z.txt", "zzz");
  // An empty folder holds no file to fetch, so nothing is made for it locally.
  server.control("put", Json{{"dir", "f/empty"}});
  // The first listing also names the folder itself and its parent, and a name with "\".
  server.fault(Json{{"method", "GET"}, {"path", "/list"}, {"query", "path=f"}, {"status", 200}, {"times", 1},
                    {"body", Json{{"entries", Json::array({Json{{"name", "."}, {"isDir", true}}, Json{{"name", ".."}, {"isDir", true}},
                                                           Json{{"name", "a\\b"}, {"isDir", false}, {"size", 1}},
                                                           Json{{"name", ""}, {"isDir", false}},
                                                           Json{{"name", "sub"}, {"isDir", true}},
                                                           Json{{"name", "empty"}, {"isDir", true}},
                                                           Json{{"name", "x.txt"}, {"isDir", false}, {"size", 1}}})}}}});
  // One file comes without a checksum.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"query", "z.txt"}, {"status", 200}, {"base64", "enp6"}, {"times", 1}});
  // The slashes around f are dropped: the listing is asked for with path=f, and the result text
  // says f/.
  auto j = job("/f/", "f");
  j.file_by_file = true;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  j.progress = [&calls](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
  auto r = server.run(cloud_download_task(j));
  ASSERT_TRUE(r) << r.error().text;
  // The three are x.txt, sub/y.txt and sub/z.txt. The reply for z.txt has no checksum, so 2 are
  // verified that way and the third by its size of 3 bytes.
  EXPECT_EQ(*r, "Saved 3 object(s) from f/ \u2192 " + j.dest.string() + " \u00b7 2 of 3 checksum verified, the rest size checked");
  EXPECT_EQ(test::read_file(j.dest / "x.txt"), "x");
  EXPECT_EQ(test::read_file(j.dest / "sub" / "y.txt"), "yy");
  EXPECT_EQ(test::read_file(j.dest / "sub" / "z.txt"), "zzz");
  EXPECT_FALSE(std::filesystem::exists(j.dest / "empty"));
  EXPECT_FALSE(std::filesystem::exists(j.staging));
  ASSERT_FALSE(calls.empty());
  // Progress ends at the sum of the three sizes, 1 + 2 + 3 = 6, for both done and total.
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{6}, uint64_t{6}));
}

// A folder whose listed files together need more than the disk holds is refused before any
// file is asked for.
TEST_F(DownloadTaskTest, FolderBeyondTheFreeSpaceAsksForNoFile) {
  put("f/a.txt", "a");
  put("f/b.txt", "b");
  // Two files of 2^51 bytes add up to 2^52 = 4503599627370496, and divided by 2^40 that is the
  // 4096.0 TB in the text. The stored files have one byte each; the check goes by the listing.
  const uint64_t half = uint64_t{1} << 51;
  server.fault(Json{{"method", "GET"}, {"path", "/list"}, {"query", "path=f"}, {"status", 200}, {"times", 1},
                    {"body", Json{{"entries", Json::array({Json{{"name", "a.txt"}, {"isDir", false}, {"size", half}},
                                                           Json{{"name", "b.txt"}, {"isDir", false}, {"size", half}}})}}}});
  auto j = job("f", "f");
  j.file_by_file = true;
  const uint64_t before = server.last_seq();
  auto r = server.run(cloud_download_task(j));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("download: f/ needs 4503599627370496 bytes (4096.0 TB) but only ")) << r.error().text;
  // The listing request is allowed, a request for a file isn't.
  for (const auto& e : server.log_since(before)) EXPECT_NE(e["path"], "/file") << e.dump();
  EXPECT_FALSE(std::filesystem::exists(j.dest));
}

TEST_F(DownloadTaskTest, FolderAsArchive) {
  put("p/a.txt", "aaa");
  auto j = job("p", "p.zip");
  j.as_archive = true;
  auto r = server.run(cloud_download_task(j));
  ASSERT_TRUE(r) << r.error().text;
  // The text for an archive says nothing about a checksum, unlike the one for a single file.
  EXPECT_EQ(*r, "Saved p.zip \u2192 " + j.dest.string());
  // unzip -t reads the whole archive and checks its entries, so a cut or damaged one gives a
  // nonzero exit code. The command must be installed where the test runs.
  auto t = testsupport::run_command("unzip -t " + j.dest.string() + " 2>&1");
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_EQ(names(), std::vector<std::string>{"p.zip"});
}

}  // namespace
}  // namespace vorna::cloud
