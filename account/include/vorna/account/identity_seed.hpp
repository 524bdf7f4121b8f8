#pragma once
// The @tag identity seed of the active account: 32 bytes kept as padded standard base64,
// in the sealed secrets map while the profile key is held, otherwise in the credential entry
// "vorna.id"/"ed25519-seed.{account folder}". Created on first use, under one process-wide
// lock, so that every caller ends up with the one stored seed.
#include <optional>
#include <string>
#include <string_view>

#include "vorna/account/restore.hpp"
#include "vorna/base/result.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/profilecrypt.hpp"

namespace vorna::account {

inline constexpr std::string_view kSeedSecretKey = "tag:ed25519-seed";
inline constexpr std::string_view kSeedLoadSealed =
    "profile is locked — the vornatag identity is unavailable until the profile key comes back";
inline constexpr std::string_view kSeedStoreSealed = "profile is locked — cannot store the vornatag identity";
inline constexpr std::string_view kSeedNeedsAccount = "vornatag identity needs a signed-in account";
inline constexpr std::string_view kSeedMigrationRefusal =
    "the identity-seed migration could not finish (the OS keychain did not answer), so an absent key cannot "
    "be told from an unreadable one. Refusing to mint a new identity — allow the \"vorna.id\" keychain item "
    "and restart vorna.";

// The stored seed, or a new one made and stored when none is stored anywhere.
Result<core::IdentitySeed> identity_seed(SeedContext& seeds = SeedContext::process());
// The stored form from where the table of places says, or none.
Result<std::optional<std::string>> load_tag_seed(SeedContext& seeds = SeedContext::process());
Result<void> store_tag_seed(std::string_view form);
Result<core::KeychainEntry> identity_seed_entry();
Result<std::optional<std::string>> read_identity_seed(SeedContext& seeds = SeedContext::process());
Result<void> delete_identity_seed();
std::string seed_store_error_text(const core::SecretError& e);

// The profile unlock's step, run while it holds the secrets lock: the credential copy moves
// into the secrets map (a map value wins; the credential copy is deleted once the map has it).
Result<void> move_identity_seed_into_secrets(SeedContext& seeds = SeedContext::process());

// Padded standard base64 of this device's identity key (Ed25519 public key, then the
// post-quantum identity fingerprint): 88 characters. Blocking.
Result<std::string> tag_identity_pubkey(SeedContext& seeds = SeedContext::process());

}  // namespace vorna::account
