/*
 * Checks the one-time move of old shared data into the first account that signs in, and
 * load_session, which makes the stored session's account active. adopt_legacy_data sets the active
 * account, creates its folder, moves files from the root and moves the legacy seed entry. The
 * marker users/.adopted and the state in SeedContext decide whether a later call still moves
 * something. Tests therefore delete the marker or take a new SeedContext to get another first
 * adoption.
 */
#include "vorna/account/restore.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::account {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Creates the parent folders first, because ofstream does not. Binary mode keeps the text byte for
// byte, and the temporary stream closes at the end of the statement, so the file is complete when
// put returns.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string get(const fs::path& p) { return testsupport::read_text(p); }

// A credential store in memory that fails the calls the test names.
class FaultyStore final : public platform::CredentialStore {
 public:
  explicit FaultyStore(std::shared_ptr<platform::CredentialStore> s) : s_(std::move(s)) {}
  // Matched on the account name alone, whatever the service. They are public so that a test can
  // change them between cases.
  std::set<std::string> fail_get, fail_set;  // account names
  Result<std::optional<std::string>> get(std::string_view svc, std::string_view acc) override {
    if (fail_get.count(std::string(acc))) return fail("the keychain did not answer");
    return s_->get(svc, acc);
  }
  Result<void> set(std::string_view svc, std::string_view acc, std::string_view v) override {
    if (fail_set.count(std::string(acc))) return fail("the keychain refused");
    return s_->set(svc, acc, v);
  }
  Result<bool> remove(std::string_view svc, std::string_view acc) override { return s_->remove(svc, acc); }

 private:
  std::shared_ptr<platform::CredentialStore> s_;
};

class Adoption : public ::testing::Test {
 protected:
  ProcessStores stores;
  SeedContext seeds;
  fs::path users() const { return stores.root() / "users"; }
  // Goes to the memory store directly, past any FaultyStore, so an entry can be checked even while
  // its reads are made to fail.
  std::optional<std::string> seed_entry(const std::string& account) {
    return stores.memory().get("vorna.id", account).value();
  }
  // The active account is process-wide and would otherwise carry over into the next test.
  void TearDown() override { core::set_active_account(std::nullopt); }
};

TEST_F(Adoption, AFreshInstallationGetsItsFolderMarkerAndSeedState) {
  // Blanks around the id are cut off: the account, its folder and the marker all use "acct-1".
  adopt_legacy_data("  acct-1\t", seeds);
  EXPECT_EQ(core::active_account(), "acct-1");
  EXPECT_TRUE(fs::is_directory(users() / "acct-1"));
  EXPECT_EQ(get(users() / ".adopted"), "{\"sub\":\"acct-1\"}\n");
  EXPECT_FALSE(fs::exists(users() / ".adopted.tmp"));
  EXPECT_EQ(seeds.adoption_state(), SeedContext::kDone);

  // An id of blanks: no account and nothing adopted.
  adopt_legacy_data(" \n", seeds);
  // The first call had made "acct-1" active, so this shows that a blank id clears the account.
  EXPECT_FALSE(core::active_account());
  // An id that is no folder name lives under its SHA-256.
  fs::remove(users() / ".adopted");
  adopt_legacy_data("a/b", seeds);
  // Used as a path, "a/b" would make two nested folders; the hash gives one name of 64 hex digits.
  EXPECT_TRUE(fs::is_directory(users() / core::account_dir_name("a/b")));
  EXPECT_EQ(core::account_dir_name("a/b").size(), 64u);
}

TEST_F(Adoption, LegacyItemsMoveToTheFirstAccountOnlyAndNeverOverwrite) {
  const fs::path root = stores.root();
  put(root / "gui_settings.json", "legacy settings");
  put(root / "tag_pins.json", "legacy pins");
  put(root / "cloud_uploads.json", "legacy uploads");
  put(root / "diagnostics" / "ledger-1", "old ledger");
  put(root / "diagnostics" / "salt", "old salt");
  put(root / "s3_multipart" / "job", "multipart");
  const fs::path ann = users() / "ann";
  // The account already has two of the items before the adoption, which sets up a conflict for a
  // plain file and one inside a folder.
  put(ann / "gui_settings.json", "ann's settings");
  put(ann / "diagnostics" / "salt", "ann's salt");

  adopt_legacy_data("ann", seeds);
  EXPECT_EQ(get(ann / "gui_settings.json"), "ann's settings");
  EXPECT_EQ(get(root / "gui_settings.json"), "legacy settings") << "a file the account has stays at the root";
  EXPECT_EQ(get(ann / "tag_pins.json"), "legacy pins");
  EXPECT_EQ(get(ann / "cloud_uploads.json"), "legacy uploads");
  EXPECT_FALSE(fs::exists(root / "tag_pins.json"));
  // The diagnostics folder exists on both sides, so it is merged file by file: ledger-1 moves,
  // while salt is in conflict and stays at the root.
  EXPECT_EQ(get(ann / "diagnostics" / "ledger-1"), "old ledger") << "merged into the existing folder";
  EXPECT_EQ(get(ann / "diagnostics" / "salt"), "ann's salt");
  EXPECT_EQ(get(root / "diagnostics" / "salt"), "old salt");
  EXPECT_TRUE(fs::exists(root / "diagnostics")) << "not empty, so it stays";
  EXPECT_EQ(get(ann / "s3_multipart" / "job"), "multipart") << "moved whole";
  EXPECT_FALSE(fs::exists(root / "s3_multipart"));
  EXPECT_TRUE(fs::exists(users() / ".adopted"));

  // A second account gets nothing, even of what is still at the root.
  put(root / "chat_prefs.json", "late prefs");
  // The marker now names ann, so bob's sign-in moves no files, not even the settings left over
  // from the conflict.
  adopt_legacy_data("bob", seeds);
  EXPECT_EQ(core::active_account(), "bob");
  EXPECT_FALSE(fs::exists(users() / "bob" / "chat_prefs.json"));
  EXPECT_FALSE(fs::exists(users() / "bob" / "gui_settings.json"));
  EXPECT_EQ(get(root / "chat_prefs.json"), "late prefs");
}

TEST_F(Adoption, LegacySeedMovesToTheAccountOnceAndAnOwnSeedWins) {
  const std::string legacy(kLegacySeedAccount);
  ASSERT_TRUE(stores.memory().set("vorna.id", legacy, "LEGACY"));
  adopt_legacy_data("ann", seeds);
  EXPECT_EQ(seed_entry("ed25519-seed.ann"), "LEGACY");
  EXPECT_FALSE(seed_entry(legacy));
  EXPECT_EQ(seeds.adoption_state(), SeedContext::kDone);

  // The account's own seed wins over a legacy one; the legacy entry goes.
  SeedContext fresh;
  // A new context is used because seeds already stands at kDone.
  ASSERT_TRUE(stores.memory().set("vorna.id", legacy, "LEGACY-2"));
  ASSERT_TRUE(stores.memory().set("vorna.id", "ed25519-seed.bob", "BOBS"));
  // Both conditions for another seed step are now met: no marker and a context that has not
  // finished.
  fs::remove(users() / ".adopted");
  adopt_legacy_data("bob", fresh);
  EXPECT_EQ(seed_entry("ed25519-seed.bob"), "BOBS");
  EXPECT_FALSE(seed_entry(legacy));

  // With the marker there and the seed step done, a later legacy seed is left alone.
  ASSERT_TRUE(stores.memory().set("vorna.id", legacy, "LEGACY-3"));
  // Nothing is reset this time, and fresh became kDone with bob's adoption.
  adopt_legacy_data("carol", fresh);
  EXPECT_EQ(seed_entry(legacy), "LEGACY-3");
  EXPECT_FALSE(seed_entry("ed25519-seed.carol"));
}

TEST_F(Adoption, SeedFailuresAreReportedAndRemembered) {
  // Wraps the same memory, so entries set through stores.memory() are what the adoption sees.
  auto faulty = std::make_shared<FaultyStore>(stores.store());
  platform::set_credential_store(faulty);
  const std::string legacy(kLegacySeedAccount);
  ASSERT_TRUE(stores.memory().set("vorna.id", legacy, "LEGACY"));
  struct Case {
    const char* name;
    std::set<std::string> fail_get, fail_set;
    std::string line;
  };
  // The cases follow the seed step in its order: read the legacy entry, probe the account's own,
  // write the copy. Each stops at a different point and names that point in its line.
  std::vector<Case> cases = {
      {"legacy unreadable", {legacy}, {}, "vorna: seed adoption: read legacy: the keychain did not answer"},
      {"own entry unreadable", {"ed25519-seed.ann"}, {}, "vorna: seed adoption: probe: the keychain did not answer"},
      {"own entry unwritable", {}, {"ed25519-seed.ann"}, "vorna: seed adoption: write: the keychain refused"},
  };
  for (const auto& c : cases) {
    // A new context for each case, so the failed state of one does not leak into the next.
    SeedContext s;
    faulty->fail_get = c.fail_get;
    faulty->fail_set = c.fail_set;
    testsupport::DiagCapture diag;
    adopt_legacy_data("ann", s);
    // Compares the whole list, so exactly one line may be reported for a failure.
    EXPECT_EQ(diag.lines(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(s.adoption_state(), SeedContext::kFailed) << c.name;
    // The legacy entry may go only after the copy is written; otherwise a failed write would lose
    // the seed.
    EXPECT_EQ(seed_entry(legacy), "LEGACY") << c.name << ": the legacy entry stays";
  }
}

TEST_F(Adoption, LoadSessionSelectsTheStoredAccount) {
  KeychainTokenStore store;
  // A leftover account, to show that loading clears it and does not just leave it unset.
  core::set_active_account("someone");
  auto none = load_session(store, seeds);
  ASSERT_TRUE(none);
  // No session is a success with an empty optional, not an error; hence the two levels, and **got
  // further down.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(core::active_account()) << "no session clears the active account";

  Stored s{"rt", "sub-9", "Nine", "n@x", std::nullopt, "pro", "https://id/realms/vorna", "vorna-native"};
  ASSERT_TRUE(store.write(kSessionKey, write_stored_json(s)));
  auto got = load_session(store, seeds);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, s.account());
  EXPECT_EQ(core::active_account(), "sub-9");
  // Loading a session also runs the adoption for its account, which makes the folder.
  EXPECT_TRUE(fs::is_directory(users() / "sub-9"));

  // Broken text must fail before the active account is touched, in contrast to the empty store
  // above.
  ASSERT_TRUE(store.write(kSessionKey, "{broken"));
  core::set_active_account("kept");
  auto bad = load_session(store, seeds);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("stored token parse: ", 0), 0u);
  EXPECT_EQ(core::active_account(), "kept") << "an unreadable session changes nothing";
}

}  // namespace
}  // namespace vorna::account
