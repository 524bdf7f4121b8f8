/*
 * Turns names from a manifest into paths below the destination root and checks the folders on the
 * way. A relative key is split into components, which walk_destination follows one by one,
 * creating what is absent and refusing links and non-folders; the finished path is then checked
 * against the folder the program runs from. open_parent_folder makes a similar descent through
 * folder descriptors and creates nothing. The own folder and a short-lived cache of the last check
 * are shared by the whole process.
 */
#include "vorna/recv/paths.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "vorna/core/manifest.hpp"

namespace vorna::recv {
namespace fs = std::filesystem;
using platform::FileInfo;
using platform::FollowLinks;

// A text with a slash takes the relative-path check; one without takes the single-name check and
// gives exactly one component, so "b.txt" becomes a list holding just "b.txt".
Result<Components> rel_path_components(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto parts = core::validate_rel_path(text);
    if (!parts) return fail("bad_manifest: invalid relative path");
    return std::move(*parts);
  }
  if (!core::is_safe_name_component(text)) return fail("bad_manifest: invalid file name");
  return Components{std::string(text)};
}

bool has_working_suffix(std::string_view name) {
  return name.ends_with(kPartialSuffix) || name.ends_with(kJournalSuffix) || name.ends_with(kJournalTempSuffix);
}

// The working suffixes are reserved at every depth, folders included, but the old-versions folder
// name only as the first component, directly below the root.
Result<void> refuse_working_names(std::span<const std::string> components) {
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    if (has_working_suffix(c) || (i == 0 && c == kOldVersionsFolder))
      return fail("bad_manifest: a name the receiver keeps for its own files: " + c);
  }
  return {};
}

namespace {

// A read-only file system counts as PermissionDenied too, because destination_refused looks at
// nothing but this kind.
ErrorKind kind_of(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system)
    return ErrorKind::PermissionDenied;
  return ErrorKind::Other;
}

Result<void> create_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(kind_of(ec), "create dest dir: " + ec.message());
  return {};
}

// The link and folder checks of a component that exists.
Result<void> check_existing(const FileInfo& info, const fs::path& so_far) {
  if (info.is_symlink()) return fail("bad_manifest: refusing to follow a symlink in the destination: " + so_far.string());
  if (!info.is_dir())
    return fail("bad_manifest: destination component exists and is not a directory: " + so_far.string());
  return {};
}

}  // namespace

// With all_folders false the last component is the file's own name: it is appended but neither
// checked nor created. For root /d and components a, b, c.bin, the folders /d/a and /d/a/b are
// checked or made and /d/a/b/c.bin is returned.
Result<fs::path> walk_destination(const fs::path& root, std::span<const std::string> components, bool all_folders) {
  // In these two cases the loop creates no folder, so it would not notice a missing root. The root
  // itself may be a link, unlike the components below it.
  if (components.empty() || (components.size() == 1 && !all_folders)) {
    auto st = platform::file_info(root, FollowLinks::Yes);
    if (!st || !st->is_dir()) VORNA_TRY(create_root(root));
  }
  fs::path path = root;
  for (size_t i = 0; i < components.size(); ++i) {
    path /= components[i];
    if (!all_folders && i + 1 == components.size()) break;
    auto st = platform::file_info_if_present(path, FollowLinks::No);
    if (st && *st) {
      VORNA_TRY(check_existing(**st, path));
      continue;
    }
    std::error_code ec;
    bool made = fs::create_directory(path, ec);
    // A missing root shows only when the first component is created; the root is then built and
    // the creation tried once more. For deeper components the parent was just checked or made, so
    // the same error is reported as it is.
    if (ec && ec == std::errc::no_such_file_or_directory && i == 0) {
      auto r = create_root(root);
      if (!r) return fail(r.error().kind, "create dir " + path.string() + ": " + r.error().text);
      ec.clear();
      made = fs::create_directory(path, ec);
    }
    if (ec) return fail(kind_of(ec), "create dir " + path.string() + ": " + ec.message());
    if (!made) {
      // Another writer made it meanwhile (or it appeared): look again.
      auto again = platform::file_info(path, FollowLinks::No);
      if (!again) return fail("stat dir " + path.string() + ": " + again.error().text);
      VORNA_TRY(check_existing(*again, path));
    }
  }
  return path;
}

Result<fs::path> destination_path_for(const fs::path& root, std::string_view rel_key) {
  auto comps = VORNA_TRY(rel_path_components(rel_key));
  auto path = VORNA_TRY(walk_destination(root, comps, false));
  VORNA_TRY(refuse_own_folder(path));
  return path;
}

// Resolved once, on the first call, and kept for the life of the process. An empty path means the
// link could not be read, and refuse_own_folder then has nothing to compare with.
const fs::path& own_program_folder() {
  static const fs::path folder = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fs::path();
    fs::path dir = exe.parent_path();
    fs::path canon = fs::canonical(dir, ec);
    return ec ? dir : canon;
  }();
  return folder;
}

Result<void> refuse_own_folder(const fs::path& path) {
  const fs::path& own = own_program_folder();
  if (!path.has_parent_path() || own.empty()) return {};
  const fs::path folder = path.parent_path();

  // One entry, good for two seconds: files saved in a row into the same folder share one canonical
  // lookup.
  struct Cache {
    std::mutex mu;
    fs::path folder;
    bool refused = false;
    std::chrono::steady_clock::time_point at{};
    bool valid = false;
  };
  static Cache cache;
  const auto now = std::chrono::steady_clock::now();
  std::optional<bool> answer;
  {
    // The lock covers only the cache fields, not the file system call below. Two threads may
    // therefore resolve a folder at the same time, and the later one's answer stays.
    std::lock_guard lk(cache.mu);
    if (cache.valid && cache.folder == folder && now - cache.at < std::chrono::seconds(2)) answer = cache.refused;
  }
  if (!answer) {
    std::error_code ec;
    fs::path canon = fs::canonical(folder, ec);
    if (ec) return {};
    answer = canon == own;
    std::lock_guard lk(cache.mu);
    cache.folder = folder;
    cache.refused = *answer;
    cache.at = now;
    cache.valid = true;
  }
  if (*answer)
    return fail("refusing to save into the folder vorna itself runs from — choose a different destination folder");
  return {};
}

bool destination_refused(const Error& e) { return e.kind == ErrorKind::PermissionDenied; }

std::string destination_refused_text(const Error& e) { return "the destination cannot be written to (" + e.text + ")"; }

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and have them caught
    // by the test for control characters below.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
      default: break;
    }
  }
  return true;
}

Result<platform::FolderFd> open_parent_folder(const fs::path& root, std::span<const std::string> components) {
  auto dir = VORNA_TRY_CTX(platform::FolderFd::open(root, FollowLinks::Yes), "open dir " + root.string());
  fs::path so_far = root;
  // Written as i + 1 < size so that an empty list does not wrap around; it then yields the root's
  // own descriptor. The last component is left to the caller.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    so_far /= components[i];
    auto next = dir.open_sub(components[i]);
    if (!next) {
      auto what = dir.stat(components[i]);
      // The stat runs only after a failed open, to tell a link from other errors. so_far serves
      // the messages alone; the descent goes from descriptor to descriptor.
      if (next.error().kind == ErrorKind::FilesystemLoop || (what && *what && (*what)->is_symlink()))
        return fail(ErrorKind::InvalidInput, "refusing to follow a symlink in the destination: " + so_far.string());
      return tl::unexpected(std::move(next).error().context("open dir " + so_far.string()));
    }
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace vorna::recv
