// Copying unchanged chunks of an older local copy into the partial file.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "vorna/core/integrity.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/recv/verify.hpp"

namespace vorna::recv {

namespace {
constexpr size_t kReuseThreads = 8;
}  // namespace

uint64_t reuse_local_chunks(const std::filesystem::path& source, const core::FileManifest& manifest,
                            std::span<const core::Hash32> expected, const platform::FdFile& partial,
                            catalog::ResumeJournal& journal) {
  if (manifest.size < 0 || manifest.chunk_size <= 0 || manifest.chunk_count <= 0) return 0;
  auto info = platform::file_info(source, platform::FollowLinks::No);
  if (!info || info->is_dir() || info->is_symlink() || !info->is_regular()) return 0;
  // Opening refuses a link that took the file's place since it was looked at.
  auto file = platform::File::open_regular(source);
  if (!file) return 0;
  auto opened = file->info();
  if (!opened) return 0;
  const uint64_t source_size = opened->size;
  auto src = core::open_file_shared(std::move(*file), manifest);
  if (!src) return 0;

  const uint64_t chunk_size = static_cast<uint64_t>(manifest.chunk_size);
  const uint64_t size = static_cast<uint64_t>(manifest.size);
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(manifest.chunk_count), expected.size());
  // The chunks to look at; the journal is asked and told from this thread only.
  std::vector<uint64_t> todo;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = i * chunk_size;
    if (offset >= size) break;
    const uint64_t len = std::min(chunk_size, size - offset);
    if (catalog::journal_has_chunk(journal, static_cast<int64_t>(i)) || offset + len > source_size) continue;
    todo.push_back(i);
  }
  // Reading and hashing, and writing what matches, by a few threads: each takes the next chunk.
  std::vector<uint8_t> written(todo.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<uint8_t> buf;  // one chunk, kept across chunks
    for (size_t n; (n = next.fetch_add(1)) < todo.size();) {
      const uint64_t i = todo[n];
      const uint64_t len = std::min(chunk_size, size - i * chunk_size);
      buf.resize(len);
      auto got = src->file().read_at(i * chunk_size, buf);
      if (!got || *got != len) continue;
      auto cv = core::chunk_cv(buf, i, chunk_size);
      if (!cv || !crypto::ct_equal(*cv, expected[i])) continue;
      if (partial.write_at(i * chunk_size, buf)) written[n] = 1;
    }
  };
  const size_t threads = std::min<size_t>(todo.size(), kReuseThreads);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  uint64_t copied = 0;
  for (size_t n = 0; n < todo.size(); ++n)
    if (written[n] && catalog::mark_chunk_received(journal, static_cast<int64_t>(todo[n]))) ++copied;
  if (copied > 0) (void)catalog::journal_flush(journal);
  return copied;
}

}  // namespace vorna::recv
