// Copying unchanged chunks of an older local copy into the partial file.
#include <algorithm>
#include <vector>

#include "chunk_threads.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/verify.hpp"

namespace vorna::recv {

uint64_t reuse_local_chunks(const std::filesystem::path& source, const core::FileManifest& manifest,
                            std::span<const core::Hash32> expected, const platform::FdFile& partial,
                            catalog::ResumeJournal& journal, ReusedChunks* read_back) {
  if (read_back) read_back->assign(static_cast<size_t>(std::max<int64_t>(manifest.chunk_count, 0)), 0);
  if (manifest.size < 0 || manifest.chunk_size <= 0 || manifest.chunk_count <= 0) return 0;
  auto info = platform::file_info(source, platform::FollowLinks::No);
  if (!info || info->is_dir() || info->is_symlink() || !info->is_regular()) return 0;
  // Opening refuses a link that took the file's place since it was looked at.
  auto src = platform::FdFile::open_read(source);
  if (!src) return 0;
  auto opened = src->info();
  if (!opened || !opened->is_regular()) return 0;
  const uint64_t source_size = opened->size;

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
  // Each chunk is copied into the partial first and then read back from it: the value checked
  // is that of the bytes the partial file holds, so the final read-back need not read the chunk
  // again. A chunk that does not match stays unmarked and is overwritten by what the sender
  // sends. The copy runs inside the kernel where it can, by reads and writes otherwise.
  std::vector<uint8_t> written(todo.size(), 0);
  for_each_chunk_in_threads(todo.size(), [&](size_t n, std::vector<uint8_t>& buf) {
    const uint64_t i = todo[n];
    const uint64_t offset = i * chunk_size;
    const uint64_t len = std::min(chunk_size, size - offset);
    buf.resize(len);
    if (!platform::copy_range(*src, partial, offset, len, buf)) return;
    auto back = partial.read_at(offset, buf);
    if (!back || *back != len) return;
    auto cv = core::chunk_cv(buf, i, chunk_size);
    if (cv && crypto::ct_equal(*cv, expected[i])) written[n] = 1;
  });
  uint64_t copied = 0;
  for (size_t n = 0; n < todo.size(); ++n) {
    if (!written[n] || !catalog::mark_chunk_received(journal, static_cast<int64_t>(todo[n]))) continue;
    ++copied;
    if (read_back) (*read_back)[static_cast<size_t>(todo[n])] = 1;
  }
  if (copied > 0) (void)catalog::journal_flush(journal);
  return copied;
}

}  // namespace vorna::recv
