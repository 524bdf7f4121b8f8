#include "vorna/catalog/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

using platform::errno_error;

struct Checked {
  Result<std::optional<core::ChunkSource>> opened;
  std::optional<uint64_t> current_size;  // when it did not open
};

void report_no_longer_shared(std::string_view text) {
  diag::line("[host] " + std::string(text) + " \u2014 no longer shared");
}

// Puts the hashed entry with this index back to pending and hashes it again on a thread of
// its own; nothing when it is gone or already pending.
void prepare_again(const CatalogHandle& catalog, uint64_t index, const std::filesystem::path& path,
                   uint64_t size) {
  {
    std::lock_guard lk(catalog->entries_mutex);
    auto pos = catalog_position_of(catalog->entries, index);
    if (!pos) return;
    const auto* h = std::get_if<HashedEntry>(&catalog->entries[*pos]);
    if (!h) return;
    PendingEntry p;
    p.name = h->manifest.name;
    p.rel_path = h->manifest.rel_path;
    p.eta_ms = std::make_shared<std::atomic<int64_t>>(-1);
    p.index = index;
    p.size = std::min(size, kMaxWalkedSize);
    catalog->entries[*pos] = std::move(p);
  }
  catalog_changed(*catalog);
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

}  // namespace

Result<std::optional<core::ChunkSource>> check_and_open_offered_file(const std::filesystem::path& path,
                                                                     uint64_t size, int64_t mtime_ms,
                                                                     const core::FileManifest& manifest) {
  // Opened without waiting on a pipe, then judged by what was opened.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errno_error(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::Other, std::string(kNoLongerRegular));
  }
  if (static_cast<uint64_t>(st.st_size) != size || mtime_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != mtime_ms) {
    ::close(fd);
    return std::optional<core::ChunkSource>{};
  }
  // The same file that was judged, not whatever the path names by now.
  auto src = core::open_file_shared("/proc/self/fd/" + std::to_string(fd), manifest);
  if (!src) src = core::open_file_shared(path, manifest);
  ::close(fd);
  if (!src) return fail(std::move(src).error());
  return std::optional<core::ChunkSource>(std::move(*src));
}

rt::Task<tl::expected<ServedFile, NotReady>> serve_offered_file(CatalogHandle catalog, uint64_t position,
                                                                std::chrono::milliseconds budget) {
  auto changes = catalog_subscribe(*catalog);
  auto deadline = rt::deadline_after(budget);
  for (;;) {
    bool gone = false, pending = false;
    HashedEntry entry;
    {
      std::lock_guard lk(catalog->entries_mutex);
      if (position >= catalog->entries.size()) {
        gone = true;
      } else if (const auto* h = std::get_if<HashedEntry>(&catalog->entries[position])) {
        entry = *h;
      } else {
        pending = true;
      }
    }
    if (gone) co_return tl::unexpected(NotReady{std::string(kNoLongerOffered)});
    if (pending) {
      if (rt::Clock::now() >= deadline) co_return tl::unexpected(NotReady{std::string(kStillPreparing)});
      auto woke = co_await rt::select_until(deadline, changes.changed());
      if (!woke || !*woke) co_return tl::unexpected(NotReady{std::string(kStillPreparing)});
      continue;
    }

    Checked checked{std::optional<core::ChunkSource>{}, std::nullopt};
    // Only a shared pointer crosses into the blocking pool (g++ 12 mishandles lambdas with
    // non-trivial captures passed by value into a coroutine).
    auto job = std::make_shared<const HashedEntry>(entry);
    auto check = [job]() -> Checked {
      try {
        Checked c{check_and_open_offered_file(job->path, job->hashed_size, job->mtime_ms, job->manifest),
                  std::nullopt};
        if (!c.opened || !*c.opened) {
          struct stat st;
          if (::stat(job->path.c_str(), &st) == 0) c.current_size = static_cast<uint64_t>(st.st_size);
        }
        return c;
      } catch (const std::exception& e) {
        return Checked{fail(e.what()), std::nullopt};
      }
    };
    checked = co_await rt::spawn_blocking(std::move(check));
    if (checked.opened && *checked.opened) {
      ServedFile served;
      served.manifest = std::move(entry.manifest);
      served.source = std::make_shared<core::ChunkSource>(std::move(**checked.opened));
      served.chunk_hashes = std::move(entry.chunk_cvs);
      co_return served;
    }
    prepare_again(catalog, entry.index, entry.path,
                  checked.current_size.value_or(static_cast<uint64_t>(entry.manifest.size)));
    co_return tl::unexpected(NotReady{std::string(kChangedOnSender)});
  }
}

}  // namespace vorna::catalog
