// The storages page's whole session on s3rver, azurite, the GCS server and a local folder: create a folder,
// upload a tree with files above 8 and 16 MiB, list, rename, download the folder with
// verification, autotune, delete; each step's notice as the page shows it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "test_bytes.hpp"
#include "azurite_peer.hpp"
#include "gcs_peer.hpp"
#include "s3rver_peer.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/ops.hpp"

namespace vorna::storage {
namespace {

using testing::pattern;
using testing::slurp;

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

TEST(PageSession, CreateUploadListRenameDownloadAutotuneDelete) {
  testsupport::TempDir dir("vorna-page-session");
  S3rverPeer s3;
  s3.start();
  AzuritePeer azure;
  azure.start();
  GcsPeer gcs;
  gcs.start();
  Profile local;
  local.provider_id = "local-mount";
  local.bucket = (dir / "nas").string();

  const std::map<std::string, std::string> tree = {
      {"a.txt", "small file"}, {"big/nine.bin", pattern(9 * MiB, 1)}, {"big/seventeen.bin", pattern(17 * MiB, 2)}};
  const fs::path src = dir / "src" / "tree";
  for (const auto& [rel, bytes] : tree) {
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel, std::ios::binary) << bytes;
  }

  struct {
    std::string name;
    Profile profile;
    std::string summary;  // what the download says of its checks
    std::string secret = kS3rverSecret;
  } cases[] = {
      // s3rver's ETags are MD5s, of the object or of its parts.
      {"s3rver", s3.profile, "\u2713 checksum verified"},
      // azurite declares an MD5 for an object put whole, none for one made of blocks.
      {"azurite", azure.profile, "1 of 3 checksum verified, the rest size checked"},
      {"local", local, "size checked (no checksum is on record for this file)"},
      // The GCS server declares an MD5 for every object, whole or uploaded in pieces.
      {"gcs", gcs.profile, "\u2713 checksum verified", gcs.key_json},
  };
  rt::Runtime runtime(2, 2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.profile.prefix = "/p/";
    auto opened = open_storage_now(c.profile, c.secret);
    ASSERT_TRUE(opened) << opened.error().message();
    StorageClient client = *opened;
    auto run = [&](auto task) { return runtime.block_on(std::move(task)); };

    EXPECT_EQ(run(create_folder(client, "sess", "sess", {})).value_or("?"), "Created folder sess");
    UploadItems up{src, "sess", "tree", "tree", true, 1};
    auto uploaded = run(upload_items(client, up));
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(*uploaded, "Uploaded 3 file(s) from tree/");
    EXPECT_EQ(up.progress->get(), std::make_pair(uint64_t{26 * MiB + 10}, uint64_t{26 * MiB + 10}));

    auto top = run(list_entries(client, "sess"));
    ASSERT_TRUE(top) << top.error().message();
    ASSERT_EQ(top->size(), 1u);
    EXPECT_TRUE(top->front().is_folder);
    EXPECT_EQ(top->front().key, "p/sess/tree");
    auto rows = run(list_entries(client, "sess/tree"));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).name, "big");
    EXPECT_EQ(rows->at(1).name, "a.txt");
    EXPECT_EQ(rows->at(1).size, 10u);

    auto renamed = run(rename_file(client, "p/sess/tree/a.txt", rename_target("p/sess/tree/a.txt", "b.txt"), "b.txt", {}));
    EXPECT_EQ(renamed.value_or(renamed ? "" : renamed.error().message()), "Renamed to b.txt");

    const fs::path dest = dir / ("dl-" + c.name);
    DownloadItems down{"sess/tree", dest, "tree", true, 2};
    auto saved = run(download_items(client, down));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, "Saved 3 object(s) from tree/ \u2192 " + dest.string() + " \u00b7 " + c.summary);
    EXPECT_TRUE(slurp(dest / "b.txt") == tree.at("a.txt"));
    EXPECT_TRUE(slurp(dest / "big" / "nine.bin") == tree.at("big/nine.bin"));
    EXPECT_TRUE(slurp(dest / "big" / "seventeen.bin") == tree.at("big/seventeen.bin"));

    auto tuned = run(storage_autotune(client, kAutotuneProbe));
    ASSERT_TRUE(tuned) << tuned.error().message();
    EXPECT_EQ(tuned->samples.size(), 4u);

    auto deleted = run(delete_folder(client, "sess", {}));
    EXPECT_EQ(deleted.value_or(deleted ? "" : deleted.error().message()), "Deleted 4 object(s)");
    auto after = run(client.store->list("", false));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->objects.empty());
  }
}

}  // namespace
}  // namespace vorna::storage
