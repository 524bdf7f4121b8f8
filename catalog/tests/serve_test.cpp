/*
 * Exercises serving catalogued files by position, using real files in a scratch folder. An entry
 * goes in as pending, hash_catalog_file turns it into a HashedEntry, and a serve then gives either
 * an open source with its manifest or a NotReady whose text the tests compare. A position shifts
 * when an earlier entry leaves, while the index handed out on adding stays with its entry, so
 * hashing and removal go by index. Several tests change the file on disk between hashing and
 * serving to see the entry go back to pending or leave the catalog.
 */
#include "vorna/catalog/serve.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
namespace fs = std::filesystem;

// One catalog handle is shared by the serving tasks and the hashing calls, so a hash finished on
// another thread is seen by a serve that is waiting.
struct Served {
  rt::Runtime runtime{2, 2};
  CatalogHandle catalog = catalog_new();

  // Returns the entry's index, which is what hashing takes, not its position. If the file can't be
  // examined, the failure is recorded and the entry is added with size 0.
  uint64_t add(const fs::path& p) {
    auto st = platform::file_info(p, platform::FollowLinks::Yes);
    EXPECT_TRUE(st) << st.error().text;
    return catalog_add_pending(*catalog, p, "", st ? st->size : 0);
  }
  // Blocks the calling thread until the answer is there; `budget` bounds the wait for a pending
  // entry.
  tl::expected<ServedFile, NotReady> serve(uint64_t position, std::chrono::milliseconds budget) {
    return runtime.block_on(serve_offered_file(catalog, position, budget));
  }
  // Waits (for a minute at most) until the entry at `position` is hashed, or gone when `gone`.
  bool wait_for(size_t position, bool gone = false) {
    for (int i = 0; i < 6000; ++i) {
      auto e = catalog->at(position);
      // Without `gone`, a missing entry counts as not yet ready and the polling goes on; `e` is
      // tested before it is dereferenced.
      if (gone ? !e : e && !entry_pending(*e)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(ServeOfferedFile, APositionPastTheEndIsNoLongerOffered) {
  // The catalog is empty, so position 0 is already past the end.
  Served s;
  auto r = s.serve(0, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNoLongerOffered);
}

TEST(ServeOfferedFile, APendingEntryIsServedOnceHashedWithinTheBudget) {
  ScratchDir d("serve");
  fs::path p = d / "big";
  // 9 MiB makes three chunks: the last one starts at 8 MiB and holds the remaining 1 MiB.
  auto bytes = testing::pattern_bytes(9 << 20, 5);
  testing::write_file(p, bytes);
  Served s;
  uint64_t index = s.add(p);
  std::thread hasher([&] {
    // The delay lets the serve below meet the entry while it is still pending.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hash_catalog_file(s.catalog, index, p));
  });
  auto r = s.serve(0, 20s);
  // Joined before any ASSERT, since those return early and destroying a joinable std::thread ends
  // the process.
  hasher.join();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(testing::hex_of(r->manifest.root_hash), testing::b3sum_of(p));
  ASSERT_TRUE(r->chunk_hashes);
  EXPECT_EQ(r->chunk_hashes->size(), 3u);
  auto chunk = core::read_chunk_at(*r->source, 2);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), bytes.begin() + (8 << 20)));
}

TEST(ServeOfferedFile, AnEntryStillPendingWhenTheBudgetEndsIsStillBeingPrepared) {
  ScratchDir d("serve");
  testing::write_text(d / "f", "x");
  Served s;
  s.add(d / "f");
  // Nothing hashes this entry, so a budget of zero and one that runs out must end in the same
  // answer.
  for (auto budget : {0ms, 200ms}) {
    auto r = s.serve(0, budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kStillPreparing);
  }
}

// An entry before the one being waited on is taken out: the served file moves down a
// position and is still found, served once hashed.
TEST(ServeOfferedFile, AnEntryThatMovesDownWhileWaitedOnIsServed) {
  ScratchDir d("serve");
  testing::write_text(d / "m", "gone soon");
  testing::write_text(d / "z", "kept");
  Served s;
  const uint64_t m = s.add(d / "m");
  const uint64_t z = s.add(d / "z");
  const fs::path want = d / "z";
  // Finds the entry by index, so it gives 1 while both entries are there and 0 once `m` is gone.
  // `z` is captured by value because the locator is moved into the spawned task.
  EntryLocator by_index = [z](const std::vector<CatalogEntry>& entries) -> std::optional<size_t> {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entry_index(entries[i]) == z) return i;
    return std::nullopt;
  };
  auto serving = s.runtime.spawn(serve_offered_file(s.catalog, std::move(by_index), 20s));
  // The task may take its first look before or after this removal; the locator finds `z` either
  // way.
  ASSERT_TRUE(catalog_remove_pending(*s.catalog, m));
  ASSERT_TRUE(hash_catalog_file(s.catalog, z, want));
  auto r = s.runtime.block_on(serving.join());
  // The outer result is that of joining the task, the inner one that of the serve.
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().text;
  EXPECT_EQ(testing::hex_of((*r)->manifest.root_hash), testing::b3sum_of(want));
  // By its old position it is gone.
  auto old = s.serve(1, 0ms);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text, kNoLongerOffered);
}

TEST(ServeOfferedFile, ATouchedFileIsPreparedAgainAndThenServed) {
  ScratchDir d("serve");
  fs::path p = d / "f";
  testing::write_text(p, "content");
  // A fixed time makes sure the later one differs, however coarse the file system's clock.
  testing::set_mtime(p, 1'500'000'000);
  Served s;
  uint64_t index = s.add(p);
  ASSERT_TRUE(hash_catalog_file(s.catalog, index, p));
  auto first = s.serve(0, 1s);
  ASSERT_TRUE(first);

  testing::set_mtime(p, 1'500'000'100);  // same size, new time
  // Two requests that both find the change: both answer so; one of them starts the hashing.
  auto a = s.runtime.spawn(serve_offered_file(s.catalog, 0, 0ms));
  auto b = s.runtime.spawn(serve_offered_file(s.catalog, 0, 0ms));
  auto ra = s.runtime.block_on(a.join());
  auto rb = s.runtime.block_on(b.join());
  ASSERT_TRUE(ra && rb);
  // With a zero budget, whichever task comes second may find the entry already pending and answer
  // kStillPreparing, so only one of the two is sure to report the change.
  bool a_changed = !*ra && ra->error().text == kChangedOnSender;
  bool b_changed = !*rb && rb->error().text == kChangedOnSender;
  EXPECT_TRUE(a_changed || b_changed);
  for (auto* r : {&*ra, &*rb})
    if (!*r) {
      EXPECT_TRUE(r->error().text == kChangedOnSender || r->error().text == kStillPreparing);
    }

  // A later request waits for the new hashing like any pending entry.
  auto again = s.serve(0, 20s);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->manifest.root_hash, first->manifest.root_hash);
  auto e = s.catalog->at(0).value();
  // set_mtime takes seconds and the entry keeps milliseconds: 1'500'000'100 becomes
  // 1'500'000'100'000. The entry is hashed again in place, under the same index.
  EXPECT_EQ(std::get<HashedEntry>(e).mtime_ms, 1'500'000'100'000);
  EXPECT_EQ(std::get<HashedEntry>(e).index, index);
}

// Many entries served at once keep their order and each its own answer: served, changed on
// disk (back to pending), past the end, and pending until hashed within the budget.
TEST(ServeOfferedFile, ManyAtOnceAnswerEachEntryInOrder) {
  ScratchDir d("serve");
  for (const char* n : {"a", "b", "c"}) testing::write_text(d / n, std::string("content of ") + n);
  testing::set_mtime(d / "b", 1'500'000'000);
  Served s;
  const uint64_t a = s.add(d / "a"), b = s.add(d / "b"), c = s.add(d / "c");
  ASSERT_TRUE(hash_catalog_file(s.catalog, a, d / "a"));
  ASSERT_TRUE(hash_catalog_file(s.catalog, b, d / "b"));
  testing::set_mtime(d / "b", 1'500'000'100);
  std::thread hasher([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(hash_catalog_file(s.catalog, c, d / "c"));
  });
  // Asked for out of order: c, a, b and a position past the three entries. c is hashed last yet
  // must come first in the answers.
  auto r = s.runtime.block_on(
      serve_offered_files(s.catalog, {at_position(2), at_position(0), at_position(1), at_position(7)}, 20s));
  hasher.join();
  ASSERT_EQ(r.size(), 4u);
  ASSERT_TRUE(r[0]) << r[0].error().text;
  EXPECT_EQ(testing::hex_of(r[0]->manifest.root_hash), testing::b3sum_of(d / "c"));
  ASSERT_TRUE(r[1]) << r[1].error().text;
  EXPECT_EQ(testing::hex_of(r[1]->manifest.root_hash), testing::b3sum_of(d / "a"));
  auto chunk = core::read_chunk_at(*r[1]->source, 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::string(chunk->begin(), chunk->end()), "content of a");
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(r[2].error().text, kChangedOnSender);
  ASSERT_FALSE(r[3]);
  EXPECT_EQ(r[3].error().text, kNoLongerOffered);
  // The serve that found b changed also started its new hashing, which may still be running here.
  ASSERT_TRUE(s.wait_for(1));
  EXPECT_EQ(std::get<HashedEntry>(s.catalog->at(1).value()).mtime_ms, 1'500'000'100'000);
}

TEST(ServeOfferedFile, AFileReplacedByAFolderLeavesTheCatalog) {
  ScratchDir d("serve");
  fs::path p = d / "f";
  testing::write_text(p, "content");
  Served s;
  uint64_t index = s.add(p);
  ASSERT_TRUE(hash_catalog_file(s.catalog, index, p));
  fs::remove(p);
  fs::create_directory(p);
  // Standard error goes to a file while the re-preparing thread runs; its line comes after it
  // has taken the entry out, so the file is read until the line is there.
  fs::path log = d / "stderr.log";
  // Flushed before the switch so that text already buffered doesn't land in the log.
  std::fflush(stderr);
  // Keeps the original standard error open so that it can be put back afterwards.
  int saved = ::dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
  auto r = s.serve(0, 1s);
  bool gone = s.wait_for(0, true);
  const std::string want = "[host] " + p.string() + ": no longer a regular file \u2014 no longer shared\n";
  std::string err;
  // Reopens the log on each round, for up to 6000 rounds of 10 ms, until the whole line is there.
  for (int i = 0; i < 6000 && err.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(log);
    err.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Standard error is restored before the assertions, because a failing ASSERT would return with
  // it still redirected.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kChangedOnSender);
  EXPECT_TRUE(gone);
  EXPECT_NE(err.find(want), std::string::npos) << err;
}

TEST(ServeOfferedFile, AFileSwappedForAPipeIsNeverOpenedForReading) {
  ScratchDir d("serve");
  fs::path p = d / "f";
  testing::write_text(p, "content");
  Served s;
  uint64_t index = s.add(p);
  ASSERT_TRUE(hash_catalog_file(s.catalog, index, p));
  HashedEntry h;
  // Copies what was recorded while the path was a regular file, to hand to the check directly,
  // without going through the catalog.
  h = std::get<HashedEntry>(s.catalog->at(0).value());
  fs::remove(p);
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  auto r = check_and_open_offered_file(p, h.source, h.hashed_size, h.mtime_ms, h.manifest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNoLongerRegular);
}

}  // namespace
}  // namespace vorna::catalog
