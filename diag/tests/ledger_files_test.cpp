// Ledger files in a signed-in profile of a throw-away configuration root: names, flushes,
// retention, reading back, clearing, and many flushes at once in threads and in two processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "diag_fixture.hpp"
#include "vorna/diag/ledger_files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::diag {
namespace {

namespace fs = std::filesystem;
using testing::ProfileFixture;

// The number runs from "ledger-" to the next dash or to ".vrp", and what follows that dash is not
// checked, so "-x" passes as well as "-2". One leading plus is accepted. An empty number, a stray
// letter, another ending or a value above the 64-bit maximum gives no time.
TEST(LedgerFileNames, TimeFromTheName) {
  const struct {
    const char* name;
    std::optional<uint64_t> secs;
  } rows[] = {
      {"ledger-1700000000.vrp", 1700000000},
      {"ledger-1700000000-2.vrp", 1700000000},
      {"ledger-1700000000-x.vrp", 1700000000},
      {"ledger-+5.vrp", 5},
      {"ledger-18446744073709551615.vrp", 18446744073709551615u},
      {"ledger-18446744073709551616.vrp", std::nullopt},
      {"ledger-.vrp", std::nullopt},
      {"ledger--1.vrp", std::nullopt},
      {"ledger-+.vrp", std::nullopt},
      {"ledger-12a.vrp", std::nullopt},
      {"salt.vrp", std::nullopt},
      {"ledger-1.json", std::nullopt},
      {"ledger-1.vrp.vrtmp", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_ledger_file_name(r.name), r.secs) << r.name;
}

// Names the files f0, f1 and so on in argument order, so an expected result can point at an entry
// by its position.
std::vector<LedgerFile> files(std::initializer_list<std::pair<uint64_t, uint64_t>> secs_sizes) {
  std::vector<LedgerFile> out;
  int i = 0;
  for (auto [s, z] : secs_sizes) out.push_back({"f" + std::to_string(i++), s, z});
  return out;
}

std::vector<std::string> names(const std::vector<std::filesystem::path>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.string());
  return out;
}

TEST(LedgerRetention, AgeFirstThenTheOldestUntil8MiB) {
  // The first check uses tiny files on either side of the age limit, so only age can decide. In
  // the second, 3 + 3 + 2 + 1 MiB is 9 MiB; dropping f0 leaves 6 MiB, so pruning stops there and
  // f1 stays.
  const uint64_t now = 1'000'000'000, day = 86400, mib = 1 << 20;
  EXPECT_EQ(names(ledger_files_to_prune(files({{now - 91 * day, 10}, {now - 89 * day, 10}}), now)),
            std::vector<std::string>{"f0"});
  // 9 MiB of recent files, the new one last: the oldest go until at most 8 MiB remain.
  EXPECT_EQ(names(ledger_files_to_prune(files({{now - 3, 3 * mib}, {now - 2, 3 * mib}, {now - 1, 2 * mib}, {now, mib}}),
                                        now)),
            std::vector<std::string>{"f0"});
  EXPECT_TRUE(ledger_files_to_prune(files({{now, 8 * mib}}), now).empty()) << "exactly 8 MiB stays";
  EXPECT_EQ(names(ledger_files_to_prune(files({{now, 8 * mib + 1}}), now)), std::vector<std::string>{"f0"})
      << "the new file itself goes when it alone is over";
  // Old files do not count towards the size; a name in the future has age 0.
  EXPECT_EQ(names(ledger_files_to_prune(files({{now - 100 * day, 20 * mib}, {now + 50, 8 * mib}}), now)),
            std::vector<std::string>{"f0"});
}

class LedgerFiles : public ProfileFixture {
 protected:
  // Everything but ts is constant, so a row read back from disk can be compared whole with a fresh
  // row(ts).
  static Row row(uint64_t ts) {
    ConnectRow c;
    c.ts = ts;
    c.role = "sender";
    c.transport = "quic-direct";
    c.net = "0011223344556677";
    return Row(c);
  }
  // Every row of every ledger file in dir, read through the profile and the reader.
  static std::vector<Row> rows_on_disk(const fs::path& dir, size_t* bad_files = nullptr) {
    // A file counts as bad if the read fails, if it yields no content or if its text does not
    // parse. The two tests on bytes must come before the double dereference, which needs both the
    // result and the optional inside it to hold a value. Rows come in the order the files are
    // listed, so callers compare them as sets.
    std::vector<Row> out;
    for (const auto& f : list_ledger_files(dir)) {
      auto bytes = core::read_profile_file(f.path);
      auto seg = bytes && *bytes ? parse_ledger_segment(**bytes) : Result<Segment>(fail("unreadable"));
      if (!seg) {
        if (bad_files) ++*bad_files;
        continue;
      }
      for (auto& r : seg->rows) out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(LedgerFiles, FlushesOfOneSecondGetCountersAndReadBackSealed) {
  sign_in("alice");
  auto dir = diagnostics_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, diag_dir_of("alice"));
  LedgerBuffer b;
  // The time is passed in and stays the same, so all three flushes ask for the same name and the
  // later two must take a counter.
  const uint64_t now = 1'700'000'000;
  EXPECT_FALSE(write_ledger_at(b, *dir, now)) << "nothing pending, nothing written";
  // The rounds use ts 0 to 3, 10 to 13 and 20 to 23, so the rows tell which flush wrote a file.
  // The one with counter 1 must hold round 1, which is 10 to 13.
  for (uint64_t round = 0; round < 3; ++round) {
    for (uint64_t i = 0; i < 4; ++i) b.append(row(round * 10 + i));
    ASSERT_TRUE(write_ledger_at(b, *dir, now));
  }
  EXPECT_EQ(b.pending_count(), 0u);
  std::vector<std::string> got;
  for (const auto& f : list_ledger_files(*dir)) got.push_back(f.path.filename().string());
  // The listing order is not relied on. After sorting, the name without a counter comes last
  // because "-" sorts before ".".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ledger-1700000000-1.vrp", "ledger-1700000000-2.vrp", "ledger-1700000000.vrp"}));

  // Read straight from disk, past the profile layer, to see the stored form. The next read goes
  // through that layer and gets the plain text.
  const std::string raw = testsupport::read_text(*dir / "ledger-1700000000-1.vrp");
  EXPECT_EQ(raw.substr(0, 4), "VRP1") << "sealed with the profile key";
  auto plain = core::read_profile_file(*dir / "ledger-1700000000-1.vrp");
  ASSERT_TRUE(plain && *plain);
  auto seg = parse_ledger_segment(**plain);
  ASSERT_TRUE(seg) << seg.error().text;
  ASSERT_EQ(seg->rows.size(), 4u);
  EXPECT_EQ(seg->rows[0], row(10));
  EXPECT_EQ(seg->rows[3], row(13));
  // A renamed file no longer opens: the key is bound to its place.
  fs::rename(*dir / "ledger-1700000000-2.vrp", *dir / "ledger-1700000001.vrp");
  EXPECT_FALSE(core::read_profile_file(*dir / "ledger-1700000001.vrp"));
}

TEST_F(LedgerFiles, RetentionRunsAfterEachWriteAndSparesTheSalt) {
  sign_in("bob");
  const fs::path dir = *diagnostics_dir();
  network_pseudonym();  // makes salt.vrp
  ASSERT_TRUE(fs::exists(dir / "salt.vrp"));
  const uint64_t now = 1'800'000'000, day = 86400;
  // Writes plain filler, not sealed segments. Retention goes by name and size, so the content of
  // these files does not matter.
  auto put = [&](const std::string& name, size_t size) { std::ofstream(dir / name) << std::string(size, 'x'); };
  put(ledger_file_name(now - 91 * day, 0), 10);
  put(ledger_file_name(now - 89 * day, 0), 10);
  // A name this program would not pick itself, but its time can still be parsed, so it is pruned
  // by age like the others.
  put("ledger-" + std::to_string(now - 95 * day) + "-x.vrp", 10);
  put("unrelated.txt", 1);
  LedgerBuffer b;
  b.append(row(1));
  ASSERT_TRUE(write_ledger_at(b, dir, now));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  // The two files past the age limit are gone, and the 89-day one, the new one and the names that
  // are not ledger files remain. The lock file stays behind after a write.
  EXPECT_EQ(left, (std::set<std::string>{ledger_file_name(now - 89 * day, 0), ledger_file_name(now, 0), "salt.vrp",
                                         "unrelated.txt", "ledger.lock"}));
}

// A flush handed the runtime's executor is a job on that runtime's pool for blocking work: with
// one pool thread it runs after the job ahead of it and before the one behind it.
TEST_F(LedgerFiles, AFlushRunsOnTheRuntimesBlockingPool) {
  sign_in("erin");
  const fs::path dir = *diagnostics_dir();
  LedgerBuffer::process().append(row(1));
  rt::Runtime runtime(1, 1);
  std::promise<void> release;
  // The shared future is copied into the job, so the job holds its own handle on the gate.
  std::shared_future<void> gate = release.get_future().share();
  std::promise<bool> ahead, behind;
  boost::asio::post(runtime.blocking_pool(), [&, gate] {
    // Keeps the single pool thread busy until the flush and the last job are queued behind it.
    // Without the gate this job could finish before the flush was even posted, and the order would
    // prove nothing.
    gate.wait();
    ahead.set_value(!list_ledger_files(dir).empty());
  });
  flush_ledger(runtime.executor());
  boost::asio::post(runtime.blocking_pool(), [&] { behind.set_value(!list_ledger_files(dir).empty()); });
  release.set_value();
  auto before = ahead.get_future(), after = behind.get_future();
  // Waiting with a bound makes a flush that never ends fail the test instead of hanging it. Once
  // the last job is done the first one is too, so both get() calls return at once.
  ASSERT_EQ(after.wait_for(testsupport::kHangBound), std::future_status::ready);
  EXPECT_FALSE(before.get()) << "the flush waited for the pool's running job";
  EXPECT_TRUE(after.get());
  EXPECT_EQ(LedgerBuffer::process().pending_count(), 0u);
}

TEST_F(LedgerFiles, NoFolderOrALockedProfileKeepsTheRows) {
  // No account: no folder; the process flush leaves the rows.
  LedgerBuffer::process().append(row(1));
  write_ledger();
  // The count of 1 relies on the process-wide buffer being empty when the test starts.
  EXPECT_EQ(LedgerBuffer::process().pending_count(), 1u);
  EXPECT_FALSE(diagnostics_dir());

  sign_in("carol");
  // Taken before the lock, because diagnostics_dir() gives nothing once the key is gone and the
  // last part of the test still needs the path.
  const fs::path dir = *diagnostics_dir();
  network_pseudonym();  // the profile is sealed from here on
  lock_profile();
  EXPECT_FALSE(diagnostics_dir()) << "no key held: no folder to write to";
  write_ledger();
  EXPECT_EQ(LedgerBuffer::process().pending_count(), 1u);

  // Even with the folder given, sealing fails without the key: the rows go back before the
  // ones appended meanwhile, and no file appears.
  LedgerBuffer b;
  for (uint64_t i = 0; i < 3; ++i) b.append(row(i));
  EXPECT_FALSE(write_ledger_at(b, dir, 1'700'000'000));
  b.append(row(9));
  EXPECT_EQ(b.pending_count(), 4u);
  EXPECT_EQ(b.pending().front(), row(0));
  EXPECT_TRUE(list_ledger_files(dir).empty());
}

TEST_F(LedgerFiles, ClearingDeletesLedgerFilesSaltAndLeftoversOnly) {
  sign_in("dave");
  const fs::path dir = *diagnostics_dir();
  const std::string before = network_pseudonym();
  LedgerBuffer::process().append(row(1));
  // Each call writes its own file, even within the same second, so clearing has two ledger files
  // to count. The salt and the temporary leftover are deleted too but are not part of that number.
  write_ledger();
  LedgerBuffer::process().append(row(2));
  write_ledger();
  std::ofstream(dir / "ledger-5.vrp.vrtmp") << "x";
  std::ofstream(dir / "notes.txt") << "x";
  // This row is never written, so it shows that clearing also empties the buffer in memory.
  LedgerBuffer::process().append(row(3));
  const ClearResult r = clear_diagnostics();
  EXPECT_EQ(r.deleted, 2u);
  // The dereference is evaluated only when the expectation fails, which is just when an error is
  // present.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(LedgerBuffer::process().pending_count(), 0u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "ledger.lock"}));
  EXPECT_NE(network_pseudonym(), before) << "the salt was forgotten and its file deleted: a new one";

  // An account without a folder is no error: nothing is deleted, but the pending rows must still
  // go.
  core::set_active_account("nobody");
  LedgerBuffer::process().append(row(4));
  const ClearResult none = clear_diagnostics();
  EXPECT_EQ(none.deleted, 0u);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(LedgerBuffer::process().pending_count(), 0u);
}

TEST_F(LedgerFiles, ManyThreadsFlushingAtOnceLoseNoRow) {
  sign_in("erin");
  const fs::path dir = *diagnostics_dir();
  LedgerBuffer b;
  // Each ts is t * 1000 + i with i below 1000, so all 3200 are distinct. A thread adds at most 10
  // rows between its flushes, so about 160 are pending at most, far below the cap of 2048 that
  // would drop rows.
  constexpr int kThreads = 16, kRows = 200;
  const uint64_t now = 1'700'000'000;  // one second for all: every flush needs its own name
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        b.append(row(uint64_t(t) * 1000 + uint64_t(i)));
        // The result is ignored on purpose: another thread may have just taken all the rows, and
        // then there is nothing left to write.
        if (i % 10 == 9) write_ledger_at(b, dir, now);
      }
    });
  for (auto& th : threads) th.join();
  // Picks up whatever is still pending after the threads have ended.
  write_ledger_at(b, dir, now);
  size_t bad = 0;
  // A multiset keeps duplicates, so a row written twice shows up as well as a lost one.
  std::multiset<uint64_t> seen;
  for (const auto& r : rows_on_disk(dir, &bad)) seen.insert(r.connect().ts);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(seen.size(), size_t(kThreads * kRows));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(seen.count(uint64_t(t) * 1000 + uint64_t(i)), 1u) << t << " " << i;
    }
}

// The second process of the two-process test: the same configuration root and account,
// started by that test with VORNA_LEDGER_CHILD set to the root.
TEST_F(LedgerFiles, ChildOfTheTwoProcessTest) {
  const char* root = std::getenv("VORNA_LEDGER_CHILD");
  if (!root) GTEST_SKIP() << "runs only as the second process of TwoProcessesFlushingAtOnceLoseNoRow";
  // Must come before sign_in, so that this process works in the root of the test that started it.
  setenv("VORNA_CONFIG_ROOT", root, 1);
  sign_in("frank");
  const fs::path dir = *diagnostics_dir();
  LedgerBuffer b;
  for (int i = 0; i < 400; ++i) {
    // Starts at 100000 to stay apart from the 0 to 399 of the other process.
    b.append(row(100000 + uint64_t(i)));
    if (i % 4 == 3) {
      // Nothing else uses this buffer, so four rows are pending at each flush and every one must
      // write a file.
      ASSERT_TRUE(write_ledger_at(b, dir, 1'700'000'000));
    }
  }
}

TEST_F(LedgerFiles, TwoProcessesFlushingAtOnceLoseNoRow) {
  sign_in("frank");
  const fs::path dir = *diagnostics_dir();
  network_pseudonym();  // seals the profile before the child starts, so only ledger files are written at once
  // The child inherits the environment when it starts. The variable is removed right after, so it
  // does not stay set in this process.
  setenv("VORNA_LEDGER_CHILD", root().c_str(), 1);
  testsupport::ChildProcess child(
      {"/proc/self/exe", "--gtest_filter=LedgerFiles.ChildOfTheTwoProcessTest"},
      testsupport::output_files(root(), "child"));
  unsetenv("VORNA_LEDGER_CHILD");
  // These flushes run before the child is waited for, so the two processes can overlap, and both
  // use the same second to make them compete for names.
  LedgerBuffer b;
  for (int i = 0; i < 400; ++i) {
    b.append(row(uint64_t(i)));
    if (i % 4 == 3) {
      ASSERT_TRUE(write_ledger_at(b, dir, 1'700'000'000));
    }
  }
  ASSERT_EQ(child.wait_exit_code(), 0) << child.transcript();
  // The exit code alone is not enough: a skipped test, or a filter that matches nothing, also ends
  // with 0. One passed test proves that the child did its work.
  ASSERT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.transcript();
  size_t bad = 0;
  std::set<uint64_t> seen;
  // The set finds lost rows and the plain count finds doubled ones; both must be 400 + 400.
  size_t count = 0;
  for (const auto& r : rows_on_disk(dir, &bad)) {
    seen.insert(r.connect().ts);
    ++count;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(seen.size(), 800u);
  // Each process flushes after every fourth of its 400 rows, so 100 files each.
  EXPECT_EQ(list_ledger_files(dir).size(), 200u) << "every flush its own file";
}

}  // namespace
}  // namespace vorna::diag
