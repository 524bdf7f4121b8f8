#include "vorna/sync/compare.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

// Pass 1 for one file: the entry's verdict, or the destination file to compare further.
std::optional<ToRead> classify(const CompareJob& job, const core::FileManifest& m, int64_t catalog_mtime,
                               std::unordered_set<std::string>& seen, SyncPlanEntry& e) {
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

  fs::path at = job.destination;
  for (size_t i = 0; i < parts->size(); ++i) {
    at /= (*parts)[i];
    auto info = platform::file_info_if_present(at, FollowLinks::No);
    if (!info) return block(kBlockedUnexamined);
    if (!*info) return std::nullopt;  // nothing there (or under a missing parent): New
    const bool last = i + 1 == parts->size();
    if ((*info)->is_symlink()) return block(kBlockedLink);
    if (!last && !(*info)->is_dir()) return block(kBlockedFileForFolder);
    if (last && (*info)->is_dir()) return block(kBlockedFolder);
    if (!last) continue;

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
  return std::nullopt;
}

struct Reader {
  const CompareJob& job;
  uint64_t finished = 0;  // bytes of the files done before this one

  void progress(const ToRead& f, uint64_t read) const {
    if (job.progress) job.progress->compare_done.store(finished + std::min(read, f.size), std::memory_order_relaxed);
    if (job.on_read) job.on_read(f.path, read);
  }

  // The file's root and, when it went by chunks, their chaining values; none when the file
  // could not be read whole.
  struct Hashed {
    Hash32 root{};
    catalog::ChunkHashes cvs;
  };
  std::optional<Hashed> hash(const ToRead& f, uint64_t size, uint64_t chunk) const {
    auto file = platform::File::open_read(f.path, FollowLinks::Yes);
    if (!file) return std::nullopt;
    const uint64_t count = core::chunk_count_of(size, chunk);
    Hashed out;
    if (crypto::cv_chunk_size_ok(chunk) && count >= 2) {
      std::vector<uint8_t> buf(chunk);
      auto cvs = std::make_shared<std::vector<Hash32>>();
      cvs->reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t want = std::min(chunk, size - i * chunk);
        auto got = file->read_at(i * chunk, std::span<uint8_t>(buf.data(), want));
        if (!got || *got != want) return std::nullopt;
        auto cv = crypto::chunk_cv(std::span<const uint8_t>(buf.data(), want), i, chunk);
        if (!cv) return std::nullopt;
        cvs->push_back(*cv);
        progress(f, i * chunk + want);
      }
      out.root = crypto::root_from_cvs(*cvs);
      out.cvs = std::move(cvs);
    } else {
      std::vector<uint8_t> buf(std::clamp(size, kMinBuffer, kMaxBuffer));
      crypto::Blake3 h;
      uint64_t read = 0;
      for (;;) {
        auto got = file->read(buf);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        h.update(std::span<const uint8_t>(buf.data(), *got));
        read += *got;
        progress(f, read);
      }
      out.root = h.finalize();
    }
    return out;
  }
};

}  // namespace

std::string unicode_lower(std::string_view text) {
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

  for (size_t i = 0; i < catalog.files.size(); ++i) {
    const auto& m = catalog.files[i];
    SyncPlanEntry e;
    e.name = m.rel_path.empty() ? m.name : m.rel_path;
    e.index = i;
    e.size = catalog_size(m.size);
    const int64_t mtime = i < catalog.mtimes.size() ? catalog.mtimes[i] : 0;
    if (auto f = classify(job, m, mtime, seen, e)) {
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
  Reader reader{job};
  for (const auto& f : to_read) {
    const auto& m = catalog.files[plan[f.entry].index];
    const uint64_t chunk = m.chunk_size == 0 ? kDefaultChunk
                                             : std::clamp(static_cast<uint64_t>(std::max<int64_t>(m.chunk_size, 0)),
                                                          kMinBuffer, kMaxBuffer);
    const std::string key = f.path.native();
    std::optional<Hash32> root;
    if (auto hit = cache.lookup(key, f.size, f.mtime_ms, chunk); hit.hit) {
      root = hit.root;
    } else {
      const int64_t started = wall_ms_now();
      auto before = catalog::stat_regular_file(f.path);
      if (auto h = before ? reader.hash(f, before->size, chunk) : std::nullopt) {
        root = h->root;
        // Cached only when the file stayed as the walk saw it.
        auto after = platform::file_info(f.path, FollowLinks::Yes);
        if (before->size == f.size && after && after->size == f.size && mtime_ms_of(*after) == f.mtime_ms)
          cache.insert(key, f.size, f.mtime_ms, chunk, started, h->root, h->cvs);
      }
    }
    if (root && *root == m.root_hash) plan[f.entry].kind = PlanKind::Unchanged;
    reader.finished += f.size;
    if (job.progress) job.progress->compare_done.store(reader.finished, std::memory_order_relaxed);
  }
  if (catalog::hash_cache_mode() == catalog::HashCacheMode::Disk) cache.save();
  return plan;
}

}  // namespace vorna::sync
