// The roots that prove a received file, and the search for chunks that did not read back.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "chunk_threads.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/recv/verify.hpp"

namespace vorna::recv {

namespace {

// The read-back root combined from per-chunk values read back over several threads: a chunk
// reuse_local_chunks read back after its write, and no chunk arrived for since, keeps that
// value; every other chunk is read now. None when the chunk size does not allow per-chunk
// values or the partial does not have the manifest's size (the whole partial is read then).
std::optional<Result<core::Hash32>> root_from_chunks(FolderSink& sink, std::span<const std::string> file,
                                                     const core::FileManifest& manifest,
                                                     transfer::TransferProgress* progress, const ArrivalCvs* arrival,
                                                     const platform::FdFile* reader, ReadBackChunks done) {
  if (manifest.chunk_count < 2 || manifest.size <= 0 || manifest.chunk_size <= 0) return std::nullopt;
  const uint64_t count = static_cast<uint64_t>(manifest.chunk_count);
  const uint64_t chunk_size = static_cast<uint64_t>(manifest.chunk_size);
  const uint64_t size = static_cast<uint64_t>(manifest.size);
  // The last chunk must hold between 1 and chunk_size bytes. For size 10 and chunk size 4, a count
  // of 3 leaves 2 and passes, while a count of 2 leaves 6 and is refused. The subtractions of i *
  // chunk_size below rely on this to stay above zero.
  if (!crypto::cv_chunk_size_ok(chunk_size) || size <= (count - 1) * chunk_size ||
      size - (count - 1) * chunk_size > chunk_size)
    return std::nullopt;
  // Reuse needs the arrival values too, since without them a chunk written again after its
  // read-back could not be recognised. Both lists must have one entry per chunk.
  const bool reuse = done.reused && arrival && done.reused->size() == count && done.cvs.size() == count;
  std::vector<core::Hash32> cvs(count);
  std::vector<uint64_t> todo;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (reuse && (*done.reused)[i] && !arrival->get(i)) {
      cvs[i] = done.cvs[i];
      kept += std::min(chunk_size, size - i * chunk_size);
    } else {
      todo.push_back(i);
    }
  }
  // Holds the file opened here, if the caller gave no reader, so that the pointer stays valid for
  // the threads.
  std::optional<platform::FdFile> own;
  const platform::FdFile* partial = reader;
  if (!partial) {
    auto p = sink.open_existing_partial(file);
    if (!p) return std::nullopt;
    own.emplace(std::move(*p));
    partial = &*own;
  }
  auto info = partial->info();
  if (!info || info->size != size) return std::nullopt;
  // Progress starts from the bytes of the reused chunks, which are not read again.
  if (progress) progress->aux_done = static_cast<int64_t>(kept);
  std::mutex mu;
  std::optional<Error> error;
  std::atomic<bool> short_read{false};
  // Each thread stores into the element of its own chunk, so cvs needs no lock; mu protects only
  // the error.
  for_each_chunk_in_threads(todo.size(), [&](size_t n, std::vector<uint8_t>& buf) {
    // Once one read has failed the result is settled, so the remaining chunks are skipped. Relaxed
    // order is enough because this only saves work.
    if (short_read.load(std::memory_order_relaxed)) return;
    const uint64_t i = todo[n];
    const uint64_t len = std::min(chunk_size, size - i * chunk_size);
    buf.resize(len);
    auto got = partial->read_at(i * chunk_size, buf);
    if (!got) {
      std::lock_guard lk(mu);
      if (!error) error = got.error();
      // Set for a read error as well, to stop the other threads; the first error is the one kept.
      short_read = true;
      return;
    }
    auto cv = *got == len ? core::chunk_cv(buf, i, chunk_size) : Result<core::Hash32>(fail("short read"));
    if (!cv) short_read = true;
    else cvs[i] = *cv;
    if (progress) progress->aux_done.fetch_add(static_cast<int64_t>(len), std::memory_order_relaxed);
  });
  // Tested before short_read, because a read error sets both. The other way round, a failing disk
  // would come out as none and start a second read of the whole file.
  if (error) return Result<core::Hash32>(tl::unexpected(std::move(*error)));
  if (short_read) return std::nullopt;
  if (progress) progress->aux_done = static_cast<int64_t>(size);
  return Result<core::Hash32>(core::root_from_cvs(cvs));
}

}  // namespace

// Tries up to three ways to get the read-back root: from separate chunks, through the caller's
// reader, then by hashing the file through the sink. The arrival root is worked out apart from
// these and can be present even when the read-back fails.
VerifyOutcome verify_received_file(FolderSink& sink, std::span<const std::string> file,
                                   const core::FileManifest& manifest, transfer::TransferProgress* progress,
                                   const ArrivalCvs* arrival, const platform::FdFile* reader, ReadBackChunks done) {
  VerifyOutcome out{Result<core::Hash32>(core::Hash32{}), std::nullopt};
  if (arrival && manifest.chunk_count >= 2) {
    if (auto cvs = arrival->all(); cvs && cvs->size() >= 2) out.arrival_root = core::root_from_cvs(*cvs);
  }
  // A value here may itself be a read error; that is the final outcome too, and only none leads on
  // to the slower ways.
  if (auto combined = root_from_chunks(sink, file, manifest, progress, arrival, reader, done)) {
    out.read_back = std::move(*combined);
    return out;
  }
  if (reader) {
    PositionalReader read = [reader](uint64_t offset, std::span<uint8_t> buf) { return reader->read_at(offset, buf); };
    auto r = sink.read_back_root(file, manifest, read);
    if (!r) {
      out.read_back = fail(r.error());
      return out;
    }
    // Success with an empty value means that this way gave no root, so control goes on to
    // hash_file.
    if (*r) {
      if (progress) progress->aux_done = std::max<int64_t>(manifest.size, 0);
      out.read_back = **r;
      return out;
    }
  }
  auto hashed = sink.hash_file(file, manifest, [progress](uint64_t n) {
    if (progress) progress->aux_done = static_cast<int64_t>(n);
  });
  if (!hashed) out.read_back = fail(hashed.error());
  else out.read_back = *hashed;
  return out;
}

// None means that the search could not be made: inconsistent manifest figures, a wrong number of
// values, or a partial that cannot be opened or read. An empty list means that every chunk
// matched.
std::optional<std::vector<int64_t>> find_damaged_chunks(FolderSink& sink, std::span<const std::string> file,
                                                        const core::FileManifest& manifest,
                                                        std::span<const core::Hash32> cvs) {
  if (manifest.chunk_size <= 0 || manifest.chunk_count < 0 || manifest.size < 0) return std::nullopt;
  if (cvs.size() != static_cast<uint64_t>(manifest.chunk_count)) return std::nullopt;
  const uint64_t chunk_size = static_cast<uint64_t>(manifest.chunk_size);
  const uint64_t count = static_cast<uint64_t>(manifest.chunk_count);
  if (count > 0) {
    const uint64_t before_last = (count - 1) * chunk_size;
    if (static_cast<uint64_t>(manifest.size) < before_last ||
        static_cast<uint64_t>(manifest.size) - before_last > chunk_size)
      return std::nullopt;
  }
  auto partial = sink.reopen_partial(file);
  if (!partial) return std::nullopt;
  std::vector<int64_t> damaged;
  // Large enough for any chunk: a file smaller than one chunk needs only its own size.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(chunk_size, static_cast<uint64_t>(manifest.size))));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = i * chunk_size;
    const uint64_t len = i + 1 < count ? chunk_size : static_cast<uint64_t>(manifest.size) - offset;
    auto got = partial->read_at(offset, std::span<uint8_t>(buf.data(), len));
    if (!got) return std::nullopt;
    // A partial that was cut short marks the chunks it no longer covers. With size 10 and chunk
    // size 4, a file ending at byte 6 lists chunks 1 and 2.
    if (*got < len) {
      damaged.push_back(static_cast<int64_t>(i));
      continue;
    }
    auto cv = core::chunk_cv(std::span<const uint8_t>(buf.data(), len), i, chunk_size);
    if (!cv || !crypto::ct_equal(*cv, cvs[i])) damaged.push_back(static_cast<int64_t>(i));
  }
  return damaged;
}

// Keeps a list only if it narrows the work. For three chunks, a list of just chunk 1 is kept,
// while an empty list or one with three entries becomes none. Length alone is compared, so
// repeated entries count.
std::optional<std::vector<int64_t>> filter_damaged_list(std::optional<std::vector<int64_t>> list,
                                                        int64_t chunk_count) {
  if (!list || list->empty() || static_cast<int64_t>(list->size()) >= chunk_count) return std::nullopt;
  return list;
}

}  // namespace vorna::recv
