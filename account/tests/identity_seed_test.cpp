/*
 * Checks where the signed-in account's identity seed is read, created and moved. Without a profile
 * key the seed lives in a credential entry; with the key held, the secrets map comes first and the
 * credential copy is a fallback. The tests write one place directly, call the seed functions, then
 * look at both places. Active account and profile key are process-wide, so a test sets the account
 * before the key, and TearDown clears both.
 */
#include "vorna/account/identity_seed.hpp"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::account {
namespace {

using namespace test;

// Bytes counting up from fill: material(3) holds 3, 4, 5 and so on to 34.
crypto::SecretBytes material(uint8_t fill) {
  crypto::SecretBytes m(32);
  for (size_t i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(fill + i);
  return m;
}

// Base64 of n bytes where byte i is fill ^ i, so form_of(1) starts with 1, 0, 3, 2. Different
// fills give different seeds, which lets a test tell by the text which copy was used.
std::string form_of(uint8_t fill, size_t n = 32) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(fill ^ i);
  return base64_encode(b);
}

class IdentitySeed : public ::testing::Test {
 protected:
  ProcessStores stores;
  SeedContext seeds;
  // The account name of the credential entry ends in the active account, so it has to match the
  // "ann" of sign_in().
  const std::string entry = "ed25519-seed.ann";

  void TearDown() override {
    core::set_profile_key(std::nullopt);
    core::set_active_account(std::nullopt);
  }
  void sign_in() { core::set_active_account("ann"); }
  // The key material names "ann", so that account is made active first.
  void hold_key() {
    sign_in();
    core::set_profile_key(core::ProfileKeyMaterial{"ann", material(3), 1});
    ASSERT_TRUE(core::held_profile_key());
  }
  // Reads the memory store directly, so it shows what is really stored and not what the seed code
  // reports.
  std::optional<std::string> credential() { return stores.memory().get("vorna.id", entry).value(); }
  std::optional<std::string> in_map() { return core::get_secret(kSeedSecretKey).value(); }
  // Dereferences without a check; callers assert success first.
  std::string seed_form(const Result<core::IdentitySeed>& s) { return base64_encode(*s); }
};

TEST_F(IdentitySeed, NeedsAnAccountAndIsMadeOnceInTheCredentialEntry) {
  auto none = identity_seed(seeds);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kSeedNeedsAccount);

  sign_in();
  auto first = identity_seed(seeds);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(credential(), seed_form(first));
  auto again = identity_seed(seeds);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "an existing seed is never replaced";
}

TEST_F(IdentitySeed, WithTheProfileKeyHeldTheSecretsMapIsUsed) {
  hold_key();
  // A credential copy is read (not moved) while the map has none.
  ASSERT_TRUE(stores.memory().set("vorna.id", entry, form_of(1)));
  // The key is held but the map is empty, so the lookup falls through to the credential entry.
  auto from_entry = identity_seed(seeds);
  ASSERT_TRUE(from_entry) << from_entry.error().text;
  EXPECT_EQ(seed_form(from_entry), form_of(1));
  EXPECT_FALSE(in_map()) << "nothing is written";
  EXPECT_EQ(credential(), form_of(1));

  // Nothing anywhere: the new seed goes to the map only.
  ASSERT_TRUE(stores.memory().remove("vorna.id", entry));
  auto made = identity_seed(seeds);
  ASSERT_TRUE(made);
  EXPECT_EQ(in_map(), seed_form(made));
  EXPECT_FALSE(credential());

  // The unlock's move: a map value wins and the credential copy goes.
  ASSERT_TRUE(stores.memory().set("vorna.id", entry, form_of(2)));
  // Now the two places disagree: the map has the seed made above, the credential entry has
  // form_of(2).
  ASSERT_TRUE(move_identity_seed_into_secrets(seeds));
  EXPECT_EQ(in_map(), seed_form(made));
  EXPECT_FALSE(credential());
}

TEST_F(IdentitySeed, TheUnlockMovesTheCredentialCopyIntoTheMap) {
  sign_in();
  // Stored before the key is held, which is the state an unlock finds.
  ASSERT_TRUE(stores.memory().set("vorna.id", entry, form_of(5)));
  hold_key();
  {
    // The move has to work for a caller that already holds the secrets lock; the call further down
    // runs without it.
    core::SecretsLockHold hold;
    ASSERT_TRUE(move_identity_seed_into_secrets(seeds));
  }
  EXPECT_EQ(in_map(), form_of(5));
  EXPECT_FALSE(credential());
  ASSERT_TRUE(move_identity_seed_into_secrets(seeds)) << "nothing left to move is no failure";
  EXPECT_EQ(in_map(), form_of(5));
}

TEST_F(IdentitySeed, ASealedProfileWithoutItsKeyRefusesBothWays) {
  hold_key();
  // The marker makes the profile count as sealed. Dropping the key afterwards leaves it sealed and
  // locked.
  ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
  core::set_profile_key(std::nullopt);
  ASSERT_TRUE(core::profile_is_sealed());
  // A readable credential copy is there on purpose: the refusals below show that a locked profile
  // does not fall back to it.
  ASSERT_TRUE(stores.memory().set("vorna.id", entry, form_of(1)));
  EXPECT_EQ(load_tag_seed(seeds).error().text, kSeedLoadSealed);
  EXPECT_EQ(store_tag_seed(form_of(2)).error().text, kSeedStoreSealed);
  EXPECT_EQ(identity_seed(seeds).error().text, kSeedLoadSealed);
  EXPECT_EQ(credential(), form_of(1));
  EXPECT_EQ(move_identity_seed_into_secrets(seeds).error().text, std::string(core::kLockedText));
}

TEST_F(IdentitySeed, StoredFormsAndTheFailedMigration) {
  sign_in();
  struct Case {
    std::string form;
    std::string want;  // empty: read fine
  };
  // 32 bytes encode to 44 characters with one "=" at the end; dropping it leaves 43, which the
  // decoder must refuse.
  std::string short_pad = form_of(1);
  short_pad.pop_back();
  // Blanks before or after the text are tolerated, but padding and decoded length are strict.
  std::vector<Case> cases = {
      {short_pad, "stored identity seed is not valid base64: "},
      {form_of(1, 16), "stored identity seed has the wrong length (16 bytes, want 32)"},
      {form_of(1) + "\n", ""},
      {" \t" + form_of(1), ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stores.memory().set("vorna.id", entry, c.form));
    auto s = identity_seed(seeds);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << c.form << ": " << s.error().text;
      EXPECT_EQ(seed_form(s), form_of(1));
    } else {
      ASSERT_FALSE(s) << c.form;
      // rfind(want, 0) == 0 is a prefix test, so the decoder's own text after the colon stays
      // open.
      EXPECT_EQ(s.error().text.rfind(c.want, 0), 0u) << s.error().text;
      EXPECT_EQ(credential(), c.form) << "a bad form is never replaced";
    }
  }
  // After a failed legacy migration an empty entry cannot be told from an unreadable one.
  ASSERT_TRUE(stores.memory().remove("vorna.id", entry));
  // Set by hand, this is the state adopt_legacy_data leaves when its seed step fails. An absent
  // entry must then give a refusal and not a new seed.
  seeds.set_adoption_state(SeedContext::kFailed);
  EXPECT_EQ(identity_seed(seeds).error().text, kSeedMigrationRefusal);
  EXPECT_FALSE(credential());
}

// Slows down the first look for an entry that is not there, as a slow keychain would, so that
// first uses overlap.
class SlowMissStore final : public platform::CredentialStore {
 public:
  explicit SlowMissStore(std::shared_ptr<platform::CredentialStore> s) : s_(std::move(s)) {}
  // The look comes before the sleep, so a caller gets an answer that is at least 20 ms old and
  // another thread may have stored a seed meanwhile. Hits and failures return at once.
  Result<std::optional<std::string>> get(std::string_view a, std::string_view b) override {
    auto v = s_->get(a, b);
    if (v && !*v) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return v;
  }
  Result<void> set(std::string_view a, std::string_view b, std::string_view c) override { return s_->set(a, b, c); }
  Result<bool> remove(std::string_view a, std::string_view b) override { return s_->remove(a, b); }

 private:
  std::shared_ptr<platform::CredentialStore> s_;
};

TEST_F(IdentitySeed, FirstUsesAtTheSameTimeAllEndWithTheStoredSeed) {
  platform::set_credential_store(std::make_shared<SlowMissStore>(stores.store()));
  sign_in();
  constexpr int kThreads = 8;
  // Holds every thread until all eight have arrived, so the first lookups start together.
  std::barrier start(kThreads);
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed; the slots are read after the joins.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto s = identity_seed(seeds);
      got[i] = s ? base64_encode(*s) : "error: " + s.error().text;
    });
  for (auto& t : threads) t.join();
  // Were the entry empty, "none" would match no seed text, so the comparison still fails.
  for (const auto& g : got) EXPECT_EQ(g, credential().value_or("none"));
}

TEST_F(IdentitySeed, PublicKeyTextIsTheIdentityKeyOfTheSeed) {
  sign_in();
  ASSERT_TRUE(stores.memory().set("vorna.id", entry, form_of(7)));
  auto text = tag_identity_pubkey(seeds);
  ASSERT_TRUE(text) << text.error().text;
  // 88 characters are 22 base64 groups, which stand for 64 to 66 bytes.
  EXPECT_EQ(text->size(), 88u);
  auto seed_bytes = base64_decode(form_of(7)).value();
  core::IdentitySeed seed{};
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  EXPECT_EQ(*text, base64_encode(core::identity_key_of_seed(seed)));
  // The entry is still stored; having no active account is enough for the refusal.
  core::set_active_account(std::nullopt);
  EXPECT_EQ(tag_identity_pubkey(seeds).error().text, kSeedNeedsAccount);
}

}  // namespace
}  // namespace vorna::account
