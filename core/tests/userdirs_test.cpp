/*
 * Checks where the program keeps its files on disk: the config root, the active account's profile
 * folder under it, and the move of legacy files into such a folder. The folder tests change
 * process-wide state, namely environment variables, the working directory and the active account,
 * and look at what was created. Other tests follow the link between account and key: a key is held
 * only while its account stays active.
 */
#include "vorna/core/userdirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "profilecrypt_fixture.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::core {
namespace {
using namespace vorna::core::testing;

// In these cases an id of up to 64 ASCII letters, digits, dots, dashes and underscores that does
// not begin with a dot is its own folder name. The others become 64 lower-case hex digits, so
// "a/b" or ".." cannot lead out of the users folder.
TEST(AccountDirName, PlainIdsStayAndOthersHash) {
  const std::string a64(64, 'a'), a65(65, 'a');
  struct Case {
    std::string id, name;
  } cases[] = {
      {"alice", "alice"},
      {"Alice.B-c_9", "Alice.B-c_9"},
      {"a.", "a."},
      {a64, a64},
      {".hidden", "1692419006a88aab3372cf255367e2ccbc605066a5130dbeee69cb823d803eb5"},
      {"a@b", "7508d8b5018ea640b85269861a101203f0c26900555268e930025dac844b0f35"},
      {"\xc3\xa9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},
      {a65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) EXPECT_EQ(account_dir_name(c.id), c.name) << c.id;
  for (const char* id : {"a b", "a/b", "a\\b", "..", " x"}) {
    auto n = account_dir_name(id);
    EXPECT_EQ(n.size(), 64u) << id;
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

using UserDirs = ProfileTest;

TEST_F(UserDirs, RootAndProfileFolders) {
  // With the root gone, config_root_dir has to create it itself.
  fs::remove_all(root_);
  auto root = config_root_dir();
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_EQ(*root, root_);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_EQ(profile_dir().value(), root_);  // no account active

  set_active_account("  Alice  ");
  EXPECT_EQ(active_account(), "Alice");
  EXPECT_EQ(profile_dir().value(), root_ / "users" / "Alice");
  EXPECT_TRUE(fs::is_directory(root_ / "users" / "Alice"));
  set_active_account("a@b");
  EXPECT_EQ(profile_dir().value(), root_ / "users" / account_dir_name("a@b"));

  for (const char* none : {"", " \t", "\xe3\x80\x80"}) {
    // Each blank id needs an account to clear; otherwise the check would pass on the state left by
    // the round before.
    set_active_account("x");
    set_active_account(none);
    EXPECT_FALSE(active_account().has_value()) << none;
  }
  set_active_account("x");
  set_active_account(std::nullopt);
  EXPECT_FALSE(active_account().has_value());
}

TEST_F(UserDirs, RelativeAndEmptyOverrides) {
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  setenv("VORNA_CONFIG_ROOT", "rel/cfg", 1);
  auto rel = config_root_dir();
  // Going back before the first ASSERT keeps a failure from leaving later tests in the wrong
  // folder. The returned path stays relative, so it names the created folder only from the old
  // working directory.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->string(), "rel/cfg");
  EXPECT_TRUE(fs::is_directory(root_ / "rel" / "cfg"));

  // Empty counts as unset: the XDG folders (pointed into the temp root) decide.
  setenv("VORNA_CONFIG_ROOT", "", 1);
  const char* old_cfg = getenv("XDG_CONFIG_HOME");
  const char* old_data = getenv("XDG_DATA_HOME");
  // The values are copied because setenv may invalidate what getenv pointed to; after that the old
  // pointers only tell whether the variable was set.
  std::string saved_cfg = old_cfg ? old_cfg : "", saved_data = old_data ? old_data : "";
  setenv("XDG_CONFIG_HOME", (root_ / "xdg-cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
  auto def = config_root_dir();
  // A variable that was unset is unset again, since being set to an empty value is a different
  // state.
  old_cfg ? setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  old_data ? setenv("XDG_DATA_HOME", saved_data.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(*def, root_ / "xdg-cfg" / "vorna" / "vorna" / "config");
  EXPECT_TRUE(fs::is_directory(*def));
}

TEST_F(UserDirs, CreationFailuresNameTheStep) {
  write_raw(root_ / "file", "x");
  // A path below a regular file cannot be created, whatever the user's permissions.
  setenv("VORNA_CONFIG_ROOT", (root_ / "file" / "sub").c_str(), 1);
  auto r = config_root_dir();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("create config dir: ", 0), 0u) << r.error().text;

  // The root is usable again, so the failure has to come from the users step.
  setenv("VORNA_CONFIG_ROOT", root_.c_str(), 1);
  write_raw(root_ / "users", "not a folder");
  set_active_account("bob");
  auto p = profile_dir();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text.rfind("create user state dir: ", 0), 0u) << p.error().text;
}

TEST_F(UserDirs, ChangingTheAccountDropsTheKey) {
  sign_in("alice");
  set_active_account(" alice ");  // same after trimming
  EXPECT_TRUE(held_profile_key().has_value());
  set_active_account("bob");
  EXPECT_FALSE(held_profile_key().has_value());
  set_active_account("alice");  // the key does not come back
  EXPECT_FALSE(held_profile_key().has_value());
  sign_in("alice");
  set_active_account(std::nullopt);
  EXPECT_FALSE(held_profile_key().has_value());
}

// A test-made pair of contexts shares nothing with the process's pair, and keeps the rule that
// a change of account drops the key.
TEST_F(UserDirs, OwnAccountAndKeyContextsAreIndependent) {
  AccountContext accounts;
  ProfileKeyContext keys(accounts);
  // set tells whether the active account changed: " carol " is trimmed to "carol", so the second
  // call changes nothing.
  EXPECT_TRUE(accounts.set(" carol "));
  EXPECT_FALSE(accounts.set("carol"));
  keys.set(ProfileKeyMaterial{"carol", material(3), 4});
  ASSERT_TRUE(keys.held().has_value());
  EXPECT_EQ(keys.held()->generation, 4u);
  EXPECT_EQ(active_account(), std::nullopt);
  EXPECT_FALSE(held_profile_key().has_value());

  sign_in("alice");  // the process's pair
  EXPECT_EQ(accounts.active(), "carol");
  EXPECT_TRUE(keys.held().has_value());
  // Material for an account that is not active is not kept, and the held key of generation 4 goes
  // as well.
  keys.set(ProfileKeyMaterial{"alice", material(3), 5});  // not active in this context
  EXPECT_FALSE(keys.held().has_value());
  EXPECT_TRUE(held_profile_key().has_value());

  keys.set(ProfileKeyMaterial{"carol", material(3), 6});
  // Generation 6 was put in so that there is a key to lose here.
  accounts.set("dave");
  accounts.set("carol");  // the key does not come back
  EXPECT_FALSE(keys.held().has_value());
  // sign_in gave the process's key generation 1; 4, 5 and 6 went to the other context only.
  EXPECT_EQ(held_profile_key()->generation, 1u);
}

TEST_F(UserDirs, AdoptLegacyFile) {
  const fs::path users = root_ / "users" / "acct";
  fs::create_directories(users);
  // Both exist: nothing moves.
  write_raw(root_ / "gui_settings.json", "legacy");
  write_raw(users / "gui_settings.json", "account");
  adopt_legacy_file(root_ / "gui_settings.json", users / "gui_settings.json");
  EXPECT_EQ(read_raw(root_ / "gui_settings.json"), "legacy");
  EXPECT_EQ(read_raw(users / "gui_settings.json"), "account");
  // Source missing: nothing happens, nothing is created.
  adopt_legacy_file(root_ / "tag_pins.json", users / "tag_pins.json");
  EXPECT_FALSE(fs::exists(users / "tag_pins.json"));
  // A folder moves whole in one rename.
  fs::create_directories(root_ / "diagnostics" / "deep");
  write_raw(root_ / "diagnostics" / "deep" / "f", "1");
  adopt_legacy_file(root_ / "diagnostics", users / "diagnostics");
  EXPECT_FALSE(fs::exists(root_ / "diagnostics"));
  EXPECT_EQ(read_raw(users / "diagnostics" / "deep" / "f"), "1");
  // A dangling link at the destination counts as something there.
  fs::create_symlink(root_ / "nowhere", users / "chat_prefs.json");
  write_raw(root_ / "chat_prefs.json", "c");
  // A check that follows the link would find nothing there, and the rename would then replace the
  // link.
  adopt_legacy_file(root_ / "chat_prefs.json", users / "chat_prefs.json");
  EXPECT_EQ(read_raw(root_ / "chat_prefs.json"), "c");
  // A failing rename is reported on standard error and leaves the source.
  write_raw(root_ / "s3_profiles.json", "s");
  testsupport::DiagCapture diag;
  // The destination's parent is not created for the move, so the rename fails and the source stays
  // where it was.
  adopt_legacy_file(root_ / "s3_profiles.json", users / "missing-dir" / "s3_profiles.json");
  const std::string err = diag.text();
  EXPECT_EQ(err, "vorna: adopt: move " + (root_ / "s3_profiles.json").string() + ": No such file or directory\n");
  EXPECT_EQ(read_raw(root_ / "s3_profiles.json"), "s");
}

}  // namespace
}  // namespace vorna::core
