// Uploads against the test server: the single PUT, the multipart upload with its journal, its
// resume after a kill, busy back-off and the server's checksum verdict; and the rules they
// follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "upload_fixture.hpp"

namespace vorna::cloud {
namespace {

using namespace std::chrono_literals;
using test::Json;

// Collects the progress calls of one upload. The callback holds a pointer to this object, so the
// object must outlive the upload; the lock lets calls arrive from several threads. The tests read
// the list without the lock, after the upload has returned.
struct Progress {
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  ProgressCallback fn() {
    return [this](uint64_t d, uint64_t t) {
      std::lock_guard lk(m);
      calls.emplace_back(d, t);
    };
  }
};

// Keeps the log's order, which the resume test relies on when it looks at the first and second
// part sent. The match is on the whole path, which carries neither the /storage prefix nor the
// query.
std::vector<Json> requests_to(const std::vector<Json>& log, const std::string& path) {
  std::vector<Json> out;
  for (const auto& e : log)
    if (e["path"] == path) out.push_back(e);
  return out;
}

// The part count must be the size divided by the part size, rounded up: 50331649 B is three parts
// of 16777216 B and one byte, so four. Both size limits are inclusive. The rows just outside them
// have a count that does tile, so the part size alone is what gets them refused. A part size of 0
// must be caught by the range check before anything divides by it, and an empty file has no valid
// plan even when the count agrees.
TEST(UploadRules, PlanValidation) {
  struct Case {
    uint64_t size, part_size;
    uint32_t count;
    std::string error;
  } cases[] = {
      {50331649, 16777216, 4, ""},
      {50331649, 16777216, 3, "bad upload plan: 3 parts of 16777216 B do not tile 50331649 B (expected 4)"},
      {50331649, 1048575, 49, "bad upload plan: part size 1048575 outside 1048576..=67108864"},
      {50331649, 67108865, 1, "bad upload plan: part size 67108865 outside 1048576..=67108864"},
      {50331649, 1048576, 49, ""},
      {50331649, 1048576, 48, "bad upload plan: 48 parts of 1048576 B do not tile 50331649 B (expected 49)"},
      {67108864, 67108864, 1, ""},
      {0, 1048576, 0, "bad upload plan: 0 parts of 1048576 B do not tile 0 B (expected 0)"},
      {50331649, 0, 4, "bad upload plan: part size 0 outside 1048576..=67108864"},
  };
  for (const auto& c : cases) {
    auto r = validate_upload_plan(c.size, c.part_size, c.count);
    // A valid plan is mapped to the empty text, so good and bad rows share one comparison.
    EXPECT_EQ(r ? "" : r.error().text, c.error) << c.part_size << " " << c.count;
  }
}

// The upload's source: its size and time as the dispatch needs them, and its errors named.
TEST(UploadRules, OpenUploadSource) {
  testsupport::TempDir dir("vorna-upload-open");
  // A time before 1970 comes back as 0, as the row with -86400 shows. The row without a time never
  // creates its file, so the open itself has to fail.
  struct {
    std::string name;
    std::optional<int64_t> mtime;  // none: the file is missing
    int64_t want_mtime;
  } cases[] = {{"now.bin", 1700000000, 1700000000}, {"old.bin", -86400, 0}, {"gone.bin", std::nullopt, 0}};
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    if (c.mtime) {
      std::ofstream(path, std::ios::binary) << "12345";
      // Opened a second time just to set the times; the size check below needs the five bytes
      // written before to survive this.
      auto f = platform::File::create(path, {.follow = platform::FollowLinks::Yes});
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->set_times({*c.mtime, 0}, {*c.mtime, 0}));
    }
    auto s = open_upload_source(path);
    if (!c.mtime) {
      ASSERT_FALSE(s);
      // What follows the prefix is the system's own wording, so the check stops at the path.
      EXPECT_TRUE(s.error().text.starts_with("open " + path + ": ")) << s.error().text;
      continue;
    }
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->size, 5u);
    EXPECT_EQ(s->mtime, c.want_mtime) << c.name;
    EXPECT_EQ(s->file.name, path);
  }
}

// A folder's files are opened below the folder the user chose, as its walk found them: a file
// or a sub-folder swapped for a link since then is refused, and the outside file never read.
TEST(UploadRules, AFolderEntrySwappedForALinkIsRefused) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir("vorna-upload-swap");
  const fs::path folder = dir / "chosen", outside = dir / "outside";
  fs::create_directories(folder / "sub");
  fs::create_directories(outside);
  std::ofstream(folder / "a.txt") << "kept";
  std::ofstream(folder / "b.txt") << "kept too";
  std::ofstream(folder / "sub" / "c.txt") << "inner";
  std::ofstream(outside / "c.txt") << "TOP SECRET";
  std::ofstream(outside / "secret.txt") << "TOP SECRET";
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(collect_folder_files(folder, "", entries));
  ASSERT_EQ(entries.size(), 3u);
  // All three entries open before anything is swapped, so the refusals further down can come from
  // nothing but the swaps.
  for (const auto& e : entries) ASSERT_TRUE(open_folder_entry(folder, e.local_path)) << e.local_path;

  fs::remove(folder / "b.txt");
  fs::create_symlink(outside / "secret.txt", folder / "b.txt");
  // The outside folder holds a c.txt as well, so sub/c.txt still names a readable file after the
  // swap. An open that checked just the last name for a link would follow sub and read the outside
  // text.
  fs::rename(folder / "sub", dir / "sub-moved");
  fs::create_symlink(outside, folder / "sub");
  auto a = open_folder_entry(folder, folder / "a.txt");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->size, 4u);
  for (const char* swapped : {"b.txt", "sub/c.txt"}) {
    auto r = open_folder_entry(folder, folder / swapped);
    EXPECT_FALSE(r) << swapped << " was opened: " << (r ? r->size : 0);
  }
  // A folder chosen through a link of its own is still read.
  fs::create_symlink(folder, dir / "via-link");
  // A link is accepted as the chosen folder itself; the refusal is for links met below it.
  EXPECT_TRUE(open_folder_entry(dir / "via-link", dir / "via-link" / "a.txt"));
  // Nothing outside the folder is opened through it.
  EXPECT_FALSE(open_folder_entry(folder, outside / "secret.txt"));
}

// Covers how long a refused part waits, how the server's hint is read, which replies count as busy
// and how the retry window is taken from the environment.
TEST(UploadRules, BusyWaitAndHints) {
  // The rows fit this rule: 250 ms per refusal, at least 250, or the hint if that is longer, cut
  // to 5000 ms, then lengthened by the random number modulo 50 as a percentage. Eight refusals
  // with a hint of 1500 give 2000. One refusal with 49 gives 372.5, truncated to 372, while 50
  // wraps to no addition. The addition comes after the cut, so 30 refusals with 49 wait 7450 ms,
  // above the 5000.
  struct WaitCase {
    uint32_t refusals;
    std::optional<int64_t> hint_ms;
    std::optional<uint64_t> random;
    int64_t want;
  } waits[] = {
      {1, std::nullopt, std::nullopt, 250}, {1, std::nullopt, 49, 372},  {1, std::nullopt, 50, 250},
      {1, 1500, std::nullopt, 1500},        {8, 1500, std::nullopt, 2000}, {1, 30000, std::nullopt, 5000},
      {20, std::nullopt, std::nullopt, 5000}, {30, std::nullopt, 49, 7450}, {0, std::nullopt, std::nullopt, 250},
  };
  for (const auto& c : waits) {
    std::optional<std::chrono::milliseconds> hint;
    if (c.hint_ms) hint = std::chrono::milliseconds(*c.hint_ms);
    EXPECT_EQ(busy_wait(c.refusals, hint, c.random).count(), c.want) << c.refusals;
  }

  // A whole, non-negative retryAfterMs in the body wins over the header, which counts in seconds:
  // header 2 with body 100 gives 100 ms. A fraction, a string or a body that is not JSON falls
  // back to the header, so 4 becomes 4000. A date in the header yields no hint, and 0 is a real
  // hint, distinct from none.
  struct HintCase {
    std::optional<std::string> header;
    std::string body;
    std::optional<int64_t> want;
  } hints[] = {
      {"2", R"({"retryAfterMs":100})", 100},  {"30", "", 30000},  {" +3 ", "x", 3000},
      {std::nullopt, R"({"retryAfterMs":-5})", std::nullopt}, {"4", R"({"retryAfterMs":1.5})", 4000},
      {"4", R"({"retryAfterMs":"9"})", 4000}, {"Wed, 21 Oct 2026 07:28:00 GMT", "", std::nullopt},
      {std::nullopt, R"({"retryAfterMs":0})", 0},
  };
  for (const auto& c : hints) {
    http::Response r;
    r.status = 503;
    r.headers.push_back({"x-vorna-busy", "1"});
    if (c.header) r.headers.push_back({"Retry-After", *c.header});
    r.body = c.body;
    auto got = parse_retry_after(r);
    EXPECT_EQ(got ? std::optional<int64_t>(got->count()) : std::nullopt, c.want) << c.header.value_or("-") << " " << c.body;
  }

  // Busy takes both the 503 status and the header. The header's presence is enough, its value may
  // be empty, and the same header on a 200 means nothing.
  http::Response plain;
  plain.status = 503;
  EXPECT_FALSE(is_busy_reply(plain));
  plain.headers.push_back({"X-Vorna-Busy", ""});
  EXPECT_TRUE(is_busy_reply(plain));
  plain.status = 200;
  EXPECT_FALSE(is_busy_reply(plain));

  // Surrounding spaces and a plus sign are accepted; text that is not a plain non-negative number
  // gives the default of 120 seconds. Zero is kept as zero, and the back-off test uses that to
  // give up at the first refusal.
  struct EnvCase {
    std::optional<std::string> v;
    uint64_t want;
  } envs[] = {{" 30 ", 30}, {"+30", 30}, {"30s", 120}, {"-1", 120}, {"", 120}, {std::nullopt, 120}, {"0", 0}};
  for (const auto& c : envs) {
    test::ScopedEnv env("VORNA_CLOUD_BUSY_RETRY_SECS", c.v);
    EXPECT_EQ(cloud_busy_retry_secs(), c.want) << c.v.value_or("(unset)");
  }
}

TEST(UploadRules, InFlightPartsAndQuicChoice) {
  CloudClient c;
  // A budget of 0 means no limit. Otherwise the parts in flight are bounded by budget over part
  // size, 33554432 / 16777216 = 2, but never fall below one. The largest part to ask for is a
  // quarter of the budget, 8388608 here, and not less than 1048576; there is none when the quarter
  // already reaches 16777216.
  struct Case {
    uint64_t budget;
    std::size_t parallelism;
    std::optional<SpeedtestRecord> rec;
    uint64_t part_size;
    std::size_t want;
    std::optional<uint64_t> max_part;
  };
  // A single stream that reached 95 of the parallel 100 makes the upload go one part at a time.
  SpeedtestRecord single_wins{.mb = 8, .parallel = 4, .single_up_bps = 95, .parallel_up_bps = 100};
  // Here parallel streams clearly win, so the record's 32 replaces the client's 4. It is cut to 16
  // without a budget, and to 4 by a budget of 67108864 B.
  SpeedtestRecord parallel_wins{.mb = 8, .parallel = 32, .single_up_bps = 50, .parallel_up_bps = 100};
  // Rates of zero say nothing about which way is faster, so the client's own setting of 4 stands.
  SpeedtestRecord zero{.mb = 8, .parallel = 4};
  Case cases[] = {
      {0, 4, std::nullopt, 16777216, 4, std::nullopt},
      {33554432, 4, std::nullopt, 16777216, 2, 8388608},
      {67108864, 4, std::nullopt, 16777216, 4, std::nullopt},
      {67108864, 4, single_wins, 16777216, 1, std::nullopt},
      {0, 4, parallel_wins, 16777216, 16, std::nullopt},
      {67108864, 4, parallel_wins, 16777216, 4, std::nullopt},
      {0, 4, zero, 16777216, 4, std::nullopt},
      {1048576, 4, std::nullopt, 16777216, 1, 1048576},
      {0, 0, std::nullopt, 16777216, 1, std::nullopt},
  };
  for (const auto& k : cases) {
    // The same client serves all rows, so each row sets both fields and nothing carries over from
    // the row before.
    c.inflight_budget = k.budget;
    c.parallelism = k.parallelism;
    EXPECT_EQ(parts_in_flight(c, k.part_size, k.rec), k.want) << k.budget << " " << k.parallelism;
    EXPECT_EQ(max_part_size_for(c), k.max_part) << k.budget << " " << k.parallelism;
  }

  // QUIC needs to be enabled and the file to have at least 16777216 B; one byte less is refused.
  // Without a record it is tried. With a record its rate must at least equal the parallel one, so
  // 100 against 100 passes and 99 does not, and a record with no QUIC rate counts against it.
  // Forcing overrides the record but does not replace enabling.
  struct Quic {
    bool enabled, forced;
    std::optional<SpeedtestRecord> rec;
    uint64_t size;
    bool want;
  };
  SpeedtestRecord quic_equal{.parallel_up_bps = 100, .quic_up_bps = 100.0};
  SpeedtestRecord quic_slower{.parallel_up_bps = 100, .quic_up_bps = 99.0};
  SpeedtestRecord no_quic{.parallel_up_bps = 100};
  Quic q[] = {
      {true, false, std::nullopt, 16777216, true},  {true, false, std::nullopt, 16777215, false},
      {false, true, std::nullopt, 16777216, false}, {true, false, quic_equal, 16777216, true},
      {true, false, quic_slower, 16777216, false},  {true, false, no_quic, 16777216, false},
      {true, true, no_quic, 16777216, true},
  };
  for (const auto& k : q) {
    c.quic_enabled = k.enabled;
    c.quic_forced = k.forced;
    EXPECT_EQ(should_try_quic(c, k.size, k.rec), k.want) << k.enabled << k.forced << k.size;
  }
}

// Each test gets a new configuration root, server and client, which is why the first multipart
// upload in a test can be expected to have the id up1. The order of the members matters: the root
// is built first and destroyed last, so its environment variable covers the whole life of the
// server and the client.
class UploadTest : public ::testing::Test {
 protected:
  test::ConfigRoot root;
  test::NubraServer server;
  test::TempDir files;
  CloudClient client = server.client();

  std::filesystem::path make(const std::string& name, const std::string& bytes) {
    auto p = files.path() / name;
    test::write_file(p, bytes);
    return p;
  }
  // Runs the upload to its end before returning, so the server's log and the journal can be read
  // right after it.
  CloudResult<void> upload(const std::filesystem::path& p, const std::string& remote, ProgressCallback progress = {}) {
    return server.run(cloud_upload_dispatch(client, p.string(), remote, std::move(progress)));
  }
};

// The largest size, 16777215, is one byte below where multipart begins. Exactly one request may
// appear in the log, so size and checksum have to travel in the headers of the PUT itself.
TEST_F(UploadTest, SmallFilesGoInOnePutWithTheirChecksum) {
  struct Case {
    size_t size;
    std::string remote;
  } cases[] = {{0, "empty.bin"}, {1048576 + 3, "docs/a b.bin"}, {16777215, "just below.bin"}};
  for (const auto& c : cases) {
    const std::string bytes = test::random_bytes(c.size, c.size);
    auto p = make("f.bin", bytes);
    const uint64_t before = server.last_seq();
    Progress prog;
    auto r = upload(p, c.remote, prog.fn());
    ASSERT_TRUE(r) << cloud_error_text(r.error());
    auto log = server.log_since(before);
    ASSERT_EQ(log.size(), 1u) << c.size;
    EXPECT_EQ(log[0]["method"], "PUT");
    EXPECT_EQ(log[0]["url"], "/storage/file?path=" + encode_query_value(c.remote));
    EXPECT_EQ(log[0]["headers"]["x-vorna-size"], std::to_string(c.size));
    EXPECT_EQ(log[0]["headers"]["x-vorna-partsum"], test::partsum_of(bytes));
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer nubra-token");
    Json stored = server.state()["files"][c.remote];
    EXPECT_EQ(stored["size"], c.size);
    EXPECT_EQ(stored["blake3"], testsupport::b3sum(p));
    ASSERT_FALSE(prog.calls.empty());
    // The last call reports the full size even for the empty file, where it is 0 of 0.
    EXPECT_EQ(prog.calls.back(), std::make_pair(uint64_t{c.size}, uint64_t{c.size}));
  }
}

TEST_F(UploadTest, ServerChecksumVerdictAndRefusals) {
  auto p = make("v.bin", test::random_bytes(2000, 7));
  // Each fault applies to one request, so the second upload of the same file meets the 507 below
  // and not this one again.
  server.fault(Json{{"method", "PUT"}, {"path", "/file"}, {"status", 422}, {"body", Json{{"error", "checksum mismatch"}}}, {"times", 1}});
  auto r = upload(p, "v.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()), kChecksumMismatchText);
  server.fault(Json{{"method", "PUT"}, {"path", "/file"}, {"status", 507}, {"body", Json{{"used", 5}, {"limit", 4}}}, {"times", 1}});
  r = upload(p, "v.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()), "storage quota exceeded (5 B of 4 B used)");
  auto missing = upload(files.path() / "nothing-here", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(cloud_error_text(missing.error()).starts_with("open " + (files.path() / "nothing-here").string() + ": "));
  EXPECT_FALSE(server.state()["files"].contains("v.bin"));
}

// 50331649 B makes three full parts and a fourth of one byte, so the plan's rounding up is seen on
// the wire.
TEST_F(UploadTest, MultipartSendsEveryPartAndTheChecksum) {
  const std::string bytes = test::random_bytes(50331649, 48);
  auto p = make("big.bin", bytes);
  const uint64_t before = server.last_seq();
  Progress prog;
  auto r = upload(p, "big/file.bin", prog.fn());
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  auto log = server.log_since(before);
  auto init = requests_to(log, "/upload/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["body"], R"({"path":"big/file.bin","size":50331649})");
  EXPECT_EQ(init[0]["headers"]["content-type"], "application/json");
  auto parts = requests_to(log, "/upload/part");
  ASSERT_EQ(parts.size(), 4u);
  std::map<std::string, std::string> sizes;
  // Keyed by the query because parts sent in parallel may arrive in any order.
  for (const auto& e : parts) sizes[e["query"].get<std::string>()] = e["headers"]["x-vorna-size"].get<std::string>();
  EXPECT_EQ(sizes["?id=up1&n=0"], "16777216");
  EXPECT_EQ(sizes["?id=up1&n=1"], "16777216");
  EXPECT_EQ(sizes["?id=up1&n=2"], "16777216");
  EXPECT_EQ(sizes["?id=up1&n=3"], "1");
  auto complete = requests_to(log, "/upload/complete");
  ASSERT_EQ(complete.size(), 1u);
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(complete[0]["body"], R"({"partsum":")" + test::partsum_of(bytes) + R"(","uploadId":"up1"})");
  EXPECT_EQ(server.state()["files"]["big/file.bin"]["partsum"], test::partsum_of(bytes));
  EXPECT_EQ(server.state()["files"]["big/file.bin"]["blake3"], testsupport::b3sum(p));
  ASSERT_GE(prog.calls.size(), 2u);
  // Progress starts with a call at zero for a new upload; the resumed one below starts at what the
  // server already holds.
  EXPECT_EQ(prog.calls.front(), std::make_pair(uint64_t{0}, uint64_t{50331649}));
  EXPECT_EQ(prog.calls.back(), std::make_pair(uint64_t{50331649}, uint64_t{50331649}));
  EXPECT_TRUE(load_uploads_journal().uploads.empty());
}

// The upload is killed while its third part is on the way; the next run asks the server what
// it holds and sends only the rest.
TEST_F(UploadTest, KilledAfterTwoPartsResumes) {
  const std::string bytes = test::random_bytes(50331649, 4801);
  auto p = make("resume.bin", bytes);
  // With one part at a time, parts 0 and 1 are finished once part 2 is on its way. With more in
  // flight, part 3 could already be stored, and both the server's list and the resumed requests
  // would differ.
  client.parallelism = 1;
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"query", "n=2"}, {"stall", true}, {"times", 1}});
  auto handle = server.runtime().spawn(cloud_upload_dispatch(client, p.string(), "r/resume.bin", {}));
  // Wait for the third part to reach the server (its request stalls there).
  bool third_seen = false;
  // Waits at most 6000 times 10 ms, about a minute, then lets the assertion below fail instead of
  // hanging.
  for (int i = 0; i < 6000 && !third_seen; ++i) {
    for (const auto& e : requests_to(server.log_since(0), "/upload/part"))
      if (e["query"].get<std::string>().ends_with("n=2")) third_seen = true;
    if (!third_seen) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(third_seen);
  handle.abort();
  // The join has to come before the journal is read: it returns once the aborted upload has ended,
  // so nothing of it can still run beside the next one. A false result means it did not complete.
  auto joined = server.run(handle.join());
  EXPECT_FALSE(joined);

  // The entry is there although the upload never finished, so it is written while the upload is
  // under way. It is filed under the remote path, and that is how the second run finds it.
  auto journal = load_uploads_journal();
  ASSERT_EQ(journal.uploads.count("r/resume.bin"), 1u);
  EXPECT_EQ(journal.uploads["r/resume.bin"].upload_id, "up1");
  EXPECT_EQ(journal.uploads["r/resume.bin"].size, 50331649u);
  EXPECT_EQ(server.state()["uploads"]["up1"]["have"], Json::array({0, 1}));

  const uint64_t before = server.last_seq();
  Progress prog;
  auto r = upload(p, "r/resume.bin", prog.fn());
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  auto log = server.log_since(before);
  EXPECT_EQ(requests_to(log, "/upload/status").size(), 1u);
  // No new init: the parts go on under the old id, up1.
  EXPECT_TRUE(requests_to(log, "/upload/init").empty());
  auto parts = requests_to(log, "/upload/part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["query"], "?id=up1&n=2");
  EXPECT_EQ(parts[1]["query"], "?id=up1&n=3");
  // Two parts of 16777216 B are already on the server, so the count begins at 33554432.
  EXPECT_EQ(prog.calls.front(), std::make_pair(uint64_t{33554432}, uint64_t{50331649}));
  EXPECT_EQ(server.state()["files"]["r/resume.bin"]["partsum"], test::partsum_of(bytes));
  EXPECT_EQ(server.state()["files"]["r/resume.bin"]["blake3"], testsupport::b3sum(p));
  EXPECT_TRUE(load_uploads_journal().uploads.empty());
}

// One part's failure does not stop its siblings. All four parts are requested once, complete is
// not sent, and the journal entry stays, so the second run has a single part left to send.
TEST_F(UploadTest, FailedPartKeepsTheEntryAndTheOthersGoOn) {
  const std::string bytes = test::random_bytes(50331649, 5);
  auto p = make("f.bin", bytes);
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"query", "n=1"}, {"status", 500},
                    {"body", Json{{"error", "disk on fire"}}}, {"times", 1}});
  uint64_t before = server.last_seq();
  auto r = upload(p, "f.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()), "500: disk on fire");
  auto log = server.log_since(before);
  EXPECT_EQ(requests_to(log, "/upload/part").size(), 4u);
  EXPECT_TRUE(requests_to(log, "/upload/complete").empty());
  EXPECT_EQ(load_uploads_journal().uploads.count("f.bin"), 1u);

  before = server.last_seq();
  r = upload(p, "f.bin");
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  auto parts = requests_to(server.log_since(before), "/upload/part");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["query"], "?id=up1&n=1");
  EXPECT_EQ(server.state()["files"]["f.bin"]["partsum"], test::partsum_of(bytes));
}

// A reply whose body breaks off is a failure, never a stored file or part: the single PUT
// reports it, and a multipart upload neither completes nor counts the part, so the next run
// sends that part alone.
TEST_F(UploadTest, AReplyThatBreaksOffIsAFailure) {
  // The status says 200, so success cannot be judged by the status alone; the body has to arrive
  // whole.
  const Json cut = {{"status", 200}, {"base64", "e30="}, {"cutAfter", 1}, {"times", 1}};
  struct Case {
    size_t size;
    std::string query;  // of the request whose reply breaks off
    std::string path;
  } cases[] = {{4000, "", "/file"}, {50331649, "n=1", "/upload/part"}};
  // 4000 B goes out as a single PUT, 50331649 B in four parts of which the reply to part 1 is cut.
  // The remote name contains the size, so the rows share neither a stored file nor a journal
  // entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string remote = "cut" + std::to_string(c.size) + ".bin";
    auto p = make(remote, test::random_bytes(c.size, 11));
    Json f = cut;
    f["method"] = "PUT";
    f["path"] = c.path;
    if (!c.query.empty()) f["query"] = c.query;
    server.fault(f);
    const uint64_t before = server.last_seq();
    auto r = upload(p, remote);
    ASSERT_FALSE(r);
    EXPECT_NE(cloud_error_text(r.error()).find("the reply broke off"), std::string::npos) << cloud_error_text(r.error());
    EXPECT_FALSE(server.state()["files"].contains(remote));
    EXPECT_TRUE(requests_to(server.log_since(before), "/upload/complete").empty());

    // Read after the failed run, so the count below covers the second run's requests alone.
    const uint64_t again = server.last_seq();
    r = upload(p, remote);
    ASSERT_TRUE(r) << cloud_error_text(r.error());
    EXPECT_EQ(server.state()["files"][remote]["blake3"], testsupport::b3sum(p));
    if (c.path == "/upload/part") {
      auto parts = requests_to(server.log_since(again), "/upload/part");
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_TRUE(parts[0]["query"].get<std::string>().ends_with("&n=1")) << parts[0]["query"];
    }
  }
}

// Each row plants a journal entry the server does not know and answers the status request with
// something unusable. In all of them the upload must still succeed through a new init and leave
// the journal empty.
TEST_F(UploadTest, ResumeCheckOutcomes) {
  const std::string bytes = test::random_bytes(16777216 + 10, 9);
  auto p = make("s.bin", bytes);
  struct Case {
    const char* name;
    Json status_fault;  // the status request's reply
    // The two JSON replies with status 200 suggest that the server still holds the old upload, so
    // it is told to drop it. After a 404 or a reply that is not JSON no abort is sent.
    bool abort_sent;
  } cases[] = {
      {"unknown upload", Json{{"status", 404}, {"body", Json{{"error", "unknown upload"}}}}, false},
      {"not JSON", Json{{"status", 200}, {"raw", "nope"}}, false},
      {"bad geometry", Json{{"status", 200}, {"body", Json{{"uploadId", "old"}, {"partSize", 0}, {"partCount", 2}}}}, true},
      {"not a plan", Json{{"status", 200}, {"body", Json{{"uploadId", 5}}}}, true},
  };
  for (const auto& c : cases) {
    auto st = platform::file_info(p, platform::FollowLinks::Yes);
    ASSERT_TRUE(st);
    // Size and modification time must match the file as it is now, or the entry would be passed
    // over and the status request never made. 16777226 B in parts of 16777216 B gives the count of
    // 2.
    remember_upload("s.bin", ResumeEntry{"old", bytes.size(), st->modified.sec, 16777216, 2});
    Json f = c.status_fault;
    f["path"] = "/upload/status";
    f["times"] = 1;
    server.fault(f);
    const uint64_t before = server.last_seq();
    auto r = upload(p, "s.bin");
    ASSERT_TRUE(r) << c.name << ": " << cloud_error_text(r.error());
    auto log = server.log_since(before);
    EXPECT_EQ(requests_to(log, "/upload/status").size(), 1u) << c.name;
    auto aborts = requests_to(log, "/upload/abort");
    EXPECT_EQ(aborts.size(), c.abort_sent ? 1u : 0u) << c.name;
    if (c.abort_sent && !aborts.empty()) {
      EXPECT_EQ(aborts[0]["body"], R"({"uploadId":"old"})");
    }
    EXPECT_EQ(requests_to(log, "/upload/init").size(), 1u) << c.name;
    EXPECT_TRUE(load_uploads_journal().uploads.empty()) << c.name;
  }
  // An entry for another version of the file (other time) is not used.
  remember_upload("s.bin", ResumeEntry{"old", bytes.size(), 12345, 16777216, 2});
  const uint64_t before = server.last_seq();
  ASSERT_TRUE(upload(p, "s.bin"));
  EXPECT_TRUE(requests_to(server.log_since(before), "/upload/status").empty());
}

TEST_F(UploadTest, BusyPartsBackOffThenGiveUp) {
  // Exactly 16777216 B is the smallest size that goes multipart, here with a single part. That
  // makes the requests easy to count: two refusals and the one that succeeds are three.
  auto p = make("b.bin", test::random_bytes(16777216, 3));
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"status", 503}, {"busy", true},
                    {"body", Json{{"retryAfterMs", 1}}}, {"times", 2}});
  uint64_t before = server.last_seq();
  auto r = upload(p, "b.bin");
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  EXPECT_EQ(requests_to(server.log_since(before), "/upload/part").size(), 3u);

  // A window of zero leaves no time for a second attempt, so the first refusal ends the upload and
  // the message reports 1 refusal over 0 s.
  test::ScopedEnv window("VORNA_CLOUD_BUSY_RETRY_SECS", "0");
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"status", 503}, {"busy", true}, {"times", 1}});
  r = upload(p, "b2.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()),
            "503: server busy — part 0 was refused 1 times over 0 s (VORNA_CLOUD_BUSY_RETRY_SECS raises the window)");
  EXPECT_EQ(cloud_error_status(r.error()), 503);

  // A 503 without the busy header is an ordinary error, not repeated.
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"status", 503}, {"times", 1}});
  before = server.last_seq();
  r = upload(p, "b3.bin");
  ASSERT_FALSE(r);
  // The zero window still applies here, so a busy refusal would also be sent just once. It is the
  // text that shows this reply was taken as an ordinary error.
  EXPECT_EQ(cloud_error_text(r.error()), "503: request failed");
  EXPECT_EQ(requests_to(server.log_since(before), "/upload/part").size(), 1u);
}

TEST_F(UploadTest, NoMultipartFallsBackToOnePutAndMismatchForgets) {
  const std::string bytes = test::random_bytes(16777216 + 1, 11);
  auto p = make("m.bin", bytes);
  // The server now declines multipart. The client learns this from its init request, so the log
  // shows one init and then one PUT of the whole file.
  server.config(Json{{"multipart", false}});
  uint64_t before = server.last_seq();
  ASSERT_TRUE(upload(p, "m.bin"));
  auto log = server.log_since(before);
  EXPECT_EQ(requests_to(log, "/upload/init").size(), 1u);
  EXPECT_EQ(requests_to(log, "/file").size(), 1u);
  EXPECT_EQ(server.state()["files"]["m.bin"]["partsum"], test::partsum_of(bytes));

  server.config(Json{{"multipart", true}});
  // A checksum mismatch at the end means the parts on the server cannot be built upon, so the
  // entry is dropped and a later run starts afresh.
  server.fault(Json{{"path", "/upload/complete"}, {"status", 422}, {"body", Json{{"error", "mismatch"}}}, {"times", 1}});
  auto r = upload(p, "m2.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()), kChecksumMismatchText);
  EXPECT_TRUE(load_uploads_journal().uploads.empty());

  // A 500 at the same step says nothing against the parts, so the entry stays and a later run can
  // resume.
  server.fault(Json{{"path", "/upload/complete"}, {"status", 500}, {"body", Json{{"error", "later"}}}, {"times", 1}});
  r = upload(p, "m3.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()), "500: later");
  EXPECT_EQ(load_uploads_journal().uploads.count("m3.bin"), 1u);
}

// Two files are sent out of a tree that also holds a link and empty folders; the link is not sent
// as a copy of its target, and the empty folders leave nothing on the server.
TEST_F(UploadTest, FolderUploadWalksDepthFirstAndSkipsLinks) {
  auto dir = files.path() / "Photos";
  test::write_file(dir / "a.txt", "aaa");
  test::write_file(dir / "sub" / "b.txt", "bb");
  std::filesystem::create_directories(dir / "empty" / "deeper");
  std::filesystem::create_symlink(dir / "a.txt", dir / "link.txt");
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto progress = [&calls](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
  auto out = server.run(cloud_upload_items(client, dir, "/to/", "Photos", "", true, progress, {}));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text, "Uploaded 2 file(s) from Photos/");
  Json st = server.state()["files"];
  EXPECT_EQ(st.size(), 2u) << st.dump();
  EXPECT_TRUE(st.contains("to/Photos/a.txt"));
  EXPECT_TRUE(st.contains("to/Photos/sub/b.txt"));
  ASSERT_FALSE(calls.empty());
  // Progress covers the folder as a whole: 3 bytes and 2 bytes end at 5 of 5.
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{5}, uint64_t{5}));

  // A folder that cannot be read is reported through the outcome's flag and text, starting with
  // the local path.
  auto bad = server.run(cloud_upload_items(client, files.path() / "missing", "", "missing", "", true, {}, {}));
  EXPECT_TRUE(bad.failed);
  EXPECT_TRUE(bad.text.starts_with("read " + (files.path() / "missing").string() + ": ")) << bad.text;
}

// A pipe in the folder is left out (opening it would wait for a writer), and names that are
// not UTF-8 reach the server with their invalid bytes replaced.
TEST_F(UploadTest, FolderUploadSkipsPipesAndSendsTextNames) {
  // A lone 0xff byte is not valid UTF-8, so the folder's own name is affected as well as the
  // file's. The test needs a file system that accepts such names.
  auto dir = files.path() / "Bad\xff";
  test::write_file(dir / "caf\xe9.txt", "cafe");
  test::write_file(dir / "ok.txt", "ok");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const uint64_t before = server.last_seq();
  auto out = server.run(cloud_upload_items(client, dir, "", "Bad", "", true, {}, {}));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text, "Uploaded 2 file(s) from Bad/");
  Json st = server.state()["files"];
  EXPECT_EQ(st.size(), 2u) << st.dump();
  // Each invalid byte becomes one U+FFFD, while the local file is still opened under its real
  // name.
  EXPECT_TRUE(st.contains("Bad\uFFFD/caf\uFFFD.txt")) << st.dump();
  EXPECT_TRUE(st.contains("Bad\uFFFD/ok.txt")) << st.dump();
  // As sent, not as the server cleaned it.
  std::set<std::string> urls;
  // Gathered into a set, so the order in which the walk meets the two files does not matter.
  for (const auto& e : requests_to(server.log_since(before), "/file")) urls.insert(e["url"].get<std::string>());
  EXPECT_EQ(urls, (std::set<std::string>{"/storage/file?path=" + encode_query_value("Bad\uFFFD/caf\uFFFD.txt"),
                                         "/storage/file?path=" + encode_query_value("Bad\uFFFD/ok.txt")}));
}

}  // namespace
}  // namespace vorna::cloud
