#include "vorna/catalog/serve.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::catalog {

namespace {

struct Checked {
  Result<std::optional<core::ChunkSource>> opened;
  std::optional<uint64_t> current_size;  // when it changed
};

void report_no_longer_shared(std::string_view text) {
  diag::line("[host] " + std::string(text) + " \u2014 no longer shared");
}

// Puts the hashed entry with this index back to pending and hashes it again on a thread of
// its own; nothing when it is gone or already pending.
void prepare_again(const CatalogHandle& catalog, uint64_t index, const std::filesystem::path& path,
                   uint64_t size) {
  if (!catalog->make_pending(index, size)) return;
  try {
    std::thread([catalog, index, path] {
      auto r = hash_catalog_file(catalog, index, path);
      if (!r) report_no_longer_shared(r.error().text);
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody would ever hash it: take it out rather than leave it pending for good.
    catalog_remove_pending(*catalog, index);
    report_no_longer_shared(utf8::lossy(path.native()) + ": " + e.what());
  }
}

// Opened as it was found and judged by what was opened; the size it has now when it changed.
Checked check_file(const std::filesystem::path& path, const SourceId& source, uint64_t size, int64_t mtime_ms,
                   const core::FileManifest& manifest) {
  auto file = open_catalogued_file(path, source);
  if (!file) return Checked{tl::unexpected(std::move(file).error()), {}};
  auto st = file->info();
  if (!st) return Checked{tl::unexpected(std::move(st).error()), {}};
  if (st->size != size || mtime_ms_from(st->modified.sec, st->modified.nsec) != mtime_ms)
    return Checked{std::optional<core::ChunkSource>{}, st->size};
  // The same file that was judged, not whatever the path names by now.
  auto src = core::open_file_shared(std::move(*file), manifest);
  if (!src) return Checked{tl::unexpected(std::move(src).error()), {}};
  return Checked{std::optional<core::ChunkSource>(std::move(*src)), {}};
}

}  // namespace

Result<std::optional<core::ChunkSource>> check_and_open_offered_file(const std::filesystem::path& path,
                                                                     const SourceId& source, uint64_t size,
                                                                     int64_t mtime_ms,
                                                                     const core::FileManifest& manifest) {
  return check_file(path, source, size, mtime_ms, manifest).opened;
}

namespace {

// Blocking: the entry's file checked against what was hashed, and opened.
Checked check_entry(const HashedEntry& job) {
  try {
    return check_file(job.path, job.source, job.hashed_size, job.mtime_ms, job.manifest);
  } catch (const std::exception& e) {
    return Checked{fail(e.what()), std::nullopt};
  }
}

// The served file when the check opened it; otherwise the entry goes back to pending.
tl::expected<ServedFile, NotReady> finish_entry(const CatalogHandle& catalog, HashedEntry& entry, Checked& checked) {
  if (checked.opened && *checked.opened) {
    ServedFile served;
    served.manifest = std::move(entry.manifest);
    served.source = std::make_shared<core::ChunkSource>(std::move(**checked.opened));
    served.chunk_hashes = std::move(entry.chunk_cvs);
    return served;
  }
  prepare_again(catalog, entry.index, entry.path,
                checked.current_size.value_or(static_cast<uint64_t>(entry.manifest.size)));
  return tl::unexpected(NotReady{std::string(kChangedOnSender)});
}

}  // namespace

EntryLocator at_position(uint64_t position) {
  return [position](const std::vector<CatalogEntry>& entries) -> std::optional<size_t> {
    if (position < entries.size()) return size_t(position);
    return std::nullopt;
  };
}

rt::Task<tl::expected<ServedFile, NotReady>> serve_offered_file(CatalogHandle catalog, uint64_t position,
                                                                std::chrono::milliseconds budget) {
  return serve_offered_file(std::move(catalog), at_position(position), budget);
}

rt::Task<tl::expected<ServedFile, NotReady>> serve_offered_file(CatalogHandle catalog, EntryLocator locate,
                                                                std::chrono::milliseconds budget) {
  auto changes = catalog_subscribe(*catalog);
  auto deadline = rt::deadline_after(budget);
  for (;;) {
    bool gone = false, pending = false;
    HashedEntry entry;
    // Located and copied under one hold of the lock: a removal in between cannot shift it.
    auto e = catalog->visit([&](const std::vector<CatalogEntry>& entries) -> std::optional<CatalogEntry> {
      const auto p = locate(entries);
      if (!p || *p >= entries.size()) return std::nullopt;
      return entries[*p];
    });
    if (!e) {
      gone = true;
    } else if (auto* h = std::get_if<HashedEntry>(&*e)) {
      entry = std::move(*h);
    } else {
      pending = true;
    }
    if (gone) co_return tl::unexpected(NotReady{std::string(kNoLongerOffered)});
    if (pending) {
      if (rt::Clock::now() >= deadline) co_return tl::unexpected(NotReady{std::string(kStillPreparing)});
      auto woke = co_await rt::select_until(deadline, changes.changed());
      if (!woke || !*woke) co_return tl::unexpected(NotReady{std::string(kStillPreparing)});
      continue;
    }

    // Only a shared pointer crosses into the blocking pool (g++ 12 mishandles lambdas with
    // non-trivial captures passed by value into a coroutine).
    auto job = std::make_shared<const HashedEntry>(entry);
    auto check = [job]() { return check_entry(*job); };
    Checked checked = co_await rt::spawn_blocking(std::move(check));
    co_return finish_entry(catalog, entry, checked);
  }
}

void offered_file_changed(const CatalogHandle& catalog, const EntryLocator& locate) {
  auto entry = catalog->visit([&](const std::vector<CatalogEntry>& entries) -> std::optional<HashedEntry> {
    const auto p = locate(entries);
    if (!p || *p >= entries.size()) return std::nullopt;
    if (const auto* h = std::get_if<HashedEntry>(&entries[*p])) return *h;
    return std::nullopt;
  });
  if (!entry) return;
  auto info = platform::file_info(entry->path, platform::FollowLinks::No);
  prepare_again(catalog, entry->index, entry->path,
                info ? info->size : static_cast<uint64_t>(std::max<int64_t>(entry->manifest.size, 0)));
}

rt::Task<std::vector<tl::expected<ServedFile, NotReady>>> serve_offered_files(CatalogHandle catalog,
                                                                             std::vector<EntryLocator> locates,
                                                                             std::chrono::milliseconds budget) {
  std::vector<std::optional<tl::expected<ServedFile, NotReady>>> out(locates.size());
  // The entries, located and copied under one hold of the lock; a pending one waits alone below.
  std::vector<std::optional<CatalogEntry>> found = catalog->visit([&](const std::vector<CatalogEntry>& entries) {
    std::vector<std::optional<CatalogEntry>> f;
    f.reserve(locates.size());
    for (const auto& locate : locates) {
      const auto p = locate(entries);
      f.push_back(p && *p < entries.size() ? std::optional<CatalogEntry>(entries[*p]) : std::nullopt);
    }
    return f;
  });
  auto jobs = std::make_shared<std::vector<HashedEntry>>();
  std::vector<size_t> job_of;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) {
      out[i] = tl::unexpected(NotReady{std::string(kNoLongerOffered)});
    } else if (auto* h = std::get_if<HashedEntry>(&*found[i])) {
      jobs->push_back(std::move(*h));
      job_of.push_back(i);
    }
  }
  if (!jobs->empty()) {
    // One trip to the blocking pool for all the hashed entries.
    auto check = [jobs]() {
      std::vector<Checked> c;
      c.reserve(jobs->size());
      for (const auto& job : *jobs) c.push_back(check_entry(job));
      return c;
    };
    std::vector<Checked> checked = co_await rt::spawn_blocking(std::move(check));
    for (size_t k = 0; k < jobs->size(); ++k) out[job_of[k]] = finish_entry(catalog, (*jobs)[k], checked[k]);
  }
  std::vector<tl::expected<ServedFile, NotReady>> served;
  served.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i]) {
      auto one = co_await serve_offered_file(catalog, std::move(locates[i]), budget);
      out[i] = std::move(one);
    }
    served.push_back(std::move(*out[i]));
  }
  co_return served;
}

}  // namespace vorna::catalog
