#pragma once
// Downloads from the cloud: one file checked against its stated length and part checksum,
// and a folder as one ZIP archive checked against its stated size. Both write a partial file
// beside the target and rename it into place only once it checked out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vorna/cloud/upload.hpp"

namespace vorna::cloud {

inline constexpr std::string_view kDownloadMismatchText =
    "checksum mismatch: the downloaded file is not the file that is stored (it was damaged on the way, or on "
    "this disk) — nothing was saved; download it again";

enum class DownloadCheck { Checksum = 0, SizeOnly = 1 };

// A body without a stated length stops past `listed_size` (asked of the listing when not
// given), or with a checksum and no listed size past the client's unsized limit or the free
// space; a size the destination's disk cannot hold, or a stated length beyond `listed_size`,
// is refused before anything is written.
rt::Task<CloudResult<DownloadCheck>> cloud_download_to(const CloudClient& client, std::string remote_path,
                                                       std::filesystem::path dest, ProgressCallback progress,
                                                       std::optional<uint64_t> listed_size = std::nullopt);
// The archive's size.
rt::Task<CloudResult<uint64_t>> cloud_zip_download(const CloudClient& client, std::string folder_path,
                                                   std::filesystem::path target, ProgressCallback progress);

}  // namespace vorna::cloud

namespace vorna::cloud {

struct DownloadJob {
  CloudClient client{};
  std::string remote_path{};
  std::filesystem::path staging{};
  std::filesystem::path dest{};
  std::string display_name{};
  uint64_t download_id = 0;
  bool file_by_file = false;
  bool as_archive = false;
  bool replace = false;
  std::optional<uint64_t> listed_size{};  // a single file's size as the listing gave it
  ProgressCallback progress{};
  TextLookup texts{};  // the window's translations of the result texts
};

// How a staged file takes a free destination's name: a hard link, or where hard links are not
// available a rename that refuses to replace anything. Tests replace the link.
struct PlaceHooks {
  std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> link;
};

// Fetches the item into the staging path, then moves it into the destination; the text to
// show, or the error text.
rt::Task<Result<std::string>> cloud_download_task(DownloadJob job, PlaceHooks hooks = {});

// ".{name}.vorna-{id}.backup", numbered from 1 when taken, "-new" when all are.
std::filesystem::path backup_path(const std::filesystem::path& dest, uint64_t id);
// How the files of a download were checked: all by checksum, none (by size), or some.
std::string verified_summary(uint64_t files, uint64_t verified, const TextLookup& texts);
// "Saved {name} → {dir}" and "Saved {n} object(s) from {name}/ → {dir}" in the window's language.
std::string saved_text(const TextLookup& texts, std::string_view name, const std::filesystem::path& dir);
std::string saved_folder_text(const TextLookup& texts, uint64_t n, std::string_view name,
                              const std::filesystem::path& dir);

}  // namespace vorna::cloud
