/*
 * Checks the shared progress record of a transfer: each test creates its own, writes its counters
 * directly or through methods, and reads the result back through snapshots and getters. Figures of
 * the current file live in plain counters; settling a file moves them into the batch and clears
 * them, while a reset clears them without touching the lifetime counts. Names, notices and
 * finished files sit in bounded lists with their own counts of what fell out. The last test runs
 * writers and a snapshot reader at once on one record.
 */
#include "vorna/transfer/progress.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "vorna/transport/trust/groups.hpp"

namespace vorna::transfer {
namespace {

TEST(ProgressBatch, StartClampsFigures) {
  struct Case {
    const char* what;
    std::optional<core::BatchInfo> info;
    int64_t files, bytes;
    BatchFigures want;
  };
  // Upper limits applied to the announced figures before local ones are added, which keeps sums
  // such as B + 10 well inside int64_t.
  constexpr int64_t F = int64_t{1} << 40, B = int64_t{1} << 60;
  // The wanted totals are the larger of the announced total and done plus local, with done first
  // cut to the announced total. For "done beyond total", 9 of 4 files becomes 4, and 4 + 2 gives 6
  // files; for "info larger than local", 2 + 3 is 5, so the announced 10 stands. A start with 0
  // files still counts as one.
  std::vector<Case> cases = {
      {"no info, no files", std::nullopt, 0, 100, {1, 100, 0, 0, true}},
      {"negative bytes", std::nullopt, 3, -5, {3, 0, 0, 0, true}},
      {"hostile info", core::BatchInfo{int64_t{1} << 50, int64_t{1} << 62, int64_t{1} << 50, int64_t{1} << 62}, 3,
       10, {F + 3, B + 10, F, B, true}},
      {"done beyond total", core::BatchInfo{4, 100, 9, 900}, 2, 50, {6, 150, 4, 100, true}},
      {"info larger than local", core::BatchInfo{10, 1000, 2, 200}, 3, 300, {10, 1000, 2, 200, true}},
  };
  for (const auto& c : cases) {
    auto p = TransferProgress::create();
    p->batch_start(c.info, c.files, c.bytes);
    EXPECT_EQ(p->batch_figures(), c.want) << c.what;
  }
}

TEST(ProgressBatch, SettleEndsBatchAndSnapshotKeepsFigures) {
  auto p = TransferProgress::create();
  p->batch_start(std::nullopt, 2, 300);
  p->bytes_total = 100;
  p->bytes_done = 40;
  auto s = p->snapshot();
  EXPECT_EQ(s.total_bytes, 300);
  // No file is settled yet, so this is the batch's 0 done bytes plus the current file's 40.
  EXPECT_EQ(s.done_bytes, 40);
  EXPECT_TRUE(s.batch_active);
  p->batch_settle(100);
  EXPECT_EQ(p->bytes_total.load(), 0) << "settling resets the file figures";
  // The second of two files ends the batch. Only 100 + 180 bytes were settled, so the total drops
  // from the planned 300 to 280 and the finished batch reads as complete.
  p->batch_settle(180);
  auto f = p->batch_figures();
  EXPECT_EQ(f, (BatchFigures{2, 280, 2, 280, false}));
  s = p->snapshot();
  EXPECT_FALSE(s.batch_active);
  EXPECT_EQ(s.batch_files, 2);
  EXPECT_EQ(s.batch_done_files, 2);
  EXPECT_EQ(s.total_bytes, 280);
  EXPECT_EQ(s.done_bytes, 280);
  EXPECT_FALSE(p->batch_info().has_value());

  // remove_file never goes below what is done, and ends the batch when nothing is left.
  p->batch_start(std::nullopt, 3, 300);
  p->batch_file_done();
  // 1000 exceeds the 300 planned bytes, so the byte total stops at the 0 bytes done.
  p->batch_remove_file(1000);
  EXPECT_EQ(p->batch_figures(), (BatchFigures{2, 0, 1, 0, true}));
  p->batch_remove_file(0);
  EXPECT_EQ(p->batch_figures(), (BatchFigures{1, 0, 1, 0, false}));
}

TEST(ProgressSnapshot, ClampsAndHidesTheBatch) {
  auto p = TransferProgress::create();
  p->file_bytes = 500;
  auto s = p->snapshot();
  EXPECT_EQ(s.done_bytes, 0) << "clamped to a total of 0";
  EXPECT_FALSE(s.has_total);
  EXPECT_FALSE(s.idle_known);

  p->bytes_total = 1000;
  p->bytes_done = 300;
  p->file_bytes = 200;
  p->batch_start(std::nullopt, 4, 5000);
  // Hiding only affects what the snapshot shows: it falls back to the file figures, 300 + 200 of
  // 1000, and the batch reappears unchanged once the value is 0 again.
  p->batch_hidden = 1;
  s = p->snapshot();
  EXPECT_EQ(s.total_bytes, 1000);
  EXPECT_EQ(s.done_bytes, 500);
  EXPECT_EQ(s.batch_files, 0);
  p->batch_hidden = 0;
  s = p->snapshot();
  EXPECT_EQ(s.total_bytes, 5000);
  EXPECT_EQ(s.batch_files, 4);
  p->note_bytes_sent(10);
  EXPECT_TRUE(p->snapshot().idle_known);
}

TEST(ProgressCounters, UncountHalveAndReset) {
  auto p = TransferProgress::create();
  p->chunks_total = 10;
  p->chunks_done = 4;
  p->bytes_total = 1000;
  p->bytes_done = 400;
  // Chunks go from 10 to 7, but 1000 - 5000 would fall below the 400 bytes already done.
  p->uncount(3, 5000);
  EXPECT_EQ(p->chunks_total.load(), 7);
  EXPECT_EQ(p->bytes_total.load(), 400) << "stops at bytes_done";
  // Negative amounts are ignored rather than added back.
  p->uncount(-2, -2);
  EXPECT_EQ(p->chunks_total.load(), 7);

  // Halving never goes below a window of 1.
  EXPECT_EQ(p->halve_send_window(1), 1u);
  p->send_window = 8;
  EXPECT_EQ(p->halve_send_window(100), 4u);
  p->send_window = 64;
  EXPECT_EQ(p->halve_send_window(10), 5u) << "a stored window above the argument is ignored";

  // These two counts must survive the reset below, unlike the stage counter and the file name.
  p->bytes_moved = 77;
  p->bytes_sent = 5;
  p->stage.net_bytes = 9;
  p->set_current_file("a");
  auto before = p->reset_count.load();
  p->reset();
  EXPECT_EQ(p->bytes_total.load(), 0);
  EXPECT_EQ(p->stage.net_bytes.load(), 0u);
  EXPECT_EQ(p->current_file(), "");
  EXPECT_EQ(p->bytes_moved.load(), 77);
  EXPECT_EQ(p->bytes_sent.load(), 5);
  EXPECT_EQ(p->reset_count.load(), before + 1);
}

// The stage counters start afresh with each file, and the record's totals keep every file's.
TEST(ProgressCounters, StageTotalsOutliveTheResetsOfEachFile) {
  auto p = TransferProgress::create();
  p->stage.read_bytes = 100;
  p->stage.net_ns = 7;
  p->stage.write_bytes = 3;
  p->batch_settle(100);  // one file done: its figures are cleared
  EXPECT_EQ(p->stage_values(), StageValues{});
  p->stage.read_bytes = 50;
  p->stage.verify_ns = 2;
  p->reset();
  p->stage.write_bytes = 1;
  // Totals are what earlier clears folded away plus what is live now: read 100 + 50, write 3 + 1,
  // where the last 1 has not been through a reset yet.
  StageValues want;
  want.read_bytes = 150, want.net_ns = 7, want.verify_ns = 2, want.write_bytes = 4;
  EXPECT_EQ(p->stage_totals(), want);
  StageValues now;
  now.write_bytes = 1;
  EXPECT_EQ(p->stage_values(), now);
}

TEST(ProgressTexts, NamesAndNoticesAreDeduplicatedAndBounded) {
  auto p = TransferProgress::create();
  // Names are compared exactly, so a repeat is dropped but a difference in case makes a new entry.
  // Taking events empties the queue.
  p->add_names({"Hello", "hello", "Hello"});
  EXPECT_EQ(p->take_events(), (std::vector<std::string>{"Hello", "hello"}));
  EXPECT_TRUE(p->take_events().empty());

  p->add_notices({{"a.txt", "skipped", 1}});
  p->add_notices({{"a.txt", "skipped", 1}});
  EXPECT_EQ(p->notices().first.size(), 1u);
  EXPECT_EQ(p->take_events(), (std::vector<std::string>{"a.txt: skipped"}));

  std::vector<Notice> many;
  // With a.txt still listed, these 10,000 distinct names make 10,001 notices, one above the cap;
  // the excess is counted as dropped.
  for (int i = 1; i < 10'001; ++i) many.push_back({"f" + std::to_string(i), "x", 0});
  p->add_notices(many);
  auto [list, dropped] = p->notices();
  EXPECT_EQ(list.size(), 10'000u);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(p->take_events().size(), 10'000u);

  p->remove_notice("a.txt");
  EXPECT_EQ(p->notices().first.front().name, "f1");
}

TEST(ProgressFiles, GroupsAndHistory) {
  // kept is the group the finished row should report: a classic one on either connection outweighs
  // a post-quantum one, and an unknown one makes the whole row unknown.
  struct Case {
    const char* what;
    std::optional<uint16_t> first, second;
    std::optional<uint16_t> kept;
  };
  const uint16_t x25519 = 29, hybrid = 4588, mlkem = 513;
  for (Case c : {Case{"pq then classic", hybrid, x25519, x25519}, Case{"classic then pq", x25519, hybrid, x25519},
                 Case{"pq then pq", hybrid, mlkem, mlkem}, Case{"one unknown", hybrid, std::nullopt, std::nullopt}}) {
    auto p = TransferProgress::create();
    {
      auto g1 = p->file_entry("f", 100, c.first);
      // Opened while g1 is still held, so both share one row and it ends with two holders.
      auto g2 = p->file_entry("f", 100, c.second);
      p->file_update(std::move(g1), "f", 1000, true, "", 0);
      // g2 found no row any more: it only finishes.
    }
    auto ff = p->finished_files();
    ASSERT_EQ(ff.size(), 1u) << c.what;
    EXPECT_EQ(ff[0].post_quantum, c.kept && transport::is_pq_group(*c.kept)) << c.what;
    EXPECT_EQ(ff[0].kex_name.empty(), !c.kept.has_value()) << c.what;
    EXPECT_EQ(ff[0].holders, 2u);
    // The final size of 1000 less the 100 bytes present at the start.
    EXPECT_EQ(ff[0].transferred, 900u);
    EXPECT_EQ(ff[0].resumed, 100u);
    EXPECT_EQ(ff[0].sent, 1);
  }

  auto p = TransferProgress::create();
  for (int i = 0; i < 20'001; ++i) {
    auto name = "f" + std::to_string(i);
    // Each entry is finished at once, giving 20,001 records for a list that keeps 20,000: f0 is
    // trimmed, but the running count still includes it.
    p->file_update(p->file_entry(name, 0, std::nullopt), name, 1, false, "", 0);
  }
  EXPECT_EQ(p->finished_count(), 20'001u);
  auto ff = p->finished_files();
  EXPECT_EQ(ff.size(), 20'000u);
  EXPECT_EQ(ff.front().name, "f1");
  EXPECT_EQ(p->finished_trimmed.load(), 1u);
  // A reader that last saw 5 records gets what came after them; one that saw none loses the
  // trimmed record only.
  auto [after5, total] = p->finished_since(5);
  EXPECT_EQ(total, 20'001u);
  ASSERT_EQ(after5.size(), 19'996u);
  EXPECT_EQ(after5.front().name, "f5");
  EXPECT_EQ(p->finished_since(0).first.size(), 20'000u);
  // A reader already at the total has nothing left to fetch.
  EXPECT_TRUE(p->finished_since(20'001).first.empty());
}

TEST(ProgressSelection, MarkSelectedIgnoresIndicesPastTheList) {
  auto p = TransferProgress::create();
  p->set_selection(7, {0, 2, 3});
  std::vector<uint8_t> flags(3, 0);
  // Index 3 lies past the three flags and is skipped, yet it stays in the stored selection.
  p->mark_selected(flags);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(p->awaited_index(), 7u);
  EXPECT_EQ(p->selection_indices(), (std::vector<uint64_t>{0, 2, 3}));
}

// Many writers on the per-chunk paths and the sections, one reader taking snapshots; run it
// under ThreadSanitizer to see the locking, and always for the totals.
TEST(ProgressStress, ManyWritersOneSnapshotReader) {
  auto p = TransferProgress::create();
  constexpr int kWriters = 8, kRounds = 20'000;
  // Both totals are set to the full final sum before any thread starts, so done can never pass
  // total in a snapshot taken midway.
  p->bytes_total = int64_t{kWriters} * kRounds * 10;
  p->batch_start(std::nullopt, kWriters, int64_t{kWriters} * kRounds * 10);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> snapshots{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = p->snapshot();
      EXPECT_LE(s.done_bytes, s.total_bytes);
      EXPECT_LE(s.sel_bytes_done, s.sel_bytes_total);
      (void)p->current_file();
      (void)p->notices();
      snapshots.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        p->bytes_done += 10;
        p->chunks_done += 1;
        p->stage.net_bytes += 10;
        p->note_bytes_sent(10);
        // Keeps the highest value seen, so the writers may arrive in any order and the result is
        // still the last round, 19,999.
        p->raise_live_rate(i);
        // The calls that handle text and lists run 20 times per writer. The round number in the
        // notice text keeps duplicates from being merged, which gives 8 * 20 = 160 notices at the
        // end.
        if (i % 1000 == 0) {
          p->set_current_file("w" + std::to_string(w));
          p->add_notices({{"w" + std::to_string(w), std::to_string(i), 0}});
          auto g = p->file_entry("w" + std::to_string(w), 0, std::nullopt);
          p->file_update(std::move(g), "w", 1, true, "", 0);
        }
      }
      p->batch_file_done();
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps taking snapshots for as long as
  // they run.
  stop = true;
  reader.join();
  EXPECT_GT(snapshots.load(), 0u);
  EXPECT_EQ(p->bytes_done.load(), int64_t{kWriters} * kRounds * 10);
  EXPECT_EQ(p->bytes_sent.load(), int64_t{kWriters} * kRounds * 10);
  EXPECT_EQ(p->stage.net_bytes.load(), uint64_t{kWriters} * kRounds * 10);
  EXPECT_EQ(p->live_rate.load(), kRounds - 1);
  EXPECT_EQ(p->batch_figures().done_files, kWriters);
  EXPECT_EQ(p->notices().first.size(), size_t{kWriters} * (kRounds / 1000));
}

}  // namespace
}  // namespace vorna::transfer
