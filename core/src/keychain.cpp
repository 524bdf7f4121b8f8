/*
 * Ties credential entries to a platform store and keeps the process-wide keychain setting read
 * from the environment. The setting is captured once, on the first init() or the first query, so
 * later changes to the variable go unnoticed.
 */
#include "vorna/core/keychain.hpp"

#include <mutex>

#include "vorna/base/env.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::core {

KeychainContext& KeychainContext::process() {
  static KeychainContext c;
  return c;
}

void KeychainContext::init() {
  std::call_once(init_once_, [this] { interactive_ = env_get(kKeychainInteractiveVar); });
}

std::optional<std::string> KeychainContext::interactive_setting() {
  init();  // the once guard orders this read after the one write
  return interactive_;
}

void keychain_init() { KeychainContext::process().init(); }

std::optional<std::string> keychain_interactive_setting() { return KeychainContext::process().interactive_setting(); }

// Stored seeds are found by this exact name, so changing the prefix would leave existing entries
// unreachable.
std::string identity_seed_entry_name(std::string_view account_id) {
  return "ed25519-seed." + account_dir_name(account_id);
}

Result<KeychainEntry> KeychainEntry::open(std::string_view service, std::string_view account,
                                          const platform::CredentialStoreContext& stores) {
  // The store is resolved once here and kept, so read, write and remove act on the same one; a
  // lookup error is passed on and no entry is made.
  auto store = stores.store();
  if (!store) return fail(store.error());
  return KeychainEntry(std::move(*store), std::string(service), std::string(account));
}

Result<std::optional<std::string>> KeychainEntry::read() const { return store_->get(service_, account_); }

Result<void> KeychainEntry::write(std::string_view secret) const {
  return store_->set(service_, account_, secret);
}

Result<bool> KeychainEntry::remove() const { return store_->remove(service_, account_); }

}  // namespace vorna::core
