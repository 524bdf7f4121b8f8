// Verified downloads: the read-back check, ranged S3 downloads over bound addresses against
// the project's S3 server, and whole downloads from s3rver and a local folder.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>

#include <sys/stat.h>

#include "test_bytes.hpp"
#include "fake_s3_peer.hpp"
#include "s3rver_peer.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/md5.hpp"
#include "vorna/storage/download.hpp"
#include "vorna/storage/s3/multipart.hpp"
#include "vorna/testsupport/planted.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::storage {
namespace {

using testing::pattern;
using testing::slurp;

namespace fs = std::filesystem;
// The 64-bit type carries over to products such as 64 * MiB.
constexpr uint64_t MiB = 1 << 20;

std::string md5hex(std::string_view s) { return to_hex(crypto::md5(s)); }
// Builds the ETag S3 gives a multipart upload: the MD5 of all part digests joined together, then a
// dash and the number of parts, rounded up. With 8 MiB parts, 20 MiB splits into 8, 8 and 4, so
// the suffix is -3.
std::string multipart_etag(std::string_view s, uint64_t part) {
  std::string digests;
  for (uint64_t at = 0; at < s.size(); at += part) {
    auto d = crypto::md5(s.substr(at, part));
    // The 16 raw digest bytes are joined here, not their hex text; hex would give another ETag.
    digests.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return md5hex(digests) + "-" + std::to_string((s.size() + part - 1) / part);
}

// A successful verify_download holds true when only the length could be checked, and false when a
// checksum matched as well. A checksum mismatch counts as a failure only where the expected value
// is known to be an MD5; an ETag that matches nothing lowers the result to true.
TEST(Verify, ChecksumsEtagsAndSizes) {
  testsupport::TempDir dir("vorna-verify");
  const std::string big = pattern(20 * MiB, 1), small = "hello world";
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "small", std::ios::binary) << small;
  std::ofstream(dir / "empty", std::ios::binary);
  const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  std::string upper = md5hex(small);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string wrong = md5hex(small);
  // Changing one digit keeps the text at 32 hex characters, so it still reads as an MD5 and
  // differs only in value.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct {
    const char* file;
    DownloadFacts facts;
    std::optional<bool> size_only;  // none: the mismatch failure
  } cases[] = {
      {"empty", {0, "\"" + empty_md5 + "\"", {}}, false},
      {"empty", {0, "W/\"" + empty_md5 + "\"", {}}, false},
      {"small", {11, md5hex(small), {}}, false},
      {"small", {11, "\"" + wrong + "\"", {}}, true},  // an ETag that is not the MD5 (SSE-KMS, SSE-C)
      {"small", {11, {}, "  " + upper + " "}, false},
      {"small", {11, md5hex(small), wrong}, std::nullopt},  // a declared MD5 wins over the ETag
      {"small", {11, {}, "abc"}, true},                      // not 32 characters: not counted
      {"small", {11, "\"" + md5hex(std::string(reinterpret_cast<const char*>(crypto::md5(small).data()), 16)) + "-1\"", {}}, false},
      {"big", {20 * MiB, multipart_etag(big, 16 * MiB), {}}, false},
      {"big", {20 * MiB, multipart_etag(big, 10 * MiB), {}}, false},
      {"big", {20 * MiB, multipart_etag(big, 8 * MiB), {}}, false},  // three parts: the 8 MiB candidate
      {"big", {20 * MiB, "\"" + wrong + "-2\"", {}}, true},
      {"small", {11, wrong + "-3", {}}, true},                    // no table size gives 3 parts of 11 bytes
      {"small", {11, wrong.substr(1) + "-1", {}}, true},          // the dash not at 32: unusable
      {"small", {std::nullopt, "junk", {}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = verify_download(c.facts, dir / c.file);
    if (c.size_only) {
      ASSERT_TRUE(r) << i << ": " << r.error().message();
      EXPECT_EQ(*r, *c.size_only) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message(), kChecksumMismatch) << i;
    }
  }
  // The MD5 given here matches the file, so the failure can come only from the length: 11 bytes on
  // disk against 12 declared.
  auto short_file = verify_download({12, md5hex(small), {}}, dir / "small");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message(), "download: 11 bytes arrived of the object's 12 — nothing was saved");
  auto missing = verify_download({}, dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("read back " + (dir / "none").string() + ": ", 0), 0u);

  // A part size fits when the object's size divided by it, rounded up, gives the part count. For
  // 20 MiB in two parts that means at least 10 MiB and less than 20, which 10, 15 and 16 meet; for
  // three parts it means less than 10 and at least 6.67, which leaves 8.
  EXPECT_EQ(multipart_candidates(20 * MiB, 2), (std::vector<uint64_t>{10 * MiB, 15 * MiB, 16 * MiB}));
  EXPECT_EQ(multipart_candidates(20 * MiB, 3), (std::vector<uint64_t>{8 * MiB}));
  // Three parts of 1 MiB in total would need a part size below half a MiB, and no candidate is
  // that small.
  EXPECT_TRUE(multipart_candidates(1 * MiB, 3).empty());
  EXPECT_EQ(multipart_candidates(0, 1), std::vector<uint64_t>{1});
}

// What another user left at the partial name in a folder both may write to (a file of their own
// open to anyone, a second name of a file elsewhere, a link) is never written into nor moved to
// the target by `download`: the object lands in a new file of this user's own with one name.
void expect_planted_partials_left(const fs::path& area, const std::string& bytes,
                                  const std::function<Result<bool>(const fs::path&)>& download) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  using testsupport::Plant;
  const fs::path shared = area / "shared";
  fs::create_directories(shared);
  // Other users may pass through the outer folder but gain no right to list it. The shared folder
  // gets mode 0777 without a sticky bit, so anyone may create, rename or remove names in it.
  fs::permissions(area, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(shared, fs::perms::all);
  for (Plant kind : {Plant::OtherUsersFile, Plant::SecondName, Plant::Link}) {
    SCOPED_TRACE(testsupport::plant_name(kind));
    const fs::path target = shared / (std::string(testsupport::plant_name(kind)) + ".bin");
    // The plant has to sit at the exact name the download would use for its partial file, so the
    // name is asked of core and not spelled out here.
    const fs::path at = core::partial_download_path(target);
    const fs::path outside = area / (target.filename().string() + ".outside");
    ASSERT_TRUE(testsupport::plant(kind, at, outside, "planted"));
    auto r = download(target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(slurp(target) == bytes);
    // lstat does not follow links, so each check below answers one kind of plant: a planted link
    // moved to the target is not a regular file, another user's file has a different owner, and a
    // second name shows as a link count of 2.
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    // The download must also leave the plant as it was, both at the partial name and at the file
    // outside the folder.
    EXPECT_TRUE(testsupport::still_planted(kind, at, outside, "planted"));
    // Once the target and the plant are gone the folder must be empty, so a temporary file left
    // under any other name shows up here.
    fs::remove(target);
    fs::remove(at);
    EXPECT_TRUE(fs::is_empty(shared)) << "a partial file was left behind";
  }
}

// Fixture for ranged S3 downloads. Objects go in through put, which uses the multipart uploader,
// and come back through client_, whose interfaces and secret each test changes before it
// downloads. What went over the wire is read from the server's request log.
class Ranged : public ::testing::Test {
 protected:
  void SetUp() override {
    s3_.start();
    auto c = open_storage_now(s3_.profile, FakeS3::kSecret);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use client_
    // without checking it again.
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }
  // Writes the bytes to one scratch file, overwritten on each call, and uploads it with the right
  // secret whatever client_ holds at the time.
  void put(const std::string& key, const std::string& bytes) {
    const fs::path f = dir_ / "src";
    std::ofstream(f, std::ios::binary) << bytes;
    auto r = rt_.block_on(s3::s3_upload_multipart(s3_.profile, FakeS3::kSecret, {}, {}, f, key, 4, {}));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Counts the log lines from index from onward that contain the text. Callers take the log's size
  // before an action and pass it here, so that earlier requests, such as those of the upload, stay
  // out of the count.
  size_t count(const std::string& what, size_t from) {
    auto log = s3_.log();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i) n += log[i].find(what) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order: the client goes first, then the runtime its requests
  // ran on, and the server last.
  FakeS3 s3_;
  testsupport::TempDir dir_{"vorna-ranged"};
  rt::Runtime rt_{2, 2};
  StorageClient client_;
};

TEST_F(Ranged, RangesOverTheBoundAddressesAndVerified) {
  // Ranges are 16 MiB long, so 40 MiB takes three GETs (16, 16 and 8), one byte over 16 MiB takes
  // a second GET for that byte, and an empty object takes none.
  struct {
    uint64_t size;
    size_t gets;
  } cases[] = {{0, 0}, {16 * MiB, 1}, {16 * MiB + 1, 2}, {40 * MiB, 3}};
  client_.interfaces = {"127.0.0.1", "127.0.0.2"};
  for (const auto& c : cases) {
    const std::string bytes = pattern(c.size, static_cast<uint32_t>(c.size));
    const std::string key = "obj" + std::to_string(c.size);
    put(key, bytes);
    const size_t mark = s3_.log().size();
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    auto cb = [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); };
    auto r = rt_.block_on(storage_download(client_, key, dir_ / "out" / key, cb));
    ASSERT_TRUE(r) << c.size << ": " << r.error().message();
    // Single PUTs carry a plain MD5, multipart uploads a multipart ETag of 16 MiB parts:
    // either way the content was checked.
    EXPECT_FALSE(*r) << c.size;
    EXPECT_TRUE(slurp(dir_ / "out" / key) == bytes) << c.size;
    EXPECT_FALSE(fs::exists(dir_ / "out" / (key + ".partial")));
    EXPECT_EQ(count("GET /vorna-test/" + key, mark), c.gets) << c.size;
    EXPECT_EQ(count("HEAD /vorna-test/" + key, mark), 1u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(c.size, c.size));
    // The lock is held to the end of this pass and released before the next download starts.
    std::lock_guard lock(client_.iface_stats->mutex);
    const auto& counters = client_.iface_stats->stats->counters;
    // Ranges take the two addresses in turn, so the first address carries ranges 0 and 2 and the
    // second carries range 1. For 40 MiB that is 16 + 8 = 24 MiB, written as the size less 16 MiB,
    // against 16 MiB on the second. Up to 32 MiB the first address carries one range at most.
    const uint64_t first = c.size > 32 * MiB ? c.size - 16 * MiB : std::min(c.size, 16 * MiB);
    EXPECT_EQ(counters[0]->load(), first) << c.size;
    EXPECT_EQ(counters[1]->load(), c.size - first) << c.size;
  }
  auto lines = s3_.log();
  size_t second = 0;
  // A log line begins with the peer's address, so matching at position 0 ties the request to
  // 127.0.0.2. The key ends in 41943040, which is 40 MiB in bytes.
  for (const auto& l : lines) second += l.rfind("127.0.0.2 GET /vorna-test/obj41943040", 0) == 0;
  EXPECT_EQ(second, 1u) << "range 1 of three goes over the second address";

  // A missing object fails at its HEAD and leaves no file.
  auto gone = rt_.block_on(storage_download(client_, "nothing", dir_ / "out" / "nothing", {}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "head nothing: 404 Not Found");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "nothing.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "nothing"));
}

TEST_F(Ranged, APlantedPartialIsNeverWrittenInto) {
  // The size is one that takes two ranges, so the planted name is met by a download with more than
  // one range to write.
  const std::string bytes = pattern(16 * MiB + 1, 8);
  put("planted.bin", bytes);
  client_.interfaces = {"127.0.0.1"};
  expect_planted_partials_left(dir_.path(), bytes, [&](const fs::path& target) {
    return rt_.block_on(storage_download(client_, "planted.bin", target, {}));
  });
}

TEST_F(Ranged, AWrongSecretFailsWithoutAFile) {
  put("k", "bytes");
  // The object was stored with the right secret, so the 403 comes from the download's own HEAD,
  // before any partial file exists.
  client_.secret = "WRONG";
  client_.interfaces = {"127.0.0.1"};
  auto r = rt_.block_on(storage_download(client_, "k", dir_ / "k", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "head k: 403 Forbidden");
  EXPECT_FALSE(fs::exists(dir_ / "k.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "k"));
}

TEST(ObjectStoreDownload, S3rverAndLocalFolderReplaceTheTarget) {
  S3rverPeer peer;
  peer.start();
  testsupport::TempDir dir("vorna-osdl");
  Profile local;
  local.provider_id = "local-mount";
  local.bucket = (dir / "store").string();
  rt::Runtime rt(2, 2);
  // Streamed in blocks of at most 1 MiB, this takes at least 21 steps: 20 full blocks and one of 3
  // bytes. In 16 MiB ranges it takes two, of 16 MiB and of 4 MiB + 3 bytes.
  const std::string bytes = pattern(20 * MiB + 3, 4);
  struct {
    Profile profile;
    bool size_only;  // the local folder has no checksums
  } cases[] = {{peer.profile, false}, {local, true}};
  for (auto& c : cases) {
    auto client = open_storage_now(c.profile, kS3rverSecret);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(rt.block_on(client->store->put("d/big.bin", bytes)));
    for (unsigned parallel : {1u, 3u}) {
      client->parallel = parallel;
      const fs::path target = dir / "out" / "big.bin";
      fs::create_directories(target.parent_path());
      // The older file is put back before each download. Both passes fetch the same bytes, so
      // without it the second comparison could succeed on the first pass's result.
      std::ofstream(target) << "an older file";
      std::vector<uint64_t> seen;
      auto cb = [&](uint64_t d, uint64_t) { seen.push_back(d); };
      auto r = rt.block_on(storage_download(*client, "d/big.bin", target, cb));
      ASSERT_TRUE(r) << c.profile.provider_id << ": " << r.error().message();
      EXPECT_EQ(*r, c.size_only) << c.profile.provider_id;
      EXPECT_TRUE(slurp(target) == bytes) << c.profile.provider_id << " parallel " << parallel;
      // Streamed: a step per block of at most 1 MiB; in ranges: one per range written.
      if (parallel == 1)
        EXPECT_GE(seen.size(), 21u) << c.profile.provider_id;
      else
        EXPECT_EQ(seen.size(), 2u) << "one step per range written";
      // Progress may never step back, also when ranges are fetched in parallel, and it must end at
      // the full size.
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(seen.back(), bytes.size());
    }
    auto gone = rt.block_on(storage_download(*client, "d/none", dir / "out" / "none", {}));
    ASSERT_FALSE(gone);
    EXPECT_FALSE(fs::exists(dir / "out" / "none.partial"));
  }
}

// A local folder and one object in it, downloaded with a move into place the test controls.
class Publishing : public ::testing::Test {
 protected:
  void SetUp() override {
    Profile p;
    p.provider_id = "local-mount";
    p.bucket = (dir_ / "store").string();
    auto c = open_storage_now(p, "");
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    ASSERT_TRUE(rt_.block_on(client_.store->put("x.bin", bytes_)));
  }

  // Declaration order matters here: target_ is built from dir_, and partial_ from target_.
  testsupport::TempDir dir_{"vorna-publish"};
  rt::Runtime rt_{2, 2};
  StorageClient client_;
  const std::string bytes_ = pattern(3 * MiB + 5, 21);
  const fs::path target_ = dir_ / "out" / "x.bin";
  const fs::path partial_ = core::partial_download_path(target_);
};

// Aborting the page's task while the move runs: the move goes on with paths of its own and
// the file ends at the target, whole.
TEST_F(Publishing, AnAbortDuringTheMoveLeavesTheFileWhole) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  core::RenameHooks hooks;
  hooks.rename = [&](const fs::path& from, const fs::path& to) {
    // A promise can be set only once, so a second call of this hook would throw here.
    entered.set_value();
    // Holds the move open until the test sets release, which leaves room to abort the task in the
    // middle of it.
    testsupport::eventually([&] { return release.load(); });
    return core::rename_file(from, to);
  };
  auto h = rt_.spawn(storage_download(client_, "x.bin", target_, {}, hooks));
  // Without this wait the abort could land before the download has reached its move, and the test
  // would check something else.
  ASSERT_EQ(entered.get_future().wait_for(testsupport::kHangBound), std::future_status::ready);
  h.abort();
  auto joined = rt_.block_on(h.join());
  // The aborted task is joined while the move is still held, so the partial file must still be
  // there for the move to use.
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), rt::kTaskAborted);
  EXPECT_TRUE(fs::exists(partial_)) << "the verified file was deleted while it was being moved";
  // The release has to come before the shutdown, which waits for the running move; the other way
  // round it would wait on a hook that is still held.
  release = true;
  rt_.shutdown();  // lets the running move finish
  EXPECT_TRUE(slurp(target_) == bytes_);
  EXPECT_FALSE(fs::exists(partial_));
}

// A move that fails or throws keeps the verified partial file and says so.
TEST_F(Publishing, AFailedMoveKeepsThePartialFile) {
  // One hook returns an error and the other throws. Both must come back as a failed result, with
  // the exception's text behind the publish prefix.
  struct {
    std::function<Result<void>(const fs::path&, const fs::path&)> rename;
    std::string error;  // the start of the text
  } cases[] = {
      {[](const fs::path&, const fs::path&) -> Result<void> { return fail(ErrorKind::PermissionDenied, "read-only"); },
       "the download is complete and verified, but it could not be moved into place (read-only) — it was kept as " +
           partial_.string()},
      {[](const fs::path&, const fs::path&) -> Result<void> { throw std::runtime_error("the disk went away"); },
       "publish: the disk went away"},
  };
  for (const auto& c : cases) {
    // A clock of the test's own that moves on only when the sleep hook is called, so waits between
    // tries take no real time. It is declared before the hooks because they hold it by reference.
    auto now = std::chrono::steady_clock::time_point{};
    core::RenameHooks hooks{c.rename, [&] { return now; }, [&](std::chrono::milliseconds d) { now += d; }};
    auto r = rt_.block_on(storage_download(client_, "x.bin", target_, {}, hooks));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    // Full content is compared, not just existence: the file that is kept must be the whole
    // verified download.
    EXPECT_TRUE(slurp(partial_) == bytes_) << c.error;
    EXPECT_FALSE(fs::exists(target_));
    // Removed so that the next case has to produce a partial file of its own.
    fs::remove(partial_);
  }
}

// The road of a local folder.
TEST_F(Publishing, APlantedPartialIsNeverWrittenInto) {
  expect_planted_partials_left(dir_.path(), bytes_, [&](const fs::path& target) {
    return rt_.block_on(storage_download(client_, "x.bin", target, {}));
  });
}

// Objects whose ETag is not the MD5 of their bytes (as with SSE-KMS or SSE-C) download with
// the length checked; a single stream takes objects past 64 MiB.
TEST(ObjectStoreDownload, OpaqueETagsAndLargeObjectsInOneStream) {
  FakeS3 s3;
  s3.start({"--etags", "opaque"});
  auto client = open_storage_now(s3.profile, FakeS3::kSecret);
  ASSERT_TRUE(client) << client.error().message();
  // One connection selects the streamed road, with no ranges.
  client->parallel = 1;
  rt::Runtime rt(2, 2);
  testsupport::TempDir dir("vorna-opaque");
  // The first size names its type because the elements of a braced list must all have the same
  // type here; the second is one byte past 64 MiB.
  for (uint64_t size : {uint64_t{1000}, 64 * MiB + 1}) {
    const std::string bytes = pattern(size, 12);
    const std::string key = "o" + std::to_string(size);
    ASSERT_TRUE(rt.block_on(client->store->put(key, bytes)));
    uint64_t last = 0;
    auto r = rt.block_on(storage_download(*client, key, dir / key, [&](uint64_t d, uint64_t) { last = d; }));
    ASSERT_TRUE(r) << size << ": " << r.error().message();
    EXPECT_TRUE(*r) << "only the length could be checked";
    EXPECT_EQ(last, size);
    EXPECT_TRUE(slurp(dir / key) == bytes) << size;
  }
}

}  // namespace
}  // namespace vorna::storage
