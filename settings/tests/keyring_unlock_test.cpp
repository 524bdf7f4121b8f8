// The unlock and the reset against a real Secret Service (gnome-keyring in the private session of
// scripts/keyring-session.sh), with secret-tool as the independent client that seeds and checks
// the entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "settings_fixture.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/platform/secret_service_store.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::settings {
namespace {
using namespace testing;
using testsupport::run_command;
using testsupport::shell_quote;

class KeyringUnlock : public SettingsTest {
 public:
  void SetUp() override {
    // Comes before the base setup, so without the private session neither the fixture nor the test
    // body does any work.
    if (!std::getenv("VORNA_TEST_KEYRING"))
      GTEST_SKIP() << "needs the private keyring session of scripts/keyring-session.sh (ctest runs it so)";
    SettingsTest::SetUp();
    unsetenv("VORNA_CREDENTIAL_STORE");  // the setting's default: the session's Secret Service
    // Must be the account named in request(), or the key is not held and the unlock fails.
    core::set_active_account("alice");
  }
  // printf %s adds no newline, which would otherwise become part of the stored secret.
  static void store(const std::string& service, const std::string& user, const std::string& secret) {
    ASSERT_TRUE(run_command("printf %s " + shell_quote(secret) + " | secret-tool store --label=seeded service " +
                            shell_quote(service) + " username " + shell_quote(user))
                    .ok());
  }
  // An absent entry shows as a nonzero exit code with empty output, which is how the tests tell
  // that it is gone.
  static testsupport::CommandOutput lookup(const std::string& service, const std::string& user) {
    return run_command("secret-tool lookup service " + shell_quote(service) + " username " + shell_quote(user) +
                       " 2>/dev/null");
  }
  UnlockRequest request() { return UnlockRequest{"alice", material(21), 5, std::string("wss://k.example/ws")}; }
  // The third integration, s3-none, gets no secret in the tests, so the unlock has to pass over it
  // without an error.
  void plain_profile() {
    const fs::path p = prof();
    write_raw(p / "s3_profiles.json",
              "{\"profiles\":[{\"id\":\"s3-a\",\"name\":\"A\",\"provider_id\":\"amazon-s3\",\"bucket\":\"a\"},"
              "{\"id\":\"s3-b\",\"name\":\"B\",\"provider_id\":\"azure-blob\",\"bucket\":\"b\"},"
              "{\"id\":\"s3-none\",\"name\":\"C\",\"provider_id\":\"local-mount\",\"bucket\":\"/m\"}]}");
    for (const auto& [name, text] : files_) write_raw(p / name, text);
  }

  // Keys are paths relative to the profile, because the first test looks files up by them.
  // s3_profiles.json is written separately and needs its own case there.
  const std::map<std::string, std::string> files_ = {
      {"gui_settings.json", "{\"theme\":\"dark\"}"},
      {"tag_pins.json", "{\"pins\":{\"@bob\":\"KEY\"}}"},
      {"chat_prefs.json", "{}"},
      {"cloud_uploads.json", "[]"},
      {"hash-cache.bin", "VHC1 plain cache"},
      {"s3_multipart/upload-1.json", "{\"parts\":[1,2]}"},
      {"diagnostics/ledger-1700000000.vrp", "{\"v\":1,\"rows\":[]}"},
      {"diagnostics/salt.vrp", "salt"},
  };
};

TEST_F(KeyringUnlock, MovesTheEntriesIntoTheSealedMapAndSealsEveryFile) {
  auto chosen = platform::CredentialStoreContext::process().store();
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text;
  // Makes sure the default choice really is the Secret Service; otherwise the checks with
  // secret-tool would look at a different store than the unlock.
  ASSERT_NE(dynamic_cast<platform::SecretServiceStore*>(chosen->get()), nullptr);
  const std::string seed_entry = core::identity_seed_entry_name("alice");
  store("vorna.s3", "s3-a", "secret-of-a");
  store("vorna.s3", "s3-b", "secret-of-b");
  store("vorna.id", seed_entry, "c2LhKG4yOx2rbHluJK==");
  store("vorna.auth", "tokens", "the-session");  // not the unlock's to move
  plain_profile();
  const std::string s3_profiles = read_raw(prof() / "s3_profiles.json");

  testsupport::DiagCapture diag;
  ASSERT_EQ(unlock_profile(request()), std::nullopt);
  // The unlock returns nothing even when a later step fails, so the empty log is what shows that
  // the steps went through.
  EXPECT_EQ(diag.text(), "");

  for (const auto& [service, user] : std::vector<std::pair<std::string, std::string>>{
           {"vorna.s3", "s3-a"}, {"vorna.s3", "s3-b"}, {"vorna.id", seed_entry}}) {
    const auto found = lookup(service, user);
    EXPECT_NE(found.exit_code, 0) << service << "/" << user;
    EXPECT_EQ(found.out, "") << service << "/" << user;
  }
  EXPECT_EQ(lookup("vorna.auth", "tokens").out, "the-session");
  EXPECT_EQ(core::get_secret("s3:s3-a").value(), "secret-of-a");
  EXPECT_EQ(core::get_secret("s3:s3-b").value(), "secret-of-b");
  // An integration without a secret gives an empty value, not an error and not an empty string.
  EXPECT_EQ(core::get_secret("s3:s3-none").value(), std::nullopt);
  EXPECT_EQ(core::get_secret("tag:ed25519-seed").value(), "c2LhKG4yOx2rbHluJK==");

  const auto listed = reseal_list(prof());
  // Six files at the top, and three in the folders: one upload, one ledger and the salt.
  EXPECT_EQ(listed.size(), 6u + 3u);
  for (const auto& f : listed) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(is_sealed_file(f));
    const std::string rel = fs::relative(f, prof()).string();
    // Sealing must not alter the content: opened again, each file gives the text it had while
    // plain.
    EXPECT_EQ(open_profile_file(f), rel == "s3_profiles.json" ? s3_profiles : files_.at(rel));
  }
  // Checked apart from the loop because reseal_list does not name it; it is sealed when the
  // secrets are stored.
  EXPECT_TRUE(is_sealed_file(prof() / "secrets.json.enc"));
}

TEST_F(KeyringUnlock, ResetLeavesExactlyTheExpectedContents) {
  store("vorna.s3", "s3-a", "secret-of-a");
  store("vorna.auth", "tokens", "the-session");
  plain_profile();
  ASSERT_EQ(unlock_profile(request()), std::nullopt);
  const fs::path p = prof();
  // The reseal does not go into subfolders, but the reset has to remove this one with its parent.
  // The next two files cover both endings of temporary names.
  write_raw(p / "diagnostics/sub/kept-until-reset", "x");
  write_raw(p / "tag_pins.json.Q1w2E3.vrtmp", "leftover");
  write_raw(p / ".sealed.R4t5Y6.tmp", "leftover");
  write_raw(p / "secrets.lock", "");
  write_raw(p / "readme.txt", "the user's own");
  // With a key that opens the profile the reset would be refused.
  core::set_profile_key(std::nullopt);  // the key cannot be had again on this machine

  ASSERT_TRUE(profile_reset_offered());
  auto r = reset_profile();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(p)) left.insert(e.path().filename().string());
  // Only names directly in the profile are compared, so this also shows that both folders are
  // gone. The lock file and the unrelated file must stay.
  EXPECT_EQ(left, (std::set<std::string>{"secrets.lock", "readme.txt"}));
  // The salt lies outside the profile folder, and the reset leaves it there.
  EXPECT_TRUE(fs::exists(root_ / "device_salt"));
  EXPECT_EQ(lookup("vorna.auth", "tokens").out, "the-session");  // still signed in
  EXPECT_NE(lookup("vorna.s3", "s3-a").exit_code, 0);             // moved by the unlock, gone with the map
}

}  // namespace
}  // namespace vorna::settings
