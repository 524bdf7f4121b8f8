#pragma once
// The credential store: secrets named by a service and an account. Three stores: the desktop
// session's Secret Service (secret_service_store.hpp); one file in the configuration root,
// encrypted under a key kept in the local application-data folder, for machines without a
// Secret Service; and one in memory for tests. Secret values never appear in error texts.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/result.hpp"
#include "vorna/platform/known_folders.hpp"

namespace vorna::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or none when the store has no such entry.
  virtual Result<std::optional<std::string>> get(std::string_view service,
                                                 std::string_view account) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void> set(std::string_view service, std::string_view account,
                           std::string_view secret) = 0;
  // True when an entry was deleted, false when there was none.
  virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  ~MemoryCredentialStore() override;
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// File layout: "VCS1", a 24-byte nonce, then the XChaCha20-Poly1305 ciphertext of the entry
// list (the magic is the associated data). The key file holds 32 random bytes. Both files
// are mode 0600; the store is replaced atomically (temporary file, flush, rename, folder
// flush) under an exclusive lock on the key file, so processes do not lose each other's changes.
class FileCredentialStore final : public CredentialStore {
 public:
  FileCredentialStore(std::filesystem::path store_file, std::filesystem::path key_file);
  const std::filesystem::path& store_file() const { return store_; }
  const std::filesystem::path& key_file() const { return key_; }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

 private:
  std::filesystem::path store_, key_;
};

inline constexpr std::string_view kCredentialStoreFile = "credentials.bin";
inline constexpr std::string_view kCredentialKeyFile = "credentials.key";

// The file store at its usual place: the store in the configuration root, the key in the
// local application-data folder under "vorna"/"vorna"; with VORNA_CONFIG_ROOT set, the key
// lies beside the store, so that such a root is self-contained.
Result<std::shared_ptr<CredentialStore>> default_file_credential_store(const EnvLookup& env);
Result<std::shared_ptr<CredentialStore>> default_file_credential_store();

// The setting that picks the store: "file" (the file store), "secret-service" (the Secret
// Service; an error while none answers), or "auto" (also when unset or empty): the Secret
// Service when the environment names a session bus (DBUS_SESSION_BUS_ADDRESS) and a service
// answers there, else the file store. Any other value is an error.
inline constexpr const char* kCredentialStoreVar = "VORNA_CREDENTIAL_STORE";
inline constexpr const char* kSessionBusVar = "DBUS_SESSION_BUS_ADDRESS";

enum class CredentialStoreKind { Auto, SecretService, File };
Result<CredentialStoreKind> credential_store_kind(const EnvLookup& env);

// The chosen store, or the one the setting picks. The file store is located through `env` anew
// on every call of store(); whether a Secret Service answers is asked once per context. The
// process has one (over process_env()), which the free functions use; a test may make its own.
class CredentialStoreContext {
 public:
  explicit CredentialStoreContext(EnvLookup env);
  static CredentialStoreContext& process();
  // Null goes back to the store the setting picks.
  void choose(std::shared_ptr<CredentialStore> store);
  Result<std::shared_ptr<CredentialStore>> store() const;

 private:
  Result<std::shared_ptr<CredentialStore>> secret_service() const;

  EnvLookup env_;
  mutable std::mutex mu_;
  std::shared_ptr<CredentialStore> chosen_;
  mutable std::optional<Result<std::shared_ptr<CredentialStore>>> secret_service_;  // asked once
};

// Process-wide choice of the store. Null goes back to the store the setting picks, the file
// store located anew on every call of credential_store().
void set_credential_store(std::shared_ptr<CredentialStore> store);
Result<std::shared_ptr<CredentialStore>> credential_store();

}  // namespace vorna::platform
