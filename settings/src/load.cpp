/*
 * Chooses the settings a process starts with. The user's own file in the profile folder comes
 * first, then a defaults file in the machine folder, then one beside the program, and last the
 * built-in values. The first source that can be used is taken whole; nothing is merged between
 * them. A profile file that exists but cannot be read or parsed ends the search with the built-in
 * values, whereas a rejected defaults file only passes the turn to the next place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/settings/settings_store.hpp"
#include "vorna/signal/policy.hpp"

namespace vorna::settings {
namespace fs = std::filesystem;

namespace {

std::string owner_text(uid_t owner) { return owner == 0 ? "root" : "uid " + std::to_string(owner); }

// Why a folder or file is not trusted, or none.
std::optional<std::string> distrust(const platform::FileInfo& info, const char* what, uid_t owner) {
  // The owner must match exactly, so a root-owned file is refused when another uid is expected. Of
  // the mode only the two write bits count: 0644 passes, 0664 does not.
  if (info.owner != owner) return std::string("the ") + what + " is not owned by " + owner_text(owner);
  if (info.mode & (S_IWGRP | S_IWOTH)) return std::string("the ") + what + " is writable by its group or others";
  return std::nullopt;
}

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const platform::EnvLookup& env, const char* name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (!v || !utf8::valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

DefaultsPlaces DefaultsPlaces::process() {
  DefaultsPlaces p;
  p.env = platform::process_env();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::string t = exe.string();
    // Linux adds this suffix to the link's target once the running executable has been unlinked,
    // for example when an upgrade replaces it.
    constexpr std::string_view kDeleted = " (deleted)";
    if (t.ends_with(kDeleted)) t.resize(t.size() - kDeleted.size());
    exe = t;
    if (exe.has_parent_path()) p.program_dir = exe.parent_path();
  }
  return p;
}

std::optional<AppSettings> read_defaults_json(const fs::path& folder, uid_t trusted_owner) {
  const fs::path path = folder / kDefaultsFileName;
  const std::string shown = path.string();
  auto dir = platform::file_info(folder, platform::FollowLinks::Yes);
  // A missing folder is the normal case and is not logged; neither is a missing file below.
  if (!dir || !dir->is_dir()) return std::nullopt;
  auto file = platform::File::open_read(path, platform::FollowLinks::Yes);
  if (!file) {
    if (file.error().kind != ErrorKind::NotFound)
      diag::linef("[settings] ignoring %s: %s", shown.c_str(), file.error().text.c_str());
    return std::nullopt;
  }
  // Asked of the open file rather than the path, so the checks describe the very file whose bytes
  // are read below.
  auto info = file->info();
  if (!info || !info->is_regular()) {
    diag::linef("[settings] ignoring %s: not a regular file", shown.c_str());
    return std::nullopt;
  }
  // The folder counts as much as the file, since whoever can write to it can put another file in
  // place.
  auto why = distrust(*dir, "folder", trusted_owner);
  if (!why) why = distrust(*info, "file", trusted_owner);
  if (why) {
    diag::linef("[settings] ignoring %s: %s", shown.c_str(), why->c_str());
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[16384];
  for (;;) {
    auto n = file->read(buf);
    if (!n) {
      diag::linef("[settings] ignoring %s: %s", shown.c_str(), n.error().text.c_str());
      // A read that fails halfway discards what was gathered, so a truncated file is never parsed.
      return std::nullopt;
    }
    if (*n == 0) break;
    bytes.insert(bytes.end(), buf, buf + *n);
  }
  auto parsed = parse_app_settings(bytes);
  if (!parsed) {
    diag::linef("[settings] ignoring %s: not valid settings (%s)", shown.c_str(), parsed.error().text.c_str());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void migrate_app_settings(AppSettings& s) {
  if (s.signal && *s.signal == signal::kLegacySignalUrl) s.signal = std::string(signal::kDefaultSignalUrl);
  // Must run before the revision is stamped below. A set with no revision, or 0, loses a stored
  // "auto"; a set at revision 1 keeps it.
  if ((!s.settings_rev || *s.settings_rev == 0) && s.cloud_http_mode && *s.cloud_http_mode == "auto")
    s.cloud_http_mode.reset();
  // A revision of 1 or more is kept as it is, not raised to the current one.
  s.settings_rev = s.settings_rev && *s.settings_rev >= 1 ? *s.settings_rev : kSettingsRevision;
}

// Works on the text alone and looks nothing up on disk: "C:/Program Files/" becomes "c:\program
// files".
std::string normalize_path_for_compare(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return ascii_lower(p);
}

bool inside_program_files(std::string_view folder, const platform::EnvLookup& env) {
  const std::string p = normalize_path_for_compare(folder);
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    auto v = env_text(env, var);
    if (!v) continue;
    const std::string r = normalize_path_for_compare(*v);
    // A value of only separators normalises to nothing and would otherwise match any path starting
    // with a backslash.
    if (r.empty()) continue;
    // The separator after the prefix keeps "c:\program files (x86)\app" from matching the root
    // "c:\program files". The root itself does not count as inside.
    if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '\\') return true;
  }
  return false;
}

AppSettings load_gui_settings(const DefaultsPlaces& places) {
  auto dir = core::profile_dir();
  if (!dir) {
    diag::linef("[settings] no profile folder (%s) — using the built-in settings", dir.error().text.c_str());
    return {};
  }
  const fs::path path = *dir / kSettingsFileName;
  auto content = core::read_profile_file(path);
  if (!content) {
    // A sealed profile waiting for its key is no fault: its settings come with the unlock.
    const bool waiting = content.error().is_locked() && !core::held_profile_key() && core::profile_is_sealed();
    if (!waiting) {
      const std::string why = content.error().is_locked() ? "cannot be opened with the held profile key"
                                                          : content.error().text();
      diag::linef("[settings] %s: %s — using the built-in settings", path.c_str(), why.c_str());
    }
    return {};
  }
  // Only a read that succeeds without any content goes on to the defaults below.
  if (*content) {
    auto parsed = parse_app_settings(**content);
    if (!parsed) {
      diag::linef("[settings] %s is not valid settings (%s) — using the built-in settings; the file is left as it "
                  "is until a setting changes",
                  path.c_str(), parsed.error().text.c_str());
      return {};
    }
    migrate_app_settings(*parsed);
    return std::move(*parsed);
  }
  if (auto d = read_defaults_json(places.machine_dir, places.trusted_owner)) {
    migrate_app_settings(*d);
    return std::move(*d);
  }
  if (places.program_dir) {
    const std::string folder = utf8::lossy(places.program_dir->string());
    // With none of the three variables set this is false, and the program folder is not consulted.
    if (inside_program_files(folder, places.env)) {
      if (auto d = read_defaults_json(*places.program_dir, places.trusted_owner)) {
        migrate_app_settings(*d);
        return std::move(*d);
      }
    }
  }
  return {};
}

}  // namespace vorna::settings
