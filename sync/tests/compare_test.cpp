#include "vorna/sync/compare.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vorna/core/hashtext.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::sync {
namespace {

namespace fs = std::filesystem;
using testsupport::pattern_bytes;
using testsupport::write_bytes;

constexpr int64_t kOld = 1'600'000'000'000;  // ms; long before any hashing starts

void set_mtime(const fs::path& p, int64_t ms) {
  auto f = platform::File::open_read(p, platform::FollowLinks::No);
  ASSERT_TRUE(f);
  const platform::FileTime t{ms / 1000, (ms % 1000) * 1'000'000};
  ASSERT_TRUE(f->set_times(t, t));
}

core::Hash32 b3_root(const fs::path& p) {
  auto hex = testsupport::b3sum(p);
  auto h = core::parse_hash_hex(hex.substr(0, 64));
  EXPECT_TRUE(h) << hex;
  return h ? *h : core::Hash32{};
}

// The sender's catalog and the destination folder under test.
struct Fixture {
  testsupport::TempDir src{"sync-src"};
  testsupport::TempDir dest{"sync-dest"};
  core::Catalog catalog;
  catalog::HashCacheContext cache;
  transfer::ProgressHandle progress = transfer::TransferProgress::create();

  // Offers `bytes` under rel (hashed with b3sum) and returns the manifest's index.
  size_t offer(const std::string& rel, const std::vector<uint8_t>& bytes, int64_t chunk = 65536, int64_t mtime = kOld) {
    const fs::path p = src / ("f" + std::to_string(catalog.files.size()));
    write_bytes(p, bytes);
    core::FileManifest m;
    m.rel_path = rel;
    m.name = rel.substr(rel.rfind('/') + 1);
    m.size = static_cast<int64_t>(bytes.size());
    m.chunk_size = chunk;
    m.root_hash = b3_root(p);
    catalog.files.push_back(m);
    catalog.mtimes.push_back(mtime);
    return catalog.files.size() - 1;
  }
  void place(const std::string& rel, const std::vector<uint8_t>& bytes, int64_t mtime = kOld) {
    const fs::path p = dest / rel;
    fs::create_directories(p.parent_path());
    write_bytes(p, bytes);
    set_mtime(p, mtime);
  }
  std::vector<SyncPlanEntry> compare(bool quick = false, CompareJob::ReadHook on_read = {}) {
    return compare_destination({dest.path(), progress, quick, &cache, std::move(on_read)}, catalog);
  }
};

TEST(CompareDestination, EveryVerdict) {
  Fixture f;
  const auto a = pattern_bytes(200 * 1024 + 7, 1);  // four 64 KiB chunks: hashed by chunks
  const auto b = pattern_bytes(150'000, 2);
  std::vector<uint8_t> b2 = b;
  b2[149'999] ^= 1;

  struct Case {
    std::string rel;
    PlanKind kind;
    std::string_view reason;
  };
  std::vector<Case> cases;
  auto expect = [&](std::string rel, PlanKind k, std::string_view why = {}) { cases.push_back({rel, k, why}); };

  f.offer("Docs/a.txt", a), f.place("Docs/a.txt", a), expect("Docs/a.txt", PlanKind::Unchanged);
  f.offer("docs/A.TXT", a), expect("docs/A.TXT", PlanKind::Blocked, kBlockedDuplicate);
  f.offer("\xc3\x84.txt", b), f.offer("\xc3\xa4.txt", b);  // Ä and ä: one path once lower-cased
  expect("\xc3\x84.txt", PlanKind::New), expect("\xc3\xa4.txt", PlanKind::Blocked, kBlockedDuplicate);
  f.offer("odd.bin", b, 100'000), f.place("odd.bin", b), expect("odd.bin", PlanKind::Unchanged);  // plain BLAKE3
  f.offer("one.bin", b, 1 << 20), f.place("one.bin", b), expect("one.bin", PlanKind::Unchanged);  // one chunk
  f.offer("diff.bin", b), f.place("diff.bin", b2), expect("diff.bin", PlanKind::Changed);
  f.offer("size.bin", b), f.place("size.bin", a), expect("size.bin", PlanKind::Changed);
  f.offer("gone/parent/x", b), expect("gone/parent/x", PlanKind::New);
  f.offer("empty", {}), f.place("empty", {}), expect("empty", PlanKind::Unchanged);
  f.offer("was-empty", {}), f.place("was-empty", b), expect("was-empty", PlanKind::Changed);
  f.offer("pending", b), f.place("pending", b), expect("pending", PlanKind::Changed);
  f.catalog.files.back().pending = true;
  f.offer("file/x", b), f.place("file", b), expect("file/x", PlanKind::Blocked, kBlockedFileForFolder);
  f.offer("folder", b), fs::create_directories(f.dest / "folder/in"), expect("folder", PlanKind::Blocked, kBlockedFolder);
  f.place("real/x", b);
  fs::create_symlink(f.dest / "real", f.dest / "linked");
  f.offer("linked/x", b), expect("linked/x", PlanKind::Blocked, kBlockedLink);  // a link mid-path
  fs::create_symlink(f.dest / "real/x", f.dest / "last-link");
  f.offer("last-link", b), expect("last-link", PlanKind::Blocked, kBlockedLink);
  f.offer("../up", b), expect("../up", PlanKind::Blocked, kBlockedName);
  // A second file along the same folders gets the verdict of what lies along its own path.
  f.offer("linked/y", b), expect("linked/y", PlanKind::Blocked, kBlockedLink);
  f.offer("gone/parent/y", b), expect("gone/parent/y", PlanKind::New);
  f.offer("file/y/z", b), expect("file/y/z", PlanKind::Blocked, kBlockedFileForFolder);
  f.offer("Docs/b.txt", b), f.place("Docs/b.txt", b2), expect("Docs/b.txt", PlanKind::Changed);
  f.offer("real/x", b), expect("real/x", PlanKind::Unchanged);

  const auto plan = f.compare();
  ASSERT_EQ(plan.size(), cases.size());
  uint64_t read_total = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].rel);
    EXPECT_EQ(plan[i].name, cases[i].rel);
    EXPECT_EQ(plan[i].index, i);
    EXPECT_EQ(plan[i].size, static_cast<uint64_t>(f.catalog.files[i].size));
    EXPECT_EQ(plan[i].kind, cases[i].kind);
    EXPECT_EQ(plan[i].reason, cases[i].reason);
  }
  // Read: Docs/a.txt, odd.bin, one.bin, diff.bin, Docs/b.txt and real/x (equal non-zero sizes,
  // not pending).
  read_total = a.size() + 5 * b.size();
  EXPECT_EQ(f.progress->compare_total.load(), read_total);
  EXPECT_EQ(f.progress->compare_done.load(), read_total);
}

TEST(CompareDestination, QuickModeWindowAndHashCache) {
  Fixture f;
  const auto bytes = pattern_bytes(300'000, 3);
  auto other = bytes;
  other[0] ^= 0xff;  // same size, other content: only reading tells
  for (int64_t delta : {1999, 2000, -1999}) {
    const std::string rel = "q" + std::to_string(delta);
    f.offer(rel, bytes, 65536, kOld + delta);
    f.place(rel, other, kOld);
  }
  const auto quick = f.compare(true);
  EXPECT_EQ(quick[0].kind, PlanKind::Unchanged);
  EXPECT_EQ(quick[1].kind, PlanKind::Changed);
  EXPECT_EQ(quick[2].kind, PlanKind::Unchanged);
  EXPECT_EQ(f.progress->compare_total.load(), bytes.size());  // only the 2,000 ms one was read
  const auto full = f.compare(false);
  for (const auto& e : full) EXPECT_EQ(e.kind, PlanKind::Changed) << e.name;

  // A file whose bytes match is cached; the next comparison trusts the cache (a same-size
  // rewrite with the old time restored is not read again).
  Fixture g;
  g.offer("c", bytes);
  g.place("c", bytes);
  EXPECT_EQ(g.compare()[0].kind, PlanKind::Unchanged);
  EXPECT_EQ(g.cache.stats().inserts, 1u);
  g.place("c", other);
  const auto hits = g.cache.stats().hits;
  EXPECT_EQ(g.compare()[0].kind, PlanKind::Unchanged);
  EXPECT_EQ(g.cache.stats().hits, hits + 1);
}

TEST(CompareDestination, FileGrowingWhileReadIsNotCached) {
  Fixture f;
  const auto bytes = pattern_bytes(4 * 65536, 4);
  f.offer("grows", bytes);
  f.place("grows", bytes);
  bool appended = false;
  auto grow = [&](const fs::path& p, uint64_t) {
    if (appended) return;
    appended = true;
    auto w = platform::File::create(p, {});
    ASSERT_TRUE(w);
    const uint8_t more[3] = {1, 2, 3};
    ASSERT_TRUE(w->write_at(bytes.size(), more));
  };
  // The verdict comes from the bytes read (the chunks of the size seen first), but nothing is
  // cached for a file that changed meanwhile.
  EXPECT_EQ(f.compare(false, grow)[0].kind, PlanKind::Unchanged);
  EXPECT_TRUE(appended);
  EXPECT_EQ(f.cache.stats().inserts, 0u);
}

// Many files read side by side, single-chunk ones and ones hashed by chunks, each changed in a
// different place or not at all: every verdict is the file's own, the cached chaining values
// are in chunk order, and the progress ends at the total.
TEST(CompareDestination, ManyFilesReadTogetherKeepTheirOwnVerdicts) {
  Fixture f;
  std::vector<bool> same;
  for (int i = 0; i < 40; ++i) {
    const size_t size = i % 3 == 0 ? 9 * 65536 + 100 + i : 30'000 + 17 * i;  // several chunks, or one
    const auto bytes = pattern_bytes(size, 100 + i);
    auto placed = bytes;
    const bool changed = i % 4 == 1;
    if (changed) placed[(size / 40) * (i % 40)] ^= 0x5a;  // a different place in each file
    f.offer("d" + std::to_string(i % 5) + "/f" + std::to_string(i), bytes);
    f.place("d" + std::to_string(i % 5) + "/f" + std::to_string(i), placed);
    same.push_back(!changed);
  }
  const auto plan = f.compare();
  ASSERT_EQ(plan.size(), same.size());
  for (size_t i = 0; i < plan.size(); ++i)
    EXPECT_EQ(plan[i].kind, same[i] ? PlanKind::Unchanged : PlanKind::Changed) << plan[i].name;
  EXPECT_EQ(f.progress->compare_done.load(), f.progress->compare_total.load());
  // Cached roots (and chunk values) are those of the bytes on disk: the next comparison hits
  // for every file and gives the same verdicts.
  const auto hits = f.cache.stats().hits;
  EXPECT_EQ(f.cache.stats().inserts, same.size());
  EXPECT_EQ(f.compare(), plan);
  EXPECT_EQ(f.cache.stats().hits, hits + same.size());
  for (size_t i = 0; i < plan.size(); i += 3) {
    const fs::path p = f.dest / plan[i].name;
    auto hit = f.cache.lookup(p.native(), fs::file_size(p), kOld, 65536);
    ASSERT_TRUE(hit.hit && hit.chunk_hashes) << plan[i].name;
    EXPECT_EQ(hit.root, b3_root(p)) << plan[i].name;
    EXPECT_EQ(crypto::root_from_cvs(*hit.chunk_hashes), hit.root) << plan[i].name;
  }
}

TEST(UnicodeLower, FullCaseMapping) {
  const std::map<std::string, std::string> cases = {
      {"Docs/A.TXT", "docs/a.txt"}, {"A-Z_09.@[`{", "a-z_09.@[`{"}, {"\xc3\x84", "\xc3\xa4"},
      {"\xc3\x84X/Y", "\xc3\xa4x/y"}, {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

}  // namespace
}  // namespace vorna::sync
