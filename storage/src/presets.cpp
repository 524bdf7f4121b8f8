/*
 * Holds the fixed table of storage providers and the rules that turn remote keys into clean keys,
 * display names and local file paths. Key handling rests on one splitter that drops empty
 * segments, so doubled or outer slashes never produce empty names. For a folder download, each
 * segment of a key is first made fit for a local file system and then given a name not yet used in
 * its local folder. Nothing here touches the network or the disk, and the table is constant, so no
 * call depends on an earlier one.
 */
#include "vorna/storage/presets.hpp"

#include <array>
#include <map>

#include "vorna/base/text.hpp"

namespace vorna::storage {

// The switch has no default, so compilers can warn when a new kind is left out. The return after
// it covers a value outside the enum.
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
// The endpoint is empty where the provider has no single fixed one, and `{region}` in the others
// is a placeholder that this table leaves unfilled. Ids must stay unique, as the lookup returns
// the first match, and stable, as profiles refer to them.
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

// The views point into `s`, so its characters must outlive the result. "/a//b/" gives "a" and "b";
// "/" gives nothing.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t slash = s.find('/');
    const std::string_view seg = s.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    // Must come before the next line: without a slash left, `slash + 1` would wrap around to 0,
    // nothing would be removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::span<const ProviderPreset> provider_presets() { return kPresets; }

// The match is exact, including case. The pointer is into the constant table, so it stays valid
// and is not the caller's to free; an unknown id gives null.
const ProviderPreset* find_provider(std::string_view id) {
  for (const auto& p : kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

// Parts may hold slashes of their own or be empty: "p/", "" and "a//b" give "p/a/b". The result
// never starts or ends with a slash.
std::string join_key(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts)
    for (auto seg : segments(part)) {
      if (!out.empty()) out += '/';
      out.append(seg);
    }
  return out;
}

// Closing slashes are ignored, so "a/b/" gives "b"; a key of slashes alone gives an empty name.
std::string key_basename(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

namespace {

// Windows device names, which no file may be named (also with an extension): CON, PRN, AUX,
// NUL, COM0-9 and LPT0-9, and COM or LPT with a superscript 1, 2 or 3.
bool reserved_device_name(std::string_view name) {
  // The name is cut at the first dot, not the last, so "nul.tar.gz" is caught as "nul". Spaces
  // before the dot are dropped too, which catches "con .txt".
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = ascii_lower(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() < 4 || (lower.compare(0, 3, "com") != 0 && lower.compare(0, 3, "lpt") != 0)) return false;
  // The superscript digits are two bytes each in UTF-8, so they are compared as whole tails.
  // "com1" is reserved, while "com10" and "comet" are not.
  const std::string_view tail = std::string_view(lower).substr(3);
  return (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') || tail == "\xC2\xB9" || tail == "\xC2\xB2" ||
         tail == "\xC2\xB3";
}

// "name (i)" for a folder, "stem (i).ext" for a file with an extension.
std::string numbered(std::string_view name, bool is_folder, unsigned i) {
  const std::string n = " (" + std::to_string(i) + ")";
  const size_t dot = name.rfind('.');
  // The number goes before the last extension: "a.tar.gz" gives "a.tar (1).gz". A dot at the very
  // start or end marks no extension, so ".env" gives ".env (1)", and a folder "v1.2" gives "v1.2
  // (1)".
  if (!is_folder && dot != std::string_view::npos && dot != 0 && dot + 1 != name.size())
    return std::string(name.substr(0, dot)) + n + std::string(name.substr(dot));
  return std::string(name) + n;
}

// Folder names compare as on Windows: ASCII letters without case.
std::string fold(std::string_view name) { return ascii_lower(name); }

}  // namespace

// Reduces a remote name to one local file name. Both kinds of slash separate, so "../x\y.txt"
// gives "y.txt".
std::string local_file_name(std::string_view remote) {
  const size_t cut = remote.find_last_of("/\\");
  if (cut != std::string_view::npos) remote.remove_prefix(cut + 1);
  // White space and dots go from both ends until neither is left there.
  for (;;) {
    const size_t before = remote.size();
    remote = utf8::trim_space(remote);
    while (!remote.empty() && remote.front() == '.') remote.remove_prefix(1);
    while (!remote.empty() && remote.back() == '.') remote.remove_suffix(1);
    // Removing dots can bare white space and the other way round, as in ". .a", so the round
    // repeats until the length stays the same.
    if (remote.size() == before) break;
  }
  std::string out(remote);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 letters survive. The unsigned copy matters: where
    // `char` is signed, those bytes would be negative and count as below 0x20.
    if (u < 0x20 || u == 0x7F || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|')
      c = '_';
  }
  // Reached by names made up only of dots and white space, such as "..".
  if (out.empty()) return "download.bin";
  if (reserved_device_name(out)) out.insert(0, "_");
  return out;
}

// Results follow the order of `keys`, and that order also decides which of two clashing names
// stays unnumbered. The caller gets paths only; no folder is created here.
std::vector<DownloadTarget> folder_download_targets(const std::vector<std::string>& keys, std::string_view prefix,
                                                    const std::filesystem::path& dest) {
  // Each remote folder gets one local folder; within one local folder every entry (file or
  // folder) gets a name no earlier entry took, so no two keys ever write one file.
  std::map<std::string, std::string> folder_names;            // remote folder path -> local relative path
  std::map<std::string, std::map<std::string, bool>> taken;   // local folder -> folded names used
  auto claim = [&](const std::string& parent, const std::string& clean, bool is_folder) {
    auto& used = taken[parent];
    std::string name = clean;
    // Numbering starts from the clean name each time, so a third clash gives "a (2).txt", not "a
    // (1) (2).txt". "A.txt" after "a.txt" becomes "A (1).txt", as the two would be one file on
    // Windows.
    for (unsigned i = 1; used.count(fold(name)); ++i) name = numbered(clean, is_folder, i);
    used[fold(name)] = is_folder;
    return name;
  };
  std::vector<DownloadTarget> out;
  for (const auto& key : keys) {
    // Keys outside the prefix are skipped, and so is a key equal to it, which leaves no name below
    // it.
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    // A key ending in "/" is a folder marker, never a file.
    if (key.back() == '/') continue;
    const auto segs = segments(std::string_view(key).substr(prefix.size()));
    if (segs.empty() || segs.back() == ".keep") continue;
    std::string remote, local;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      remote += (remote.empty() ? "" : "/") + std::string(segs[i]);
      // Looked up by the full remote path, so files of one remote folder share one local folder.
      // Remote folders "a:b" and "a?b" both clean to "a_b", and the second becomes "a_b (1)".
      auto it = folder_names.find(remote);
      if (it == folder_names.end()) {
        const std::string name = claim(local, local_file_name(segs[i]), true);
        it = folder_names.emplace(remote, local.empty() ? name : local + "/" + name).first;
      }
      local = it->second;
    }
    // Files and folders draw from the same set of names, so a file "x" that comes after a folder
    // "x" becomes "x (1)".
    const std::string file = claim(local, local_file_name(segs.back()), false);
    std::filesystem::path path = dest;
    for (auto seg : segments(local)) path /= std::string(seg);
    path /= file;
    out.push_back({key, std::move(path)});
  }
  return out;
}

}  // namespace vorna::storage
