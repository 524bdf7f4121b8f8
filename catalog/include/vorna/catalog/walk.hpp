#pragma once
// The walk over a folder added to the send list: the files to offer, the empty folders to
// recreate, and everything left out with its reason. Links are never followed, names the
// receiving side cannot create are refused, and anything that is neither a folder nor a
// regular file (pipes, sockets, devices) is left out, since reading one would block or never
// end. Paths stay native bytes for every open and stat; the texts shown and sent are the
// same bytes with U+FFFD where they are not UTF-8.
#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "vorna/catalog/file_key.hpp"
#include "vorna/catalog/filter.hpp"
#include "vorna/base/result.hpp"

namespace vorna::catalog {

inline constexpr size_t kMaxWalkRelPath = 4096;

struct WalkedFile {
  std::filesystem::path path;  // native, for every open and stat
  std::string rel_path;        // added folder's name first, "/" between components
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  std::optional<FileKey> key;  // the file the walk found there
  bool operator==(const WalkedFile&) const = default;
};

struct LeftOutItem {
  std::string rel_path;
  std::string reason;
  bool operator==(const LeftOutItem&) const = default;
};

struct WalkOutput {
  std::vector<WalkedFile> files;        // in walk order
  std::vector<std::string> empty_dirs;  // folders that contributed nothing
  std::vector<std::string> symlinks;    // "{rel} (symlink)"
  std::vector<LeftOutItem> left_out;
  uint64_t excluded = 0;   // litter, with skip_junk on
  uint64_t leftovers = 0;  // this system's own download artefacts
  std::optional<AddedRoot> root;  // the added folder the walk read, when it could be opened
};

// Reasons.
inline constexpr std::string_view kReasonUnusableName = "the name cannot be used on the receiving side";
inline constexpr std::string_view kReasonPathTooLong = "the path is too long";
inline constexpr std::string_view kReasonSpecialFile = "not a regular file (a pipe, socket or device)";
inline constexpr std::string_view kReasonAmbiguousName =
    "the name is not valid UTF-8 and reads the same as another name in its folder";

// Walks `folder` (rel: its relative path, the added folder's own name at the top; root_rel:
// its path below the added folder, empty at the top) and appends to `out`. Never fails.
void walk_filter_source(const std::filesystem::path& folder, const std::string& rel, const std::string& root_rel,
                        const WalkFilter& filter, WalkOutput& out);

// An error's text cut where " (os error" begins.
std::string io_error_reason(const Error& e);

// The default download folder: $USERPROFILE, else $HOME, joined with "Downloads" and created
// when missing; empty when neither is set (or the one found is empty).
std::string default_download_dir();

// Milliseconds since 1970 of a stat time, rounded toward zero; negative before 1970. The one
// conversion for the walk, hashing, serving and the hash-cache key.
int64_t mtime_ms_from(int64_t sec, int64_t nsec);

}  // namespace vorna::catalog
