#include "vorna/catalog/hashing.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

#include "vorna/base/text.hpp"
#include "vorna/base/texts.hpp"
#include "vorna/catalog/hashcache.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMinReadBuffer = 65536;
constexpr size_t kMaxReadBuffer = 64u << 20;

using platform::File;
using platform::FollowLinks;

std::string display(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

auto no_longer_regular() { return fail(ErrorKind::Other, std::string(kNoLongerRegular)); }

// The failure to open `name` in `dir`: no longer a regular file when a link is there, or
// something other than a folder where one was walked through; the error itself otherwise.
tl::unexpected<Error> refused_at(const platform::Dir& dir, const std::filesystem::path& name, bool folder,
                                 Error error) {
  auto st = dir.info(name.native(), FollowLinks::No);
  if (st && (st->is_symlink() || (folder && !st->is_dir()))) return no_longer_regular();
  return tl::unexpected(std::move(error));
}

// The added folder, refused when it is no longer the one added: a link now where a folder was,
// or another folder (another device or inode) at its path or at the end of the link chosen.
Result<platform::Dir> open_added_root(const std::filesystem::path& root, const std::optional<AddedRoot>& added) {
  if (!added) return platform::Dir::open(root, FollowLinks::Yes);
  auto dir = platform::Dir::open(root, added->through_link ? FollowLinks::Yes : FollowLinks::No);
  if (!dir) {
    auto st = platform::file_info(root, FollowLinks::No);
    if (st && (st->is_symlink() || !st->is_dir())) return no_longer_regular();
    return tl::unexpected(std::move(dir).error());
  }
  auto st = VORNA_TRY(dir->info(".", FollowLinks::No));
  if (FileKey{st.device, st.inode} != added->key) return no_longer_regular();
  return dir;
}

// What the hashing reads: in an added folder, a plain file saved anew in its place (another
// inode, as editors save) is taken under its own key, no link being followed on the way; a file
// added on its own is reached as it was given, so only the file catalogued.
Result<File> open_for_hashing(const std::filesystem::path& path, const SourceId& source) {
  if (source.below_root == 0) return open_catalogued_file(path, source);
  SourceId in_place = source;
  in_place.key.reset();
  return open_catalogued_file(path, in_place);
}

int64_t wall_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

// One chunked file being read, possibly by several threads: each claims the next chunk,
// reads it at its offset into its own buffer and stores the chunk's chaining value.
struct ChunkedRead {
  ChunkedRead(const File& file_, uint64_t size_, uint64_t chunk_, uint64_t count_)
      : file(file_), size(size_), chunk(chunk_), count(count_), cvs(count_) {}
  const File& file;
  const uint64_t size, chunk, count;
  std::vector<Hash32> cvs;
  std::atomic<uint64_t> bytes_done{0};

  std::mutex m;
  std::condition_variable settled;
  uint64_t next = 0;       // under m
  unsigned in_flight = 0;  // under m
  std::optional<Error> error;  // under m; the first failure

  bool has_work_locked() const { return !error && next < count; }

  // Reads and hashes one unclaimed chunk; false when none is left.
  bool work_one(std::vector<uint8_t>& buf) {
    uint64_t i;
    {
      std::lock_guard lk(m);
      if (!has_work_locked()) return false;
      i = next++;
      ++in_flight;
    }
    if (buf.size() < chunk) buf.assign(chunk, 0);
    uint64_t offset = i * chunk;
    uint64_t len = std::min(chunk, size - offset);
    std::optional<Error> err;
    auto got = file.read_at(offset, std::span<uint8_t>(buf.data(), len));
    if (!got && got.error().kind != ErrorKind::BrokenPipe)
      err = std::move(got).error();
    else if (!got || *got < len)
      err = Error(ErrorKind::UnexpectedEof, std::string(kFailedToFill));
    if (!err) {
      cvs[i] = crypto::subtree_cv(std::span<const uint8_t>(buf.data(), len), offset / crypto::kBlake3ChunkLen);
      bytes_done.fetch_add(len);
    }
    std::lock_guard lk(m);
    --in_flight;
    if (err && !error) error = std::move(err);
    if (in_flight == 0) settled.notify_all();
    return true;
  }

  // No further claims; returns once every claimed chunk is done.
  void stop_and_wait() {
    std::unique_lock lk(m);
    next = count;
    settled.wait(lk, [&] { return in_flight == 0; });
  }
};

// Where the workers of one parallel run meet: files whose chunks others may help read, and
// how many workers may still publish one.
struct HelperBoard {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ChunkedRead>> files;
  unsigned active_jobs = 0;

  void publish(const std::shared_ptr<ChunkedRead>& f) {
    {
      std::lock_guard lk(m);
      files.push_back(f);
    }
    cv.notify_all();
  }
  void withdraw(const std::shared_ptr<ChunkedRead>& f) {
    std::lock_guard lk(m);
    files.erase(std::remove(files.begin(), files.end(), f), files.end());
  }
  void job_worker_done() {
    {
      std::lock_guard lk(m);
      --active_jobs;
    }
    cv.notify_all();
  }
  // A file with chunks left, waiting while workers may still publish one; null when done.
  std::shared_ptr<ChunkedRead> next_file() {
    std::unique_lock lk(m);
    std::shared_ptr<ChunkedRead> pick;
    cv.wait(lk, [&] {
      for (auto& f : files) {
        std::lock_guard fl(f->m);
        if (f->has_work_locked()) {
          pick = f;
          return true;
        }
      }
      return active_jobs == 0;
    });
    return pick;
  }
  void help(std::vector<uint8_t>& buf) {
    while (auto f = next_file())
      while (f->work_one(buf)) {
      }
  }
};

// The hashing of one pending entry; `board` lets idle workers help with its chunks.
Result<void> hash_entry(const CatalogHandle& catalog, uint64_t index, const std::filesystem::path& path,
                        HelperBoard* board, std::vector<uint8_t>& buf, HashCacheContext& cache) {
  SharedCatalog& cat = *catalog;
  uint64_t walked;
  EtaCell eta;
  std::string name, rel;
  SourceId source;
  {
    auto e = cat.find(index);
    auto* p = e ? std::get_if<PendingEntry>(&*e) : nullptr;
    if (!p) return {};
    walked = p->size;
    eta = std::move(p->eta_ms);
    name = std::move(p->name);
    rel = std::move(p->rel_path);
    source = p->source;
  }
  auto give_up = [&](std::string text) -> Result<void> {
    catalog_remove_pending(cat, index);
    return fail(std::move(text));
  };

  // Every look below is at the open file: whatever the path names later is not read.
  auto opened = open_for_hashing(path, source);
  if (!opened) return give_up(path_error_text(path, opened.error()));
  File& file = *opened;
  auto first = file.info();
  if (!first) return give_up(path_error_text(path, first.error()));
  const uint64_t s1 = first->size;
  const int64_t t1 = mtime_ms_from(first->modified.sec, first->modified.nsec);
  const uint64_t chunk = chunk_size_for(walked);
  const FileKey opened_key{first->device, first->inode};
  // Saved anew: its size and time may be the old file's, so what the cache holds for them is not its.
  const bool saved_anew = source.key && *source.key != opened_key;
  source.key = opened_key;

  HashedEntry hashed;
  hashed.manifest.name = name;
  hashed.manifest.rel_path = rel;
  hashed.manifest.chunk_size = static_cast<int64_t>(chunk);
  hashed.path = path;
  hashed.index = index;
  hashed.mtime_ms = t1;
  hashed.source = source;

  auto cached = cache.lookup(path.native(), s1, t1, chunk);
  if (cached.hit && !saved_anew) {
    if (s1 > static_cast<uint64_t>(INT64_MAX)) return give_up(display(path) + ": too large");
    hashed.manifest.size = static_cast<int64_t>(s1);
    hashed.manifest.chunk_count = static_cast<int64_t>(core::chunk_count_of(s1, chunk));
    hashed.manifest.root_hash = cached.root;
    hashed.chunk_cvs = cached.chunk_hashes;
    hashed.hashed_size = s1;
    catalog_replace_pending(cat, std::move(hashed));
    return {};
  }

  const int64_t started_ms = wall_ms_now();
  HashProgress progress;
  progress.start = progress.last_announce = Clock::now();
  progress.total = walked;
  progress.eta = eta;
  progress.catalog = &cat;

  const uint64_t k = core::chunk_count_of(s1, chunk);

  Hash32 root;
  ChunkHashes cvs;
  if (k < 2) {
    const size_t want = s1 < kMinReadBuffer + 1 ? kMinReadBuffer : s1 > kMaxReadBuffer ? kMaxReadBuffer : size_t(s1);
    if (buf.size() < want) buf.assign(want, 0);
    crypto::Blake3 h;
    uint64_t done = 0;
    for (;;) {
      auto n = file.read(std::span<uint8_t>(buf.data(), want));
      if (!n) {
        if (n.error().kind == ErrorKind::BrokenPipe) break;
        return give_up(path_error_text(path, n.error()));
      }
      if (*n == 0) break;
      h.update(std::span<const uint8_t>(buf.data(), *n));
      done += static_cast<uint64_t>(*n);
      report_hash_progress(progress, done);
    }
    root = h.finalize();
  } else {
    auto job = std::make_shared<ChunkedRead>(file, s1, chunk, k);
    // However this scope is left, no helper touches the descriptor after it.
    struct Published {
      HelperBoard* board;
      std::shared_ptr<ChunkedRead> job;
      ~Published() {
        job->stop_and_wait();
        if (board) board->withdraw(job);
      }
    } published{board, job};
    if (board) board->publish(job);
    while (job->work_one(buf)) report_hash_progress(progress, job->bytes_done.load());
    job->stop_and_wait();
    if (job->error) return give_up(path_error_text(path, *job->error));
    root = crypto::root_from_cvs(job->cvs);
    cvs = std::make_shared<const std::vector<Hash32>>(std::move(job->cvs));
  }

  auto third = file.info();
  if (!third) return give_up(path_error_text(path, third.error()));
  if (s1 != third->size || t1 != mtime_ms_from(third->modified.sec, third->modified.nsec))
    return give_up(display(path) + ": " + std::string(kModifiedWhileRead));

  cache.insert(path.native(), s1, t1, chunk, started_ms, root, cvs);
  hashed.manifest.size = static_cast<int64_t>(s1);
  hashed.manifest.chunk_count = static_cast<int64_t>(k);
  hashed.manifest.root_hash = root;
  hashed.chunk_cvs = std::move(cvs);
  hashed.hashed_size = s1;
  catalog_replace_pending(cat, std::move(hashed));
  return {};
}


}  // namespace

std::string base_name(std::string_view path) {
  auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

Result<FileStamp> stat_regular_file(const std::filesystem::path& path) {
  auto st = VORNA_TRY(platform::file_info(path, FollowLinks::Yes));
  if (st.is_dir()) return fail(ErrorKind::Other, std::string(kNoLongerRegular));
  if (!st.is_regular()) return fail(ErrorKind::Other, std::string(kNotRegular));
  return FileStamp{st.size, mtime_ms_from(st.modified.sec, st.modified.nsec)};
}

Result<File> open_catalogued_file(const std::filesystem::path& path, const SourceId& source) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  const size_t below = std::min<size_t>(source.below_root, parts.size());
  File file;
  if (below == 0) {
    file = VORNA_TRY(File::open_read(path, FollowLinks::Yes));
  } else {
    auto dir = VORNA_TRY(open_added_root(added_root_of(path, static_cast<uint32_t>(below)), source.root));
    for (size_t i = parts.size() - below; i + 1 < parts.size(); ++i) {
      auto sub = dir.open_dir(parts[i].native());
      if (!sub) return refused_at(dir, parts[i], true, std::move(sub).error());
      dir = std::move(*sub);
    }
    auto opened = dir.open_read(parts.back().native(), FollowLinks::No);
    if (!opened) return refused_at(dir, parts.back(), false, std::move(opened).error());
    file = std::move(*opened);
  }
  auto st = VORNA_TRY(file.info());
  if (source.key && *source.key != FileKey{st.device, st.inode}) return no_longer_regular();
  // A known key was a regular file's.
  if (!st.is_regular() && (source.key || st.is_dir())) return no_longer_regular();
  if (!st.is_regular()) return fail(ErrorKind::Other, std::string(kNotRegular));
  return file;
}

std::string io_error_text(const Error& e) { return io_error_reason(e); }

std::string path_error_text(const std::filesystem::path& path, const Error& e) {
  return display(path) + ": " + io_error_text(e);
}

void report_hash_progress(HashProgress& p, uint64_t done) {
  auto now = Clock::now();
  double elapsed = std::chrono::duration<double>(now - p.start).count();
  if (done > 0 && elapsed > 0.2) {
    double rate = double(done) / elapsed;
    double left = std::max(double(p.total) - double(done), 0.0);
    double eta = std::round(left / rate * 1000.0);
    int64_t v;
    if (std::isnan(eta)) v = 0;
    else if (eta >= 9.223372036854775e18) v = INT64_MAX;
    else v = static_cast<int64_t>(eta);
    if (p.eta) p.eta->store(v);
  }
  if (now - p.last_announce >= std::chrono::milliseconds(500)) {
    p.last_announce = now;
    if (p.catalog) catalog_changed(*p.catalog);
  }
}

Result<void> hash_catalog_file(const CatalogHandle& catalog, uint64_t index, const std::filesystem::path& path) {
  std::vector<uint8_t> buf;
  return hash_entry(catalog, index, path, nullptr, buf, HashCacheContext::process());
}

void hash_catalog_parallel(const std::vector<HashJob>& jobs, const CatalogHandle& catalog, NoticeList& notices,
                           HashOptions options) {
  if (jobs.empty()) return;
  unsigned procs = options.threads ? options.threads : std::thread::hardware_concurrency();
  if (procs == 0) procs = 4;
  HashCacheContext& cache = options.cache ? *options.cache : HashCacheContext::process();

  // Spare threads pay off only when some file has chunks to share.
  const bool chunked = catalog->visit([&](const std::vector<CatalogEntry>& entries) {
    for (auto& j : jobs) {
      auto pos = catalog_position_of(entries, j.index);
      if (!pos) continue;
      uint64_t s = entry_size(entries[*pos]);
      if (s > chunk_size_for(s)) return true;
    }
    return false;
  });
  size_t threads = chunked ? procs : std::min<size_t>(jobs.size(), procs);

  std::mutex queue_m;
  std::deque<const HashJob*> queue;
  for (auto& j : jobs) queue.push_back(&j);
  std::mutex failed_m;
  std::vector<NotShared> failed;
  HelperBoard board;
  board.active_jobs = static_cast<unsigned>(threads);
  std::mutex panic_m;
  std::exception_ptr panic;

  auto worker = [&] {
    std::vector<uint8_t> buf;
    bool counted_out = false;
    try {
      for (;;) {
        const HashJob* job;
        {
          std::lock_guard lk(queue_m);
          if (queue.empty()) break;
          job = queue.front();
          queue.pop_front();
        }
        auto r = hash_entry(catalog, job->index, job->path, &board, buf, cache);
        if (!r) {
          std::string shown = display(job->path);
          std::string_view t = r.error().text;
          std::string reason;
          if (t.starts_with(shown)) {
            t.remove_prefix(shown.size());
            while (t.starts_with(": ")) t.remove_prefix(2);
          }
          reason = std::string(t);
          std::lock_guard lk(failed_m);
          failed.push_back({shown, std::move(reason)});
        }
      }
      counted_out = true;
      board.job_worker_done();
      board.help(buf);
    } catch (...) {
      {
        std::lock_guard lk(panic_m);
        if (!panic) panic = std::current_exception();
      }
      if (!counted_out) board.job_worker_done();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      // Go on with the workers that did start; the ones that did not will never finish a job.
      {
        std::lock_guard lk(board.m);
        board.active_jobs -= static_cast<unsigned>(threads - i);
      }
      board.cv.notify_all();
      break;
    }
  }
  if (pool.empty()) {
    {
      std::lock_guard lk(board.m);
      board.active_jobs = 1;
    }
    worker();
  }
  for (auto& t : pool) t.join();
  if (panic) std::rethrow_exception(panic);

  std::lock_guard lk(notices.mutex);
  for (auto& f : failed)
    notices.items.push_back(fill_placeholders(options.not_shared, {{"name", f.path}, {"reason", f.reason}}));
}

}  // namespace vorna::catalog
