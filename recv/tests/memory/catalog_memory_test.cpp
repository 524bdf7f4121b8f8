// What a catalog costs the receiver against what its budget counts. Every operator new and
// delete of this program goes through a counter of live heap bytes with its high-water mark,
// so a session's peak is a figure, not a sample of resident memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "offered_catalog.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted_new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t live = g_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
  for (int64_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(int64_t(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace vorna::recv {
namespace {

using namespace session_test;

// The peak of live heap bytes from the listing until every file is a pending request, above
// what was live before the session started: the copies the session, the screens' view and rows,
// the requests and the selection hold.
struct Peak {
  int64_t growth = 0;
  bool listed = false, asked = false;
};
Peak selection_peak(uint64_t files, size_t path_bytes) {
  int64_t before = 0;
  Peak out;
  const auto o = offer_catalog(files, path_bytes, [&](OfferStage stage) {
    if (stage == OfferStage::Before) before = g_live.load();
    if (stage == OfferStage::Listed) g_peak.store(g_live.load());
    if (stage == OfferStage::Asked) out.growth = g_peak.load() - before;
  });
  out.listed = o.listed;
  out.asked = o.asked;
  return out;
}

// Long paths, all selected: what the receiver holds stays within what its budget counts for
// the entries (and a fixed allowance for the session itself), so a catalog the budget lets in
// cannot take more than the budget.
TEST(CatalogMemory, SelectingEveryFileOfLongPathsStaysWithinWhatTheBudgetCounts) {
  struct Case {
    uint64_t files;
    size_t path_bytes;
  } cases[] = {{2000, 3700}, {6000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files of " + std::to_string(c.path_bytes) + "-byte paths");
    const auto peak = selection_peak(c.files, c.path_bytes);
    ASSERT_TRUE(peak.listed);
    ASSERT_TRUE(peak.asked);
    uint64_t counted = 0;
    for (uint64_t i = 0; i < c.files; ++i) counted += file_entry_memory(long_path_entry(i, c.path_bytes), "");
    RecordProperty("held_" + std::to_string(c.path_bytes), std::to_string(peak.growth));
    RecordProperty("counted_" + std::to_string(c.path_bytes), std::to_string(counted));
    const int64_t session_allowance = 2 << 20;
    EXPECT_LE(peak.growth, int64_t(counted) + session_allowance)
        << "held " << peak.growth << " bytes, counted " << counted;
  }
}

// Files of long paths saved into the destination, on the small files' road and on the road of
// partial files: what the destination keeps for each file once it is published stays a small
// fixed part, never a copy of the file's path, which the catalog's budget has no room for.
TEST(CatalogMemory, SavedFilesOfLongPathsKeepNoCopyOfTheirPaths) {
  constexpr uint64_t kFiles = 1000;
  constexpr size_t kPathBytes = 3700;
  constexpr int64_t kPerFile = 256;
  for (bool small_road : {true, false}) {
    SCOPED_TRACE(small_road ? "small files" : "partial files");
    testsupport::TempDir dst;
    FolderSink sink(dst.path());
    std::vector<core::FileManifest> files;
    std::vector<std::vector<std::string>> comps;
    for (uint64_t i = 0; i < kFiles; ++i) {
      files.push_back(long_path_entry(i, kPathBytes));
      auto c = rel_path_components(files.back().rel_path);
      ASSERT_TRUE(c);
      comps.push_back(std::move(*c));
    }
    const std::vector<uint8_t> byte{'x'};
    auto save = [&](size_t i) -> std::string {
      if (small_road) {
        auto p = sink.prepare_file(comps[i], files[i], 0);
        if (!p || !*p) return p ? "not on the small files' road" : p.error().text;
        if (auto r = (*p)->create(); !r) return r.error().text;
        if (auto r = (*p)->write_all(byte); !r) return r.error().text;
        auto at = (*p)->publish();
        return at ? std::string() : at.error().text;
      }
      if (auto r = sink.reserve(comps[i], files[i]); !r) return r.error().text;
      if (auto f = sink.open_partial(comps[i]); !f) return f.error().text;
      auto at = sink.publish(comps[i]);
      return at ? std::string() : at.error().text;
    };
    // The first file makes the folders and the handle the sink keeps of them.
    ASSERT_EQ(save(0), "");
    const int64_t before = g_live.load();
    for (uint64_t i = 1; i < kFiles; ++i) ASSERT_EQ(save(i), "") << "file " << i;
    const int64_t held = g_live.load() - before;
    EXPECT_LE(held, int64_t(kFiles - 1) * kPerFile) << "held " << held << " bytes for " << kFiles - 1 << " files";
  }
}

// The screens' record of saved files counts every file, but keeps only the newest paths: past
// those, a file of a long path saved adds nothing to it.
TEST(CatalogMemory, TheSavedFilesRecordKeepsOnlyTheNewestPaths) {
  const std::string path(3700, 'p');
  constexpr uint64_t kMore = 1000;
  ReceivedFiles r;
  for (uint64_t i = 0; i < kMaxSavedPaths; ++i) record_saved_path(r, path + std::to_string(i), 1);
  const int64_t before = g_live.load();
  for (uint64_t i = 0; i < kMore; ++i) record_saved_path(r, path + std::to_string(kMaxSavedPaths + i), 2);
  const int64_t held = g_live.load() - before;
  EXPECT_LE(held, 16 * 1024) << "held " << held << " bytes more for " << kMore << " files";
  EXPECT_EQ(r.files, kMaxSavedPaths + kMore);
  EXPECT_EQ(r.bytes, kMaxSavedPaths + 2 * kMore);
  ASSERT_EQ(r.paths.size(), kMaxSavedPaths);
  EXPECT_EQ(r.paths.front(), path + std::to_string(kMore));
  EXPECT_EQ(r.paths.back(), path + std::to_string(kMaxSavedPaths + kMore - 1));
}

}  // namespace
}  // namespace vorna::recv
