// One storage session end to end against s3rver and a local folder: upload a tree, list it,
// rename, download the folder with verification, delete.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "test_bytes.hpp"
#include "profilecrypt_fixture.hpp"
#include "s3rver_peer.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/download.hpp"
#include "vorna/storage/upload.hpp"

namespace vorna::storage {
namespace {

using testing::pattern;
using testing::slurp;

namespace fs = std::filesystem;
// Runs one sequence of storage steps on two backends and compares what comes back with a single
// in-memory tree. The keys listed after the rename drive both the downloads and the deletions, so
// each step works on what the one before it left behind. A fresh client is opened for each
// backend, while the source files and the runtime are shared.
constexpr uint64_t MiB = 1 << 20;

class Session : public core::testing::ProfileTest {};

TEST_F(Session, UploadListRenameDownloadDelete) {
  S3rverPeer peer;
  peer.start();
  Profile local;
  local.provider_id = "local-mount";
  local.bucket = (root_ / "nas").string();
  // Both .bin files exceed the 8 MiB that goes up as a single put, so the multipart path runs as
  // well as the plain one.
  const std::map<std::string, std::string> tree = {
      {"a.txt", "small file"}, {"big/nine.bin", pattern(9 * MiB, 1)}, {"big/seventeen.bin", pattern(17 * MiB, 2)}};
  fs::create_directories(root_ / "src" / "big");
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // upload opens it.
  for (const auto& [rel, bytes] : tree) std::ofstream(root_ / "src" / rel, std::ios::binary) << bytes;

  struct {
    Profile profile;
    size_t verified;  // files checked by checksum, of three
  } cases[] = {{peer.profile, 3}, {local, 0}};
  rt::Runtime runtime(2, 2);
  for (auto& c : cases) {
    const std::string who = c.profile.provider_id;
    auto client = open_storage_now(c.profile, kS3rverSecret);
    ASSERT_TRUE(client) << who << ": " << client.error().message();
    for (const auto& [rel, bytes] : tree) {
      auto r = runtime.block_on(storage_upload(*client, root_ / "src" / rel, "sess/" + rel, {}));
      ASSERT_TRUE(r) << who << " " << rel << ": " << r.error().message();
    }
    // With true the listing stops at the next "/": the two files under big/ show up only as one
    // prefix.
    auto top = runtime.block_on(client->store->list("sess/", true));
    ASSERT_TRUE(top) << who;
    ASSERT_EQ(top->objects.size(), 1u) << who;
    EXPECT_EQ(top->objects[0].key, "sess/a.txt");
    EXPECT_EQ(top->prefixes, std::vector<std::string>{"sess/big/"}) << who;

    ASSERT_TRUE(runtime.block_on(client->store->rename("sess/a.txt", "sess/b.txt"))) << who;
    auto flat = runtime.block_on(client->store->list("sess/", false));
    ASSERT_TRUE(flat);
    std::vector<std::string> keys;
    for (const auto& o : flat->objects) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sess/b.txt", "sess/big/nine.bin", "sess/big/seventeen.bin"})) << who;

    // One folder per backend, so files saved by the first pass cannot satisfy the second.
    const fs::path dest = root_ / ("dl-" + who);
    auto targets = folder_download_targets(keys, "sess/", dest);
    ASSERT_EQ(targets.size(), 3u);
    size_t verified = 0;
    for (const auto& t : targets) {
      auto r = runtime.block_on(storage_download(*client, t.key, t.local, {}));
      ASSERT_TRUE(r) << who << " " << t.key << ": " << r.error().message();
      // A download whose value tests false adds one to the count of checked files.
      verified += !*r;
    }
    EXPECT_EQ(verified, c.verified) << who;
    // The object was renamed, so b.txt must hold the bytes of a.txt. Comparing inside EXPECT_TRUE
    // keeps file contents out of a failure message.
    EXPECT_TRUE(slurp(dest / "b.txt") == tree.at("a.txt")) << who;
    EXPECT_TRUE(slurp(dest / "big" / "nine.bin") == tree.at("big/nine.bin")) << who;
    EXPECT_TRUE(slurp(dest / "big" / "seventeen.bin") == tree.at("big/seventeen.bin")) << who;

    for (const auto& k : keys) ASSERT_TRUE(runtime.block_on(client->store->remove(k))) << who << " " << k;
    auto after = runtime.block_on(client->store->list("", true));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->objects.empty() && after->prefixes.empty()) << who;
  }
}

}  // namespace
}  // namespace vorna::storage
