#pragma once
// Sealed profile files: the held profile key, the device salt, the "VRP1" file format
// (XChaCha20-Poly1305 under a per-file key bound to the file's place in the profile folder),
// the seal marker, and the two operations every per-user file goes through.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vorna/base/result.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::core {

inline constexpr std::string_view kLockedText = "profile is locked — sign in (or reconnect) to unlock";
inline constexpr std::string_view kSealedMagic = "VRP1";
inline constexpr size_t kSealedHeaderSize = 8;   // magic and generation (little-endian)
inline constexpr size_t kSealedNonceSize = 24;
inline constexpr size_t kSealedTagSize = 16;
inline constexpr size_t kSealedMinSize = kSealedHeaderSize + kSealedNonceSize + kSealedTagSize;
inline constexpr std::string_view kSealMarkerName = ".sealed";
inline constexpr std::string_view kDeviceSaltName = "device_salt";
inline constexpr std::string_view kTempSuffix = ".vrtmp";
inline constexpr std::string_view kWriteLockName = "profile-writes.lock";

// Locked: no usable key (none held, wrong key, damaged or moved sealed file, or a file of a
// sealed profile while no key is held). Io: any other failure, with its text.
class ProfileError {
 public:
  enum class Kind { Locked, Io };
  static ProfileError locked() { return ProfileError(Kind::Locked, {}); }
  static ProfileError io(std::string text) { return ProfileError(Kind::Io, std::move(text)); }
  Kind kind() const { return kind_; }
  bool is_locked() const { return kind_ == Kind::Locked; }
  // What the user sees: the locked text, or the Io text itself.
  std::string text() const { return is_locked() ? std::string(kLockedText) : text_; }
  bool operator==(const ProfileError&) const = default;

 private:
  ProfileError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// The secrets map reports the same two cases (Locked / Failed with a text).
using SecretError = ProfileError;

template <class T = void>
using ProfileResult = tl::expected<T, ProfileError>;

struct ProfileKey {
  crypto::SecretBytes key;  // 32 bytes
  uint32_t generation = 0;
};

// What the account service hands out for one account.
struct ProfileKeyMaterial {
  std::string account;
  crypto::SecretBytes material;  // 32 bytes
  uint32_t generation = 0;
};

// The held profile key of one account context, and the count of running migrations. The
// process has one (over AccountContext::process()), which the free functions and
// ProfileMigration use; a test may make its own over an account context of its own.
class ProfileKeyContext {
 public:
  explicit ProfileKeyContext(AccountContext& accounts);
  static ProfileKeyContext& process();

  AccountContext& accounts() const { return accounts_; }

  // The key, only while its account is active and has not changed since it was installed.
  std::optional<ProfileKey> held() const;
  // As set_profile_key below, against this context's accounts.
  void set(const std::optional<ProfileKeyMaterial>& record);

  // Running ProfileMigration scopes.
  void begin_migration() { migrations_.fetch_add(1); }
  void end_migration() { migrations_.fetch_sub(1); }
  bool migrating() const { return migrations_.load() != 0; }

 private:
  void store_slot(AccountContext::State account, crypto::SecretBytes key, uint32_t generation);
  void clear_slot();

  AccountContext& accounts_;
  mutable std::shared_mutex mu_;  // taken before the accounts' lock, never after
  AccountContext::State account_;  // the one the key was installed for
  crypto::SecretBytes key_;
  uint32_t generation_ = 0;
  std::atomic<int> migrations_{0};
};

// The held key, only while it belongs to the active account.
std::optional<ProfileKey> held_profile_key();

// None clears the slot silently. A record installs the key derived from the device salt and
// the material, or clears the slot (with a line on standard error) when the account is not
// the active one or the device salt cannot be used.
void set_profile_key(const std::optional<ProfileKeyMaterial>& record);

// None when the file does not exist; otherwise its plain content. Inside the active account's
// profile folder a sealed file is opened with the held key. A plain file there is refused
// with Locked while the profile is sealed and no key is held, and with Io "unsealed file in a
// sealed profile: {path}" while a key is held, unless a ProfileMigration is running.
ProfileResult<std::optional<std::vector<uint8_t>>> read_profile_file(const std::filesystem::path& path);

// The write lock of one file. Every writer of a profile file holds it from the read its new
// content depends on (when there is one) to its rename, so no writer's update is lost to
// another's. It is one byte, chosen by the file's resolved path, of the lock file
// "profile-writes.lock" in the configuration root: other threads and other processes wait for
// it, writers of other files do not. Do not take a second one while holding one.
class ProfileWriteLock {
 public:
  static ProfileResult<ProfileWriteLock> take(const std::filesystem::path& file);
  // The path as given to take.
  const std::filesystem::path& path() const { return path_; }

 private:
  ProfileWriteLock(platform::ByteLock lock, std::filesystem::path path)
      : lock_(std::move(lock)), path_(std::move(path)) {}
  platform::ByteLock lock_;
  std::filesystem::path path_;
};

// Writes the content sealed (inside the profile folder with a key held) or plain, under the
// file's write lock, through a temporary name of its own ("{name}.XXXXXX.vrtmp"): written,
// flushed to the disk, renamed into place, folder flushed; a temporary file that could not be
// renamed is removed. An existing sealed file that the held key cannot open is never replaced
// (Locked).
ProfileResult<> seal_file(const std::filesystem::path& path, std::span<const uint8_t> content);
ProfileResult<> seal_file(const std::filesystem::path& path, std::string_view content);
// The same for a writer that already holds the file's lock.
ProfileResult<> seal_file(const ProfileWriteLock& held, std::span<const uint8_t> content);
// The same, but only while the file still holds `expected` byte for byte (none: no file), as
// read again just before the rename. False, with nothing written, when it changed.
ProfileResult<bool> seal_file_if_unchanged(const ProfileWriteLock& held, std::span<const uint8_t> content,
                                           const std::optional<std::vector<uint8_t>>& expected);

// While one of these lives in the process, read_profile_file gives plain files of a sealed
// profile to the caller as they are (with a key held), as the unlock task needs for files
// that it is about to seal and for readers that reload while it runs. Nests.
class ProfileMigration {
 public:
  ProfileMigration();
  ~ProfileMigration();
  ProfileMigration(const ProfileMigration&) = delete;
  ProfileMigration& operator=(const ProfileMigration&) = delete;
};

// The seal marker ".sealed" in the profile folder.
std::optional<std::filesystem::path> seal_marker_path();
bool profile_is_sealed();
// {"gen":…,"signal":…,"v":1}; without a URL the current marker's "signal" is kept.
ProfileResult<> write_seal_marker(uint32_t generation, std::optional<std::string_view> signal_url);
std::optional<std::string> read_seal_marker_signal();

// ---- building blocks (exposed for tests and the unlock task) ----

// At least 4 bytes beginning with "VRP1".
bool is_sealed_content(std::span<const uint8_t> content);

// The file's path below the profile folder, "/"-separated and ASCII-lowered; none when the
// path does not lie inside the folder (or is the folder itself).
std::optional<std::string> normalized_relative_path(const std::filesystem::path& profile_folder,
                                                    const std::filesystem::path& file);

// HKDF-SHA-256(salt = device salt, ikm = material, info = profile label), 32 bytes.
crypto::SecretBytes derive_profile_key(std::span<const uint8_t> device_salt,
                                       std::span<const uint8_t> material);
// HKDF-SHA-256(no salt, ikm = profile key, info = prefix ‖ relative path), 32 bytes.
crypto::SecretBytes derive_file_key(std::span<const uint8_t> profile_key, std::string_view relative_path);

}  // namespace vorna::core
