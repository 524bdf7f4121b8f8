#pragma once
// Destination paths built from names a peer chose: checked components, folders made under the
// root one level at a time without following a link, and the refusals on the way.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/platform/fsdir.hpp"

namespace vorna::recv {

using Components = std::vector<std::string>;

// Names beside a destination D that the receiver writes itself.
inline constexpr std::string_view kPartialSuffix = ".vorna";
inline constexpr std::string_view kJournalSuffix = ".vorna-resume";
inline constexpr std::string_view kJournalTempSuffix = ".vorna-resume.tmp";
inline constexpr std::string_view kOldVersionsFolder = ".vorna-old";

// A relative path of "/"-separated components, or a lone file name; every component must be
// a safe name. Texts "bad_manifest: invalid relative path" / "bad_manifest: invalid file name".
Result<Components> rel_path_components(std::string_view text);

// Whether the destination may not be written at all (no permission, a read-only or immutable
// file system): no later file could be saved either, so the transfer ends as on a full disk.
bool destination_refused(const Error& e);
// "the destination cannot be written to ({cause})".
std::string destination_refused_text(const Error& e);

// True when the name ends in one of the receiver's working suffixes.
bool has_working_suffix(std::string_view name);

// Refuses components that would reach the receiver's own files when received files replace
// what is at their path: a working suffix anywhere, or ".vorna-old" at the top.
Result<void> refuse_working_names(std::span<const std::string> components);

// Joins the components under the root, creating the root (with its ancestors) and every missing
// folder; with `all_folders` false the last component is the file and is left alone. An
// existing component that is a link or not a folder is refused.
Result<std::filesystem::path> walk_destination(const std::filesystem::path& root,
                                               std::span<const std::string> components, bool all_folders);

// Components of the key, the walk, and the own-folder refusal: the destination path.
Result<std::filesystem::path> destination_path_for(const std::filesystem::path& root, std::string_view rel_key);

// Refuses a path whose folder is the folder this program runs from (subfolders are fine).
Result<void> refuse_own_folder(const std::filesystem::path& path);
// The canonical folder of the running program, or empty when unknown.
const std::filesystem::path& own_program_folder();

// No controls, no " * / : < > ? \ |, no trailing space or dot, not "." or "..".
bool is_plain_name(std::string_view name);

// Opens the folder that holds the components' last entry, walking from the root (the root
// itself may be a link) without following a link at any component and without creating one.
Result<platform::FolderFd> open_parent_folder(const std::filesystem::path& root, std::span<const std::string> components);

}  // namespace vorna::recv
