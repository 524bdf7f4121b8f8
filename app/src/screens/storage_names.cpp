/*
 * Checks typed object names, finds free names for "keep both" copies and joins remote paths. Both
 * searches number their candidates through numbered_name, one against the loaded listing and the
 * other against the disk. They give up after 9999 tries and fall back to a " (copy)" suffix, which
 * is not checked.
 */
#include "vorna/app/screens/storage_names.hpp"

#include <system_error>

#include "vorna/app/i18n.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

namespace fs = std::filesystem;

std::optional<std::string> check_object_name(std::string_view typed) {
  const std::string_view name = utf8::trim_space(typed);
  if (name.empty()) return tr_or("s3.err_object_name", "Enter a name.");
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return tr_or("s3.err_object_name_characters", "Use a single name without \u201c/\u201d or \u201c\\\u201d.");
  return std::nullopt;
}

// The number goes before the last extension: "a.tar.gz" with 1 gives "a.tar (1).gz". Folders,
// names such as ".env" and names ending in a dot get it at the end.
std::string numbered_name(std::string_view name, bool is_folder, unsigned i) {
  const std::string n = " (" + std::to_string(i) + ")";
  if (!is_folder && name != "..") {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size())
      return std::string(name.substr(0, dot)) + n + "." + std::string(name.substr(dot + 1));
  }
  return std::string(name) + n;
}

std::string unique_remote_name(std::string_view name, bool is_folder, const std::vector<storage::StorageEntry>& rows) {
  if (rows.empty()) return numbered_name(name, is_folder, 1);
  for (unsigned i = 1; i <= 9999; ++i) {
    std::string candidate = numbered_name(name, is_folder, i);
    bool taken = false;
    for (const auto& r : rows)
      if (r.name == candidate) {
        taken = true;
        break;
      }
    if (!taken) return candidate;
  }
  return std::string(name) + " (copy)";
}

fs::path unique_local_name(const fs::path& target, bool is_folder) {
  const fs::path parent = target.parent_path();
  std::string base = utf8::lossy(target.filename().string());
  if (base.empty()) base = "download";
  for (unsigned i = 1; i <= 9999; ++i) {
    fs::path candidate = parent / numbered_name(base, is_folder, i);
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as taken.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  return parent / (base + " (copy)");
}

// An empty folder is the root and adds no leading slash; "a/b/" and "c" give "a/b/c".
std::string join_object_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string_view f = folder;
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  return std::string(f) + "/" + std::string(name);
}

// Goes by the error's wording in any letter case, so a reworded message would no longer be
// recognised.
bool is_missing_bucket(std::string_view error) {
  const std::string lower = ascii_lower(error);
  return lower.find("nosuchbucket") != std::string::npos || lower.find("bucket does not exist") != std::string::npos;
}

}  // namespace vorna::app
