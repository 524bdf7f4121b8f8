#pragma once
// Downloads from an opened storage: into a partial file beside the target, checked against
// the storage's size and checksums, and only then moved under the target's name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/core/download.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/storage/s3/multipart.hpp"

namespace vorna::storage {

inline constexpr uint64_t kRangeSize = 16ull << 20;

struct DownloadFacts {
  std::optional<uint64_t> size;
  std::optional<std::string> etag;  // as sent
  std::optional<std::string> md5;   // declared by the storage, hexadecimal
};

// Writes the whole buffer at `offset` of an existing file.
Result<void> write_range_at(const std::filesystem::path& path, uint64_t offset, std::string_view bytes);

// The object fetched in 16 MiB ranges over one client per bound address into `partial`
// (pre-sized); checks nothing and deletes nothing.
rt::Task<Result<DownloadFacts>> s3_download_ranged(StorageClient client, std::string key, std::filesystem::path partial,
                                                   s3::Counters counters, s3::Progress progress);

// The read-back check of a downloaded file. Gives size_only: true when only the byte count
// could be compared.
Result<bool> verify_download(const DownloadFacts& facts, const std::filesystem::path& partial);

// The candidate part sizes of a multipart ETag of `parts` parts on a file of `length` bytes.
std::vector<uint64_t> multipart_candidates(uint64_t length, uint64_t parts);

// One object to `target`, verified; gives size_only. `hooks` is what the final move into place
// does its work with (the real one unless tests replace it).
rt::Task<Result<bool>> storage_download(StorageClient client, std::string key, std::filesystem::path target,
                                        s3::Progress progress, core::RenameHooks hooks = {});

inline constexpr std::string_view kChecksumMismatch =
    "checksum mismatch: the downloaded file is not the file that is stored (it was damaged on the way, or on this "
    "disk) — nothing was saved; download it again";

}  // namespace vorna::storage
