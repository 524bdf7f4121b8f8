#pragma once
// Entries of the process's credential store, named by a service and an account. A missing
// entry is told apart from every other failure.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/platform/credential_store.hpp"

namespace vorna::core {

inline constexpr std::string_view kIdentityService = "vorna.id";
inline constexpr const char* kKeychainInteractiveVar = "VORNA_KEYCHAIN_INTERACTIVE";

// What keychain_init read. The process has one, which the free functions use; a test may make
// its own.
class KeychainContext {
 public:
  static KeychainContext& process();
  // Reads VORNA_KEYCHAIN_INTERACTIVE on the first call only.
  void init();
  // The value the first init read (this runs init when none has); none when it was not set.
  std::optional<std::string> interactive_setting();

 private:
  std::once_flag init_once_;
  std::optional<std::string> interactive_;
};

// Once per process, before the credential store is used: reads VORNA_KEYCHAIN_INTERACTIVE,
// which changes nothing on this platform. Later calls do nothing.
void keychain_init();
// The value keychain_init read (none when it was not set or init has not run).
std::optional<std::string> keychain_interactive_setting();

// "ed25519-seed." followed by the account's folder name.
std::string identity_seed_entry_name(std::string_view account_id);

class KeychainEntry {
 public:
  // Fails when the context (the process's unless given) has no usable credential store.
  static Result<KeychainEntry> open(
      std::string_view service, std::string_view account,
      const platform::CredentialStoreContext& stores = platform::CredentialStoreContext::process());

  // The secret, or none when there is no such entry.
  Result<std::optional<std::string>> read() const;
  // Sets the secret, creating the entry.
  Result<void> write(std::string_view secret) const;
  // True when an entry was deleted, false when there was none.
  Result<bool> remove() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  KeychainEntry(std::shared_ptr<platform::CredentialStore> s, std::string service, std::string account)
      : store_(std::move(s)), service_(std::move(service)), account_(std::move(account)) {}
  std::shared_ptr<platform::CredentialStore> store_;
  std::string service_, account_;
};

}  // namespace vorna::core
