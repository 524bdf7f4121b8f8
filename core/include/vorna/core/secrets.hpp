#pragma once
// The secrets map of the active account: text keys to text values in the sealed file
// "secrets.json.enc", usable only while the profile key is held. Changes are guarded within
// the process by a mutex and between processes by the lock file "secrets.lock".
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/core/profilecrypt.hpp"

namespace vorna::core {

inline constexpr std::string_view kSecretsFileName = "secrets.json.enc";
inline constexpr std::string_view kSecretsLockName = "secrets.lock";

using SecretsMap = std::map<std::string, std::string>;

// What one process holds of the secrets map: the mutex that orders its changes and its holds
// of the lock file. The process has one, which the free functions use; a test may make its own,
// which acts as another process would.
class SecretsContext {
 public:
  static SecretsContext& process();

  ProfileResult<std::optional<std::string>> get(std::string_view key);
  ProfileResult<> set(std::string_view key, std::string_view value);
  ProfileResult<> remove(std::string_view key);

  bool acquire_lock();
  void release_lock(bool outermost);

 private:
  template <class F>
  ProfileResult<> change_map(F change);

  std::mutex secrets_mu_;     // first
  std::mutex lock_state_mu_;  // second
  int holds_ = 0;
  std::optional<std::filesystem::path> lock_file_;
};

// The value, none when the key is absent, or Locked / Io. Takes no file lock.
ProfileResult<std::optional<std::string>> get_secret(std::string_view key);
// Load, change, save under the secrets lock; the old file stays when anything fails.
ProfileResult<> set_secret(std::string_view key, std::string_view value);
// Writes only when the key was present.
ProfileResult<> remove_secret(std::string_view key);

// True for the outermost hold of this process, false for a nested one. Waits up to 5 s for
// another process's lock file (then goes on without it, with a line on standard error) and
// takes over a lock file more than 30 s old. Pair every call with one release.
bool acquire_secrets_lock();
void release_secrets_lock(bool outermost);

// One hold of the secrets lock for a scope.
class SecretsLockHold {
 public:
  explicit SecretsLockHold(SecretsContext& secrets = SecretsContext::process())
      : secrets_(secrets), outermost_(secrets.acquire_lock()) {}
  ~SecretsLockHold() { secrets_.release_lock(outermost_); }
  SecretsLockHold(const SecretsLockHold&) = delete;
  SecretsLockHold& operator=(const SecretsLockHold&) = delete;
  bool outermost() const { return outermost_; }

 private:
  SecretsContext& secrets_;
  bool outermost_;
};

// The map file of the active account; none while no account is active or without a folder.
std::optional<std::filesystem::path> secrets_path();
ProfileResult<SecretsMap> load_secrets();
ProfileResult<> save_secrets(const SecretsMap& map);

}  // namespace vorna::core
