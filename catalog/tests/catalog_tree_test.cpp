// A whole added folder: walked, filtered and hashed in parallel, checked against b3sum, and
// hashed again from the cache.
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/hashcache.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/walk.hpp"

namespace vorna::catalog {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Counts the unreadable file too, so kFiles - 1 of them can be hashed.
constexpr int kFiles = 10000;

struct Tree {
  // Members are initialised in order of declaration, so dir has to come before top, which is built
  // from it.
  ScratchDir dir{"tree"};
  fs::path top = dir / "Shared";
  fs::path unreadable;
  std::vector<fs::path> files;  // every regular file, the unreadable one included

  Tree() {
    // A fixed seed gives the same sizes in every run.
    std::mt19937 rng(2024);
    for (int i = 0; i < kFiles - 1; ++i) {
      size_t size;
      int kind = int(rng() % 100);
      // Holds for i = 7, 2007, 4007, 6007 and 8007; i % 3 makes these files 4, 8 or 12 MiB plus up
      // to 999 bytes.
      if (i % 2000 == 7) size = (4u << 20) * (1 + i % 3) + rng() % 1000;  // a few of several chunks
      else if (kind < 5) size = 0;
      else if (kind < 90) size = rng() % 16384;
      else size = 16384 + rng() % (1u << 20);
      fs::path p = top / ("d" + std::to_string(i % 37)) / ("s" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".bin");
      testing::write_file(p, testing::pattern_bytes(size, uint64_t(i)));
      testing::set_mtime(p, 1'600'000'000 + i, 123'000'000);
      files.push_back(p);
    }
    // Gets its content before its mode drops to 0, and goes into files last, so that cutting off
    // the last element leaves the readable ones.
    unreadable = top / "locked.bin";
    testing::write_text(unreadable, "private");
    testing::set_mtime(unreadable, 1'600'000'000);
    ::chmod(unreadable.c_str(), 0);
    files.push_back(unreadable);
    fs::create_directories(top / "empty" / "inner");
    fs::create_directories(top / "also-empty");
    fs::create_directory_symlink(top / "d1", top / "link");
    EXPECT_EQ(::mkfifo((top / "pipe").c_str(), 0644), 0);
  }
};

struct TreeRun {
  CatalogHandle catalog = catalog_new();
  WalkOutput walked;
  NoticeList notices;
  std::map<fs::path, std::string> roots;
};

std::unique_ptr<TreeRun> add_and_hash(const Tree& t) {
  auto rp = std::make_unique<TreeRun>();
  TreeRun& r = *rp;
  walk_filter_source(t.top, "Shared", "", WalkFilter{true}, r.walked);
  std::vector<HashJob> jobs;
  // Each job carries the index its file was given in the catalog, which ties the hash result to
  // its pending entry.
  for (auto& f : r.walked.files) jobs.push_back({catalog_add_pending(*r.catalog, f.path, f.rel_path, f.size), f.path});
  catalog_add_empty_dirs(*r.catalog, r.walked.empty_dirs);
  catalog_changed(*r.catalog);
  // Root could open the locked file and its notice would be missing, so hashing runs without that
  // right.
  testing::run_without_file_override([&] { hash_catalog_parallel(jobs, r.catalog, r.notices); });
  r.catalog->visit([&](const std::vector<CatalogEntry>& entries) {
    for (auto& e : entries) {
      // std::get throws if an entry is still pending, which fails the test.
      auto& h = std::get<HashedEntry>(e);  // no pending entry is left behind
      r.roots[h.path] = testing::hex_of(h.manifest.root_hash);
    }
  });
  return rp;
}

TEST(CatalogTree, TenThousandFilesWalkedHashedAndCached) {
  Tree t;
  auto s0 = hash_cache_stats();
  auto first_run = add_and_hash(t);
  TreeRun& first = *first_run;

  // The walk still lists the locked file; it drops out at hashing, so the roots are one fewer.
  // Following the link would list the files of d1 twice.
  EXPECT_EQ(first.walked.files.size(), size_t(kFiles));
  EXPECT_EQ(first.walked.symlinks, (std::vector<std::string>{"Shared/link (symlink)"}));
  EXPECT_EQ(first.walked.left_out, (std::vector<LeftOutItem>{{"Shared/pipe", std::string(kReasonSpecialFile)}}));
  EXPECT_EQ(first.walked.empty_dirs, (std::vector<std::string>{"Shared/also-empty", "Shared/empty/inner"}));
  EXPECT_EQ(catalog_empty_dirs(*first.catalog), first.walked.empty_dirs);
  EXPECT_EQ(first.notices.items,
            (std::vector<std::string>{"Not shared: " + t.unreadable.string() + " \u2014 Permission denied"}));
  ASSERT_EQ(first.roots.size(), size_t(kFiles - 1));

  std::vector<fs::path> readable(t.files.begin(), t.files.end() - 1);
  auto want = testing::b3sum_many(readable);
  ASSERT_EQ(want.size(), readable.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < readable.size(); ++i) mismatches += first.roots[readable[i]] != want[i];
  EXPECT_EQ(mismatches, 0u);
  // Cache counters are compared as differences, so what was counted before this test does not
  // matter.
  auto s1 = hash_cache_stats();
  EXPECT_EQ(s1.inserts - s0.inserts, uint64_t(kFiles - 1));

  // Unchanged: every root comes from the cache, nothing is read or stored again.
  auto second = add_and_hash(t);
  auto s2 = hash_cache_stats();
  EXPECT_EQ(s2.hits - s1.hits, uint64_t(kFiles - 1));
  EXPECT_EQ(s2.inserts, s1.inserts);
  EXPECT_EQ(second->roots, first.roots);

  // One file touched: that one is read again.
  fs::path touched = readable[4242];
  testing::set_mtime(touched, 1'700'000'000);
  auto third = add_and_hash(t);
  auto s3 = hash_cache_stats();
  // Of 9999 readable files 9998 hit, and the touched one is stored anew; its bytes are the same,
  // so its root is too.
  EXPECT_EQ(s3.hits - s2.hits, uint64_t(kFiles - 2));
  EXPECT_EQ(s3.inserts - s2.inserts, 1u);
  EXPECT_EQ(third->roots, first.roots);
}

}  // namespace
}  // namespace vorna::catalog
