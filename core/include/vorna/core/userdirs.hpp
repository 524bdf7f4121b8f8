#pragma once
// Per-user folders and the active account: the configuration root, each account's profile
// folder below "users", and the process-wide id of the signed-in account.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::core {

// The configuration root (VORNA_CONFIG_ROOT, or the roaming folder's "vorna/vorna/config"),
// created with its parents on every call. Errors: "cannot locate a config directory for this
// platform", "create config dir: {error}".
Result<std::filesystem::path> config_root_dir();

// The active account's folder, root/"users"/account_dir_name(id), created on every call; the
// root itself while no account is active. Error: the root's, or "create user state dir: {error}".
Result<std::filesystem::path> profile_dir();

// The id itself when it is 1 to 64 bytes of [A-Za-z0-9._-] not beginning with "."; otherwise
// the lowercase hex SHA-256 of its bytes. Does not trim.
std::string account_dir_name(std::string_view account_id);

// The id of the signed-in account. The process has one, which the free functions use; a test
// may make its own.
class AccountContext {
 public:
  static AccountContext& process();

  struct State {
    std::optional<std::string> id;
    uint64_t serial = 0;  // changes of the id so far
  };

  // A copy of the id; none while no account is active.
  std::optional<std::string> active() const;
  State state() const;
  // Trims Unicode white space; empty means none. True when the stored id changed.
  bool set(std::optional<std::string_view> account_id);

 private:
  mutable std::shared_mutex mu_;
  State state_;
};

// A copy of the active account id; none while no account is active.
std::optional<std::string> active_account();

// Trims Unicode white space; empty means none. A change of the stored value drops the held
// profile key; setting the same account again keeps it.
void set_active_account(std::optional<std::string_view> account_id);

// Moves a legacy file or folder by one rename, unless something exists at `to` or nothing at
// `from`. Problems go to standard error ("vorna: adopt: move {from}: {error}") only.
void adopt_legacy_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorna::core
