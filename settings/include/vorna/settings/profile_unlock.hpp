#pragma once
// The profile unlock: once a signed-in account's profile key has arrived, install it, mark the
// profile sealed, move the secrets still in the system's credential store into the sealed
// secrets map, and seal every profile file that is still plain. And the profile reset, the way
// out of a profile that the key at hand cannot open.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/credential_store.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::settings {

inline constexpr std::string_view kStorageSecretService = "vorna.s3";  // user name: the integration id
inline constexpr std::string_view kStorageSecretPrefix = "s3:";
inline constexpr std::string_view kSeedSecretKey = "tag:ed25519-seed";
inline constexpr std::string_view kUnlockFailedText = "could not derive the profile key (device salt)";
inline constexpr std::string_view kNotLockedText = "the profile is not locked — nothing to reset";

struct UnlockRequest {
  std::string account;            // the account the key was fetched for
  crypto::SecretBytes material;   // 32 bytes from the account service
  uint32_t generation = 0;
  std::optional<std::string> signal_url;  // the server the key was fetched through
};

// Blocking; never on the window thread. None on success; the text when no key could be
// installed. Later steps report their failures on standard error ("vorna: ...") and go on.
std::optional<std::string> unlock_profile(
    const UnlockRequest& request,
    const platform::CredentialStoreContext& stores = platform::CredentialStoreContext::process());
// The same on the runtime's pool for blocking work; a failure of the run itself gives
// "seal task: {error}".
rt::Task<std::optional<std::string>> unlock_profile_on_pool(UnlockRequest request);

// The files the unlock seals, in order: "gui_settings.json", "s3_profiles.json",
// "tag_pins.json", "chat_prefs.json", "cloud_uploads.json", "hash-cache.bin", then the regular files directly in
// "s3_multipart" and "diagnostics" as their listing gives them (no folders, no links, and not
// the temporary files of a writer at work).
std::vector<std::filesystem::path> reseal_list(const std::filesystem::path& profile_folder);

// ---- what the unlock uses of its neighbours, in their least form ----

// The ids of the storage integrations in "s3_profiles.json" (read through the sealed reader),
// in file order; none without the file. Errors: the locked text, the read's text, or
// "parse {path}: {error}".
Result<std::vector<std::string>> load_storage_profile_ids();
// The identity seed entry of the active account (service "vorna.id"): its stored text or none.
// Errors: "vornatag identity needs a signed-in account", "keychain open: {e}", "keychain read: {e}".
Result<std::optional<std::string>> read_identity_seed(const platform::CredentialStoreContext& stores);
// Deletes that entry; a missing one counts as deleted. Errors: "keychain open: {e}",
// "keychain delete: {e}".
Result<void> delete_identity_seed(const platform::CredentialStoreContext& stores);

// ---- the reset ----

// The reset is offered while an account is active and its profile cannot be opened: no key
// is held and the profile is sealed, or the held key does not open the first sealed profile
// file there is (a changed device salt or key).
bool profile_reset_offered();
// Deletes the account's profile files and folders and the writers' leftover temporary files;
// "secrets.lock" and everything else stays. Fails with kNotLockedText (nothing deleted) unless
// the reset is offered, or with "remove {path}: {error}" at the first entry that cannot go.
Result<void> reset_profile();

}  // namespace vorna::settings
