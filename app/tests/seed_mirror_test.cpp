// The send session's web-seed mirror against s3rver: every file copied, a working presigned
// GET per file, and no mirror (with the status line) when the storage cannot presign.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "vorna/base/bytes.hpp"
#include "vorna/app/seed_mirror.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/storage/s3/sign.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "fake_s3_peer.hpp"
#include "s3rver_peer.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;

core::FileManifest manifest_of(const std::string& rel_path) {
  core::FileManifest m;
  m.rel_path = rel_path;
  m.name = rel_path.substr(rel_path.rfind('/') == std::string::npos ? 0 : rel_path.rfind('/') + 1);
  return m;
}

// curl's status line and body for a URL.
std::pair<std::string, std::string> curl_get(const std::string& url, const fs::path& dir) {
  const fs::path body = dir / "curl.body";
  testsupport::ChildProcess c({"curl", "-s", "--max-time", "30", "-o", body.string(), "-w", "%{http_code}", url},
                              testsupport::output_files(dir, "curl"));
  EXPECT_EQ(c.wait_exit_code(), 0) << c.transcript();
  return {c.out(), testsupport::read_text(body)};
}

class SeedMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    s3_.start();
    // Two files of one name in two folders, and one larger than a single upload (multipart),
    // hashed into a catalog as the Send page does.
    const std::pair<std::string, fs::path> files[] = {
        {"Top/a/README", testsupport::write_bytes(dir_ / "a" / "README", testsupport::pattern_bytes(1000, 1))},
        {"Top/b/README", testsupport::write_bytes(dir_ / "b" / "README", testsupport::pattern_bytes(777, 2))},
        {"", testsupport::write_bytes(dir_ / "big.bin", testsupport::pattern_bytes((9u << 20) + 123, 3))},
    };
    for (const auto& [rel, path] : files) {
      const uint64_t i = catalog::catalog_add_pending(*catalog_, path, rel, fs::file_size(path));
      ASSERT_TRUE(catalog::hash_catalog_file(catalog_, i, path));
    }
    files_ = seed_sources(*catalog_);
    ASSERT_EQ(files_.size(), 3u);
  }

  testsupport::TempDir dir_{"vorna-seed-mirror"};
  storage::S3rverPeer s3_;
  catalog::CatalogHandle catalog_ = catalog::catalog_new();
  std::vector<SeedSource> files_;
  rt::Runtime rt_{2, 1};
};

TEST_F(SeedMirror, EveryOfferedFileGetsAPresignedUrlServingItsBytes) {
  storage::Profile profile = s3_.profile;
  profile.prefix = "/seeds/";
  auto out = rt_.block_on(mirror_web_seeds_with(profile, storage::kS3rverSecret, files_));
  ASSERT_FALSE(out.status) << *out.status;
  ASSERT_TRUE(out.mirror);
  EXPECT_EQ(out.mirror->size(), files_.size());

  auto client = http::Client::create();
  ASSERT_TRUE(client);
  for (const auto& f : files_) {
    SCOPED_TRACE(f.key);
    const std::string url = out.mirror->url_for(manifest_of(f.key));
    ASSERT_FALSE(url.empty());
    EXPECT_NE(url.find("/seeds/" + f.key + "?"), std::string::npos) << url;
    EXPECT_NE(url.find("X-Amz-Expires=86400"), std::string::npos) << url;
    auto got = rt_.block_on(client->send(http::Request(http::Method::Get, url)));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->status, 200) << got->body;
    const auto root = crypto::blake3(bytes_of(got->body));
    EXPECT_EQ(to_hex(root), testsupport::b3sum(f.path));
    auto [status, body] = curl_get(url, dir_.path());
    EXPECT_EQ(status, "200");
    EXPECT_EQ(body, got->body) << "curl gets the same bytes";
    // A seed is pulled by ranges.
    auto part = rt_.block_on(client->send(http::Request(http::Method::Get, url, {{"Range", "bytes=100-199"}})));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, got->body.substr(100, 100));
  }
}

// A file swapped for a link, or changed, after it was hashed is not copied: what the link
// points at never reaches the bucket, and the other files are mirrored all the same.
TEST_F(SeedMirror, AFileSwappedForALinkOrChangedSinceHashingIsNotCopied) {
  const fs::path secret = testsupport::write_bytes(dir_ / "outside" / "secret.txt", testsupport::pattern_bytes(1000, 9));
  fs::remove(files_[0].path);
  fs::create_symlink(secret, files_[0].path);
  testsupport::write_bytes(files_[1].path, testsupport::pattern_bytes(778, 2));  // one byte longer
  auto out = rt_.block_on(mirror_web_seeds_with(s3_.profile, storage::kS3rverSecret, files_));
  ASSERT_FALSE(out.status) << *out.status;
  ASSERT_TRUE(out.mirror);
  EXPECT_EQ(out.mirror->size(), 1u);
  EXPECT_TRUE(out.mirror->url_for(manifest_of(files_[0].key)).empty());
  EXPECT_TRUE(out.mirror->url_for(manifest_of(files_[1].key)).empty());
  EXPECT_FALSE(out.mirror->url_for(manifest_of(files_[2].key)).empty());
  for (int i : {0, 1}) {
    SCOPED_TRACE(files_[i].key);
    auto url = storage::s3::presign_get(s3_.profile, storage::kS3rverSecret, files_[i].key, 600);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(curl_get(*url, dir_.path()).first, "404");
  }
}

TEST_F(SeedMirror, FailuresGiveTheStatusLineAndNoMirror) {
  storage::Profile local;
  local.id = "folder";
  local.provider_id = "local-mount";
  local.bucket = (dir_ / "mount").string();
  fs::create_directories(local.bucket);
  storage::Profile no_bucket = s3_.profile;
  no_bucket.bucket = "no-such-bucket";
  storage::Profile keyless = s3_.profile;
  keyless.access_key = "";
  struct Case {
    const char* what;
    storage::Profile profile;
    std::string status_prefix;
  } cases[] = {
      {"a mounted folder", local, "web-seed mirror failed: web-seed mirroring needs an S3 backend (presigned URLs)"},
      {"a bucket that does not exist", no_bucket, "web-seed mirror failed: put Top/a/README failed: 404"},
      {"no access key", keyless, "web-seed mirror failed: presign needs an access key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = rt_.block_on(mirror_web_seeds_with(c.profile, storage::kS3rverSecret, files_));
    EXPECT_FALSE(out.mirror);
    ASSERT_TRUE(out.status);
    EXPECT_EQ(out.status->rfind(c.status_prefix, 0), 0u) << *out.status;
    EXPECT_GT(out.status->size(), std::string("web-seed mirror failed: ").size()) << "the cause is named";
  }
  // Nothing to offer, or no integration set: no mirror and nothing to report.
  auto none = rt_.block_on(mirror_web_seeds_with(s3_.profile, storage::kS3rverSecret, {}));
  EXPECT_FALSE(none.mirror);
  EXPECT_FALSE(none.status);
  auto unset = rt_.block_on(mirror_web_seeds(" \t", files_));
  EXPECT_FALSE(unset.mirror);
  EXPECT_FALSE(unset.status);
  // The mounted folder got no copy.
  EXPECT_TRUE(fs::is_empty(local.bucket));
}

// What the window offers is the catalog: a file over the plan's size limit leaves it and a
// cleared list is a new catalog, so neither is copied to the bucket; files of one name in two
// folders get an object and a URL each. The server checks every signature, the presigned
// GETs' too (s3rver checks none of version 4).
TEST_F(SeedMirror, OnlyTheOfferedFilesAreUploadedEachUnderItsOwnPath) {
  storage::FakeS3 s3;
  s3.start();
  auto cleared = catalog::catalog_new();
  auto offered = catalog::catalog_new();
  auto add = [&](catalog::CatalogHandle& cat, const fs::path& path, const std::string& rel) {
    const uint64_t i = catalog::catalog_add_pending(*cat, path, rel, fs::file_size(path));
    ASSERT_TRUE(catalog::hash_catalog_file(cat, i, path));
  };
  const fs::path old_file = testsupport::write_bytes(dir_ / "old.bin", testsupport::pattern_bytes(5000, 7));
  const fs::path huge = testsupport::write_bytes(dir_ / "huge.bin", testsupport::pattern_bytes(2u << 20, 8));
  add(cleared, old_file, "");  // on the list before Clear
  add(offered, files_[0].path, files_[0].key);
  add(offered, huge, "");
  add(offered, files_[1].path, files_[1].key);
  // The plan allows 1 MiB per file.
  const auto dropped = catalog::catalog_drop_oversized(*offered, 1u << 20);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first, "huge.bin");

  auto out = rt_.block_on(mirror_web_seeds_with(s3.profile, storage::FakeS3::kSecret, seed_sources(*offered)));
  ASSERT_FALSE(out.status) << *out.status;
  ASSERT_TRUE(out.mirror);
  EXPECT_EQ(out.mirror->size(), 2u);
  std::set<std::string> urls;
  for (const auto* f : {&files_[0], &files_[1]}) {
    SCOPED_TRACE(f->key);
    const std::string url = out.mirror->url_for(manifest_of(f->key));
    EXPECT_NE(url.find("/" + s3.profile.bucket + "/" + f->key + "?"), std::string::npos) << url;
    urls.insert(url);
    auto [status, body] = curl_get(url, dir_.path());
    EXPECT_EQ(status, "200");
    EXPECT_EQ(to_hex(crypto::blake3(bytes_of(body))), testsupport::b3sum(f->path));
    // One changed character of the signature, or a longer life than signed, is refused.
    std::string forged = url;
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(curl_get(forged, dir_.path()).first, "403");
    std::string longer = url;
    longer.replace(longer.find("X-Amz-Expires=86400"), 19, "X-Amz-Expires=86401");
    EXPECT_EQ(curl_get(longer, dir_.path()).first, "403");
  }
  EXPECT_EQ(urls.size(), 2u) << "two files of one name, two URLs";
  EXPECT_TRUE(out.mirror->url_for(manifest_of("huge.bin")).empty());
  EXPECT_TRUE(out.mirror->url_for(manifest_of("old.bin")).empty());
  // Neither the dropped file nor the cleared one is in the bucket.
  for (const char* key : {"huge.bin", "old.bin"}) {
    SCOPED_TRACE(key);
    auto url = storage::s3::presign_get(s3.profile, storage::FakeS3::kSecret, key, 600);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(curl_get(*url, dir_.path()).first, "404");
  }
}

// Send pressed while a file is still hashing: the hashed one is copied at once, the other once
// its hashing ends, and one taken off the list is no longer waited for.
TEST_F(SeedMirror, AFileStillHashingIsCopiedOnceHashed) {
  auto cat = catalog::catalog_new();
  const uint64_t ready = catalog::catalog_add_pending(*cat, files_[1].path, files_[1].key, fs::file_size(files_[1].path));
  ASSERT_TRUE(catalog::hash_catalog_file(cat, ready, files_[1].path));
  const fs::path late = testsupport::write_bytes(dir_ / "late.bin", testsupport::pattern_bytes(4000, 5));
  const uint64_t hashing = catalog::catalog_add_pending(*cat, late, "", fs::file_size(late));
  const uint64_t dropped = catalog::catalog_add_pending(*cat, files_[2].path, "", fs::file_size(files_[2].path));
  auto task = rt_.spawn(mirror_catalog_with(s3_.profile, storage::kS3rverSecret, cat));

  auto first = storage::s3::presign_get(s3_.profile, storage::kS3rverSecret, files_[1].key, 600);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(testsupport::eventually([&] { return curl_get(*first, dir_.path()).first == "200"; }))
      << "the hashed file is copied without waiting for the others";
  ASSERT_TRUE(catalog::hash_catalog_file(cat, hashing, late));
  ASSERT_TRUE(cat->remove(dropped));

  auto joined = rt_.block_on(task.join());
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_FALSE(joined->status) << *joined->status;
  ASSERT_TRUE(joined->mirror);
  EXPECT_EQ(joined->mirror->size(), 2u);
  EXPECT_FALSE(joined->mirror->url_for(manifest_of(files_[1].key)).empty());
  EXPECT_TRUE(joined->mirror->url_for(manifest_of("big.bin")).empty()) << "taken off the list";
  const std::string url = joined->mirror->url_for(manifest_of("late.bin"));
  ASSERT_FALSE(url.empty()) << "hashed after Send, still mirrored";
  auto [status, body] = curl_get(url, dir_.path());
  EXPECT_EQ(status, "200");
  EXPECT_EQ(to_hex(crypto::blake3(bytes_of(body))), testsupport::b3sum(late));
}

TEST(SeedIntegration, SourcesAreTheHashedFilesByTheirMirrorKeys) {
  auto cat = catalog::catalog_new();
  const uint64_t folder_file = catalog::catalog_add_pending(*cat, "/src/Top/a/README", "Top/a/README", 10);
  catalog::catalog_add_pending(*cat, "/src/still-hashing.bin", "", 20);
  const uint64_t lone = catalog::catalog_add_pending(*cat, "/src/lone.bin", "", 30);
  for (auto [index, rel, path] : {std::tuple{folder_file, "Top/a/README", "/src/Top/a/README"},
                                  std::tuple{lone, "", "/src/lone.bin"}}) {
    catalog::HashedEntry h;
    h.index = index;
    h.path = path;
    h.manifest = manifest_of(rel[0] ? rel : "lone.bin");
    h.manifest.rel_path = rel;
    ASSERT_TRUE(catalog::catalog_replace_pending(*cat, h));
  }
  auto sources = seed_sources(*cat);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].key, "Top/a/README");
  EXPECT_EQ(sources[0].path, fs::path("/src/Top/a/README"));
  EXPECT_EQ(sources[1].key, "lone.bin");
  EXPECT_EQ(sources[1].path, fs::path("/src/lone.bin"));
}

TEST(SeedIntegration, NameIgnoresAsciiCaseIdDoesNot) {
  std::vector<storage::Profile> list(3);
  list[0].id = "id-1", list[0].name = "Backups";
  list[1].id = "Mirror", list[1].name = "first";
  list[2].id = "id-3", list[2].name = "mirror";
  struct Case {
    const char* text;
    const char* id;  // none: not found
  } cases[] = {{"backups", "id-1"}, {"BACKUPS", "id-1"}, {"Mirror", "Mirror"}, {"MIRROR", "id-3"},
               {"id-3", "id-3"},     {"ID-3", nullptr},   {"nope", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = find_seed_integration(list, c.text);
    if (!c.id) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), std::string("no S3 integration named '") + c.text + "'");
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->id, c.id);
    }
  }
}

}  // namespace
}  // namespace vorna::app
