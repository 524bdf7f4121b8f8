/*
 * Exercises credential entries and the interactive setting that keychain_init() takes from the
 * environment. The setting tests change VORNA_KEYCHAIN_INTERACTIVE around repeated inits, because
 * the first init fixes the value for the process or for one KeychainContext. The entry tests
 * write, read and remove through KeychainEntry, first over an in-memory store and then over the
 * default one, whose credentials.bin is inspected and damaged directly.
 */
#include "vorna/core/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "profilecrypt_fixture.hpp"

namespace vorna::core {
namespace {
using namespace vorna::core::testing;

TEST(Keychain, IdentitySeedEntryName) {
  EXPECT_EQ(identity_seed_entry_name("alice"), "ed25519-seed.alice");
  // "alice" is kept as it is, while "a@b" is replaced by 64 hex digits, so the '@' never reaches
  // the entry name.
  EXPECT_EQ(identity_seed_entry_name("a@b"),
            "ed25519-seed.7508d8b5018ea640b85269861a101203f0c26900555268e930025dac844b0f35");
  EXPECT_EQ(kIdentityService, "vorna.id");
}

TEST(Keychain, InteractiveSettingIsReadOnce) {
  setenv("VORNA_KEYCHAIN_INTERACTIVE", "1", 1);
  // Must be the first init in the process, since a later init or unsetenv no longer changes the
  // stored "1".
  keychain_init();
  setenv("VORNA_KEYCHAIN_INTERACTIVE", "0", 1);
  keychain_init();
  EXPECT_EQ(keychain_interactive_setting(), "1");
  unsetenv("VORNA_KEYCHAIN_INTERACTIVE");
  EXPECT_EQ(keychain_interactive_setting(), "1");
}

TEST(Keychain, OwnContextReadsAtItsOwnInit) {
  keychain_init();
  // Taken as a reference instead of a fixed text, because an earlier test may already have decided
  // the process-wide value.
  const auto process_value = keychain_interactive_setting();
  setenv("VORNA_KEYCHAIN_INTERACTIVE", "own", 1);
  KeychainContext k;
  k.init();
  unsetenv("VORNA_KEYCHAIN_INTERACTIVE");
  k.init();
  EXPECT_EQ(k.interactive_setting(), "own");
  EXPECT_EQ(keychain_interactive_setting(), process_value);
  KeychainContext unset;
  EXPECT_EQ(unset.interactive_setting(), std::nullopt);
}

using KeychainEntries = ProfileTest;

TEST_F(KeychainEntries, ChosenMemoryStore) {
  auto mem = std::make_shared<platform::MemoryCredentialStore>();
  platform::set_credential_store(mem);
  auto e = KeychainEntry::open(kIdentityService, identity_seed_entry_name("alice"));
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_FALSE(e->read().value().has_value());
  // Removing an absent entry succeeds with false. An error would make value() throw.
  EXPECT_FALSE(e->remove().value());
  ASSERT_TRUE(e->write("c2VlZA==").has_value());
  EXPECT_EQ(mem->get("vorna.id", "ed25519-seed.alice").value(), "c2VlZA==");
  EXPECT_EQ(e->read().value(), "c2VlZA==");
  EXPECT_TRUE(e->remove().value());
  EXPECT_FALSE(mem->get("vorna.id", "ed25519-seed.alice").value().has_value());
  platform::set_credential_store(nullptr);
  // With no file created, the entry went to the memory store alone.
  EXPECT_FALSE(fs::exists(root_ / "credentials.bin"));
}

TEST_F(KeychainEntries, DefaultFileStoreLivesInTheConfigRoot) {
  platform::set_credential_store(nullptr);
  auto e = KeychainEntry::open("vorna.s3", "integration-1");
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_FALSE(e->read().value().has_value());
  ASSERT_TRUE(e->write("s3-secret-key").has_value());
  auto again = KeychainEntry::open("vorna.s3", "integration-1");
  EXPECT_EQ(again->read().value(), "s3-secret-key");
  struct stat st {};
  ASSERT_EQ(stat((root_ / "credentials.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_raw(root_ / "credentials.bin").find("s3-secret-key"), std::string::npos);

  // A damaged store is an error, not an absent entry.
  auto raw = read_raw(root_ / "credentials.bin");
  // Flips one bit and keeps the length, so the damage has to be found from the content.
  raw[raw.size() - 1] ^= 1;
  write_raw(root_ / "credentials.bin", raw);
  auto r = again->read();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace vorna::core
