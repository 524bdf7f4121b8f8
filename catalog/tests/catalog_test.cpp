/*
 * Exercises the shared catalog: entries start out pending, can be replaced by a hashed version, go
 * back to pending or be removed, and are read out as rows, manifests and stamps. Tests that need a
 * catalog build their own with catalog_new(), so no entries pass between them. An entry's index is
 * handed out on adding and stays its key through later changes, while its position can move when
 * other entries go. The last test makes these changes from several threads at once and checks that
 * the index order survives.
 */
#include "vorna/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vorna::catalog {
namespace {

// Builds a finished entry as hashing would deliver it. The chunk count is rounded up: size 5 gives
// (5 + 4194303) / 4194304 = 1, and size 0 gives 0. manifest.rel_path is left unset, so a test that
// needs it sets it afterwards.
HashedEntry hashed(uint64_t index, std::string name, int64_t size, int64_t mtime, uint8_t root_byte) {
  HashedEntry h;
  h.index = index;
  h.manifest.name = name;
  h.manifest.size = size;
  h.manifest.chunk_size = 4194304;
  h.manifest.chunk_count = (size + 4194303) / 4194304;
  h.manifest.root_hash.fill(root_byte);
  h.path = "/src/" + name;
  h.hashed_size = static_cast<uint64_t>(size);
  h.mtime_ms = mtime;
  return h;
}

TEST(SharedCatalog, NewCatalogIsEmptyAndUnchanged) {
  auto c = catalog_new();
  EXPECT_EQ(c->change_count(), 0u);
  EXPECT_TRUE(catalog_snapshot(*c).empty());
  auto m = catalog_file_manifests(*c);
  EXPECT_TRUE(m.manifests.empty() && m.mtimes.empty() && m.stamps.empty());
  EXPECT_TRUE(catalog_empty_dirs(*c).empty());
}

TEST(SharedCatalog, AddedEntriesTakeIndicesInOrderAndChangesAreCounted) {
  auto c = catalog_new();
  auto rx = catalog_subscribe(*c);
  EXPECT_EQ(catalog_add_pending(*c, "/home/u/Photos/a.jpg", "Photos/a.jpg", 10), 0u);
  EXPECT_EQ(catalog_add_pending(*c, "C:\\x\\b.jpg", "Photos/b.jpg", 20), 1u);
  EXPECT_EQ(catalog_add_pending(*c, "/c", "", ~uint64_t{0}), 2u);
  // Repeats are dropped both within one call and across calls, and the first occurrence fixes the
  // order.
  catalog_add_empty_dirs(*c, {"Photos/Raw", "Photos/Edit", "Photos/Raw"});
  catalog_add_empty_dirs(*c, {"Photos/Raw"});
  // Adding alone does not wake subscribers, so a batch of additions can be announced with one
  // catalog_changed().
  EXPECT_FALSE(rx.has_changed());
  catalog_changed(*c);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(c->change_count(), 1u);

  auto rows = catalog_snapshot(*c);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (CatalogRow{"a.jpg", "Photos/a.jpg", 0, 10, 0, true}));
  EXPECT_EQ(rows[1].name, "b.jpg");  // either separator ends the directory part
  EXPECT_EQ(rows[2].size, kMaxWalkedSize);
  EXPECT_EQ(catalog_empty_dirs(*c), (std::vector<std::string>{"Photos/Raw", "Photos/Edit"}));

  // A window of the rows, as a screen copies only what it shows.
  auto window = catalog_snapshot(*c, 1, 5);
  ASSERT_EQ(window.size(), 2u) << "cut at the end of the list";
  EXPECT_EQ(window[0], rows[1]);
  EXPECT_EQ(window[1], rows[2]);
  EXPECT_EQ(catalog_snapshot(*c, 0, 1), std::vector<CatalogRow>{rows[0]});
  EXPECT_TRUE(catalog_snapshot(*c, 3, 1).empty());
  EXPECT_TRUE(catalog_snapshot(*c, 9, SIZE_MAX).empty());
}

TEST(SharedCatalog, ChunkSizeFollowsTheFileSize) {
  struct Case {
    // The chunk size doubles when a file would need more than 4194304 chunks. 17592186044416 bytes
    // are exactly 4194304 × 4194304 and still fit; one more byte moves to 8388608, which in turn
    // lasts up to 35184372088832 bytes.
    uint64_t size, chunk;
  } cases[] = {
      {0, 4194304},
      {17592186044416ull, 4194304},
      {17592186044417ull, 8388608},
      {35184372088832ull, 8388608},
      {35184372088833ull, 16777216},
  };
  for (auto& k : cases) EXPECT_EQ(chunk_size_for(k.size), k.chunk) << k.size;
}

TEST(SharedCatalog, PendingManifestIsDerivedFromTheWalkedSize) {
  auto c = catalog_new();
  // 10 << 20 is 10485760 bytes, or 2.5 chunks, hence the 3 expected below.
  catalog_add_pending(*c, "/a/ten", "a/ten", 10 << 20);
  catalog_add_pending(*c, "/a/empty", "a/empty", 0);
  // The estimate is stored through a pointer, so it reaches the catalog's entry and shows up in
  // the manifests read afterwards.
  std::get<PendingEntry>(c->at(0).value()).eta_ms->store(1234);
  auto m = catalog_file_manifests_at(*c);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].chunk_size, 4194304);
  EXPECT_EQ(m[0].chunk_count, 3);
  EXPECT_EQ(m[0].root_hash, core::Hash32{});
  EXPECT_TRUE(m[0].pending);
  EXPECT_EQ(m[0].hash_eta_ms, 1234);
  EXPECT_EQ(m[1].chunk_count, 0);
  EXPECT_EQ(m[1].hash_eta_ms, 0);  // -1 (unknown) reads as 0
}

TEST(SharedCatalog, ManifestsTimesAndStampsOfMixedEntries) {
  auto c = catalog_new();
  catalog_add_pending(*c, "/a/x", "a/x", 5);
  catalog_add_pending(*c, "/a/y", "a/y", 7);
  auto h = hashed(0, "x", 5, -1500, 0xAB);
  h.manifest.rel_path = "a/x";
  ASSERT_TRUE(catalog_replace_pending(*c, h));
  auto m = catalog_file_manifests(*c);
  ASSERT_EQ(m.manifests.size(), 2u);
  EXPECT_EQ(m.manifests[0], h.manifest);
  // A pending entry has no modification time yet and reports 0; a negative time, from before 1970,
  // has to come through unchanged.
  EXPECT_EQ(m.mtimes, (std::vector<int64_t>{-1500, 0}));
  EXPECT_EQ(m.stamps[0], (EntryStamp{0, h.manifest.root_hash, 5, -1500, false}));
  EXPECT_EQ(m.stamps[1], (EntryStamp{1, core::Hash32{}, 7, 0, true}));
}

TEST(SharedCatalog, DropOversizedKeepsEntriesAtTheLimit) {
  struct Case {
    uint64_t limit;
    std::vector<std::pair<std::string, uint64_t>> dropped;
    size_t left;
  } cases[] = {
      {100, {}, 3},
      {99, {{"big", 100}}, 2},
      {9, {{"big", 100}, {"mid", 50}}, 1},
  };
  for (auto& k : cases) {
    auto c = catalog_new();
    catalog_add_pending(*c, "/big", "", 100);
    catalog_add_pending(*c, "/small", "", 9);
    catalog_add_pending(*c, "/mid", "", 50);
    // One entry is hashed first, so that the limit of 9 has to drop a pending and a hashed entry
    // in the same call.
    ASSERT_TRUE(catalog_replace_pending(*c, hashed(2, "mid", 50, 1, 1)));
    uint64_t before = c->change_count();
    auto dropped = catalog_drop_oversized(*c, k.limit);
    EXPECT_EQ(dropped, k.dropped) << k.limit;
    EXPECT_EQ(catalog_snapshot(*c).size(), k.left);
    // A call that drops two entries counts as one change, and one that drops nothing as none.
    EXPECT_EQ(c->change_count() - before, dropped.empty() ? 0u : 1u);
  }
}

TEST(SharedCatalog, PositionLookupFallsBackToAScan) {
  std::vector<CatalogEntry> entries;
  for (uint64_t i : {3, 9, 4, 12}) entries.emplace_back(PendingEntry{"n", "", {}, i, 0});
  EXPECT_EQ(catalog_position_of(entries, 3), 0u);
  EXPECT_EQ(catalog_position_of(entries, 4), 2u);  // out of order: found by the scan
  EXPECT_EQ(catalog_position_of(entries, 12), 3u);
  EXPECT_EQ(catalog_position_of(entries, 5), std::nullopt);
}

TEST(SharedCatalog, OpPushJoinsConsecutivePositions) {
  auto c = catalog_new();
  for (int i = 0; i < 4; ++i) catalog_add_pending(*c, "/f" + std::to_string(i), "", 1);
  std::vector<core::CatalogOp> ops;
  auto e0 = c->at(0).value(), e1 = c->at(1).value(), e2 = c->at(2).value();
  // Positions 5, 6 and 7 follow one another and merge into one op at 5; the third push also
  // replaces a row, which gives remove 1 with three files. Position 9 leaves a gap and opens a
  // second op, and its null entry makes that a plain removal.
  catalog_op_push(ops, 5, false, &e0);
  catalog_op_push(ops, 6, false, &e1);
  catalog_op_push(ops, 7, true, &e2);
  catalog_op_push(ops, 9, true, nullptr);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].at, 5u);
  EXPECT_EQ(ops[0].remove, 1u);
  EXPECT_EQ(ops[0].files.size(), 3u);
  EXPECT_EQ(ops[0].mtimes, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(ops[1].at, 9u);
  EXPECT_EQ(ops[1].remove, 1u);
  EXPECT_TRUE(ops[1].files.empty());
}

TEST(SharedCatalog, ReplaceAndRemoveTouchOnlyPendingEntries) {
  auto c = catalog_new();
  catalog_add_pending(*c, "/a", "", 1);
  catalog_add_pending(*c, "/b", "", 2);
  EXPECT_TRUE(catalog_replace_pending(*c, hashed(0, "a", 1, 5, 1)));
  EXPECT_FALSE(catalog_replace_pending(*c, hashed(0, "a", 1, 6, 2)));  // already hashed: first wins
  EXPECT_FALSE(catalog_replace_pending(*c, hashed(7, "z", 1, 6, 2)));  // gone
  EXPECT_FALSE(catalog_remove_pending(*c, 0));
  EXPECT_TRUE(catalog_remove_pending(*c, 1));
  auto m = catalog_file_manifests(*c);
  ASSERT_EQ(m.stamps.size(), 1u);
  EXPECT_EQ(m.mtimes[0], 5);
}

TEST(SharedCatalog, HashedEntryGoesBackToPendingInPlace) {
  auto c = catalog_new();
  for (const char* n : {"/a", "/b", "/c"}) catalog_add_pending(*c, n, std::string("T") + n, 1);
  ASSERT_TRUE(catalog_replace_pending(*c, hashed(1, "b", 9, 5, 1)));
  const uint64_t before = c->change_count();
  EXPECT_FALSE(c->make_pending(0, 4));  // still pending
  EXPECT_FALSE(c->make_pending(7, 4));  // no such entry
  EXPECT_EQ(c->change_count(), before);
  ASSERT_TRUE(c->make_pending(1, ~uint64_t{0}));
  EXPECT_EQ(c->change_count(), before + 1);
  auto rows = catalog_snapshot(*c);
  ASSERT_EQ(rows.size(), 3u);
  // Index and position stay, the size is cut to the maximum and the time returns to 0. The
  // relative path is empty because the hashed entry that replaced "T/b" had none.
  EXPECT_EQ(rows[1], (CatalogRow{"b", "", 1, kMaxWalkedSize, 0, true}));

  c->add_empty_dirs({"x", "y", "z"});
  EXPECT_TRUE(c->remove_empty_dir("y"));
  EXPECT_FALSE(c->remove_empty_dir("y"));
  // x is still there and keeps its place; y was removed, so it comes back at the end.
  c->add_empty_dirs({"y", "x"});
  EXPECT_EQ(c->empty_dirs(), (std::vector<std::string>{"x", "z", "y"}));
}

// Appends, replacements and removals from many threads at once: the entries stay in strictly
// ascending index order, and every index handed out is used once.
TEST(SharedCatalog, ConcurrentChangesKeepIndicesAscending) {
  constexpr int kThreads = 8, kPerThread = 400;
  auto c = catalog_new();
  // Sized before the threads start, and thread t appends just to got[t], so no lock is needed.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint64_t index = catalog_add_pending(*c, "/t" + std::to_string(t) + "/" + std::to_string(i), "", 1);
        got[t].push_back(index);
        if (i % 3 == 1) catalog_replace_pending(*c, hashed(index, "h", 1, 1, 1));
        if (i % 3 == 2) catalog_remove_pending(*c, index);
      }
    });
  for (auto& th : threads) th.join();

  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // Once sorted, the 3200 indices must read 0, 1, 2 and so on; a gap or a repeat breaks the match.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);

  auto indices = c->visit([](const std::vector<CatalogEntry>& entries) {
    std::vector<uint64_t> out;
    for (auto& e : entries) out.push_back(entry_index(e));
    return out;
  });
  // With i from 0 to 399, i % 3 == 2 holds 133 times, so each thread leaves 267 entries and the
  // catalog holds 2136.
  EXPECT_EQ(indices.size(), size_t(kThreads) * (kPerThread - kPerThread / 3));
  for (size_t i = 1; i < indices.size(); ++i) ASSERT_LT(indices[i - 1], indices[i]) << "at position " << i;
}

}  // namespace
}  // namespace vorna::catalog
