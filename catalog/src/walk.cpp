/*
 * Walks a folder recursively and sorts what it finds into one WalkOutput: files, empty folders,
 * links, and entries left out with a reason. walk_filter_source opens the top folder and hands it
 * to walk_dir, which calls itself for subfolders and appends to the same output. A failure on one
 * entry or subfolder is noted there and the walk goes on.
 */
#include "vorna/catalog/walk.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {

namespace {

using platform::FollowLinks;

struct Listed {
  std::string native;  // the name's bytes
  std::string text;    // lossy UTF-8 form
  platform::FileInfo st;
};

void walk_dir(const platform::Dir& dir, const std::filesystem::path& folder, const std::string& rel,
              const std::string& root_rel, const WalkFilter& filter, WalkOutput& out) {
  auto names = dir.list();
  if (!names) {
    out.left_out.push_back({rel, "cannot read the folder: " + io_error_reason(names.error())});
    return;
  }
  // Count before this folder; the last line compares against it to see whether the subtree added
  // anything.
  size_t c0 = out.files.size() + out.empty_dirs.size();

  std::vector<Listed> listed;
  for (auto& nm : names->names) {
    Listed l;
    l.text = utf8::lossy(nm);
    auto st = dir.info(nm, FollowLinks::No);
    if (!st) {
      out.left_out.push_back({rel + "/" + l.text, "cannot list an entry: " + io_error_reason(st.error())});
      continue;
    }
    l.native = std::move(nm);
    l.st = *st;
    listed.push_back(std::move(l));
  }
  if (names->error)
    out.left_out.push_back({rel + "/\u2026", "cannot list an entry: " + io_error_reason(*names->error)});

  // Sorting by raw bytes makes the result independent of the order in which the file system lists
  // names.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.native < b.native; });

  // Names that read the same once made UTF-8 cannot be told apart on the receiving side.
  std::map<std::string_view, int> seen_text;
  // The keys are views into the strings of listed, so listed must not grow or be reordered from
  // here on.
  for (auto& l : listed) ++seen_text[l.text];

  for (auto& l : listed) {
    const std::string& n = l.text;
    std::string child_rel = rel + "/" + n;
    std::string child_root_rel = root_rel.empty() ? n : root_rel + "/" + n;
    bool is_dir = l.st.is_dir();

    if (l.st.is_symlink()) {
      out.symlinks.push_back(child_rel + " (symlink)");
      continue;
    }
    if (is_dir ? is_download_artefact_folder(n) : is_download_artefact_file(n)) {
      ++out.leftovers;
      continue;
    }
    if (filter.skip_junk && (is_dir ? is_junk_folder(n) : is_junk_file(n))) {
      ++out.excluded;
      continue;
    }
    // Two names that differ in one invalid byte can read as the same text, and then both are left
    // out; a name that was valid UTF-8 to begin with stays, even when another collides with it.
    if (l.native != l.text && seen_text[l.text] > 1) {
      out.left_out.push_back({child_rel, std::string(kReasonAmbiguousName)});
      continue;
    }
    if (!core::is_safe_name_component(n)) {
      out.left_out.push_back({child_rel, std::string(kReasonUnusableName)});
      continue;
    }
    if (child_rel.size() > kMaxWalkRelPath) {
      out.left_out.push_back({child_rel, std::string(kReasonPathTooLong)});
      continue;
    }
    if (is_dir) {
      auto child = dir.open_dir(l.native);
      if (!child) {
        out.left_out.push_back({child_rel, "cannot read the folder: " + io_error_reason(child.error())});
        continue;
      }
      walk_dir(*child, folder / l.native, child_rel, child_root_rel, filter, out);
    } else if (l.st.is_regular()) {
      out.files.push_back(WalkedFile{folder / l.native, child_rel, l.st.size,
                                     mtime_ms_from(l.st.modified.sec, l.st.modified.nsec),
                                     FileKey{l.st.device, l.st.inode}});
    } else {
      out.left_out.push_back({child_rel, std::string(kReasonSpecialFile)});
    }
  }

  // Links, skipped and left-out entries do not count, so a folder holding nothing else is listed
  // as empty. With a/b/c and nothing in c, c is recorded and a and b are not. The length test
  // matters for the starting folder, whose rel no loop has checked.
  if (out.files.size() + out.empty_dirs.size() == c0 && rel.size() <= kMaxWalkRelPath) out.empty_dirs.push_back(rel);
}

// An environment value, trimmed; one that is not UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  std::string t(utf8::trim_space(*v));
  if (!utf8::valid(t)) return std::nullopt;
  return t;
}

}  // namespace

// A path with a trailing slash has no filename, and looking it up as written would reach the
// folder behind a link; parent_path() drops the slash so that the link itself is seen.
void walk_filter_source(const std::filesystem::path& folder, const std::string& rel, const std::string& root_rel,
                        const WalkFilter& filter, WalkOutput& out) {
  // A link is followed only where the path itself names one, and then the folder is known as
  // reached through it.
  const auto named = platform::file_info(folder.has_filename() ? folder : folder.parent_path(), FollowLinks::No);
  const bool through_link = named && named->is_symlink();
  auto dir = platform::Dir::open(folder, through_link ? FollowLinks::Yes : FollowLinks::No);
  if (!dir) {
    out.left_out.push_back({rel, "cannot read the folder: " + io_error_reason(dir.error())});
    return;
  }
  if (root_rel.empty()) {
    if (auto st = dir->info(".", FollowLinks::No); st && st->is_dir())
      out.root = AddedRoot{FileKey{st->device, st->inode}, through_link};
  }
  walk_dir(*dir, folder, rel, root_rel, filter, out);
}

// "Permission denied (os error 13)" becomes "Permission denied"; text without that part comes back
// whole.
std::string io_error_reason(const Error& e) {
  auto at = e.text.find(" (os error");
  return at == std::string::npos ? e.text : e.text.substr(0, at);
}

std::string default_download_dir() {
  auto home = env_text("USERPROFILE");
  if (!home) home = env_text("HOME");
  if (!home || home->empty()) return {};
  std::filesystem::path p = std::filesystem::path(*home) / "Downloads";
  if (auto st = platform::file_info(p, FollowLinks::No); !st || !st->is_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
  }
  return p.string();
}

// 128 bits keep sec * 1'000'000'000 from overflowing. The division rounds toward zero: sec -1 with
// nsec 999'500'000 is -500'000 ns and gives 0.
int64_t mtime_ms_from(int64_t sec, int64_t nsec) {
  __int128 ns = static_cast<__int128>(sec) * 1'000'000'000 + nsec;
  return static_cast<int64_t>(ns / 1'000'000);
}

}  // namespace vorna::catalog
