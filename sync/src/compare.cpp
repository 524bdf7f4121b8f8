#include "vorna/sync/compare.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/recv/paths.hpp"

namespace vorna::sync {

namespace fs = std::filesystem;
using platform::FollowLinks;
using core::Hash32;

namespace {

constexpr uint64_t kMinBuffer = 65536;
constexpr uint64_t kMaxBuffer = 67108864;
constexpr uint64_t kDefaultChunk = 4194304;

struct ToRead {
  fs::path path;
  size_t entry = 0;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};

uint64_t catalog_size(int64_t size) { return size < 0 ? 0 : static_cast<uint64_t>(size); }

int64_t wall_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t mtime_ms_of(const platform::FileInfo& i) {
  return catalog::mtime_ms_from(i.modified.sec, i.modified.nsec);
}

// What the walk found at a folder on the way to a file, kept by the folder's relative path:
// the files of one folder look at its parents once.
enum class Along { Folder, Missing, Link, NotFolder, Unexamined };
using FolderVerdicts = std::unordered_map<std::string, Along>;

Along examine_along(const fs::path& at) {
  auto info = platform::file_info_if_present(at, FollowLinks::No);
  if (!info) return Along::Unexamined;
  if (!*info) return Along::Missing;
  if ((*info)->is_symlink()) return Along::Link;
  if (!(*info)->is_dir()) return Along::NotFolder;
  return Along::Folder;
}

// Pass 1 for one file: the entry's verdict, or the destination file to compare further.
std::optional<ToRead> classify(const CompareJob& job, const core::FileManifest& m, int64_t catalog_mtime,
                               std::unordered_set<std::string>& seen, FolderVerdicts& folders, SyncPlanEntry& e) {
  auto block = [&](std::string_view why) {
    e.kind = PlanKind::Blocked;
    e.reason = std::string(why);
    return std::nullopt;
  };
  auto parts = recv::rel_path_components(e.name);
  if (!parts) return block(kBlockedName);
  std::string joined;
  for (const auto& c : *parts) joined += (joined.empty() ? "" : "/") + c;
  if (!seen.insert(unicode_lower(joined)).second) return block(kBlockedDuplicate);

  std::string rel;
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    if (i > 0) rel += '/';
    rel += (*parts)[i];
    auto [it, fresh] = folders.try_emplace(rel, Along::Folder);
    if (fresh) it->second = examine_along(job.destination / rel);
    switch (it->second) {
      case Along::Folder: continue;
      case Along::Missing: return std::nullopt;  // under a missing parent: New
      case Along::Link: return block(kBlockedLink);
      case Along::NotFolder: return block(kBlockedFileForFolder);
      case Along::Unexamined: return block(kBlockedUnexamined);
    }
  }
  const fs::path at = job.destination / joined;
  auto info = platform::file_info_if_present(at, FollowLinks::No);
  if (!info) return block(kBlockedUnexamined);
  if (!*info) return std::nullopt;  // nothing there: New
  if ((*info)->is_symlink()) return block(kBlockedLink);
  if ((*info)->is_dir()) return block(kBlockedFolder);

  const uint64_t size = (*info)->size;
  const int64_t mtime = mtime_ms_of(**info);
  e.kind = PlanKind::Changed;
  if (m.pending || size != catalog_size(m.size)) return std::nullopt;
  if (size == 0) {
    e.kind = PlanKind::Unchanged;
    return std::nullopt;
  }
  if (job.quick && mtime != 0 && catalog_mtime > 0 &&
      (mtime > catalog_mtime ? mtime - catalog_mtime : catalog_mtime - mtime) < kQuickWindowMs) {
    e.kind = PlanKind::Unchanged;
    return std::nullopt;
  }
  return ToRead{at, 0, size, mtime};
}

// Pass 2 for the files that need reading: each file, or each chunk of a file hashed by chunks,
// is one piece of work, taken in list order by a few threads.
class Hasher {
 public:
  Hasher(const CompareJob& job, std::vector<ToRead>& files, const std::vector<uint64_t>& chunks)
      : job_(job), files_(files), chunk_(chunks), state_(files.size()) {}

  struct State {
    std::optional<uint64_t> size;  // from the metadata before opening; none: cannot be read
    uint64_t count = 0;            // chunks; 0: plain hashing
    std::vector<Hash32> cvs;
    std::atomic<bool> failed{false};
    Hash32 plain{};
    int64_t started = 0;
  };

  // The pieces of work: (file, chunk) pairs, chunk ~0 for plain hashing of the whole file.
  void plan(const std::vector<size_t>& which) {
    for (size_t i : which) {
      auto& st = state_[i];
      st.started = wall_ms_now();
      auto before = catalog::stat_regular_file(files_[i].path);
      if (!before) continue;
      st.size = before->size;
      const uint64_t count = core::chunk_count_of(*st.size, chunk_[i]);
      if (crypto::cv_chunk_size_ok(chunk_[i]) && count >= 2) {
        st.count = count;
        st.cvs.resize(count);
        for (uint64_t c = 0; c < count; ++c) work_.push_back({i, c});
      } else {
        work_.push_back({i, kPlain});
      }
    }
  }

  void run() {
    const size_t threads = std::min<size_t>(work_.size(), kThreads);
    if (threads <= 1) {
      work();
      return;
    }
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back([this] { work(); });
    for (auto& t : pool) t.join();
  }

  // The file's root, none when it could not be read whole; with its chaining values when it
  // went by chunks.
  std::optional<Hash32> root(size_t i, catalog::ChunkHashes* cvs) const {
    const auto& st = state_[i];
    if (!st.size || st.failed.load()) return std::nullopt;
    if (st.count == 0) return st.plain;
    auto list = std::make_shared<const std::vector<Hash32>>(st.cvs);
    *cvs = list;
    return crypto::root_from_cvs(*list);
  }
  const State& state(size_t i) const { return state_[i]; }

 private:
  static constexpr uint64_t kPlain = ~uint64_t{0};
  static constexpr size_t kThreads = 8;

  void work() {
    std::vector<uint8_t> buf;
    for (;;) {
      const size_t n = next_.fetch_add(1);
      if (n >= work_.size()) return;
      const auto [i, c] = work_[n];
      auto& st = state_[i];
      if (st.failed.load()) continue;
      if (!piece(i, c, buf)) st.failed.store(true);
    }
  }

  bool piece(size_t i, uint64_t c, std::vector<uint8_t>& buf) {
    const ToRead& f = files_[i];
    auto& st = state_[i];
    auto file = platform::File::open_read(f.path, FollowLinks::Yes);
    if (!file) return false;
    const uint64_t size = *st.size;
    const uint64_t chunk = chunk_[i];
    if (c != kPlain) {
      const uint64_t want = std::min(chunk, size - c * chunk);
      buf.resize(std::max<size_t>(buf.size(), chunk));
      auto got = file->read_at(c * chunk, std::span<uint8_t>(buf.data(), want));
      if (!got || *got != want) return false;
      auto cv = crypto::chunk_cv(std::span<const uint8_t>(buf.data(), want), c, chunk);
      if (!cv) return false;
      st.cvs[c] = *cv;
      progress(f, want, want, c * chunk + want);
      return true;
    }
    buf.resize(std::max<size_t>(buf.size(), std::clamp(size, kMinBuffer, kMaxBuffer)));
    const std::span<uint8_t> into(buf.data(), std::clamp(size, kMinBuffer, kMaxBuffer));
    crypto::Blake3 h;
    uint64_t read = 0;
    for (;;) {
      auto got = file->read(into);
      if (!got) return false;
      if (*got == 0) break;
      h.update(std::span<const uint8_t>(buf.data(), *got));
      const uint64_t counted = std::min(read + *got, f.size) - std::min(read, f.size);
      read += *got;
      progress(f, *got, counted, read);
    }
    st.plain = h.finalize();
    return true;
  }

  void progress(const ToRead& f, uint64_t /*got*/, uint64_t counted, uint64_t read_of_file) {
    const uint64_t done = done_.fetch_add(counted, std::memory_order_relaxed) + counted;
    if (job_.progress) job_.progress->compare_done.store(done, std::memory_order_relaxed);
    if (job_.on_read) {
      std::lock_guard lk(hook_mu_);
      job_.on_read(f.path, read_of_file);
    }
  }

  const CompareJob& job_;
  std::vector<ToRead>& files_;
  const std::vector<uint64_t>& chunk_;
  std::vector<State> state_;
  std::vector<std::pair<size_t, uint64_t>> work_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> done_{0};
  std::mutex hook_mu_;
};

}  // namespace

uint64_t compare_chunk_size(int64_t manifest_chunk_size) {
  if (manifest_chunk_size == 0) return kDefaultChunk;
  return std::clamp(static_cast<uint64_t>(std::max<int64_t>(manifest_chunk_size, 0)), kMinBuffer, kMaxBuffer);
}

void remember_saved_roots(const core::Catalog& catalog, const std::vector<uint64_t>& indices,
                          const std::vector<std::string>& paths, int64_t started_ms,
                          catalog::HashCacheContext* cache_in) {
  catalog::HashCacheContext& cache = cache_in ? *cache_in : catalog::HashCacheContext::process();
  for (size_t i = 0; i < indices.size() && i < paths.size(); ++i) {
    if (indices[i] >= catalog.files.size()) continue;
    const auto& m = catalog.files[indices[i]];
    if (m.pending || m.size <= 0) continue;
    auto info = platform::file_info(fs::path(paths[i]), FollowLinks::No);
    if (!info || info->is_symlink() || info->is_dir() || info->size != static_cast<uint64_t>(m.size)) continue;
    cache.insert(paths[i], info->size, mtime_ms_of(*info), compare_chunk_size(m.chunk_size), started_ms, m.root_hash,
                 nullptr);
  }
}

std::string unicode_lower(std::string_view text) {
  // Plain ASCII lower-cases the same way without the Unicode tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<SyncPlanEntry> compare_destination(const CompareJob& job, const core::Catalog& catalog) {
  catalog::HashCacheContext& cache = job.cache ? *job.cache : catalog::HashCacheContext::process();
  std::vector<SyncPlanEntry> plan;
  plan.reserve(catalog.files.size());
  std::vector<ToRead> to_read;
  std::unordered_set<std::string> seen;
  FolderVerdicts folders;

  for (size_t i = 0; i < catalog.files.size(); ++i) {
    const auto& m = catalog.files[i];
    SyncPlanEntry e;
    e.name = m.rel_path.empty() ? m.name : m.rel_path;
    e.index = i;
    e.size = catalog_size(m.size);
    const int64_t mtime = i < catalog.mtimes.size() ? catalog.mtimes[i] : 0;
    if (auto f = classify(job, m, mtime, seen, folders, e)) {
      f->entry = plan.size();
      to_read.push_back(std::move(*f));
    }
    plan.push_back(std::move(e));
  }

  uint64_t total = 0;
  for (const auto& f : to_read) total += f.size;
  if (job.progress) {
    job.progress->compare_done.store(0, std::memory_order_relaxed);
    job.progress->compare_total.store(total, std::memory_order_relaxed);
  }
  // Chunk sizes, then the hash cache; only its misses are read.
  std::vector<uint64_t> chunks(to_read.size());
  std::vector<std::optional<Hash32>> roots(to_read.size());
  std::vector<size_t> misses;
  for (size_t i = 0; i < to_read.size(); ++i) {
    const auto& f = to_read[i];
    const auto& m = catalog.files[plan[f.entry].index];
    chunks[i] = compare_chunk_size(m.chunk_size);
    if (auto hit = cache.lookup(f.path.native(), f.size, f.mtime_ms, chunks[i]); hit.hit) roots[i] = hit.root;
    else misses.push_back(i);
  }
  Hasher hasher(job, to_read, chunks);
  hasher.plan(misses);
  hasher.run();
  for (size_t i : misses) {
    const auto& f = to_read[i];
    catalog::ChunkHashes cvs;
    roots[i] = hasher.root(i, &cvs);
    if (!roots[i]) continue;
    // Cached only when the file stayed as the walk saw it.
    const auto& st = hasher.state(i);
    auto after = platform::file_info(f.path, FollowLinks::Yes);
    if (*st.size == f.size && after && after->size == f.size && mtime_ms_of(*after) == f.mtime_ms)
      cache.insert(f.path.native(), f.size, f.mtime_ms, chunks[i], st.started, *roots[i], cvs);
  }
  for (size_t i = 0; i < to_read.size(); ++i) {
    const auto& f = to_read[i];
    if (roots[i] && *roots[i] == catalog.files[plan[f.entry].index].root_hash) plan[f.entry].kind = PlanKind::Unchanged;
  }
  if (job.progress) job.progress->compare_done.store(total, std::memory_order_relaxed);
  if (job.save_cache) save_compare_cache(&cache);
  return plan;
}

void save_compare_cache(catalog::HashCacheContext* cache) {
  (cache ? *cache : catalog::HashCacheContext::process()).save_now();
}

}  // namespace vorna::sync
