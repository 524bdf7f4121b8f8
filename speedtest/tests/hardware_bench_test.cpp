// The hardware benchmark on a real folder of this machine's disk: its stale-file sweep, its
// failures and Stop, a whole run, and how its figures reach the ledger and the cipher choice.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "vorna/diag/ledger.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/speedtest/hardware_bench.hpp"
#include "vorna/testsupport/planted.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/transport/trust/tls_config.hpp"
#include "vorna/core/pq_mode.hpp"

namespace vorna::speedtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns bare names in a set, so comparisons do not depend on the order in which the folder is
// listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Both name and age decide. Of the six files, only the two that start with "vorna-bench-", end in
// ".tmp" and are 2 hours old go, even the one with nothing between the two parts. The 10-minute
// file stays, as do the other suffix, the name without the dash and the foreign name.
TEST(HardwareBench, StaleTemporaryFilesOlderThanAnHourGo) {
  testsupport::TempDir dir("bench-sweep");
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    std::chrono::seconds age;
  } files[] = {{"vorna-bench-7.tmp", 2h}, {"vorna-bench-8.tmp", 10min}, {"vorna-bench-.tmp", 2h},
               {"vorna-bench-7.log", 2h}, {"vorna-bench.tmp", 2h},      {"other.tmp", 2h}};
  for (const auto& f : files) {
    std::ofstream(dir / f.name) << "x";
    // Set after the write, which would otherwise leave the file with the present time.
    fs::last_write_time(dir / f.name, now - f.age);
  }
  sweep_stale_bench_files(dir.path());
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"vorna-bench-8.tmp", "vorna-bench-7.log", "vorna-bench.tmp", "other.tmp"}));
  sweep_stale_bench_files(dir / "missing");  // an unreadable folder is no failure
}

// Sizes are held between 64 and 65536 MiB. The record count divides the bytes by 1350 and rounds
// up: 1024 MiB is 1073741824 bytes, or 795364.3 records, hence 795365.
TEST(HardwareBench, SizesAndRecordCounts) {
  EXPECT_EQ(clamp_bench_mib(10), 64u);
  EXPECT_EQ(clamp_bench_mib(100000), 65536u);
  EXPECT_EQ(clamp_bench_mib(1024), 1024u);
  EXPECT_EQ(cipher_records(1024), 795365u);
  // The record count clamps its size as well, so 10 MiB counts as 64.
  EXPECT_EQ(cipher_records(10), cipher_records(64));
  EXPECT_EQ(cipher_records(64), (uint64_t(64) * 1048576 - 1 + 1349) / 1350);
}

TEST(HardwareBench, AFolderThatCannotTakeTheFileGivesTheCreateText) {
  testsupport::TempDir dir("bench-create");
  const fs::path missing = dir / "missing";
  // A null cancel flag is accepted and means the run cannot be stopped.
  auto r = disk_benchmark(missing, 64, nullptr);
  ASSERT_FALSE(r);
  // The expected name carries this process's id, so it has to be built at run time.
  const std::string file = (missing / ("vorna-bench-" + std::to_string(::getpid()) + ".tmp")).string();
  // The hint about unbuffered I/O follows the system's reason even when, as here, the folder is
  // simply missing.
  EXPECT_EQ(r.error().text, "create " + file +
                                ": No such file or directory (unbuffered I/O — a filesystem without O_DIRECT support, "
                                "e.g. tmpfs, cannot give honest numbers; pick another --path)");
}

// The file's name is guessable: what another user left there is neither written into nor
// removed, and the benchmark says why it cannot run.
TEST(HardwareBench, AFileLeftAtItsNameByAnotherUserIsLeftAlone) {
  using testsupport::Plant;
  // Placed under the working directory instead of the default temporary folder, which may be a
  // tmpfs that the benchmark refuses.
  testsupport::TempDir dir("bench-planted", fs::current_path());
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path at = dir / ("vorna-bench-" + std::to_string(::getpid()) + ".tmp"), outside = dir / "elsewhere.txt";
  for (Plant kind : {Plant::OtherUsersFile, Plant::SecondName, Plant::Link}) {
    SCOPED_TRACE(testsupport::plant_name(kind));
    ASSERT_TRUE(testsupport::plant(kind, at, outside, "planted"));
    auto r = disk_benchmark(dir.path(), 64, nullptr);
    ASSERT_FALSE(r);
    // Only the start of the text is compared, because the system's reason can differ between the
    // three kinds.
    EXPECT_TRUE(r.error().text.starts_with("create " + at.string())) << r.error().text;
    EXPECT_TRUE(testsupport::still_planted(kind, at, outside, "planted"));
    // The process id, and so the file name, is the same in each round; both paths must be free
    // before the next kind is planted.
    fs::remove(at);
    fs::remove(outside);
  }
}

TEST(HardwareBench, StopDuringTheDiskStepsEndsWithCancelledAndNoFileLeft) {
  testsupport::TempDir dir("bench-stop", fs::current_path());  // a real disk, not tmpfs
  // Random write is not among the steps stopped here; the three before it are.
  for (DiskStep at : {DiskStep::Write, DiskStep::Read, DiskStep::RandomRead}) {
    // A new flag for each round, as the previous one is already set and would stop the next run
    // too early.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<DiskStep> seen;
    auto r = disk_benchmark(dir.path(), 64, cancel, [&](DiskStep s) {
      seen.push_back(s);
      // Stop is raised from inside the step callback, so the benchmark has to notice it within
      // that very step. A later step would add another entry to seen and fail the check on its
      // last element.
      if (s == at) cancel->store(true);
    });
    ASSERT_FALSE(r) << int(at);
    EXPECT_EQ(r.error().text, "cancelled") << int(at);
    EXPECT_EQ(seen.back(), at) << "nothing after the step that was stopped";
    EXPECT_TRUE(names_in(dir.path()).empty()) << "the test file is gone";
  }
}

TEST(HardwareBench, AWholeRunFillsTheReportAndLeavesNothingBehind) {
  testsupport::TempDir dir("bench-run", fs::current_path());
  auto shared = std::make_shared<BenchShared>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<DiskStep> steps;
  int repaints = 0;
  rt::Runtime runtime(2);
  // block_on returns only when the benchmark is over, so the plain counter and vector can be read
  // afterwards without a lock.
  runtime.block_on(run_hardware_benchmark(dir.path().string(), shared, cancel, [&] { ++repaints; }, 64,
                                          [&](DiskStep s) { steps.push_back(s); }));
  EXPECT_EQ(repaints, 1);
  std::lock_guard lk(shared->m);
  EXPECT_EQ(shared->phase, "crypto") << "the last phase stays";
  ASSERT_TRUE(shared->result);
  // The streamed std::get runs only when the assertion fails. On success the variant holds a
  // report, and asking it for the string would throw.
  ASSERT_TRUE(std::holds_alternative<BenchReport>(*shared->result)) << std::get<std::string>(*shared->result);
  const BenchReport& r = std::get<BenchReport>(*shared->result);
  EXPECT_EQ(steps, (std::vector<DiskStep>{DiskStep::Write, DiskStep::Read, DiskStep::RandomRead, DiskStep::RandomWrite}));
  EXPECT_EQ(r.dir, dir.path().string());
  EXPECT_EQ(r.mib, 64u);
  for (double v : {r.disk.write_bps, r.disk.read_bps, r.disk.write_head_bps, r.disk.write_tail_bps,
                   r.disk.rand_read_bps, r.disk.rand_read_iops, r.disk.rand_write_bps, r.disk.rand_write_iops,
                   r.hash_bps, r.crypto_bps})
    EXPECT_GT(v, 0);
  // Random reads use blocks of 65536 bytes, so 1000 operations a second must show as 65536000
  // bytes a second.
  EXPECT_DOUBLE_EQ(r.disk.rand_read_bps, r.disk.rand_read_iops * 65536);
  ASSERT_TRUE(r.crypto_chacha_bps);
  EXPECT_GT(*r.crypto_chacha_bps, 0);
  // This benchmark leaves the loopback rate unset.
  EXPECT_FALSE(r.loopback_bps);
  const auto now_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  EXPECT_LE(r.when_ms, now_ms);
  // The stamp may be at most ten minutes old. Adding to it, instead of subtracting it from now,
  // keeps the unsigned arithmetic from wrapping.
  EXPECT_GT(r.when_ms + 600'000, now_ms);
  EXPECT_TRUE(names_in(dir.path()).empty());

  // Kept in the settings, saved and read back as the settings read it.
  auto back = settings::read_bench_report(settings::bench_report_json(r));
  ASSERT_TRUE(back);
  // Compares the whole report, so a field lost or rounded on the way through JSON fails here.
  EXPECT_EQ(*back, r);
}

TEST(HardwareBench, TheStoredReportFeedsTheBenchFiguresAndTheCipherChoice) {
  transport::CipherChoiceContext cipher;
  core::PqModeContext pq;
  session::SecurityPolicy policy(core::pq::kNotSet, pq);
  // The lookup function handed in finds nothing, so no outside value can sway the cipher choice.
  settings::ProcessSettings ps(cipher, policy, [](const char*) { return std::optional<std::string>(); });
  settings::SettingsState st;
  BenchReport r;
  r.disk.read_bps = 4e9;
  r.disk.write_bps = 2e9;
  r.hash_bps = 3e9;
  // ChaCha20 goes first when it is clearly faster: at twice the AES rate it does, at half it does
  // not, and a lead of 10 percent (1.1e9 against 1e9) is still not enough.
  const struct {
    double aes;
    std::optional<double> chacha;
    bool listener_order;  // the automatic choice follows the listener's order (ChaCha20 first)
  } rows[] = {{1e9, 2e9, true}, {2e9, 1e9, false}, {1e9, 1.1e9, false}};
  for (const auto& row : rows) {
    r.crypto_bps = row.aes;
    r.crypto_chacha_bps = row.chacha;
    store_bench_report(st, ps, r);
    EXPECT_EQ(st.hw_bench, r);
    // The order of the figures is ChaCha20, write, read, hash, AES; the distinct values 2e9, 4e9
    // and 3e9 would expose a swap.
    EXPECT_EQ(ps.bench_figures(), (settings::BenchFigures{row.chacha, 2e9, 4e9, 3e9, row.aes}));
    EXPECT_EQ(cipher.rates().crypto_bps, row.aes);
    transport::ProviderInputs in;
    in.choice = cipher.choice();
    in.rates = cipher.rates();
    EXPECT_EQ(transport::build_peer_provider(in).server_preference, row.listener_order) << row.aes;
  }
  // A report without the ChaCha20 rate is kept but leaves the cipher rates as they were.
  r.crypto_bps = 9e9;
  r.crypto_chacha_bps.reset();
  const auto before = cipher.rates();
  store_bench_report(st, ps, r);
  EXPECT_EQ(st.hw_bench, r);
  EXPECT_EQ(cipher.rates().crypto_bps, before.crypto_bps);
  // The bench figures, unlike the cipher rates, do follow the incomplete report.
  EXPECT_EQ(ps.bench_figures(), (settings::BenchFigures{std::nullopt, 2e9, 4e9, 3e9, 9e9}));
}

}  // namespace
}  // namespace vorna::speedtest
