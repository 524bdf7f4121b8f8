/*
 * Loads the stored session, makes its subject the active account and moves legacy data into that
 * account's folder and keychain entry. adopt_legacy_data does the files first and the seed second.
 * The files half is settled by a marker on disk, which holds for later runs and other accounts
 * too; the seed half is settled by the state in SeedContext, which lasts as long as the process.
 * read_identity_seed asks that state before it reports a missing seed.
 */
#include "vorna/account/restore.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::account {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kLegacyFiles = {"gui_settings.json", "s3_profiles.json", "tag_pins.json",
                                                          "chat_prefs.json", "cloud_uploads.json"};
constexpr std::array<std::string_view, 2> kLegacyFolders = {"s3_multipart", "diagnostics"};

// symlink_status looks at the link itself, so a dangling link counts as present. An absent target
// takes the whole folder in one rename; if that fails, the merge is tried. The paths are gathered
// first because moving entries out during the walk could make it skip some.
void adopt_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return;
  if (!fs::exists(fs::symlink_status(to, ec))) {
    fs::rename(from, to, ec);
    if (!ec) return;
  }
  // Merge one level: what the account lacks moves over, the rest stays behind.
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  for (const auto& e : entries) core::adopt_legacy_file(e, to / e.filename());
  fs::remove(from, ec);  // only when it became empty
}

// adopt_files tests only that the marker exists and does not read the sub inside. If the write
// fails, the next run goes through the lists again.
void write_marker(const fs::path& users, std::string_view folder_name) {
  core::json::Writer w;
  w.begin_object().key("sub").string(folder_name).end_object();
  const fs::path tmp = users / ".adopted.tmp";
  const std::string text = w.str() + '\n';
  (void)platform::replace_file(users / kAdoptedMarker, tmp, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                               0666);
}

// Steps of the files half; false when it stopped before moving anything (the seed step is
// then guarded).
bool adopt_files(std::string_view id) {
  auto root = core::config_root_dir();
  if (!root) return false;
  const fs::path users = *root / "users";
  std::error_code ec;
  if (fs::exists(users / kAdoptedMarker, ec)) return false;
  const std::string folder = core::account_dir_name(id);
  const fs::path account = users / folder;
  fs::create_directories(account, ec);
  if (ec) {
    diag::linef("vorna: adopt: create %s: %s", account.c_str(), ec.message().c_str());
    return false;
  }
  for (auto f : kLegacyFiles) core::adopt_legacy_file(*root / f, account / f);
  for (auto d : kLegacyFolders) adopt_folder(*root / d, account / d);
  // Comes after the moves: a run that stops midway leaves no marker, and the next one takes up
  // what remains.
  write_marker(users, folder);
  return true;
}

// The legacy entry is deleted only once the account is known to hold a seed, so a failure before
// that leaves it for a later process to try again. Until then kFailed keeps a new seed from being
// created in its stead. Finding no legacy seed counts as kDone.
void adopt_seed(std::string_view id, SeedContext& seeds) {
  auto legacy = core::KeychainEntry::open(core::kIdentityService, kLegacySeedAccount);
  if (!legacy) return seeds.set_adoption_state(SeedContext::kFailed);
  auto value = legacy->read();
  if (!value) {
    diag::line("vorna: seed adoption: read legacy: " + value.error().text);
    return seeds.set_adoption_state(SeedContext::kFailed);
  }
  if (!*value) return seeds.set_adoption_state(SeedContext::kDone);
  auto own = core::KeychainEntry::open(core::kIdentityService, core::identity_seed_entry_name(id));
  if (!own) return seeds.set_adoption_state(SeedContext::kFailed);
  std::optional<std::string> failure;
  auto existing = own->read();
  if (!existing) {
    failure = "probe: " + existing.error().text;
  } else if (!*existing) {
    // The account has none yet: the legacy seed becomes its own. An existing one wins.
    if (auto w = own->write(**value); !w) failure = "write: " + w.error().text;
  }
  if (failure) {
    diag::line("vorna: seed adoption: " + *failure);
    return seeds.set_adoption_state(SeedContext::kFailed);
  }
  delete_legacy_seed();
  seeds.set_adoption_state(SeedContext::kDone);
}

}  // namespace

// Code that creates seeds must use the same context as the adoption, or it misses both kFailed and
// the shared lock.
SeedContext& SeedContext::process() {
  static SeedContext c;
  return c;
}

void delete_legacy_seed() {
  auto legacy = core::KeychainEntry::open(core::kIdentityService, kLegacySeedAccount);
  if (!legacy) return;
  if (auto r = legacy->remove(); !r) diag::line("vorna: seed adoption: delete legacy: " + r.error().text);
}

void adopt_legacy_data(std::string_view account_id, SeedContext& seeds) {
  const std::string_view id = utf8::trim_space(account_id);
  if (id.empty()) return core::set_active_account(std::nullopt);
  core::set_active_account(id);
  const bool moved = adopt_files(id);
  // When files were just moved, the seed step runs whatever the state says. Otherwise a settled
  // state is not gone through again in this process.
  if (!moved) {
    const uint8_t s = seeds.adoption_state();
    if (s == SeedContext::kDone || s == SeedContext::kFailed) return;
  }
  adopt_seed(id, seeds);
}

// A session that cannot be read returns before the active account is touched; only a true miss
// clears it.
Result<std::optional<SignedInAccount>> load_session(TokenStore& store, SeedContext& seeds) {
  auto stored = read_stored_session(store);
  if (!stored) return fail(stored.error());
  if (!*stored) {
    core::set_active_account(std::nullopt);
    return std::optional<SignedInAccount>{};
  }
  SignedInAccount account = (*stored)->account();
  adopt_legacy_data(account.subject, seeds);
  return std::optional<SignedInAccount>(std::move(account));
}

Result<std::optional<SignedInAccount>> load_session() { return load_session(*token_store()); }

}  // namespace vorna::account
