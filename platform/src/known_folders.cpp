/*
 * Works out where the configuration lives from environment variables, read through an EnvLookup
 * that the caller can replace. config_root_location takes a non-empty kConfigRootVar as it stands
 * and otherwise builds on known_folder, which tries the XDG variable and then HOME. With
 * process_env as the lookup, an unset HOME is answered from the password database.
 */
#include "vorna/platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorna::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> passwd_home() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 bytes are used then.
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir)
    return std::nullopt;
  // pw_dir points into buf, so the text is copied before buf goes away.
  return std::string(out->pw_dir);
}

bool usable_absolute(const std::optional<std::string>& v) {
  return v && !v->empty() && fs::path(*v).is_absolute();
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    if (std::string_view(name) == "HOME") return passwd_home();
    return std::nullopt;
  };
}

Result<fs::path> known_folder(KnownFolder which, const EnvLookup& env) {
  const bool roaming = which == KnownFolder::RoamingAppData;
  auto xdg = env(roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
  // An empty or relative XDG value counts as unset, and HOME decides.
  if (usable_absolute(xdg)) return fs::path(*xdg);
  auto home = env("HOME");
  if (!usable_absolute(home))
    return fail(ErrorKind::NotFound, roaming ? "no roaming application-data folder"
                                             : "no local application-data folder");
  return roaming ? fs::path(*home) / ".config" : fs::path(*home) / ".local" / "share";
}

Result<fs::path> known_folder(KnownFolder which) { return known_folder(which, process_env()); }

bool config_root_overridden(const EnvLookup& env) {
  auto v = env(kConfigRootVar);
  return v && !v->empty();
}

Result<fs::path> config_root_location(const EnvLookup& env) {
  if (auto v = env(kConfigRootVar); v && !v->empty()) return fs::path(*v);
  auto roaming = known_folder(KnownFolder::RoamingAppData, env);
  auto local = known_folder(KnownFolder::LocalAppData, env);
  // Both folders must be found although only the roaming one enters the path: XDG_CONFIG_HOME
  // alone, with neither HOME nor XDG_DATA_HOME, is not enough.
  if (!roaming || !local) return fail(ErrorKind::NotFound, kNoConfigDirText);
  return *roaming / "vorna" / "vorna" / "config";
}

Result<fs::path> config_root_location() { return config_root_location(process_env()); }

}  // namespace vorna::platform
