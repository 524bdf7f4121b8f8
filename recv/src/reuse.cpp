// Copying unchanged chunks of an older local copy into the partial file.
#include <algorithm>

#include "vorna/core/integrity.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/recv/verify.hpp"

namespace vorna::recv {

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
  uint64_t copied = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto index = static_cast<int64_t>(i);
    if (catalog::journal_has_chunk(journal, index)) continue;
    const uint64_t offset = i * chunk_size;
    if (offset >= size) break;
    const uint64_t len = std::min(chunk_size, size - offset);
    if (offset + len > source_size) continue;
    auto bytes = core::read_chunk_at(*src, index);
    if (!bytes || bytes->size() != len) continue;
    auto cv = core::chunk_cv(*bytes, i, chunk_size);
    if (!cv || !crypto::ct_equal(*cv, expected[i])) continue;
    if (!partial.write_at(offset, *bytes)) continue;
    if (catalog::mark_chunk_received(journal, index)) ++copied;
  }
  if (copied > 0) (void)catalog::journal_flush(journal);
  return copied;
}

}  // namespace vorna::recv
