#pragma once
// Downloads from the cloud: one file checked against its stated length and part checksum,
// and a folder as one ZIP archive checked against its stated size. Both write a partial file
// beside the target and rename it into place only once it checked out.
#include <cstdint>
#include <filesystem>
#include <string>

#include "vorna/cloud/upload.hpp"

namespace vorna::cloud {

inline constexpr std::string_view kDownloadMismatchText =
    "checksum mismatch: the downloaded file is not the file that is stored (it was damaged on the way, or on "
    "this disk) — nothing was saved; download it again";

enum class DownloadCheck { Checksum = 0, SizeOnly = 1 };

rt::Task<CloudResult<DownloadCheck>> cloud_download_to(const CloudClient& client, std::string remote_path,
                                                       std::filesystem::path dest, ProgressCallback progress);
// The archive's size.
rt::Task<CloudResult<uint64_t>> cloud_zip_download(const CloudClient& client, std::string folder_path,
                                                   std::filesystem::path target, ProgressCallback progress);

}  // namespace vorna::cloud
