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
// A remote name made safe as one local file name; "download.bin" when nothing is left.
std::string local_file_name(std::string_view remote);

struct DownloadTarget {
  std::string key;
  std::filesystem::path local;
};
// The files of a folder download under `dest`: keys under `prefix` (a folder key and "/", or
// empty), skipping the prefix itself and ".keep" markers.
std::vector<DownloadTarget> folder_download_targets(const std::vector<std::string>& keys, std::string_view prefix,
                                                    const std::filesystem::path& dest);

// Keys whose local paths coincide after name cleaning ("a:b" and "a?b" both give "a_b"):
// each group in listing order, so the caller reports them instead of letting them share a
// partial file.
std::vector<std::vector<std::string>> download_conflicts(const std::vector<DownloadTarget>& targets);

}  // namespace vorna::storage
