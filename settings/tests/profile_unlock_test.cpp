// The profile unlock (key, marker, metadata, secrets moved from the credential store, reseal)
// and the profile reset.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "settings_fixture.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::settings {
namespace {
using namespace testing;

// The memory store with reads of some entries failing, as a credential store that does not
// answer for them would.
class FailingReads final : public platform::CredentialStore {
 public:
  std::set<std::pair<std::string, std::string>> failing;
  platform::MemoryCredentialStore inner;
  Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
    if (failing.count({std::string(s), std::string(a)})) return fail("the keychain did not answer");
    return inner.get(s, a);
  }
  Result<void> set(std::string_view s, std::string_view a, std::string_view v) override { return inner.set(s, a, v); }
  Result<bool> remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }
};

class ProfileUnlock : public SettingsTest {
 public:
  void SetUp() override {
    SettingsTest::SetUp();
    store_ = std::make_shared<FailingReads>();
    stores_.choose(store_);
    core::set_active_account("alice");
  }
  UnlockRequest request(uint32_t gen = 3, uint8_t fill = 7) {
    return UnlockRequest{"alice", material(fill), gen, std::string("wss://u.example/ws")};
  }
  void put(std::string_view service, std::string_view user, std::string_view v) {
    ASSERT_TRUE(store_->inner.set(service, user, v));
  }
  std::optional<std::string> in_store(std::string_view service, std::string_view user) {
    return store_->inner.get(service, user).value();
  }
  std::optional<std::string> in_map(std::string_view key) { return core::get_secret(key).value(); }
  static std::string seed_entry() { return core::identity_seed_entry_name("alice"); }
  void profiles(std::initializer_list<const char*> ids) {
    std::string t = "{\"profiles\":[";
    bool first = true;
    for (const char* id : ids) {
      t += first ? "" : ",";
      first = false;
      t += std::string("{\"id\":\"") + id + "\",\"name\":\"n\",\"provider_id\":\"amazon-s3\",\"bucket\":\"b\",\"path_style\":true}";
    }
    write_raw(prof() / "s3_profiles.json", t + "]}");
  }

  std::shared_ptr<FailingReads> store_;
  platform::CredentialStoreContext stores_{[](const char*) { return std::optional<std::string>(); }};
};

TEST_F(ProfileUnlock, MovesTheSecretsAndSealsEveryPlainFile) {
  const fs::path p = prof();
  profiles({"s3-a", "s3-b"});
  const std::map<std::string, std::string> plain = {
      {"gui_settings.json", "{\"theme\":\"dark\"}"}, {"tag_pins.json", "{\"pins\":{}}"},
      {"chat_prefs.json", "{}"},                      {"cloud_uploads.json", "[]"},
      {"hash-cache.bin", std::string("VHC1\0\x01paths", 11)},
      {"s3_multipart/up-1.json", "{\"part\":1}"},     {"diagnostics/ledger-1700000000.vrp", "{\"v\":1,\"rows\":[]}"},
      {"diagnostics/salt.vrp", "abc"},  // 3 bytes: rewritten
  };
  for (const auto& [name, text] : plain) write_raw(p / name, text);
  write_raw(p / "diagnostics/marker", "VRP1");  // counts as sealed already
  write_raw(p / "diagnostics/sub/inner.vrp", "plain inside a subfolder");
  write_raw(p / "diagnostics/ledger-1.vrp.A1b2C3.vrtmp", "a writer at work");
  fs::create_symlink(p / "tag_pins.json", p / "diagnostics/link.vrp");
  const std::string s3_profiles = read_raw(p / "s3_profiles.json");
  put("vorna.s3", "s3-a", "secret-a");
  put("vorna.id", seed_entry(), "c2VlZC1iYXNlNjQ=");

  testsupport::DiagCapture diag;
  EXPECT_EQ(unlock_profile(request(), stores_), std::nullopt);
  EXPECT_EQ(diag.text(), "");
  ASSERT_TRUE(core::held_profile_key().has_value());
  EXPECT_EQ(core::held_profile_key()->generation, 3u);
  EXPECT_EQ(read_raw(p / ".sealed"), "{\"gen\":3,\"signal\":\"wss://u.example/ws\",\"v\":1}");
  EXPECT_EQ(read_raw(p / "profile.meta.json"), "{\"signal\":\"wss://u.example/ws\",\"v\":1}");

  EXPECT_EQ(in_map("s3:s3-a"), "secret-a");
  EXPECT_EQ(in_map("s3:s3-b"), std::nullopt);
  EXPECT_EQ(in_map("tag:ed25519-seed"), "c2VlZC1iYXNlNjQ=");
  EXPECT_EQ(in_store("vorna.s3", "s3-a"), std::nullopt);
  EXPECT_EQ(in_store("vorna.id", seed_entry()), std::nullopt);

  for (const auto& [name, text] : plain) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_sealed_file(p / name));
    EXPECT_EQ(open_profile_file(p / name), text);
  }
  EXPECT_TRUE(is_sealed_file(p / "s3_profiles.json"));
  EXPECT_EQ(open_profile_file(p / "s3_profiles.json"), s3_profiles);
  EXPECT_EQ(read_raw(p / "diagnostics/marker"), "VRP1");
  EXPECT_EQ(read_raw(p / "diagnostics/sub/inner.vrp"), "plain inside a subfolder");
  EXPECT_EQ(read_raw(p / "diagnostics/ledger-1.vrp.A1b2C3.vrtmp"), "a writer at work");
  EXPECT_TRUE(fs::is_symlink(p / "diagnostics/link.vrp"));

  // Again with the same key: marker and metadata rewritten, every file skipped, nothing said.
  std::map<std::string, std::string> sealed;
  for (const auto& f : reseal_list(p)) sealed[f.string()] = read_raw(f);
  EXPECT_EQ(unlock_profile(request(4), stores_), std::nullopt);
  EXPECT_EQ(diag.text(), "");
  EXPECT_EQ(read_raw(p / ".sealed"), "{\"gen\":4,\"signal\":\"wss://u.example/ws\",\"v\":1}");
  for (const auto& [f, bytes] : sealed) EXPECT_EQ(read_raw(f), bytes) << f;
}

TEST_F(ProfileUnlock, ResealRewritesOnlyThePlainFiles) {
  // Signed in before: a sealed pins file. A plain settings file came later.
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  ASSERT_TRUE(core::seal_file(prof() / "tag_pins.json", std::string_view("{\"pins\":{\"@b\":\"K\"}}")));
  const std::string pins = read_raw(prof() / "tag_pins.json");
  write_raw(prof() / "gui_settings.json", "{\"theme\":\"light\"}");
  EXPECT_EQ(unlock_profile(request(), stores_), std::nullopt);
  EXPECT_EQ(read_raw(prof() / "tag_pins.json"), pins);
  EXPECT_EQ(open_profile_file(prof() / "gui_settings.json"), "{\"theme\":\"light\"}");
}

TEST_F(ProfileUnlock, CredentialStoreCopiesGoOnceTheMapHoldsThem) {
  profiles({"s3-both", "s3-store"});
  // The map already holds one secret and the seed (an earlier unlock that stopped half way).
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  ASSERT_TRUE(core::set_secret("s3:s3-both", "sealed-value"));
  ASSERT_TRUE(core::set_secret("tag:ed25519-seed", "c2VhbGVk"));
  put("vorna.s3", "s3-both", "stale-copy");
  put("vorna.s3", "s3-store", "moved");
  put("vorna.id", seed_entry(), "c3RhbGU=");
  testsupport::DiagCapture diag;
  EXPECT_EQ(unlock_profile(request(), stores_), std::nullopt);
  EXPECT_EQ(diag.text(), "");
  EXPECT_EQ(in_map("s3:s3-both"), "sealed-value");
  EXPECT_EQ(in_map("s3:s3-store"), "moved");
  EXPECT_EQ(in_map("tag:ed25519-seed"), "c2VhbGVk");
  EXPECT_EQ(in_store("vorna.s3", "s3-both"), std::nullopt);
  EXPECT_EQ(in_store("vorna.s3", "s3-store"), std::nullopt);
  EXPECT_EQ(in_store("vorna.id", seed_entry()), std::nullopt);
}

// A credential store that does not answer for the first integration stops that step only.
TEST_F(ProfileUnlock, FailuresStopTheirStepAndTheUnlockGoesOn) {
  profiles({"s3-a", "s3-b"});
  put("vorna.s3", "s3-a", "a");
  put("vorna.s3", "s3-b", "b");
  put("vorna.id", seed_entry(), "c2VlZA==");
  store_->failing.insert({"vorna.s3", "s3-a"});
  write_raw(prof() / "gui_settings.json", "{}");
  write_raw(prof() / "chat_prefs.json", "{\"muted\":[]}");
  fs::create_directories(prof() / "tag_pins.json" / "in-the-way");  // cannot be read as a file

  testsupport::DiagCapture diag;
  EXPECT_EQ(unlock_profile(request(), stores_), std::nullopt);
  EXPECT_EQ(diag.text(), "vorna: secrets migration: OS keychain: the keychain did not answer\n"
                         "vorna: reseal " + (prof() / "tag_pins.json").string() + ": read " +
                             (prof() / "tag_pins.json").string() + ": Is a directory\n");
  EXPECT_EQ(in_map("s3:s3-a"), std::nullopt);
  EXPECT_EQ(in_map("s3:s3-b"), std::nullopt);  // not reached
  EXPECT_EQ(in_store("vorna.s3", "s3-b"), "b");
  EXPECT_EQ(in_map("tag:ed25519-seed"), "c2VlZA==");
  EXPECT_TRUE(is_sealed_file(prof() / "gui_settings.json"));
  EXPECT_TRUE(is_sealed_file(prof() / "chat_prefs.json"));  // after the file that failed

  // A storage list that does not parse, and a seed store that does not answer.
  diag.clear();
  store_->failing = {{"vorna.id", seed_entry()}};
  ASSERT_TRUE(core::seal_file(prof() / "s3_profiles.json", std::string_view("{\"profiles\":[{\"id\":1}]}")));
  ASSERT_TRUE(core::remove_secret("tag:ed25519-seed"));
  EXPECT_EQ(unlock_profile(request(), stores_), std::nullopt);
  const auto lines = diag.lines();
  ASSERT_GE(lines.size(), 2u) << diag.text();
  EXPECT_EQ(lines[0].rfind("vorna: secrets migration: parse " + (prof() / "s3_profiles.json").string() + ": ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "vorna: seed migration: keychain read: the keychain did not answer");
}

TEST_F(ProfileUnlock, NoKeyNoUnlock) {
  // The device salt cannot be made: nothing at all happens.
  fs::create_directories(root_ / "device_salt" / "x");
  write_raw(prof() / "gui_settings.json", "{}");
  put("vorna.s3", "s3-a", "a");
  testsupport::DiagCapture diag;
  EXPECT_EQ(unlock_profile(request(), stores_), std::string(kUnlockFailedText));
  EXPECT_FALSE(fs::exists(prof() / ".sealed"));
  EXPECT_EQ(read_raw(prof() / "gui_settings.json"), "{}");
  fs::remove_all(root_ / "device_salt");

  // A key for an account that is no longer the active one.
  core::set_active_account("bob");
  EXPECT_EQ(unlock_profile(request(), stores_), std::string(kUnlockFailedText));
  EXPECT_FALSE(core::held_profile_key().has_value());
}

TEST_F(ProfileUnlock, RunsOnTheBlockingPool) {
  write_raw(prof() / "gui_settings.json", "{\"theme\":\"dark\"}");
  rt::Runtime rt(1, 2);
  EXPECT_EQ(rt.block_on(unlock_profile_on_pool(request())), std::nullopt);
  EXPECT_TRUE(core::held_profile_key().has_value());
  EXPECT_TRUE(is_sealed_file(prof() / "gui_settings.json"));
}

// ---- reset ----

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(ProfileUnlock, ResetDeletesTheProfileFilesOfALockedProfile) {
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  const fs::path p = prof();
  for (const char* f : {"gui_settings.json", "tag_pins.json", "cloud_uploads.json", "hash-cache.bin", "s3_multipart/u1",
                        "diagnostics/ledger-1.vrp", "diagnostics/sub/x"})
    ASSERT_TRUE(core::seal_file(p / f, std::string_view("{}")) || (fs::create_directories((p / f).parent_path()),
                                                                  core::seal_file(p / f, std::string_view("{}"))));
  ASSERT_TRUE(core::set_secret("s3:x", "y"));
  write_raw(p / "gui_settings.json.Ab12Cd.vrtmp", "left over");
  write_raw(p / "profile.meta.Zz99Yy.tmp", "left over");
  write_raw(p / "secrets.lock", "");
  write_raw(p / "notes.txt", "not ours");
  const std::string salt = read_raw(root_ / "device_salt");

  // Not locked while the key opens the profile.
  auto refused = reset_profile();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kNotLockedText);
  EXPECT_TRUE(fs::exists(p / "gui_settings.json"));

  core::set_profile_key(std::nullopt);
  ASSERT_TRUE(profile_reset_offered());
  auto done = reset_profile();
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ(names_in(p), (std::set<std::string>{"secrets.lock", "notes.txt"}));
  EXPECT_EQ(read_raw(root_ / "device_salt"), salt);
  EXPECT_FALSE(profile_reset_offered());  // no marker any more
  EXPECT_EQ(reset_profile().error().text, kNotLockedText);
}

TEST_F(ProfileUnlock, ResetStopsAtTheFirstEntryThatCannotGo) {
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  const fs::path p = prof();
  ASSERT_TRUE(core::seal_file(p / "gui_settings.json", std::string_view("{}")));
  ASSERT_TRUE(core::seal_file(p / "chat_prefs.json", std::string_view("{}")));
  fs::create_directories(p / "tag_pins.json" / "x");  // unlink fails on a folder
  core::set_profile_key(std::nullopt);
  auto r = reset_profile();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "remove " + (p / "tag_pins.json").string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(p / "gui_settings.json"));
  EXPECT_TRUE(fs::exists(p / "chat_prefs.json"));
  EXPECT_TRUE(fs::exists(p / ".sealed"));
}

// An entry deep inside a folder item that cannot go fails the reset with the folder item's
// path: here the entries below a depth whose full path is longer than the system takes.
TEST_F(ProfileUnlock, ResetNamesTheFolderItemWhoseInsideCannotGo) {
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  const fs::path folder = prof() / "s3_multipart";
  fs::create_directories(folder);
  const std::string name(200, 'd');
  std::vector<int> chain{::open(folder.c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < 24; ++i) {  // 24 levels of 201 bytes: past PATH_MAX
    ASSERT_EQ(::mkdirat(chain.back(), name.c_str(), 0700), 0);
    chain.push_back(::openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(chain.back(), 0);
  }
  core::set_profile_key(std::nullopt);
  auto r = reset_profile();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "remove " + folder.string() + ": " + std::strerror(ENAMETOOLONG));
  // The chain goes from its far end, each level through its parent's descriptor.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    ::close(chain[i]);
    EXPECT_EQ(::unlinkat(chain[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(chain[0]);
}

// A held key that does not open the profile (a new device salt, or other key material) leaves
// the profile as unusable as a locked one: the reset is offered and works.
TEST_F(ProfileUnlock, ResetOfferedWhenTheHeldKeyDoesNotOpenTheProfile) {
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  ASSERT_TRUE(core::seal_file(prof() / "gui_settings.json", std::string_view("{\"theme\":\"dark\"}")));
  EXPECT_FALSE(profile_reset_offered());

  for (const char* what : {"new device salt", "other material"}) {
    SCOPED_TRACE(what);
    if (std::string_view(what) == "new device salt") {
      fs::remove(root_ / "device_salt");
      core::set_profile_key(core::ProfileKeyMaterial{"alice", material(7), 3});
    } else {
      core::set_profile_key(core::ProfileKeyMaterial{"alice", material(40), 9});
    }
    ASSERT_TRUE(core::held_profile_key().has_value());
    EXPECT_TRUE(profile_reset_offered());
  }
  ASSERT_TRUE(reset_profile().has_value());
  EXPECT_FALSE(fs::exists(prof() / "gui_settings.json"));
  EXPECT_FALSE(profile_reset_offered());
  // The held key seals the new start.
  ASSERT_TRUE(core::seal_file(prof() / "gui_settings.json", std::string_view("{}")));
  EXPECT_EQ(open_profile_file(prof() / "gui_settings.json"), "{}");
}

// The hash cache is a profile file like the others: sealed under a key that no longer opens it,
// it alone makes the reset offered, and the reset takes it away.
TEST_F(ProfileUnlock, AHashCacheTheHeldKeyCannotOpenOffersTheReset) {
  ASSERT_EQ(unlock_profile(request(), stores_), std::nullopt);
  ASSERT_TRUE(core::seal_file(prof() / "hash-cache.bin", std::string_view("cache")));
  EXPECT_FALSE(profile_reset_offered());
  core::set_profile_key(core::ProfileKeyMaterial{"alice", material(40), 9});
  EXPECT_TRUE(profile_reset_offered());
  ASSERT_TRUE(reset_profile().has_value());
  EXPECT_FALSE(fs::exists(prof() / "hash-cache.bin"));
  ASSERT_TRUE(core::seal_file(prof() / "hash-cache.bin", std::string_view("new")));
  EXPECT_EQ(open_profile_file(prof() / "hash-cache.bin"), "new");
}

}  // namespace
}  // namespace vorna::settings
