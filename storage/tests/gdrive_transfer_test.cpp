// Drive uploads and downloads against the fake Drive server: a resumed upload, parallel and
// streamed downloads, and the refusals of both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gdrive_fixture.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/sha2.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/storage/download.hpp"
#include "vorna/storage/upload.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::storage::gdrive::test {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1u << 20;
using Span = std::pair<uint64_t, uint64_t>;

std::string pattern(uint64_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string sha_hex(const std::string& s) { return to_hex(crypto::sha256(s)); }

Json stored(FakeDrive& fake, const std::string& name) {
  for (auto& f : fake.files())
    if (f["name"] == name) return f;
  return Json();
}

// The name of the folder that holds f.
std::string named_parent(FakeDrive& fake, const Json& f) {
  for (auto& d : fake.files())
    if (d["id"] == f["parents"][0]) return d["name"];
  return "";
}

struct Calls {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  Progress fn() {
    return [this](uint64_t d, uint64_t t) { seen.emplace_back(d, t); };
  }
};

TEST(DriveTransfer, InterruptedUploadResumesFromTheProbeAndParallelDownloadMatches) {
  FakeDrive fake;
  DriveClient c = fake.client();
  const uint64_t size = 40 * MiB;
  const std::string data = pattern(size, 7);
  const std::string local = fake.dir() + "/big.bin";
  write_file(local, data);

  fake.config({{"cutAt", 10 * MiB}});
  Calls up;
  auto r = fake.run(drive_upload_file(c, local, "/backup/2024/big.bin/", up.fn()));
  ASSERT_TRUE(r) << r.error().text;
  Json f = stored(fake, "big.bin");
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(f["sha256"], sha_hex(data));
  EXPECT_EQ(named_parent(fake, f), "2024");

  std::vector<std::string> puts;
  for (auto& e : fake.log())
    if (e["method"] == "PUT") puts.push_back(e["contentRange"].get<std::string>() + " " + e["contentLength"].get<std::string>());
  // The broken request, then one probe and the rest from the probe's Range. libcurl itself
  // may send the broken request once more on a fresh connection (the fake refuses that
  // copy, as its offset is behind).
  const std::string first = "bytes 0-41943039/41943040 41943040";
  ASSERT_GE(puts.size(), 3u);
  ASSERT_LE(puts.size(), 4u);
  EXPECT_EQ(puts.front(), first);
  if (puts.size() == 4) EXPECT_EQ(puts[1], first);
  EXPECT_EQ(puts[puts.size() - 2], "bytes */41943040 0");
  EXPECT_EQ(puts.back(), "bytes 10485760-41943039/41943040 31457280");
  ASSERT_FALSE(up.seen.empty());
  EXPECT_EQ(up.seen.front(), Span(0, size));
  EXPECT_EQ(up.seen.back(), Span(size, size));
  EXPECT_NE(std::find(up.seen.begin(), up.seen.end(), Span(10 * MiB, size)), up.seen.end());
  EXPECT_EQ(c.shared->paths.get("backup/2024/big.bin", EntryKind::NotFolder), f["id"].get<std::string>());

  // Down again in three 16 MiB ranges with two at a time, on a client with an empty cache.
  // The fake holds ranged replies until three wait (or briefly): never more than two may.
  fake.clear_log();
  fake.config({{"holdRangesMs", 300}});
  Calls down;
  const std::string back = fake.dir() + "/out/deeper/big.bin";
  auto facts = fake.run(drive_download(fake.client(), "backup/2024/big.bin", back, down.fn(), 2));
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(facts->size, size);
  EXPECT_EQ(facts->md5, f["md5Checksum"].get<std::string>());
  EXPECT_FALSE(facts->etag);
  EXPECT_TRUE(read_file(back) == data) << "the download differs from the source";
  std::vector<std::string> ranges;
  for (auto& e : fake.log())
    if (!e["range"].get<std::string>().empty()) ranges.push_back(e["range"]);
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-41943039"}));
  EXPECT_EQ(down.seen.back(), Span(size, size));
  EXPECT_EQ(fake.control("stats")["maxRangesHeld"], 2);
  fake.config({{"holdRangesMs", 0}});

  // The same path again replaces the file in place; streamed back with parallelism 1.
  const std::string small = pattern(MiB + 3, 9);
  write_file(local, small);
  ASSERT_TRUE(fake.run(drive_upload_file(c, local, "backup/2024/big.bin", Calls().fn())));
  EXPECT_EQ(stored(fake, "big.bin")["id"], f["id"]);
  EXPECT_EQ(stored(fake, "big.bin")["sha256"], sha_hex(small));
  fake.clear_log();
  ASSERT_TRUE(fake.run(drive_download(c, "backup/2024/big.bin", back, Calls().fn(), 1)));
  EXPECT_TRUE(read_file(back) == small);
  for (auto& e : fake.log()) EXPECT_EQ(e["range"], "") << "parallelism 1 streams";
}

TEST(DriveTransfer, RefusalsAndEmptyFiles) {
  FakeDrive fake;
  DriveClient c = fake.client();
  const std::string local = fake.dir() + "/f.bin";
  const std::string data = pattern(MiB, 3);
  write_file(local, data);

  struct Case {
    const char* name;
    Json config;
    std::vector<Json> faults;
    std::string error;  // prefix
  } uploads[] = {
      {"probe past the end", {{"cutAt", 512 * 1024}, {"probeRangeEnd", MiB}}, {},
       "the status probe reports 1048577 bytes received of a 1048576-byte file"},
      {"session start refused", {}, {{{"method", "POST"}, {"path", "/upload/drive/v3/files"}, {"status", 403}, {"body", "no"}}},
       "initiate resumable upload: HTTP 403 Forbidden no"},
      {"session gone", {}, {{{"path", "/upload/session/"}, {"probe", false}, {"status", 400}},
                            {{"path", "/upload/session/"}, {"probe", true}, {"status", 410}}},
       "the upload session expired — retry the upload"},
      {"five refusals",
       {},
       {{{"path", "/upload/session/"}, {"probe", false}, {"status", 403}, {"body", "denied"}, {"count", 5}}},
       "upload stream: HTTP 403 denied"},
  };
  for (const auto& k : uploads) {
    fake.clear_log();
    fake.config(k.config.is_null() ? Json::object() : k.config);
    for (auto& f : k.faults) fake.fault(f);
    auto r = fake.run(drive_upload_file(c, local, std::string("up/") + k.name, Calls().fn()));
    fake.config({{"probeRangeEnd", nullptr}});
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().text.rfind(k.error, 0), 0u) << k.name << ": " << r.error().text;
  }
  // Five content requests with a probe between each two.
  size_t probes = 0, sends = 0;
  for (auto& e : fake.log())
    if (e["method"] == "PUT") (e["contentRange"].get<std::string>().rfind("bytes */", 0) == 0 ? probes : sends)++;
  EXPECT_EQ(sends, 5u);
  EXPECT_EQ(probes, 4u);

  // An empty file: no session, and progress (0, 0) at both ends; then downloaded as empty.
  const std::string empty = fake.dir() + "/empty";
  write_file(empty, "");
  Calls e;
  fake.clear_log();
  ASSERT_TRUE(fake.run(drive_upload_file(c, empty, "empty", e.fn())));
  EXPECT_EQ(e.seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 0}}));
  EXPECT_EQ(fake.count("POST", "/upload/"), 0u);
  EXPECT_EQ(fake.count("POST", "/drive/v3/files"), 1u);
  auto facts = fake.run(drive_download(c, "empty", fake.dir() + "/empty.out", Calls().fn(), 4));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->size, 0u);
  EXPECT_TRUE(fs::exists(fake.dir() + "/empty.out"));
  EXPECT_EQ(fs::file_size(fake.dir() + "/empty.out"), 0u);

  // Downloads that are refused.
  const std::string big = pattern(16 * MiB + 1, 5);
  write_file(local, big);
  ASSERT_TRUE(fake.run(drive_upload_file(c, local, "dl/big", Calls().fn())));
  fake.add_file({{"name", "doc"}, {"mimeType", "application/vnd.google-apps.document"}, {"native", true}});
  fake.config({{"ignoreRange", true}});
  auto ignored = fake.run(drive_download(c, "dl/big", fake.dir() + "/x", Calls().fn(), 2));
  fake.config({{"ignoreRange", false}});
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().text, "Drive ignored the byte range — retry with Parallel = 1");
  const std::string nowhere = fake.dir() + "/never/doc";
  auto native = fake.run(drive_download(c, "doc", nowhere, Calls().fn(), 1));
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().text.rfind("this is a Google-native document", 0), 0u);
  EXPECT_FALSE(fs::exists(fake.dir() + "/never"));
  auto folder = fake.run(drive_download(c, "/dl/", nowhere, Calls().fn(), 1));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "no such file in Drive: /dl/");
  fake.fault({{"path", "alt=media"}, {"status", 403}, {"body", "quota"}});
  auto streamed = fake.run(drive_download(c, "dl/big", fake.dir() + "/x", Calls().fn(), 1));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text, "download: HTTP 403 Forbidden quota");
  fake.fault({{"path", "alt=media"}, {"status", 403}, {"body", "quota"}});
  auto ranged = fake.run(drive_download(c, "dl/big", fake.dir() + "/x", Calls().fn(), 2));
  ASSERT_FALSE(ranged);
  EXPECT_EQ(ranged.error().text, "ranged download: HTTP 403 quota");
}

}  // namespace
}  // namespace vorna::storage::gdrive::test

namespace vorna::storage::gdrive::test {
namespace {

// A later range that fails first does not decide the error: the first failing range in range
// order does, once its turn comes.
TEST(DriveTransfer, ParallelDownloadReportsTheFirstFailingRangeInOrder) {
  FakeDrive fake;
  DriveClient c = fake.client();
  const std::string bytes = pattern(2 * kRangeSize + 5, 3);
  ASSERT_TRUE(fake.run(drive_upload_bytes(c, "three.bin", bytes)));
  EXPECT_EQ(stored(fake, "three.bin")["sha256"], sha_hex(bytes)) << "the buffer arrived whole";
  const std::string second = "bytes=16777216-33554431", third = "bytes=33554432-33554436";
  fake.clear_log();
  fake.fault({{"path", "alt=media"}, {"range", second}, {"action", "hold"}, {"status", 403}, {"body", "second"}});
  fake.fault({{"path", "alt=media"}, {"range", third}, {"status", 404}, {"body", "third"}});
  Calls calls;  // outlives the spawned download
  auto h = fake.runtime().spawn(drive_download(c, "three.bin", fake.dir() + "/three.out", calls.fn(), 3));
  auto refused = [&](const std::string& range) {
    for (auto& e : fake.log())
      if (e["range"] == range && e.contains("fault")) return true;
    return false;
  };
  // The third range has its refusal while the second is held.
  ASSERT_TRUE(testsupport::eventually([&] { return refused(third) && refused(second); }));
  EXPECT_EQ(fake.control("release", Json::object())["released"], 1);
  auto r = fake.run(h.join());
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text, "ranged download: HTTP 403 second");
}

// A buffer goes out in pieces of 256 KiB: a 32 MiB buffer in 128.
TEST(DriveTransfer, ABufferBodyComesInPiecesOf256KiB) {
  auto bytes = std::make_shared<const std::string>(pattern(32 * MiB, 8));
  auto body = drive_buffer_body(bytes);
  ASSERT_EQ(body->size(), 32 * MiB);
  std::vector<uint8_t> buf(MiB);
  std::string back;
  size_t reads = 0;
  for (uint64_t at = 0; at < body->size(); ++reads) {
    auto n = body->read_at(at, buf);
    ASSERT_TRUE(n) << n.error().text;
    ASSERT_EQ(*n, kBodyPiece) << at;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
    at += *n;
  }
  EXPECT_EQ(reads, 128u);
  EXPECT_TRUE(back == *bytes);
  // From inside a piece a read ends with it; a small buffer takes what fits.
  EXPECT_EQ(body->read_at(kBodyPiece - 10, buf).value_or(0), 10u);
  EXPECT_EQ(body->read_at(5, std::span(buf).first(7)).value_or(0), 7u);
}

// The chunk reader sends exactly the bytes from the offset, in pieces of 256 KiB, and ends
// with an error item when the file is shorter than the rest it was asked for or missing.
TEST(DriveUploadBody, TheChunkReaderSendsTheRestFromTheOffset) {
  testsupport::TempDir dir("drive-chunks");
  const std::string path = (dir / "f.bin").string();
  const std::string data = pattern(1'000'000, 5);
  write_file(path, data);
  struct Case {
    std::string path;
    uint64_t offset, remaining;
    std::vector<size_t> chunks;
    std::string error;  // the last item's, when one ends the body
  };
  for (const Case& c : {
           Case{path, 0, 1'000'000, {262144, 262144, 262144, 213568}, ""},
           Case{path, 600'000, 400'000, {262144, 137856}, ""},
           Case{path, 999'999, 1, {1}, ""},
           Case{path, 900'000, 300'000, {}, "file shrank while uploading"},
           Case{path, 0, 1'200'000, {262144, 262144, 262144}, "file shrank while uploading"},
           Case{path + ".missing", 0, 10, {}, "open " + path + ".missing: "},
       }) {
    SCOPED_TRACE(c.path + " from " + std::to_string(c.offset));
    rt::Runtime runtime(1, 1);
    auto [tx, rx] = rt::channel<DriveChunk>(kUploadChunksWaiting);
    runtime.spawn(drive_chunk_reader(c.path, c.offset, c.remaining, std::move(tx))).detach();
    std::vector<size_t> sizes;
    std::string got, error;
    while (auto item = runtime.block_on(rx.recv())) {
      if (!*item) {
        error = item->error().text;
        EXPECT_FALSE(runtime.block_on(rx.recv())) << "an item after the error";
        break;
      }
      sizes.push_back((*item)->size());
      got.append(reinterpret_cast<const char*>((*item)->data()), (*item)->size());
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.empty(), c.error.empty());
    EXPECT_TRUE(got == data.substr(c.offset, got.size()));
  }
}

// At most 32 chunks wait for the body; once the body is gone the reader ends at its next send.
TEST(DriveUploadBody, TheReaderWaitsForTheBodyAndEndsWithoutIt) {
  testsupport::TempDir dir("drive-chunks");
  const std::string path = (dir / "big.bin").string();
  write_file(path, pattern(40 * kBodyPiece, 6));
  rt::Runtime runtime(1, 1);
  auto [tx, rx] = rt::channel<DriveChunk>(kUploadChunksWaiting);
  auto reader = runtime.spawn(drive_chunk_reader(path, 0, 40 * kBodyPiece, std::move(tx)));
  ASSERT_TRUE(testsupport::eventually([&] { return rx.size() == kUploadChunksWaiting; }));
  EXPECT_FALSE(reader.is_finished());
  rx.reset();
  EXPECT_TRUE(testsupport::eventually([&] { return reader.is_finished(); })) << "the reader outlived its body";
}

// The body the HTTP client reads on its own thread: the file from the offset, counted chunk by
// chunk as it is taken; an error item fails the read; a rewind past the chunk in hand is refused.
TEST(DriveUploadBody, TheBodyStreamHandsOverTheChunksAndCountsThem) {
  testsupport::TempDir dir("drive-chunks");
  const std::string path = (dir / "f.bin").string();
  const std::string data = pattern(700'000, 7);
  write_file(path, data);
  rt::Runtime runtime(1, 1);
  const uint64_t offset = 100'000, length = 600'000;
  auto [tx, rx] = rt::channel<DriveChunk>(kUploadChunksWaiting);
  runtime.spawn(drive_chunk_reader(path, offset, length, std::move(tx))).detach();
  auto moved = std::make_shared<std::atomic<uint64_t>>(0);
  auto body = drive_body_stream(std::move(rx), moved, runtime.executor(), length);
  EXPECT_EQ(body->size(), length);
  std::vector<uint8_t> buf(65536);
  std::string got;
  std::vector<uint64_t> moved_seen;
  while (got.size() < length) {
    auto n = body->read_at(got.size(), buf);
    ASSERT_TRUE(n) << n.error().text;
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (moved_seen.empty() || moved_seen.back() != moved->load()) moved_seen.push_back(moved->load());
  }
  EXPECT_TRUE(got == data.substr(offset));
  EXPECT_EQ(moved_seen, (std::vector<uint64_t>{262144, 524288, 600'000}));
  // A read inside the chunk in hand is served again; one before it cannot be.
  EXPECT_EQ(body->read_at(length - 10, buf).value_or(0), 10u);
  auto again = body->read_at(0, buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the upload body cannot be sent again");

  // The file cut shorter than the body: the read that meets the reader's error fails with it.
  auto [tx2, rx2] = rt::channel<DriveChunk>(kUploadChunksWaiting);
  runtime.spawn(drive_chunk_reader(path, 0, 800'000, std::move(tx2))).detach();
  auto short_body = drive_body_stream(std::move(rx2), std::make_shared<std::atomic<uint64_t>>(0), runtime.executor(), 800'000);
  uint64_t at = 0;
  Result<size_t> r = size_t{0};
  while ((r = short_body->read_at(at, buf))) at += *r;
  EXPECT_EQ(at, 2 * kBodyPiece);
  EXPECT_EQ(r.error().text, "file shrank while uploading");
}

// The storage-level calls the Storages page makes, on an integration opened from its profile
// with the endpoints the environment names.
TEST(DriveTransfer, TheStoragePagesUploadAndDownloadReachDrive) {
  FakeDrive fake;
  testsupport::ScopedEnv origin(kEndpointVar, fake.origin());
  testsupport::ScopedEnv ca(kCaFileVar, *fake.endpoints().ca_file);
  testsupport::ScopedEnv id(kClientIdVar, kConfig.client_id);
  testsupport::ScopedEnv secret(kClientSecretVar, kConfig.client_secret);
  Profile p;
  p.provider_id = "google-drive";
  p.name = "Drive";
  p.prefix = "vorna";
  auto client = fake.run(storage_open(p, "refresh-1"));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->drive);
  EXPECT_EQ(client->drive->endpoints.api, fake.origin());

  TempDir dir("vorna-drive-page");
  const std::string body = pattern(3 * MiB + 5, 9);
  write_file((dir / "up.bin").string(), body);
  auto up = fake.run(storage_upload(*client, dir / "up.bin", "vorna/trip/up.bin", nullptr));
  ASSERT_TRUE(up) << up.error().message();
  const Json f = stored(fake, "up.bin");
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(named_parent(fake, f), "trip");
  auto down = fake.run(storage_download(*client, "vorna/trip/up.bin", dir / "down.bin", nullptr));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_FALSE(*down) << "Drive declares an MD5: checked, not only the size";
  EXPECT_EQ(sha_hex(read_file((dir / "down.bin").string())), sha_hex(body));
}

}  // namespace
}  // namespace vorna::storage::gdrive::test

namespace vorna::storage::gdrive::test {
namespace {

// The stall limit shortened to 2 s: a body that keeps coming, however slowly, is no stall; one
// that stops is, within about that time.
DriveClient slow_link_client(FakeDrive& fake) {
  DriveClient c = fake.client();
  c.timings.stall = std::chrono::seconds(2);
  return c;
}

bool has_partial_value(const Calls& calls, uint64_t total) {
  return std::any_of(calls.seen.begin(), calls.seen.end(),
                     [&](const Span& s) { return s.second == total && s.first > 0 && s.first < total; });
}

TEST(DriveSlowLinks, DownloadsThatTakeLongerThanTheStallLimitFinish) {
  FakeDrive fake;
  DriveClient c = slow_link_client(fake);
  // Two ranges: a full one of 16 MiB and a single byte.
  const uint64_t size = 16 * MiB + 1;
  const std::string data = pattern(size, 21);
  const std::string local = fake.dir() + "/slow.bin";
  write_file(local, data);
  ASSERT_TRUE(fake.run(drive_upload_file(c, local, "slow.bin", Calls().fn())));
  const std::string id = stored(fake, "slow.bin")["id"];
  // About 5 MB/s: each read takes longer than the stall limit, but no piece is 2 s late.
  fake.config({{"pieceBytes", 96 * 1024}, {"pieceDelayMs", 20}});
  for (unsigned parallelism : {2u, 1u}) {
    Calls calls;
    const std::string out = fake.dir() + "/slow." + std::to_string(parallelism);
    auto r = fake.run(drive_download(c, "slow.bin", out, calls.fn(), parallelism));
    ASSERT_TRUE(r) << "parallelism " << parallelism << ": " << r.error().text;
    EXPECT_TRUE(read_file(out) == data) << parallelism;
    EXPECT_TRUE(has_partial_value(calls, size)) << "progress follows the bytes as they come, parallelism " << parallelism;
    EXPECT_TRUE(std::is_sorted(calls.seen.begin(), calls.seen.end())) << parallelism;
  }
  auto counted = fake.run(drive_download_count(c, id));
  ASSERT_TRUE(counted) << counted.error().text;
  EXPECT_EQ(*counted, size);
}

// At the real limits: 64 MiB in four ranges of 16 MiB at about 500 KiB/s in all. Each range
// takes longer than the two-minute stall limit, while no piece comes more than half a second late.
TEST(DriveSlowLinks, ASixtyFourMiBDownloadAtHalfAMegabyteASecondFinishes) {
  FakeDrive fake;
  DriveClient c = fake.client();
  ASSERT_EQ(c.timings.stall, std::chrono::seconds(120));
  const uint64_t size = 64 * MiB;
  const std::string data = pattern(size, 23);
  const std::string local = fake.dir() + "/long.bin";
  write_file(local, data);
  ASSERT_TRUE(fake.run(drive_upload_file(c, local, "long.bin", Calls().fn())));
  fake.config({{"pieceBytes", 64 * 1024}, {"pieceDelayMs", 512}});
  Calls calls;
  const std::string out = fake.dir() + "/long.out";
  auto r = fake.run(drive_download(c, "long.bin", out, calls.fn(), 4));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(read_file(out) == data);
  EXPECT_TRUE(has_partial_value(calls, size));
}

TEST(DriveSlowLinks, BodiesThatStopAreStalls) {
  FakeDrive fake;
  DriveClient c = slow_link_client(fake);
  const std::string data = pattern(3 * MiB, 22);
  const std::string local = fake.dir() + "/stops.bin";
  write_file(local, data);
  ASSERT_TRUE(fake.run(drive_upload_file(c, local, "stops.bin", Calls().fn())));
  const std::string id = stored(fake, "stops.bin")["id"];
  // One MiB, then a pause far past the limit.
  fake.config({{"pieceBytes", MiB}, {"pieceDelayMs", 60000}});
  auto streamed = fake.run(drive_download(c, "stops.bin", fake.dir() + "/stops.out", Calls().fn(), 1));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text, "download stalled (no bytes for 2 minutes)");
  auto counted = fake.run(drive_download_count(c, id));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text, "download stalled (no bytes for 2 minutes)");
  fake.config({{"pieceBytes", 0}});
  fake.fault({{"path", "alt=media"}, {"action", "hang"}});
  auto unanswered = fake.run(drive_download_count(c, id));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text, "download stalled waiting for Drive's response");
}

TEST(DriveSlowLinks, UploadsReportProgressAndADeadRequestIsRetried) {
  FakeDrive fake;
  DriveClient c = slow_link_client(fake);
  // Larger than what the socket buffers on loopback take in at once.
  const uint64_t size = 24 * MiB;
  const std::string data = pattern(size, 23);
  const std::string local = fake.dir() + "/up.bin";
  write_file(local, data);

  // A server that reads slowly: progress moves while the one request runs (the stall limit
  // only a hang reaches, so that a busy machine does not retry it).
  fake.config({{"uploadPauseMs", 10}});
  Calls slow;
  DriveClient patient = c;
  patient.timings.stall = std::chrono::seconds(120);
  ASSERT_TRUE(fake.run(drive_upload_file(patient, local, "slow-up.bin", slow.fn())));
  fake.config({{"uploadPauseMs", 0}});
  EXPECT_TRUE(has_partial_value(slow, size));
  EXPECT_TRUE(std::is_sorted(slow.seen.begin(), slow.seen.end()));
  EXPECT_EQ(slow.seen.back(), Span(size, size));
  EXPECT_EQ(stored(fake, "slow-up.bin")["sha256"], sha_hex(data));

  // A content request the server never reads is given up on and the upload goes on after a
  // probe; the bound only a hang reaches.
  fake.clear_log();
  fake.fault({{"path", "/upload/session/"}, {"probe", false}, {"action", "hang"}});
  auto r = fake.run(rt::select_timeout(std::chrono::seconds(60), drive_upload_file(c, local, "dead.bin", Calls().fn())));
  ASSERT_TRUE(r) << "the upload hung on a dead request";
  ASSERT_TRUE(*r) << r->error().text;
  EXPECT_EQ(stored(fake, "dead.bin")["sha256"], sha_hex(data));
  size_t probes = 0, sends = 0;
  for (auto& e : fake.log())
    if (e["method"] == "PUT") (e["contentRange"].get<std::string>().rfind("bytes */", 0) == 0 ? probes : sends)++;
  EXPECT_EQ(sends, 2u);
  EXPECT_EQ(probes, 1u);

  // Five dead requests in a row: the last one's stall is the result.
  fake.fault({{"path", "/upload/session/"}, {"probe", false}, {"action", "hang"}, {"count", 5}});
  auto dead = fake.run(rt::select_timeout(std::chrono::seconds(60), drive_upload_file(c, local, "dead2.bin", Calls().fn())));
  ASSERT_TRUE(dead) << "the upload hung on a dead request";
  ASSERT_FALSE(*dead);
  EXPECT_EQ(dead->error().text, "upload stalled (no bytes moved for 2 minutes)");
}

}  // namespace
}  // namespace vorna::storage::gdrive::test
