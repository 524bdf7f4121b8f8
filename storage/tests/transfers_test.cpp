// Folder and file transfers of the storages page and the measurements, on a local folder,
// s3rver and the fake Drive.
#include <gtest/gtest.h>

#include <map>

#include <set>

#include <cmath>
#include <fstream>

#include "test_bytes.hpp"
#include "gdrive_fixture.hpp"
#include "s3rver_peer.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/ops.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::storage {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives uploads, downloads, autotune and the speed test through their task functions, then checks
// the result text, the progress pair, the files on disk and what is left in the store. Where
// timing matters, a wrapper around the store holds operations at a gate, so the number running
// together and the progress before the first byte can be observed. The fixtures own a temporary
// folder and a runtime, and their run helper blocks the test until a task ends. The Drive test
// uses the fake's own runner and request log instead.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A real store whose puts (and with `reads` its gets) hold until `expect` of them run together
// or the test opens the gate (or a hang-only bound), counting the most that ever ran at once.
class GatedStore final : public ObjectStore {
 public:
  // `expect` is the number of simultaneous operations that opens the gate by itself. With ~0u that
  // number is never reached, so only open() or the time limit releases the waiters.
  GatedStore(std::shared_ptr<const ObjectStore> inner, unsigned expect, bool reads = false)
      : inner_(std::move(inner)), expect_(expect), reads_(reads) {}
  rt::Task<Result<ObjectMeta>> head(std::string key) const override { return inner_->head(std::move(key)); }
  // Without `reads` a get neither waits nor counts, so most() then speaks of puts alone. The
  // decrement is under the same condition as enter(), because an unmatched one would wrap the
  // unsigned counter.
  rt::Task<Result<std::string>> get(std::string key, std::optional<s3::ByteRange> r) const override {
    if (reads_) co_await enter();
    auto got = co_await inner_->get(std::move(key), r);
    if (reads_) --in_flight_;
    co_return got;
  }
  rt::Task<Result<void>> get_stream(std::string key, TakeBlock take) const override {
    if (reads_) co_await enter();
    auto got = co_await inner_->get_stream(std::move(key), std::move(take));
    if (reads_) --in_flight_;
    co_return got;
  }
  // The put counts as in flight from before its wait until the inner put has returned, so waiting
  // and working puts both add to most().
  rt::Task<Result<void>> put(std::string key, std::string bytes) const override {
    co_await enter();
    auto r = co_await inner_->put(std::move(key), std::move(bytes));
    --in_flight_;
    co_return r;
  }
  // Listing is not gated, so a download can learn its total while its first read is still held.
  rt::Task<Result<Listing>> list(std::string prefix, bool d) const override { return inner_->list(std::move(prefix), d); }
  rt::Task<Result<std::optional<ObjectMeta>>> first_object(std::string prefix) const override {
    return inner_->first_object(std::move(prefix));
  }
  rt::Task<Result<void>> remove(std::string key) const override { return inner_->remove(std::move(key)); }
  rt::Task<Result<void>> rename(std::string a, std::string b) const override {
    return inner_->rename(std::move(a), std::move(b));
  }
  // The inner store's writer is handed out directly, so multipart parts pass neither the gate nor
  // the counter. The gated tests use files small enough for a single put.
  Result<std::unique_ptr<MultipartWriter>> multipart(std::string key, uint64_t part) const override {
    return inner_->multipart(std::move(key), part);
  }
  unsigned most() const { return most_.load(); }
  // Opening is final: nothing sets the gate back, and later operations pass without waiting.
  void open() { open_ = true; }

 private:
  // Counts the caller in, raises the recorded maximum, then waits for the gate. The caller must
  // decrement in_flight_ itself once its inner operation is over.
  rt::Task<void> enter() const {
    const unsigned now = ++in_flight_;
    unsigned seen = most_.load();
    // A failed exchange reloads `seen`, so the loop ends when this count is stored or a higher one
    // is there already. With now = 3 and seen = 2, if another task stores 4 first, `seen` becomes
    // 4 and the 4 stays.
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    if (now >= expect_) open_ = true;
    // The wait is an awaited sleep, which lets other transfers on the runtime reach the gate.
    // After 60 s it gives up, so too small a width shows as a low most() and not as a hung test.
    for (auto until = std::chrono::steady_clock::now() + 60s; !open_ && std::chrono::steady_clock::now() < until;)
      co_await rt::sleep_for(1ms);
  }
  std::shared_ptr<const ObjectStore> inner_;
  unsigned expect_;
  bool reads_;
  // Mutable because the store's operations are const, and atomic because the test thread reads
  // them while runtime tasks change them.
  mutable std::atomic<unsigned> in_flight_{0}, most_{0};
  mutable std::atomic<bool> open_{false};
};

class Transfers : public ::testing::Test {
 protected:
  // Each call opens a client on the same "nas" folder. Tests that need separate keys pass
  // different prefixes.
  StorageClient local(const std::string& prefix = "p") {
    Profile p;
    p.provider_id = "local-mount";
    p.bucket = (dir_ / "nas").string();
    p.prefix = prefix;
    auto c = open_storage_now(p, "");
    EXPECT_TRUE(c);
    return *c;
  }
  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  testsupport::TempDir dir_{"vorna-transfers"};
  // Declared after dir_, so it is destroyed first and the folder outlives the runtime.
  rt::Runtime rt_{2, 2};
};

TEST_F(Transfers, FolderUploadWalkAndKeys) {
  StorageClient c = local();
  const fs::path src = dir_ / "photos";
  write_file(src / "a" / "b.jpg", "bee");
  write_file(src / "top.txt", "top");
  write_file(dir_ / "elsewhere" / "secret.txt", "not mine");
  // The walk must not follow this link: secret.txt would otherwise make three files and add its
  // bytes to the total.
  fs::create_directory_symlink(dir_ / "elsewhere", src / "link");
  // Folders without files add nothing to the count of uploaded files.
  fs::create_directories(src / "empty" / "deeper");

  auto [tx, rx] = rt::unbounded_channel<StorageResult>();
  UploadItems items{src, "trips/2024", "photos", "photos", true, 41};
  run(storage_upload_items(c, "int-1", items, tx));
  // run() returns only when the upload has ended, so the reply is already queued and needs no
  // wait.
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<TransferDone>(*got));
  const auto& done = std::get<TransferDone>(*got);
  EXPECT_FALSE(done.failed) << done.text;
  EXPECT_EQ(done.text, "Uploaded 2 file(s) from photos/");
  EXPECT_EQ(done.transfer, 41u);
  // "bee" and "top" are 3 bytes each, so done and total both end at 6.
  EXPECT_EQ(items.progress->get(), std::make_pair(uint64_t{6}, uint64_t{6}));
  // The key is built from the profile's prefix "p", the target folder, the item's name and the
  // path inside the source folder.
  EXPECT_EQ(slurp(dir_ / "nas" / "p" / "trips" / "2024" / "photos" / "a" / "b.jpg"), "bee");
  EXPECT_FALSE(fs::exists(dir_ / "nas" / "p" / "trips" / "2024" / "photos" / "link"));

  const fs::path hollow = dir_ / "hollow";
  fs::create_directories(hollow / "x" / "y");
  // A tree of folders without a single file is an error, not an upload of zero files.
  UploadItems none{hollow, "", "hollow", "hollow", true, 42};
  auto r = run(upload_items(c, none));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), hollow.string() + " has no files to upload");
  UploadItems unreadable{dir_ / "missing", "", "m", "m", true, 43};
  auto m = run(upload_items(c, unreadable));
  ASSERT_FALSE(m);
  // Only the start of the message is compared, since the cause after it comes from the system.
  EXPECT_EQ(m.error().message().rfind("read " + (dir_ / "missing").string() + ": ", 0), 0u) << m.error().message();

  // The third field names the stored object and the fourth is the name shown in the result text,
  // so the two can differ.
  UploadItems one{src / "top.txt", "single", "renamed.txt", "top.txt", false, 44};
  auto s = run(upload_items(c, one));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "Uploaded top.txt");
  EXPECT_EQ(slurp(dir_ / "nas" / "p" / "single" / "renamed.txt"), "top");
}

TEST_F(Transfers, FolderUploadWidth) {
  const fs::path src = dir_ / "ten";
  // Ten files are more than the largest expected width of 8, so the supply of files never limits
  // the count.
  for (int i = 0; i < 10; ++i) write_file(src / ("f" + std::to_string(i)), std::string(100, 'a' + i));
  struct {
    // A setting of 3 is used as it is, 20 is cut to 8, and 0 is raised to 1.
    unsigned parallel, expect;
  } cases[] = {{3, 3}, {20, 8}, {0, 1}};
  for (const auto& k : cases) {
    StorageClient c = local("w" + std::to_string(k.parallel));
    // The gate opens only when the expected number of puts are in together. With width 8 the first
    // seven wait for the eighth, and the last two files then pass freely.
    auto gated = std::make_shared<GatedStore>(c.store, k.expect);
    c.store = gated;
    c.parallel = k.parallel;
    EXPECT_EQ(transfer_width(c), k.expect);
    UploadItems items{src, "", "ten", "ten", true, 1};
    auto r = run(upload_items(c, items));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(gated->most(), k.expect) << "parallel " << k.parallel;
  }
  StorageClient bound = local();
  // An S3 client bound to local addresses moves one file at a time, even with two addresses.
  bound.kind = StorageKind::S3;
  bound.interfaces = {"127.0.0.1", "127.0.0.2"};
  EXPECT_EQ(transfer_width(bound), 1u);
}

// A folder transfer shows its total as soon as the walk or the listing knows it, while its
// first file is still on the way.
TEST_F(Transfers, AFolderShowsItsTotalBeforeItsFirstFile) {
  S3rverPeer peer;
  peer.start();
  Profile p = peer.profile;
  p.prefix = "totals";
  auto opened = open_storage_now(p, kS3rverSecret);
  ASSERT_TRUE(opened) << opened.error().message();
  const fs::path src = dir_ / "album";
  write_file(src / "a.jpg", std::string(1000, 'a'));
  write_file(src / "sub" / "b.jpg", std::string(234, 'b'));
  // Nothing done yet, out of 1000 + 234 bytes.
  const auto total = std::make_pair(uint64_t{0}, uint64_t{1234});
  // The upload has to come first, because the download fetches the objects it stored.
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    StorageClient c = *opened;
    // No count can open this gate, so the first file stays held until the test has seen the total.
    // Reads are gated only for the download.
    auto gated = std::make_shared<GatedStore>(c.store, ~0u, !upload);
    c.store = gated;
    auto progress = std::make_shared<ProgressSlot>();
    // Spawned and not run to its end, since the test must watch the progress while the task is
    // held.
    auto task = upload ? rt_.spawn(upload_items(c, UploadItems{src, "", "album", "album", true, 1, progress}))
                       : rt_.spawn(download_items(c, DownloadItems{"album", dir_ / "back", "album", true, 2, progress}));
    EXPECT_TRUE(testsupport::eventually([&] { return progress->get() == total; })) << progress->get().second;
    gated->open();
    auto r = rt_.block_on(task.join());
    // The outer result tells whether the task ran to its end, the inner one whether the transfer
    // succeeded.
    ASSERT_TRUE(r && *r) << (r ? r->error().message() : "aborted");
    EXPECT_EQ(progress->get(), std::make_pair(uint64_t{1234}, uint64_t{1234}));
  }
  EXPECT_EQ(slurp(dir_ / "back" / "sub" / "b.jpg"), std::string(234, 'b'));
}

TEST_F(Transfers, FolderDownloadSkipsMarkersAndStopsAtFirstFailure) {
  StorageClient c = local();
  // The store takes whole keys, so "p/" is written out here, while the download items below name
  // folders relative to that prefix.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"p/f/1.txt", "one"}, {"p/f/2.txt", "two"}, {"p/f/3.txt", "three"}, {"p/f/4.txt", "four"},
           {"p/f/5.txt", "five"}, {"p/f/.keep", ""}, {"p/only/.keep", ""}})
    ASSERT_TRUE(run(c.store->put(k, v)));
  // One file at a time makes the order certain: 1 and 2 are saved, 3 fails, and 4 and 5 must never
  // start.
  c.parallel = 1;
  const fs::path out = dir_ / "out";
  // The third file's name is taken by a folder with something in it.
  write_file(out / "3.txt" / "blocker", "x");
  DownloadItems items{"f", out, "f", true, 9};
  auto r = run(download_items(c, items));
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(out / "1.txt"), "one");
  EXPECT_EQ(slurp(out / "2.txt"), "two");
  EXPECT_FALSE(fs::exists(out / "4.txt"));
  EXPECT_FALSE(fs::exists(out / "5.txt"));
  EXPECT_FALSE(fs::exists(out / ".keep"));

  // A folder holding just a marker exists, so the download succeeds with 0 objects. A prefix with
  // no keys at all is an error, as the next case shows.
  DownloadItems marker{"only", dir_ / "only", "only", true, 10};
  auto m = run(download_items(c, marker));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->rfind("Saved 0 object(s) from only/ \u2192 " + (dir_ / "only").string(), 0), 0u) << *m;
  DownloadItems nothing{"void", dir_ / "void", "void", true, 11};
  auto n = run(download_items(c, nothing));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "no objects under 'void'");

  // Two keys that clean to one local name each get a file of their own; neither overwrites
  // the other.
  ASSERT_TRUE(run(c.store->put("p/clash/a:b", "1")));
  ASSERT_TRUE(run(c.store->put("p/clash/a?b", "2")));
  DownloadItems clash{"clash", dir_ / "clash", "clash", true, 12};
  auto cl = run(download_items(c, clash));
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_EQ(cl->rfind("Saved 2 object(s)", 0), 0u) << *cl;
  // The local names are left open, so just the contents are compared. Had one file overwritten the
  // other, a single entry would remain.
  std::multiset<std::string> contents;
  for (const auto& e : fs::directory_iterator(dir_ / "clash")) contents.insert(slurp(e.path()));
  EXPECT_EQ(contents, (std::multiset<std::string>{"1", "2"}));
}

// The lowest level close enough to the best rate wins. In the first case the best is 75, and level
// 2 with 70 (about 93 %) is enough while level 1 with 40 is not. Equal or all-zero rates give 1, a
// NaN rate is passed over, and no samples at all give 8.
TEST(Autotune, ChoiceAndContent) {
  const double nan = std::nan("");
  struct {
    std::vector<double> rates;
    unsigned chosen;
  } cases[] = {
      {{40, 70, 75, 74}, 2}, {{10, 20, 30, 100}, 8}, {{5, 5, 5, 5}, 1}, {{0, 0, 0, 0}, 1},
      {{nan, 10, 9.5, 1}, 2}, {{}, 8},
  };
  const uint64_t levels[] = {1, 2, 4, 8};
  for (const auto& c : cases) {
    std::vector<std::pair<uint64_t, double>> s;
    for (size_t i = 0; i < c.rates.size(); ++i) s.emplace_back(levels[i], c.rates[i]);
    EXPECT_EQ(pick_parallelism(s), c.chosen) << ::testing::PrintToString(c.rates);
  }
  // Fixed leading bytes reveal a changed generator even if it still repeats itself from call to
  // call.
  EXPECT_EQ(scratch_content(8), std::string("\x42\xe9\x3f\x60\xd5\x16\x96\x47", 8));
  EXPECT_EQ(scratch_content(1 << 20), scratch_content(1 << 20));
}

class Measurements : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  // Lists the whole store from its root, not just the profile's prefix, so a scratch object left
  // anywhere shows up.
  std::vector<std::string> keys(const StorageClient& c) {
    auto l = run(c.store->list("", false));
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (const auto& o : l->objects) out.push_back(o.key);
    return out;
  }
  testsupport::TempDir dir_{"vorna-measure"};
  rt::Runtime rt_{2, 2};
};

TEST_F(Measurements, AutotuneAndSpeedTestOnObjectStores) {
  S3rverPeer peer;
  peer.start();
  Profile local;
  local.provider_id = "local-mount";
  local.bucket = (dir_ / "nas").string();
  // The loop works on copies, so setting the prefix leaves the original profiles alone.
  for (Profile p : {peer.profile, local}) {
    p.prefix = "scratch";
    auto c = open_storage_now(p, kS3rverSecret);
    ASSERT_TRUE(c);
    auto tuned = run(storage_autotune(*c, kAutotuneProbe));
    ASSERT_TRUE(tuned) << tuned.error().message();
    ASSERT_EQ(tuned->samples.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(tuned->samples[i].first, uint64_t{1} << i);
      EXPECT_GT(tuned->samples[i].second, 0);
    }
    EXPECT_EQ(tuned->chosen, pick_parallelism(tuned->samples));
    EXPECT_TRUE(keys(*c).empty()) << p.provider_id;

    // A probe of zero bytes must give rates of exactly 0 and level 1, not an error or a NaN.
    auto empty = run(storage_autotune(*c, 0));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->chosen, 1u);
    for (const auto& [n, rate] : empty->samples) EXPECT_EQ(rate, 0);

    auto [tx, rx] = rt::unbounded_channel<StorageResult>();
    // The integration and generation given here come back in the reply, which ties a result to its
    // request.
    run(storage_speedtest(*c, PageReply{"int-9", 3, tx}));
    auto got = rx.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<SpeedTested>(*got));
    const auto& st = std::get<SpeedTested>(*got);
    EXPECT_EQ(st.integration, "int-9");
    EXPECT_EQ(st.generation, 3u);
    ASSERT_TRUE(st.outcome) << st.outcome.error().message();
    EXPECT_EQ(st.outcome->bytes, kSpeedTestSize);
    EXPECT_GT(st.outcome->upload_rate, 0);
    EXPECT_GT(st.outcome->download_rate, 0);
    EXPECT_TRUE(keys(*c).empty()) << p.provider_id;
  }
}

TEST(DriveMeasurements, AutotuneReadsRangesAndRemovesTheScratchFile) {
  gdrive::test::FakeDrive fake;
  StorageClient c;
  c.kind = StorageKind::GoogleDrive;
  c.drive = fake.client();
  // 9 MiB splits into 4 + 4 + 1 MiB, so the last range runs from 8388608 to 9437183.
  const uint64_t probe = 9 << 20;  // three ranges, the last short
  auto tuned = fake.run(storage_autotune(c, probe));
  ASSERT_TRUE(tuned) << tuned.error().message();
  ASSERT_EQ(tuned->samples.size(), 4u);
  // Each level asks for every byte of the probe once (HTTP ranges hold their last byte).
  std::map<std::string, int> ranges;
  for (auto& e : fake.log())
    if (e["method"] == "GET" && !e["range"].get<std::string>().empty()) ++ranges[e["range"].get<std::string>()];
  // Each range appears four times, once for each of the levels 1, 2, 4 and 8.
  EXPECT_EQ(ranges, (std::map<std::string, int>{{"bytes=0-4194303", 4}, {"bytes=4194304-8388607", 4},
                                                 {"bytes=8388608-9437183", 4}}));
  size_t left = 0;
  for (auto& f : fake.files())
    if (f["name"].get<std::string>().find(".vorna-autotune-") == 0) ++left;
  EXPECT_EQ(left, 0u);

  // The speed test reads the whole scratch file, not a range of it.
  fake.clear_log();
  auto speed = fake.run(speed_test(c));
  ASSERT_TRUE(speed) << speed.error().message();
  EXPECT_EQ(speed->bytes, kSpeedTestSize);
  EXPECT_GT(speed->download_rate, 0);
  // Requests with alt=media fetch file content, so metadata calls in the log are not counted. One
  // read without a range header must deliver the whole file.
  size_t reads = 0;
  for (auto& e : fake.log())
    if (e["method"] == "GET" && e["query"].get<std::string>().find("alt=media") != std::string::npos) {
      ++reads;
      EXPECT_EQ(e["range"], "");
    }
  EXPECT_EQ(reads, 1u);
}

}  // namespace
}  // namespace vorna::storage
