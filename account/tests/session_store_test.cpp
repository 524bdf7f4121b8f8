/*
 * Checks the stored session's JSON form, the token store that keeps it in a credential store, and
 * the error texts of both. The writer emits a fixed set of keys in a fixed order, and the reader
 * takes back what it wrote but refuses text it cannot fully account for. The store tests put a
 * memory store or a failing one behind KeychainTokenStore and look at the raw entry as well as at
 * the result.
 */
#include "vorna/account/session_store.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vorna::account {
namespace {

// A credential store whose every call fails, with the store's own texts.
class BrokenStore final : public platform::CredentialStore {
 public:
  // Each call has its own text, so a test can tell which one failed and that the text is passed on
  // unchanged.
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail("vault sealed"); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail("disk full"); }
  Result<bool> remove(std::string_view, std::string_view) override { return fail("access denied"); }
};

// Every optional field is filled, as the counterpart of the bare session below.
const Stored kFull{"rt-1", "sub-1", "Ann", "ann@example.org", "https://p.example/a.png", "pro", "https://id.example/realms/vorna",
                   "vorna-native"};

TEST(StoredSession, WrittenWithEightKeysInOrderAndReadBack) {
  EXPECT_EQ(write_stored_json(kFull),
            R"({"refresh_token":"rt-1","subject":"sub-1","username":"Ann","email":"ann@example.org",)"
            R"("picture":"https://p.example/a.png","plan":"pro","issuer":"https://id.example/realms/vorna",)"
            R"("client_id":"vorna-native"})");
  // The quote in the token must be escaped, an empty subject is kept, and absent optional fields
  // are written as null and not left out.
  Stored bare{"r\"t", "", "(unknown)", std::nullopt, std::nullopt, std::nullopt, "i", "c"};
  // The literal needs the delimiter j because the text contains )" after "(unknown", which would
  // end a plain raw string early.
  EXPECT_EQ(write_stored_json(bare),
            R"j({"refresh_token":"r\"t","subject":"","username":"(unknown)","email":null,"picture":null,"plan":null,)j"
            R"j("issuer":"i","client_id":"c"})j");
  for (const Stored& s : {kFull, bare}) {
    auto back = read_stored_json(write_stored_json(s));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, s);
  }
}

TEST(StoredSession, ReaderTable) {
  // The five required members without braces, so that a case can append others.
  const std::string base = R"("refresh_token":"r","subject":"s","username":"u","issuer":"i","client_id":"c")";
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> email;
  };
  // Blanks around the object, unknown members and a null email are accepted. A required member
  // that is absent or null, a wrong type, a repeated member and text after the object each refuse
  // the whole entry.
  std::vector<Case> cases = {
      {"{" + base + "}", true, std::nullopt},
      {" \n{" + base + R"(,"email":null})" + "\t\n", true, std::nullopt},
      {"{" + base + R"(,"email":"e@x","extra":[1,{"a":2}]})", true, "e@x"},
      {R"({"refresh_token":"r","subject":"s","username":"u","client_id":"c"})", false, {}},  // no issuer
      {"{" + base + R"(,"email":5})", false, {}},
      {"{" + base + R"(,"subject":"again"})", false, {}},
      {"{" + base + "} x", false, {}},
      {R"({"refresh_token":null,"subject":"s","username":"u","issuer":"i","client_id":"c"})", false, {}},
      {"not json", false, {}},
      {"[]", false, {}},
  };
  for (const auto& c : cases) {
    auto r = read_stored_json(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // Only a successful result has an email to look at.
    if (c.ok) {
      EXPECT_EQ(r->email, c.email) << c.text;
    }
  }
}

TEST(StoredSession, KeychainStoreKeepsEntriesUnderTheAuthService) {
  // The lookup function answers nothing for every name, so the machine's own settings play no
  // part; choose() then fixes the store.
  platform::CredentialStoreContext ctx([](const char*) { return std::optional<std::string>(); });
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  ctx.choose(memory);
  KeychainTokenStore store(ctx);

  auto none = read_stored_session(store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store.remove(kSessionKey)) << "a missing entry counts as deleted";

  ASSERT_TRUE(store.write(kSessionKey, write_stored_json(kFull)));
  // Read past the token store, this pins the service and account names. Changing either would
  // leave existing sessions unfound.
  auto raw = memory->get("vorna.auth", "tokens");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, write_stored_json(kFull));
  auto read = read_stored_session(store);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, kFull);

  // Written directly to the memory store, since the entry is meant to be damaged before the reader
  // sees it.
  ASSERT_TRUE(memory->set("vorna.auth", "tokens", "{not json"));
  auto bad = read_stored_session(store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("stored token parse: ", 0), 0u) << bad.error().text;
  EXPECT_EQ(*memory->get("vorna.auth", "tokens").value(), "{not json") << "an unreadable entry stays as it was";

  ASSERT_TRUE(store.remove(kSessionKey));
  EXPECT_FALSE(memory->get("vorna.auth", "tokens").value());
}

TEST(StoredSession, StoreFailuresCarryTheirPrefixes) {
  platform::CredentialStoreContext ctx([](const char*) { return std::optional<std::string>(); });
  ctx.choose(std::make_shared<BrokenStore>());
  KeychainTokenStore store(ctx);
  EXPECT_EQ(store.read("tokens").error().text, "keychain read: vault sealed");
  EXPECT_EQ(store.write("tokens", "x").error().text, "keychain write: disk full");
  EXPECT_EQ(store.remove("tokens").error().text, "keychain delete: access denied");
  // The session reader passes the store's error on and adds no parse prefix.
  EXPECT_EQ(read_stored_session(store).error().text, "keychain read: vault sealed");

  // No store at all: the default file store cannot be located without a home or a root.
  platform::CredentialStoreContext homeless([](const char*) { return std::optional<std::string>(); });
  // Construction succeeds even though no store can be found; the failure appears at the first
  // read, with the "open" prefix.
  KeychainTokenStore nowhere(homeless);
  auto r = nowhere.read("tokens");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("keychain open: ", 0), 0u) << r.error().text;
}

}  // namespace
}  // namespace vorna::account
