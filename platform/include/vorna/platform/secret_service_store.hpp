#pragma once
// The credential store of the desktop session: the Secret Service D-Bus API (gnome-keyring,
// KWallet and others) through libsecret. An entry is an item of the default collection with the
// attributes "service" and "username", so other clients (secret-tool, python keyring) see the
// same entries. Calls block while the service answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/platform/credential_store.hpp"

namespace vorna::platform {

inline constexpr const char* kSecretSchemaName = "org.vorna.Credential";

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;
};

// The store when a Secret Service answers on the session bus (opening a session with it);
// otherwise the failure, as "secret service: {error}".
Result<std::shared_ptr<CredentialStore>> open_secret_service_store();

}  // namespace vorna::platform
