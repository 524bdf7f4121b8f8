/*
 * Seals a plain profile once its key is known, and clears one whose key cannot be had. The unlock
 * hands the key to core first, because the later steps check that it is held; it then writes the
 * marker and metadata, moves the storage secrets and the identity seed from the credential store
 * into the sealed map, and reseals the plain files last. Only a missing key fails the unlock: a
 * later step that fails is logged and the next one still runs. Steps pass over what is already
 * sealed, so a repeated unlock picks up what was left. The reset covers the same files and refuses
 * a profile that does not count as locked.
 */
#include "vorna/settings/profile_unlock.hpp"

#include <exception>

#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/settings/settings_store.hpp"

namespace vorna::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoKeyText = "no profile key held";
// Names need not exist: reseal_one passes over an absent file. profile_reset_offered and
// reset_profile spell these names out again, so a new profile file has to be added there too.
constexpr std::string_view kTopFiles[] = {"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json",
                                          "cloud_uploads.json", "hash-cache.bin"};
// The reseal takes only the regular files directly inside these, while the reset removes them with
// everything below.
constexpr std::string_view kFileFolders[] = {"s3_multipart", "diagnostics"};
// A file that changed under the reseal is read again this often before it is left as it is.
constexpr int kResealAttempts = 3;

// Matches the leftovers of writers, such as "tag_pins.json.Q1w2E3.vrtmp". The reseal skips them
// because a writer may still be at work; the reset deletes them.
bool is_temporary_name(std::string_view name) { return name.ends_with(".vrtmp") || name.ends_with(".tmp"); }

std::string secret_text(const core::ProfileError& e) { return e.text(); }

// Holds the secrets lock for one step.
struct SecretsStep {
  // The value the acquire returned has to go back to the release unchanged, so it is kept for the
  // destructor.
  bool outermost = core::acquire_secrets_lock();
  ~SecretsStep() { core::release_secrets_lock(outermost); }
};

// An error means the store did not open or answer; an empty optional means it has no such entry.
// The storage step stops on the first and goes on after the second.
Result<std::optional<std::string>> keychain_read(const platform::CredentialStoreContext& stores, std::string_view service,
                                                 std::string_view user) {
  auto e = core::KeychainEntry::open(service, user, stores);
  if (!e) return fail(e.error());
  return e->read();
}

// What remove reports on success is dropped and only an error counts. A repeated unlock gets here
// for entries that are already gone.
Result<void> keychain_delete(const platform::CredentialStoreContext& stores, std::string_view service,
                             std::string_view user) {
  auto e = core::KeychainEntry::open(service, user, stores);
  if (!e) return fail(e.error());
  auto r = e->remove();
  if (!r) return fail(r.error());
  return {};
}

// Step 4: the storage secrets, integration by integration; the first failure ends the step.
Result<void> move_storage_secrets(const platform::CredentialStoreContext& stores) {
  if (!core::held_profile_key()) return fail(std::string(kNoKeyText));
  SecretsStep lock;
  auto ids = load_storage_profile_ids();
  if (!ids) return fail(ids.error());
  for (const auto& id : *ids) {
    // For the id "s3-a" the map key is "s3:s3-a", while the credential store files the secret
    // under the bare id.
    const std::string key = std::string(kStorageSecretPrefix) + id;
    auto sealed = core::get_secret(key);
    if (!sealed) return fail(secret_text(sealed.error()));
    // The map's value stands if there is one. A copy still in the credential store, left by a run
    // that stopped half way, is then only deleted.
    if (!*sealed) {
      auto stored = keychain_read(stores, kStorageSecretService, id);
      if (!stored) return fail("OS keychain: " + stored.error().text);
      // No secret in either place is normal for an integration that never had one.
      if (!*stored) continue;
      // This has to succeed before the delete below, or the only copy of the secret would be lost.
      auto set = core::set_secret(key, **stored);
      // Wiped before the result is looked at, so the failure path clears the plain text too.
      crypto::secure_wipe((*stored)->data(), (*stored)->size());
      if (!set) return fail(secret_text(set.error()));
    } else {
      crypto::secure_wipe((*sealed)->data(), (*sealed)->size());
    }
    // Both branches get here with the secret in the map. A failed delete ends the step, and the
    // next unlock tries it again through the branch above.
    if (auto d = keychain_delete(stores, kStorageSecretService, id); !d) return fail("OS keychain: " + d.error().text);
  }
  return {};
}

// Step 5: the identity seed; the sealed map wins over the credential store's copy.
Result<void> move_identity_seed(const platform::CredentialStoreContext& stores) {
  if (!core::held_profile_key()) return fail(std::string(kNoKeyText));
  SecretsStep lock;
  auto sealed = core::get_secret(kSeedSecretKey);
  if (!sealed) return fail(secret_text(sealed.error()));
  // Only the presence of the seed matters here, so its text is wiped unread and the credential
  // store's copy goes.
  if (*sealed) {
    crypto::secure_wipe((*sealed)->data(), (*sealed)->size());
    return delete_identity_seed(stores);
  }
  auto stored = VORNA_TRY(read_identity_seed(stores));
  // No seed anywhere yet: nothing to move, and no failure.
  if (!stored) return {};
  auto set = core::set_secret(kSeedSecretKey, *stored);
  crypto::secure_wipe(stored->data(), stored->size());
  if (!set) return fail(secret_text(set.error()));
  return delete_identity_seed(stores);
}

// Step 6 for one file. Fails only when sealing failed (which ends the step).
Result<void> reseal_one(const fs::path& file) {
  // Held over all attempts, so writers that take the same lock cannot come between the read and
  // the replacement. A lock that cannot be taken ends the step, unlike an unreadable file, which
  // is logged and passed over.
  auto held = core::ProfileWriteLock::take(file);
  if (!held) return fail(held.error().text());
  for (int attempt = 0; attempt < kResealAttempts; ++attempt) {
    auto raw = platform::read_whole_file(file);
    if (!raw) {
      diag::linef("vorna: reseal %s: read %s: %s", file.c_str(), file.c_str(), raw.error().text.c_str());
      return {};
    }
    if (!*raw) return {};
    // This check makes a second unlock leave the bytes of sealed files as they are.
    if (core::is_sealed_content(**raw)) return {};
    // The file is read a second time for its content, while raw stays the reference for the
    // comparison. If a writer changes the file between the two reads, it no longer matches raw and
    // the loop starts again.
    auto content = core::read_profile_file(file);
    if (!content) {
      diag::linef("vorna: reseal %s: %s", file.c_str(), content.error().text().c_str());
      return {};
    }
    if (!*content) return {};
    auto written = core::seal_file_if_unchanged(*held, **content, *raw);
    crypto::secure_wipe((*content)->data(), (*content)->size());
    // An error ends the whole step; a false value only means the file had changed, and leads to
    // another attempt.
    if (!written) return fail(written.error().text());
    if (*written) return {};
    // Changed by a writer outside the lock: look at it again.
  }
  diag::linef("vorna: reseal %s: changed while it was being sealed — left as it is", file.c_str());
  return {};
}

Result<void> reseal_profile() {
  if (!core::held_profile_key()) return fail(std::string(core::kLockedText));
  auto dir = core::profile_dir();
  if (!dir) return fail(dir.error());
  // The first file that cannot be sealed ends the loop, and those after it stay plain until a
  // later unlock.
  for (const auto& f : reseal_list(*dir)) VORNA_TRY(reseal_one(f));
  return {};
}

// Removes a folder and everything in it, not following links; the system's text for the
// first entry that cannot go.
std::optional<std::string> remove_tree(const fs::path& path) {
  // A link is seen as a link and goes through remove_file below, so its target is not touched.
  auto info = platform::file_info_if_present(path, platform::FollowLinks::No);
  if (!info) return info.error().text;
  if (!*info) return std::nullopt;
  if ((*info)->is_dir()) {
    auto dir = platform::Dir::open(path, platform::FollowLinks::No);
    if (!dir) return dir.error().text;
    auto listing = dir->list();
    if (!listing) return listing.error().text;
    // Entries go before their folder, because fs::remove takes only an empty one. The first
    // failure is passed up through all levels.
    for (const auto& name : listing->names)
      if (auto e = remove_tree(path / name)) return e;
    std::error_code ec;
    // fs::remove gives false without an error when the path is already gone, which counts as done.
    if (!fs::remove(path, ec) && ec) return ec.message();
    return std::nullopt;
  }
  if (auto r = platform::remove_file(path); !r && r.error().kind != ErrorKind::NotFound) return r.error().text;
  return std::nullopt;
}

}  // namespace

// Top names are listed whether or not they exist; folder entries only if they are regular files,
// so links and subfolders drop out. With one upload and two diagnostics files the list has 6 + 3 =
// 9 entries. A folder that cannot be opened or listed adds nothing.
std::vector<fs::path> reseal_list(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto name : kTopFiles) out.push_back(folder / name);
  for (auto sub : kFileFolders) {
    auto dir = platform::Dir::open(folder / sub, platform::FollowLinks::No);
    if (!dir) continue;
    auto listing = dir->list();
    if (!listing) continue;
    for (const auto& name : listing->names) {
      if (is_temporary_name(name)) continue;
      auto info = dir->info(name, platform::FollowLinks::No);
      if (info && info->is_regular()) out.push_back(folder / sub / name);
    }
  }
  return out;
}

std::optional<std::string> unlock_profile(const UnlockRequest& request, const platform::CredentialStoreContext& stores) {
  core::set_profile_key(core::ProfileKeyMaterial{request.account, request.material, request.generation});
  // Setting the key returns nothing, so the result is asked for here. The key is not held if, for
  // example, its account is no longer the active one. Nothing has been written to the profile at
  // this point.
  if (!core::held_profile_key()) return std::string(kUnlockFailedText);
  // Plain files of the now sealed profile stay readable until they are sealed.
  core::ProfileMigration migrating;

  std::optional<std::string_view> url;
  if (request.signal_url) url = *request.signal_url;
  // The marker comes before any file is sealed, so an unlock cut short leaves a profile already
  // marked. Without a URL the marker is still written, but the metadata is not.
  if (auto m = core::write_seal_marker(request.generation, url); !m)
    diag::linef("vorna: seal marker: %s", m.error().text().c_str());
  if (request.signal_url) write_profile_meta(*request.signal_url);

  if (auto s = move_storage_secrets(stores); !s) diag::linef("vorna: secrets migration: %s", s.error().text.c_str());
  if (auto s = move_identity_seed(stores); !s) diag::linef("vorna: seed migration: %s", s.error().text.c_str());
  if (auto s = reseal_profile(); !s) diag::linef("vorna: reseal: %s", s.error().text.c_str());
  // Says that the key is held, not that each step went through; step failures show only in the
  // diagnostics.
  return std::nullopt;
}

rt::Task<std::optional<std::string>> unlock_profile_on_pool(UnlockRequest request) {
  // The job is a named object moved into the task, and the request is shared with it: g++ 12
  // destroys a lambda temporary that owns captures twice when it is built inside co_await. The
  // job may outlive this frame (a cancelled wait does not stop it).
  auto shared = std::make_shared<const UnlockRequest>(std::move(request));
  auto job = [shared] { return unlock_profile(*shared); };
  auto task = rt::spawn_blocking(std::move(job));
  std::optional<std::string> outcome;
  try {
    outcome = co_await std::move(task);
  } catch (const std::exception& e) {
    // An exception from the task becomes text, so the caller handles it like a failed unlock.
    outcome = "seal task: " + std::string(e.what());
  }
  co_return outcome;
}

// ---- neighbours ----

Result<std::vector<std::string>> load_storage_profile_ids() {
  auto dir = core::profile_dir();
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / "s3_profiles.json";
  auto content = core::read_profile_file(path);
  if (!content) return fail(content.error().text());
  // An absent list means no integrations; the storage step then has nothing to do and succeeds.
  if (!*content) return std::vector<std::string>{};
  const std::string_view text(reinterpret_cast<const char*>((*content)->data()), (*content)->size());
  std::vector<std::string> ids;
  auto parsed = core::json::read_document(text, [&](core::json::Reader& r) -> Result<void> {
    static constexpr std::string_view kTop[] = {"profiles"};
    return r.read_fields(kTop, 0, [&](size_t) -> Result<void> {
      return r.read_array([&]() -> Result<void> {
        static constexpr std::string_view kFields[] = {"id",        "name",       "provider_id", "endpoint",
                                                       "region",    "bucket",     "access_key",  "path_style",
                                                       "allow_http", "prefix",    "checksum"};
        // Bits follow the positions in kFields: 0, 1, 2 and 5 are id, name, provider_id and
        // bucket, which gives 1 + 2 + 4 + 32 = 39. Reordering the table changes this mask and the
        // indexes below.
        constexpr uint64_t kRequired = 1 << 0 | 1 << 1 | 1 << 2 | 1 << 5;
        return r.read_fields(kFields, kRequired, [&](size_t i) -> Result<void> {
          // Positions 7, 8 and 10 are path_style, allow_http and checksum, the boolean fields. The
          // others must be strings, and one of the wrong type fails the whole list although only
          // the id is kept.
          if (i == 7 || i == 8 || i == 10) return r.read_bool().map([](bool) {});
          auto s = VORNA_TRY(r.read_string());
          if (i == 0) ids.push_back(std::move(s));
          return {};
        });
      });
    });
  });
  if (!parsed) return fail("parse " + path.string() + ": " + parsed.error().text);
  return ids;
}

// The entry name is derived from the active account, so without one there is nothing to look up.
// An empty optional means the store holds no seed.
Result<std::optional<std::string>> read_identity_seed(const platform::CredentialStoreContext& stores) {
  auto account = core::active_account();
  if (!account) return fail("vornatag identity needs a signed-in account");
  auto e = core::KeychainEntry::open(core::kIdentityService, core::identity_seed_entry_name(*account), stores);
  if (!e) return fail("keychain open: " + e.error().text);
  auto v = e->read();
  if (!v) return fail("keychain read: " + v.error().text);
  return std::move(*v);
}

Result<void> delete_identity_seed(const platform::CredentialStoreContext& stores) {
  auto account = core::active_account();
  if (!account) return fail("vornatag identity needs a signed-in account");
  auto e = core::KeychainEntry::open(core::kIdentityService, core::identity_seed_entry_name(*account), stores);
  if (!e) return fail("keychain open: " + e.error().text);
  auto r = e->remove();
  if (!r) return fail("keychain delete: " + r.error().text);
  return {};
}

// ---- reset ----

bool profile_reset_offered() {
  if (!core::active_account()) return false;
  // Without a key the files cannot be tried, so the seal marker alone decides.
  if (!core::held_profile_key()) return core::profile_is_sealed();
  auto dir = core::profile_dir();
  if (!dir) return false;
  for (std::string_view name : {std::string_view("gui_settings.json"), core::kSecretsFileName,
                                std::string_view("s3_profiles.json"), std::string_view("tag_pins.json"),
                                std::string_view("chat_prefs.json"), std::string_view("cloud_uploads.json"),
                                std::string_view("hash-cache.bin")}) {
    const fs::path p = *dir / name;
    auto raw = platform::read_whole_file(p);
    // Absent, unreadable and plain files tell nothing about the key. The first sealed file settles
    // the answer, and the names after it are not looked at.
    if (!raw || !*raw || !core::is_sealed_content(**raw)) continue;
    auto opened = core::read_profile_file(p);
    if (opened && *opened) crypto::secure_wipe((*opened)->data(), (*opened)->size());
    // Only a refusal by the key offers the reset; another error does not, since the data may still
    // be good.
    return !opened && opened.error().is_locked();
  }
  return false;
}

Result<void> reset_profile() {
  // Keeps a profile that still opens from being deleted, whatever the caller believed.
  if (!profile_reset_offered()) return fail(std::string(kNotLockedText));
  auto dir = core::profile_dir();
  if (!dir) return fail(dir.error());
  // The marker and metadata come after the profile files. If tag_pins.json cannot go,
  // gui_settings.json is already deleted but the marker stays, and a profile without a key is
  // still offered the reset.
  for (std::string_view name : {std::string_view("gui_settings.json"), std::string_view("s3_profiles.json"),
                                std::string_view("tag_pins.json"), std::string_view("chat_prefs.json"),
                                std::string_view("cloud_uploads.json"), std::string_view("hash-cache.bin"),
                                core::kSecretsFileName, core::kSealMarkerName, kProfileMetaName}) {
    const fs::path p = *dir / name;
    if (auto r = platform::remove_file(p); !r && r.error().kind != ErrorKind::NotFound)
      return fail("remove " + p.string() + ": " + r.error().text);
  }
  // A folder's failure names the folder, whichever entry in it would not go.
  for (auto sub : kFileFolders)
    if (auto e = remove_tree(*dir / sub)) return fail("remove " + (*dir / sub).string() + ": " + *e);
  // Leftovers of writers go on a best-effort basis, and a failure here does not fail the reset.
  // The lossy text serves only the suffix test; the removal uses the name as listed. Other names,
  // such as secrets.lock, stay.
  if (auto d = platform::Dir::open(*dir, platform::FollowLinks::No)) {
    if (auto listing = d->list())
      for (const auto& name : listing->names)
        if (is_temporary_name(utf8::lossy(name))) (void)d->remove_file(name);
  }
  return {};
}

}  // namespace vorna::settings
