/*
 * Checks how the catalog turns pending files into hashed entries: roots and chunk values,
 * refusals, cache use, progress and a few text helpers. Most tests write files into a scratch
 * folder, enter them with add(), hash them one at a time or through the parallel call, and read
 * the outcome back with hashed_at() or a snapshot. A file that cannot be hashed leaves the
 * catalog, and the parallel call reports it as a notice instead of an error. The default hash
 * cache belongs to the whole process and outlives a test, so its counters are compared as
 * differences.
 */
#include "vorna/catalog/hashing.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "vorna/catalog/hashcache.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {
namespace {

using testing::b3sum_of;
using testing::ScratchDir;
namespace fs = std::filesystem;

constexpr uint64_t MiB = 1 << 20;

struct Added {
  uint64_t index;
  fs::path path;
};

// Enters a path as pending with the size seen now. If the lookup fails the size is 0 and the entry
// is still made, which is how a missing file gets an index to hash.
Added add(SharedCatalog& c, const fs::path& p, std::string rel = "") {
  auto st = platform::file_info(p, platform::FollowLinks::Yes);
  uint64_t size = st ? st->size : 0;
  return {catalog_add_pending(c, p, std::move(rel), size), p};
}

// Gives a copy of the hashed form, and nullopt both when the index is gone and when the entry has
// not been hashed. A caller that must tell the two apart needs the snapshot.
std::optional<HashedEntry> hashed_at(SharedCatalog& c, uint64_t index) {
  auto e = c.find(index);
  const auto* h = e ? std::get_if<HashedEntry>(&*e) : nullptr;
  return h ? std::optional<HashedEntry>(*h) : std::nullopt;
}

TEST(CatalogHashing, RootsAgreeWithB3sumAcrossChunkEdges) {
  ScratchDir d("hash");
  // The sizes sit on both sides of the 4 MiB chunk edge. The count is the size divided by 4 MiB,
  // rounded up: 4 MiB gives 1, one byte more gives 2, 12 MiB + 1 gives 4, and an empty file has no
  // chunks at all.
  struct Case {
    uint64_t size;
    int64_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {4 * MiB - 1, 1}, {4 * MiB, 1}, {4 * MiB + 1, 2}, {12 * MiB + 1, 4}};
  for (bool parallel : {true, false}) {
    auto cat = catalog_new();
    std::vector<HashJob> jobs;
    for (auto& k : cases) {
      fs::path p = d / (std::to_string(k.size) + ".bin");
      testing::write_file(p, testing::pattern_bytes(k.size, k.size));
      auto a = add(*cat, p, "d/" + p.filename().string());
      jobs.push_back({a.index, p});
    }
    if (parallel) {
      NoticeList notices;
      hash_catalog_parallel(jobs, cat, notices, HashOptions{4});
      EXPECT_TRUE(notices.items.empty());
    } else {
      for (auto& j : jobs) ASSERT_TRUE(hash_catalog_file(cat, j.index, j.path));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
      auto h = hashed_at(*cat, jobs[i].index);
      ASSERT_TRUE(h) << cases[i].size;
      EXPECT_EQ(testing::hex_of(h->manifest.root_hash), b3sum_of(jobs[i].path)) << cases[i].size;
      EXPECT_EQ(h->manifest.chunk_count, cases[i].chunks);
      EXPECT_EQ(h->manifest.chunk_size, int64_t(4 * MiB));
      EXPECT_EQ(h->manifest.size, int64_t(cases[i].size));
      EXPECT_EQ(h->manifest.rel_path, "d/" + jobs[i].path.filename().string());
      EXPECT_FALSE(h->manifest.pending);
      EXPECT_EQ(h->hashed_size, cases[i].size);
      // Chunk values are kept from two chunks up, and combining them must give the root again.
      // With none or one there is nothing to combine, so the field stays empty.
      if (cases[i].chunks >= 2) {
        ASSERT_TRUE(h->chunk_cvs);
        ASSERT_EQ(h->chunk_cvs->size(), size_t(cases[i].chunks));
        EXPECT_EQ(crypto::root_from_cvs(*h->chunk_cvs), h->manifest.root_hash);
      } else {
        EXPECT_FALSE(h->chunk_cvs);
      }
    }
  }
}

TEST(CatalogHashing, ChunkValuesAreThoseOfEachChunkInPlace) {
  ScratchDir d("hash");
  fs::path p = d / "three";
  auto bytes = testing::pattern_bytes(8 * MiB + 100, 9);
  testing::write_file(p, bytes);
  auto cat = catalog_new();
  auto a = add(*cat, p);
  ASSERT_TRUE(hash_catalog_file(cat, a.index, p));
  auto h = hashed_at(*cat, a.index);
  ASSERT_TRUE(h && h->chunk_cvs);
  for (size_t i = 0; i < 3; ++i) {
    // For the last chunk, i = 2, the offset is 8 MiB and the length min(4 MiB, 100) = 100 bytes.
    size_t off = i * 4 * MiB, len = std::min<size_t>(4 * MiB, bytes.size() - off);
    // The chunk's position is part of the input: BLAKE3 mixes a running counter into its values,
    // so the same bytes at another place give another result.
    auto want = crypto::chunk_cv(std::span<const uint8_t>(bytes.data() + off, len), i, 4 * MiB);
    ASSERT_TRUE(want);
    EXPECT_EQ((*h->chunk_cvs)[i], *want) << i;
  }
}

TEST(CatalogHashing, FailuresRemoveTheEntryAndBecomeNotices) {
  ScratchDir d("hash");
  auto cat = catalog_new();
  // A file replaced by a folder before hashing, a pipe, a missing file, and one good file.
  fs::path folder = d / "became-a-folder";
  // It has to be an ordinary file when it is added, so that the change to a folder is found by the
  // hashing and not by add().
  testing::write_text(folder, "x");
  auto a_folder = add(*cat, folder);
  fs::remove(folder);
  fs::create_directory(folder);
  fs::path fifo = d / "pipe";
  // An ordinary blocking open of a pipe for reading waits for a writer, and there is none here.
  // The hashing must refuse the pipe without getting stuck on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto a_fifo = add(*cat, fifo);
  auto a_missing = add(*cat, d / "missing");
  fs::path good = d / "good";
  testing::write_text(good, "fine");
  auto a_good = add(*cat, good);

  NoticeList notices;
  hash_catalog_parallel({{a_folder.index, folder}, {a_fifo.index, fifo}, {a_missing.index, d / "missing"},
                         {a_good.index, good}},
                        cat, notices, HashOptions{2});
  std::vector<std::string> want = {
      "Not shared: " + folder.string() + " \u2014 no longer a regular file",
      "Not shared: " + fifo.string() + " \u2014 not a regular file",
      "Not shared: " + (d / "missing").string() + " \u2014 No such file or directory",
  };
  auto got = notices.items;
  // The jobs run in parallel, so the notices are compared without relying on their order.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  auto rows = catalog_snapshot(*cat);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].index, a_good.index);
  EXPECT_FALSE(rows[0].pending);
}

TEST(CatalogHashing, UnreadableFileIsNotShared) {
  ScratchDir d("hash");
  fs::path p = d / "locked";
  testing::write_text(p, "secret");
  ::chmod(p.c_str(), 0);
  auto cat = catalog_new();
  auto a = add(*cat, p);
  NoticeList notices;
  // Mode 0 does not stop root from reading, so under root the expected denial depends on this
  // wrapper.
  testing::run_without_file_override([&] { hash_catalog_parallel({{a.index, p}}, cat, notices); });
  EXPECT_EQ(notices.items, (std::vector<std::string>{"Not shared: " + p.string() + " \u2014 Permission denied"}));
  EXPECT_TRUE(catalog_snapshot(*cat).empty());
}

TEST(CatalogHashing, AFileGrowingWhileReadIsRefused) {
  ScratchDir d("hash");
  fs::path p = d / "growing";
  // Large enough that reading takes a while, so that appends every 200 microseconds or so fall
  // inside the read.
  testing::write_file(p, testing::pattern_bytes(64 * MiB, 3));
  auto cat = catalog_new();
  auto a = add(*cat, p);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    char b[4096] = {};
    while (!stop.load()) {
      // Flushing after each block makes the growth visible in the file itself; data held in the
      // stream's buffer would change nothing for the reader.
      if (!out.write(b, sizeof b).flush()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Gives the writer time to start before the read does.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = hash_catalog_file(cat, a.index, p);
  // The writer is stopped and joined before the first ASSERT. A failing ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the process.
  stop = true;
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, p.string() + ": the file was being modified while it was read");
  EXPECT_TRUE(catalog_snapshot(*cat).empty());
}

TEST(CatalogHashing, NothingToDoForGoneOrHashedEntries) {
  ScratchDir d("hash");
  fs::path p = d / "f";
  testing::write_text(p, "abc");
  auto cat = catalog_new();
  auto a = add(*cat, p);
  ASSERT_TRUE(hash_catalog_file(cat, a.index, p));
  uint64_t after_first = cat->change_count();
  fs::remove(p);  // a second run would fail if it looked at the file
  EXPECT_TRUE(hash_catalog_file(cat, a.index, p));
  EXPECT_TRUE(hash_catalog_file(cat, 99, p));
  // Neither call announced a change: an entry already hashed and an index that is not there both
  // count as success with nothing done.
  EXPECT_EQ(cat->change_count(), after_first);
  ASSERT_TRUE(hashed_at(*cat, a.index));
}

TEST(CatalogHashing, UnchangedFilesComeFromTheCacheAndTouchedOnesAreRead) {
  ScratchDir d("hash");
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(d / ("c" + std::to_string(i)));
    testing::write_file(files.back(), testing::pattern_bytes(i == 2 ? 5 * MiB : 1000, 40 + i));
    // Fixed times keep the files looking the same from one run to the next; the time is what the
    // test later changes to force a new read.
    testing::set_mtime(files.back(), 1'600'000'000 + i);
  }
  // Each run uses a new catalog in which the files are pending again, so only the cache can carry
  // results from one run to the next.
  auto run = [&](std::vector<std::string>* roots) {
    auto cat = catalog_new();
    std::vector<HashJob> jobs;
    for (auto& f : files) jobs.push_back({add(*cat, f).index, f});
    NoticeList notices;
    hash_catalog_parallel(jobs, cat, notices);
    EXPECT_TRUE(notices.items.empty());
    for (auto& j : jobs) roots->push_back(testing::hex_of(hashed_at(*cat, j.index)->manifest.root_hash));
  };
  auto s0 = hash_cache_stats();
  std::vector<std::string> first, second, third;
  run(&first);
  auto s1 = hash_cache_stats();
  run(&second);
  auto s2 = hash_cache_stats();
  EXPECT_EQ(s1.inserts - s0.inserts, 3u);
  EXPECT_EQ(s2.hits - s1.hits, 3u);
  EXPECT_EQ(s2.inserts, s1.inserts);  // nothing was read, so nothing new was stored
  EXPECT_EQ(first, second);

  // A new time on the large file: that one is read again.
  testing::set_mtime(files[2], 1'700'000'000);
  run(&third);
  auto s3 = hash_cache_stats();
  EXPECT_EQ(s3.hits - s2.hits, 2u);
  EXPECT_EQ(s3.inserts - s2.inserts, 1u);
  // Only the time changed, not the bytes, so the newly read root equals the old one.
  EXPECT_EQ(third, first);
  EXPECT_EQ(third[2], b3sum_of(files[2]));
}

TEST(CatalogHashing, ACacheOfItsOwnTakesTheEntriesInsteadOfTheProcesss) {
  ScratchDir d("hash");
  std::vector<fs::path> files;
  for (int i = 0; i < 2; ++i) {
    files.push_back(d / ("o" + std::to_string(i)));
    testing::write_file(files.back(), testing::pattern_bytes(2000, 60 + i));
    testing::set_mtime(files.back(), 1'600'000'000 + i);
  }
  auto run = [&](HashCacheContext* cache) {
    auto cat = catalog_new();
    std::vector<HashJob> jobs;
    for (auto& f : files) jobs.push_back({add(*cat, f).index, f});
    NoticeList notices;
    hash_catalog_parallel(jobs, cat, notices, HashOptions{2, cache});
    EXPECT_TRUE(notices.items.empty());
  };
  HashCacheContext own;
  const auto p0 = hash_cache_stats();
  run(&own);
  // The second run finds in this cache what the first one stored: 2 inserts, then 2 hits, while
  // the process's counters stand still.
  run(&own);
  EXPECT_EQ(own.stats().inserts, 2u);
  EXPECT_EQ(own.stats().hits, 2u);
  const auto p1 = hash_cache_stats();
  EXPECT_EQ(p1.inserts, p0.inserts);
  EXPECT_EQ(p1.hits, p0.hits);
  run(nullptr);  // the process's cache has not seen these files
  EXPECT_EQ(hash_cache_stats().inserts - p1.inserts, 2u);
  EXPECT_EQ(hash_cache_stats().hits, p1.hits);
}

// The function reads the clock itself: each check is made against the times just before and
// just after the call, so a busy machine cannot change the verdict.
TEST(CatalogHashing, ProgressSetsTheEtaAndAnnouncesAtMostEveryHalfSecond) {
  using std::chrono::steady_clock;
  auto cat = catalog_new();
  HashProgress p;
  auto before = steady_clock::now();
  // A start one second in the past gives the call a measurable rate: 250 B in about 1 s leaves 750
  // B, or about 3000 ms.
  p.start = before - std::chrono::seconds(1);
  p.last_announce = before;
  p.total = 1000;
  p.eta = std::make_shared<std::atomic<int64_t>>(-1);
  p.catalog = cat.get();
  report_hash_progress(p, 250);  // 250 B over the elapsed time, 750 B left: 3 × the elapsed time
  auto after = steady_clock::now();
  // The estimate is in milliseconds: 3 times the elapsed seconds times 1000. The margin of 1 on
  // either side allows for rounding to a whole number.
  const double lo = 3000.0 * std::chrono::duration<double>(before - p.start).count();
  const double hi = 3000.0 * std::chrono::duration<double>(after - p.start).count();
  EXPECT_GE(double(p.eta->load()), lo - 1.0);
  EXPECT_LE(double(p.eta->load()), hi + 1.0);
  if (after - before < std::chrono::milliseconds(500)) {
    EXPECT_EQ(cat->change_count(), 0u);  // within half a second of the last announcement
  }
  const uint64_t announced = cat->change_count();
  // 600 ms is past the half-second limit, so this call must announce once; with all 1000 bytes
  // done, the time left is 0.
  p.last_announce = steady_clock::now() - std::chrono::milliseconds(600);
  report_hash_progress(p, 1000);
  EXPECT_EQ(p.eta->load(), 0);
  EXPECT_EQ(cat->change_count(), announced + 1);

  // The copy shares the eta counter with p, because the member is a shared pointer. It is
  // therefore set back to -1 below, to show that an early call leaves it alone.
  HashProgress early = p;
  before = steady_clock::now();
  early.start = before;
  early.eta->store(-1);
  report_hash_progress(early, 10);  // too early for a rate
  if (steady_clock::now() - before <= std::chrono::milliseconds(200)) {
    EXPECT_EQ(early.eta->load(), -1);
  }
}

TEST(CatalogHashing, TextHelpers) {
  // Both kinds of slash separate names, and a path ending in one has an empty base name.
  EXPECT_EQ(base_name("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(base_name("/a/b/"), "");
  EXPECT_EQ(base_name("plain"), "plain");
  EXPECT_EQ(io_error_text(Error("Access is denied. (os error 5)")), "Access is denied.");
  // The byte 0xFF is not valid UTF-8 and comes out as the replacement character U+FFFD, which is
  // EF BF BD in UTF-8.
  EXPECT_EQ(path_error_text("/x/\xFF", Error("gone")), "/x/\xEF\xBF\xBD: gone");
}

}  // namespace
}  // namespace vorna::catalog
