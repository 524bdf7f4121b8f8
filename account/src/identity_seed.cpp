/*
 * Keeps the 32-byte seed behind an account's identity key, as base64 text, in one of two places:
 * the secrets when the profile key is held, otherwise the active account's own keychain entry.
 * identity_seed loads it through load_tag_seed and creates it on a clean miss; store_tag_seed
 * picks the place by the same tests. A failure must stay distinct from a miss throughout, because
 * a miss leads to a new identity. SeedContext carries the creation lock and the state of the
 * legacy adoption.
 */
#include "vorna/account/identity_seed.hpp"

#include "vorna/base/text.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::account {

std::string seed_store_error_text(const core::SecretError& e) { return e.text(); }

Result<core::KeychainEntry> identity_seed_entry() {
  auto account = core::active_account();
  if (!account) return fail(std::string(kSeedNeedsAccount));
  auto e = core::KeychainEntry::open(core::kIdentityService, core::identity_seed_entry_name(*account));
  if (!e) return fail("keychain open: " + e.error().text);
  return e;
}

Result<std::optional<std::string>> read_identity_seed(SeedContext& seeds) {
  auto e = identity_seed_entry();
  if (!e) return fail(e.error());
  auto v = e->read();
  if (!v) return fail("keychain read: " + v.error().text);
  // A stored seed is returned before the adoption state is looked at, so a failed adoption stops
  // only an account that has none of its own.
  if (*v) return *v;
  // An unreadable legacy seed may be this account's real identity.
  if (seeds.adoption_state() == SeedContext::kFailed) return fail(std::string(kSeedMigrationRefusal));
  return std::optional<std::string>{};
}

Result<void> delete_identity_seed() {
  auto e = identity_seed_entry();
  if (!e) return fail(e.error());
  if (auto r = e->remove(); !r) return fail("keychain delete: " + r.error().text);
  return {};
}

// With the profile key held, a miss in the secrets still asks the keychain, where the seed stays
// until move_identity_seed_into_secrets has run. A sealed profile without its key has to fail, as
// reporting a miss would let identity_seed create a second seed.
Result<std::optional<std::string>> load_tag_seed(SeedContext& seeds) {
  if (core::held_profile_key()) {
    auto v = core::get_secret(kSeedSecretKey);
    if (!v) return fail(seed_store_error_text(v.error()));
    if (*v) return *v;
    return read_identity_seed(seeds);
  }
  if (core::profile_is_sealed()) return fail(std::string(kSeedLoadSealed));
  return read_identity_seed(seeds);
}

Result<void> store_tag_seed(std::string_view form) {
  if (core::held_profile_key()) {
    if (auto s = core::set_secret(kSeedSecretKey, form); !s) return fail(seed_store_error_text(s.error()));
    return {};
  }
  if (core::profile_is_sealed()) return fail(std::string(kSeedStoreSealed));
  auto e = identity_seed_entry();
  if (!e) return fail(e.error());
  if (auto w = e->write(form); !w) return fail("keychain write: " + w.error().text);
  return {};
}

Result<core::IdentitySeed> identity_seed(SeedContext& seeds) {
  // Load, and create when nothing is stored, as one step for the whole process.
  std::lock_guard lock(seeds.creation_lock());
  auto form = load_tag_seed(seeds);
  if (!form) return fail(form.error());
  core::IdentitySeed seed{};
  if (*form) {
    auto bytes = base64_decode(utf8::trim_space(**form));
    if (!bytes) return fail("stored identity seed is not valid base64: " + bytes.error().text);
    if (bytes->size() != seed.size()) {
      crypto::secure_wipe(bytes->data(), bytes->size());
      return fail("stored identity seed has the wrong length (" + std::to_string(bytes->size()) + " bytes, want 32)");
    }
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    crypto::secure_wipe(bytes->data(), bytes->size());
    return seed;
  }
  crypto::random_bytes(seed);
  std::string text = base64_encode(seed);
  // The seed is handed out only once it is stored; otherwise the next call would make a different
  // identity.
  auto stored = store_tag_seed(text);
  crypto::secure_wipe(text.data(), text.size());
  if (!stored) {
    crypto::secure_wipe(std::span<uint8_t>(seed));
    return fail(stored.error());
  }
  return seed;
}

// The copy is written before the keychain entry goes, so a stop in between leaves two copies and
// not none. The next run then finds the one in the secrets and only deletes.
Result<void> move_identity_seed_into_secrets(SeedContext& seeds) {
  auto in_map = core::get_secret(kSeedSecretKey);
  if (!in_map) return fail(seed_store_error_text(in_map.error()));
  if (*in_map) return delete_identity_seed();
  auto copy = read_identity_seed(seeds);
  if (!copy) return fail(copy.error());
  if (!*copy) return {};
  if (auto s = core::set_secret(kSeedSecretKey, **copy); !s) return fail(seed_store_error_text(s.error()));
  return delete_identity_seed();
}

// Creates and stores a seed when there is none, so asking for the public key can write.
Result<std::string> tag_identity_pubkey(SeedContext& seeds) {
  auto seed = identity_seed(seeds);
  if (!seed) return fail(seed.error());
  auto key = core::identity_key_of_seed(*seed);
  crypto::secure_wipe(std::span<uint8_t>(*seed));
  return base64_encode(key);
}

}  // namespace vorna::account
