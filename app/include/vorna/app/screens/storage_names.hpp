#pragma once
// Names of the Storages page: a name typed for a folder or a rename, the numbered names of
// "Keep both", folder paths inside an integration, and the missing-bucket error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/storage/ops.hpp"

namespace vorna::app {

// None: usable; else the message for the error row.
std::optional<std::string> check_object_name(std::string_view typed);
// "photos (2)" for a folder, "report (2).pdf" for a file.
std::string numbered_name(std::string_view name, bool is_folder, unsigned i);
// The first numbered name no row of the listing shows.
std::string unique_remote_name(std::string_view name, bool is_folder, const std::vector<storage::StorageEntry>& rows);
// The first numbered path beside the target where nothing exists.
std::filesystem::path unique_local_name(const std::filesystem::path& target, bool is_folder);
// The name inside the folder: "" + name, or the folder without trailing "/", "/", name.
std::string join_object_path(std::string_view folder, std::string_view name);
bool is_missing_bucket(std::string_view error);

}  // namespace vorna::app
