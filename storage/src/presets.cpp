#include "vorna/storage/presets.hpp"

#include <array>
#include <map>

#include "vorna/base/text.hpp"

namespace vorna::storage {

std::string_view kind_name(StorageKind k) {
  switch (k) {
    case StorageKind::S3: return "S3";
    case StorageKind::AzureBlob: return "AzureBlob";
    case StorageKind::Gcs: return "Gcs";
    case StorageKind::LocalMount: return "LocalMount";
    case StorageKind::GoogleDrive: return "GoogleDrive";
    case StorageKind::Other: return "Other";
  }
  return "Other";
}

namespace {

using K = StorageKind;
constexpr std::array<ProviderPreset, 16> kPresets{{
    {std::nullopt, "amazon-s3", "Amazon S3", "#ff9900", K::S3, true, false, false, true},
    {std::nullopt, "minio", "MinIO", "#c72e49", K::S3, true, true, true, false},
    {"https://s3.{region}.wasabisys.com", "wasabi", "Wasabi", "#01cd3e", K::S3, true, false, false, true},
    {"https://{region}.digitaloceanspaces.com", "digitalocean-spaces", "DigitalOcean Spaces", "#0080ff", K::S3, true,
     false, false, true},
    {"https://gateway.storjshare.io", "storj", "Storj", "#2683ff", K::S3, true, true, false, false},
    {"https://s3.{region}.lyvecloud.seagate.com", "lyve-cloud", "Lyve Cloud", "#00b2a9", K::S3, true, false, true,
     true},
    {"https://s3.{region}.cloud-object-storage.appdomain.cloud", "ibm-cos", "IBM Cloud Object Storage", "#0f62fe",
     K::S3, true, false, true, true},
    {std::nullopt, "qumulo-s3", "Qumulo S3", "#1f3a93", K::S3, true, true, true, false},
    {std::nullopt, "other-s3", "Other S3-compatible", "#6b7280", K::S3, true, true, true, false},
    {std::nullopt, "azure-blob", "Azure Blob Storage", "#0078d4", K::AzureBlob, true, false, false, false},
    {std::nullopt, "google-cloud", "Google Cloud Storage", "#4285f4", K::Gcs, true, false, false, false},
    {std::nullopt, "local-mount", "Desktop / mounted storage (NAS)", "#64748b", K::LocalMount, true, true, false,
     false},
    {std::nullopt, "google-drive", "Google Drive", "#1fa463", K::GoogleDrive, true, false, false, false},
    {std::nullopt, "dropbox", "Dropbox", "#0061ff", K::Other, false, false, false, false},
    {std::nullopt, "onedrive", "OneDrive / SharePoint", "#0364b8", K::Other, false, false, false, false},
    {std::nullopt, "box", "Box", "#0061d5", K::Other, false, false, false, false},
}};

std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t slash = s.find('/');
    const std::string_view seg = s.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::span<const ProviderPreset> provider_presets() { return kPresets; }

const ProviderPreset* find_provider(std::string_view id) {
  for (const auto& p : kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

std::string join_key(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts)
    for (auto seg : segments(part)) {
      if (!out.empty()) out += '/';
      out.append(seg);
    }
  return out;
}

std::string key_basename(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string local_file_name(std::string_view remote) {
  const size_t cut = remote.find_last_of("/\\");
  if (cut != std::string_view::npos) remote.remove_prefix(cut + 1);
  // White space and dots go from both ends until neither is left there.
  for (;;) {
    const size_t before = remote.size();
    remote = utf8::trim_space(remote);
    while (!remote.empty() && remote.front() == '.') remote.remove_prefix(1);
    while (!remote.empty() && remote.back() == '.') remote.remove_suffix(1);
    if (remote.size() == before) break;
  }
  std::string out(remote);
  for (char& c : out)
    if (c == '\0' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') c = '_';
  return out.empty() ? "download.bin" : out;
}

std::vector<DownloadTarget> folder_download_targets(const std::vector<std::string>& keys, std::string_view prefix,
                                                    const std::filesystem::path& dest) {
  std::vector<DownloadTarget> out;
  for (const auto& key : keys) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    // A key ending in "/" is a folder marker, never a file.
    if (key.back() == '/') continue;
    const auto segs = segments(std::string_view(key).substr(prefix.size()));
    if (segs.empty() || segs.back() == ".keep") continue;
    std::filesystem::path local = dest;
    for (auto seg : segs) local /= local_file_name(seg);
    out.push_back({key, std::move(local)});
  }
  return out;
}

std::vector<std::vector<std::string>> download_conflicts(const std::vector<DownloadTarget>& targets) {
  std::map<std::filesystem::path, std::vector<std::string>> by_path;
  std::vector<std::filesystem::path> order;
  for (const auto& t : targets) {
    auto& keys = by_path[t.local];
    if (keys.empty()) order.push_back(t.local);
    keys.push_back(t.key);
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& p : order)
    if (by_path[p].size() > 1) out.push_back(by_path[p]);
  return out;
}

}  // namespace vorna::storage
