#pragma once
// The update check and install: the release manifest and its strict reader, the version rules,
// the shared update status, the download that proves the asset against its published SHA-256
// and stages it, and the install step that starts the staged file.
//
// Both fetches are bounded: a connect limit, a stall limit (no byte for that long), a size cap
// (the manifest at most 1 MiB, the asset at most max_asset_bytes), and redirects followed only
// while they stay on the release site. The asset streams to a temporary file while it is
// hashed; only a verified file is moved to its staged name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/app/records.hpp"
#include "vorna/base/result.hpp"
#include "vorna/platform/known_folders.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::app {

inline constexpr std::string_view kAppVersion = "0.34.0";
// The maker's release site; the manifest is its "api/latest".
inline constexpr std::string_view kDefaultReleaseSite = "https://vorna.app/";
// Replaces the release site (https, or http to a loopback address only).
inline constexpr const char* kReleaseSiteVar = "VORNA_RELEASE_SITE";

struct ReleaseAsset {
  std::string platform, kind, version, url, sha256, file;
  bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseManifest {
  std::string version;
  std::string notes_url;
  std::vector<ReleaseAsset> assets;
};

// Reads one manifest: an object, listed members of their type, none twice, nothing after it.
// Unknown members are ignored. The error text describes the fault.
Result<ReleaseManifest> parse_release_manifest(std::string_view body);

// What this build downloads: the asset's platform and kind, and the staged file's name.
struct UpdatePlatform {
  std::string name;
  std::string kind = "installer";
  // The staged file is "vorna-{version}" followed by this.
  std::string file_suffix;
  bool executable_bit = false;  // the staged file gets mode 0755
};
UpdatePlatform windows_update_platform();  // windows-amd64, vorna-{v}-setup.exe
UpdatePlatform linux_update_platform();    // linux-amd64, vorna-{v}-linux-amd64.run (an executable)
UpdatePlatform this_update_platform();

struct UpdateConfig {
  std::string release_site = std::string(kDefaultReleaseSite);
  UpdatePlatform platform = this_update_platform();
  std::optional<std::string> ca_file;  // none: SSL_CERT_FILE or the system's
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds stall_timeout{30};
  std::chrono::milliseconds check_timeout{120000};  // the whole manifest fetch
  std::size_t max_manifest_bytes = 1u << 20;
  uint64_t max_asset_bytes = uint64_t{1} << 30;
  int max_redirects = 5;
  // Versions are staged in "{updates_dir}/{version}/".
  std::filesystem::path updates_dir;
};

// The release site from kReleaseSiteVar (when usable) or the built-in one, and the updates
// folder: "{local data}/vorna/updates" (the temporary folder when there is none).
UpdateConfig update_config_from_env(const platform::EnvLookup& env);
// A release-site text this program accepts: https://host[:port]/ or http to loopback, ending
// in "/".
bool usable_release_site(std::string_view site);

namespace update {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Available {
  std::string version;
  std::string notes_url;  // empty unless on the release site
  ReleaseAsset asset;
  bool operator==(const Available&) const = default;
};
struct Downloading {
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  std::string version;
  std::filesystem::path path;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
}  // namespace update
using UpdateStatus = std::variant<update::Idle, update::Checking, update::UpToDate, update::Available,
                                  update::Downloading, update::Ready, update::Failed>;
using UpdateHandle = Shared<UpdateStatus>;

bool valid_version_text(std::string_view text);
std::vector<uint64_t> parse_version_parts(std::string_view text);
// True when `candidate` is strictly newer than `own`.
bool compare_with_app_version(std::string_view candidate, std::string_view own = kAppVersion);
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
std::string sha256_hex(std::span<const uint8_t> bytes);
// 64 hexadecimal digits in either case, white space around them removed; none otherwise.
std::optional<std::string> usable_digest(std::string_view published);
// `text` is at least as long as `site` and begins with it, byte for byte.
bool on_release_site(std::string_view text, std::string_view site);

// The first asset for this platform, of this kind, with a usable digest, on the release site.
std::optional<ReleaseAsset> choose_asset(const ReleaseManifest& m, const UpdateConfig& config);
// The verdict of a read manifest: Available, or UpToDate.
UpdateStatus manifest_verdict(const ReleaseManifest& m, const UpdateConfig& config);

// Fetches the manifest and stores the verdict (UpToDate, Available or Failed) in `status`.
rt::Task<void> check_for_update(UpdateHandle status, UpdateConfig config);

// The installer staged by this process.
struct StagedInstaller {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex
};
std::optional<StagedInstaller> staged_installer();
void set_staged_installer(std::optional<StagedInstaller> record);

// "{updates_dir}/{version}/vorna-{version}{suffix}".
std::filesystem::path staged_file_path(const UpdateConfig& config, std::string_view version);

// Downloads, verifies and stages the asset; stores Ready or Failed in `status`.
rt::Task<void> download_update(UpdateHandle status, std::string version, ReleaseAsset asset, UpdateConfig config);

// Starts a program file with no arguments and this process's environment, without waiting.
using ProcessStarter = std::function<Result<void>(const std::filesystem::path&)>;
Result<void> start_detached(const std::filesystem::path& program);

// Checks the file at `path` against the staged record and starts it.
Result<void> install_staged_update(const std::filesystem::path& path, const ProcessStarter& start = start_detached);

}  // namespace vorna::app
