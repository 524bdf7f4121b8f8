#pragma once
// The fixed table of storage provider presets and the key and local-name conventions the
// storages page and the transfers share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::storage {

enum class StorageKind : uint8_t { S3 = 0, AzureBlob = 1, Gcs = 2, LocalMount = 3, GoogleDrive = 4, Other = 5 };

// "S3", "AzureBlob", ...: the names are also the display texts.
std::string_view kind_name(StorageKind k);

struct ProviderPreset {
  std::optional<std::string_view> endpoint_template;  // with "{region}"
  std::string_view id;
  std::string_view label;
  std::string_view colour;  // "#rrggbb"
  StorageKind kind;
  bool implemented;
  bool path_style_default;
  bool endpoint_required;
  bool region_shown;
};

// All 16 presets in table order.
std::span<const ProviderPreset> provider_presets();
const ProviderPreset* find_provider(std::string_view id);

// Every part split at "/", empty segments dropped, joined by "/".
std::string join_key(const std::vector<std::string_view>& parts);
// The last "/"-separated segment after trailing "/" are removed.
std::string key_basename(std::string_view key);
// A remote name made safe as one local file name on either system: the last "/" or "\\"
// segment, trimmed of white space and dots, with control characters and the characters
// Windows refuses as "_", a Windows device name (CON, nul.txt, COM1...) after a "_";
// "download.bin" when nothing is left.
std::string local_file_name(std::string_view remote);

struct DownloadTarget {
  std::string key;
  std::filesystem::path local;
};
// The files of a folder download under `dest`: keys under `prefix` (a folder key and "/", or
// empty), skipping the prefix itself and ".keep" markers. Keys whose cleaned names meet in one
// folder (also differing only in ASCII case) get numbered names, the first in listing order
// keeping its own, so every key has a path of its own.
std::vector<DownloadTarget> folder_download_targets(const std::vector<std::string>& keys, std::string_view prefix,
                                                    const std::filesystem::path& dest);


}  // namespace vorna::storage
