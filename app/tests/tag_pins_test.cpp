// The contacts' key pins: the file's exact layout, the first-use rules over a moving clock, the
// canonical tag, damaged files kept aside with their good pins, overlapping writers, the folders
// the file may live in, and a locked profile.
#include "vorna/app/runners/tag_pins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "profilecrypt_fixture.hpp"
#include "runners/sas_routes.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/security.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using core::testing::read_raw;
using core::testing::write_raw;

// The clock is a number the tests move by hand, so stored times can be compared exactly. The store
// asks for it through a lambda that captures this, so a change to now shows in its next call.
class TagPins : public core::testing::ProfileTest {
 protected:
  // A path variable inherited from the shell would move the pins away from prof(), and file()
  // would then look in the wrong place.
  void SetUp() override {
    ProfileTest::SetUp();
    ::unsetenv(std::string(kTagPinsPathVar).c_str());
  }
  fs::path file() { return prof() / kTagPinsName; }
  TagPinStore store{[this] { return now.load(); }};
  // Atomic because OverlappingWritersLoseNothing reads the clock from several threads at once.
  std::atomic<int64_t> now{1000};
};

TEST_F(TagPins, FileLayoutIsExact) {
  // The tag is stored in its canonical form, "alice", and the quote in the key must come out
  // escaped.
  store.pin_key("@Alice", "k\"1");
  EXPECT_EQ(read_raw(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"pins\": {\n"
            "    \"alice\": {\n"
            "      \"pubkey\": \"k\\\"1\",\n"
            "      \"verified\": true,\n"
            "      \"first_seen\": 1000,\n"
            "      \"last_verified\": 1000\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty map stays on one line as {}, unlike the spread-out form above.
  EXPECT_EQ(write_pin_file(PinFile{}), "{\n  \"version\": 1,\n  \"pins\": {}\n}");
  // Escapes: the named controls, \u00xx for the others, "/" and DEL as they are.
  PinFile odd;
  // Put straight into the map, so the tag skips the canonical form that pin_key applies. The hex
  // escape \x01 ends at "/" because that is no hex digit.
  odd.pins["a\tb\x01/\x7f"] = Pin{"x", false, -5, 0};
  EXPECT_NE(write_pin_file(odd).find("\"a\\tb\\u0001/\x7f\": {"), std::string::npos);
  EXPECT_NE(write_pin_file(odd).find("\"first_seen\": -5,"), std::string::npos);
  // What the writer escapes the parser must restore exactly, the negative time included.
  EXPECT_EQ(parse_pin_file(write_pin_file(odd)).value(), odd);
}

TEST_F(TagPins, FirstUseRefreshAndReplace) {
  std::vector<uint8_t> bytes(64, 3);
  // Both keys come from the same bytes: k32 encodes the first half of what k64 encodes. That
  // shared half is what lets the third step below count as the same key.
  const std::string k32 = core::identity_base64(std::span(bytes).first(32)), k64 = core::identity_base64(bytes);
  // Each step starts from the pin the step before left, so the order matters. Going from k32 to
  // k64 keeps first_seen at 1000 and stores the longer form; going back to k32 does not match and
  // starts a new pin with first_seen 1030.
  struct Step {
    const char* what;
    std::string key;
    Pin want;
  } steps[] = {
      {"first contact", k32, {k32, true, 1000, 1000}},
      {"same key again", k32, {k32, true, 1000, 1010}},
      {"the 64-byte form of the pinned key", k64, {k64, true, 1000, 1020}},
      {"the 32-byte form after a 64-byte pin is another key", k32, {k32, true, 1030, 1030}},
      {"another key", "other", {"other", true, 1040, 1040}},
  };
  for (const auto& s : steps) {
    store.pin_key("alice", s.key);
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << s.what;
    // A changed key replaces the pin under the same tag and never adds a second one. Stopping here
    // also keeps at() from throwing on a missing tag.
    ASSERT_EQ(loaded->pins.size(), 1u) << s.what;
    EXPECT_EQ(loaded->pins.at("alice"), s.want) << s.what;
    // Moved after the checks, so the steps run at 1000, 1010, 1020, 1030 and 1040.
    now += 10;
  }
  EXPECT_EQ(store.find("@ALICE"), (TagPin{"other", true}));
  EXPECT_EQ(store.find("bob"), std::nullopt);
}

TEST(NormalizeTag, CanonicalForms) {
  // White space at the ends goes before the leading @ signs: " @@X y " becomes "@@X y", then "X
  // y", then "x y". Inner spaces stay, and the bytes of "ë" pass through unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"@Alice_1", "alice_1"}, {"ALICE_1", "alice_1"}, {"alice_1", "alice_1"},
               {"  Alice ", "alice"},   {"@@bob", "bob"},       {"", ""},
               {"Zoë", "zoë"},          {" @@X y ", "x y"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_tag(c.in), c.want) << c.in;
}

TEST_F(TagPins, ReadingKeepsVersionDropsUnknownAndLetsTheLaterTagWin) {
  write_raw(file(), R"({"version": 7, "extra": [1], "pins": {
      "bob": {"pubkey": "old", "verified": false, "first_seen": 1, "last_verified": 2, "x": null},
      "bob": {"pubkey": "b", "verified": false, "first_seen": 3, "last_verified": 4}}} )");
  auto loaded = store.load().value();
  EXPECT_EQ(loaded.version, 7u);
  EXPECT_EQ(loaded.pins.at("bob"), (Pin{"b", false, 3, 4}));
  EXPECT_EQ(store.find("bob"), (TagPin{"b", false}));
  // A pin rewrites the whole file from the parsed pins, which is where unknown members vanish
  // while version 7 survives.
  store.pin_key("carol", "c");
  const std::string text = read_raw(file());
  EXPECT_NE(text.find("\"version\": 7,"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  // Unknown members and a repeated tag do not count as damage, so no notice is due.
  EXPECT_TRUE(store.take_notices().empty());
}

TEST_F(TagPins, DamagedFileIsKeptAsideWithItsGoodPins) {
  // Bob lacks "verified" and carol's last_verified is a string; each fault costs only its own pin,
  // and alice still reads.
  const std::string damaged = R"({"version": 1, "pins": {
      "alice": {"pubkey": "a", "verified": true, "first_seen": 1, "last_verified": 5},
      "bob": {"pubkey": "b", "first_seen": 1, "last_verified": 2},
      "carol": {"pubkey": "c", "verified": true, "first_seen": 1, "last_verified": "9"}}})";
  write_raw(file(), damaged);
  // A lookup still sees the pin that reads; the file itself is kept byte for byte, aside.
  EXPECT_EQ(store.find("alice"), (TagPin{"a", true}));
  EXPECT_EQ(store.find("bob"), std::nullopt);
  EXPECT_EQ(read_raw(prof() / "tag_pins.json.bad"), damaged);
  auto notices = store.take_notices();
  // Two lookups met the damage but only one notice is raised, and taking it empties the list.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("tag_pins.json.bad"), std::string::npos);
  EXPECT_TRUE(store.take_notices().empty());
  // The next pin keeps alice's pin beside the new one.
  store.pin_key("dave", "d");
  auto loaded = store.load().value();
  EXPECT_EQ(loaded.pins.at("alice"), (Pin{"a", true, 1, 5}));
  EXPECT_EQ(loaded.pins.at("dave"), (Pin{"d", true, 1000, 1000}));
  EXPECT_EQ(loaded.pins.size(), 2u);

  // A second damaged file (not JSON at all) does not replace the first copy, and a pin made
  // while it is there does not write over it.
  write_raw(file(), "{\"version\": 1, \"pins\": {\"eve\"");
  store.pin_key("frank", "f");
  EXPECT_EQ(read_raw(prof() / "tag_pins.json.bad"), damaged);
  EXPECT_EQ(read_raw(prof() / "tag_pins.json.bad.1"), "{\"version\": 1, \"pins\": {\"eve\"");
  // Only frank is left: the cut-off text yields no pins, and those in the earlier copy are not
  // brought back.
  EXPECT_EQ(store.load().value().pins.size(), 1u);
  EXPECT_EQ(store.take_notices().size(), 1u);
}

TEST_F(TagPins, OverlappingWritersLoseNothing) {
  // A second store on the same file, so the test covers threads sharing one store as well as
  // separate stores.
  TagPinStore other{[this] { return now.load(); }};
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto& s = t % 2 ? other : store;  // the window's store and a worker's
      for (int i = 0; i < kEach; ++i) s.pin_key("t" + std::to_string(t) + "_" + std::to_string(i), "k");
    });
  for (auto& th : threads) th.join();
  // All 90 tags differ. Since a pin rewrites the whole file, a writer working from an outdated
  // read would drop another's tag and the count would fall short.
  EXPECT_EQ(store.load().value().pins.size(), size_t{kThreads * kEach});
  // No temporary file of a write may stay behind in the profile folder.
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_EQ(e.path().string().find(".vrtmp"), std::string::npos) << e.path();
  EXPECT_TRUE(store.take_notices().empty());
  EXPECT_TRUE(other.take_notices().empty());
}

TEST_F(TagPins, WhereTheFileMayLive) {
  const fs::path own = root_ / "own";
  const fs::path shared = root_ / "shared";
  fs::create_directories(own);
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  // No value in env leaves the variable unset; no value in want means the path is refused. The
  // "sub" folder does not exist, so that refusal has to come from the shared folder above it.
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::optional<fs::path> want;
  } cases[] = {
      {"unset", std::nullopt, prof() / kTagPinsName},
      {"white space only", " \t ", prof() / kTagPinsName},
      {"trimmed", "  " + (own / "p.json").string() + " \n", own / "p.json"},
      {"a folder every user may write", (shared / "p.json").string(), std::nullopt},
      {"below a shared folder", (shared / "sub" / "p.json").string(), std::nullopt},
      {"a folder still to be made", (own / "new" / "p.json").string(), own / "new" / "p.json"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env(std::string(kTagPinsPathVar).c_str(), c.env);
    EXPECT_EQ(tag_pins_path(), c.want) << c.what;
  }
  // In memory: pinned and found, nothing written in the shared folder.
  testsupport::ScopedEnv env(std::string(kTagPinsPathVar).c_str(), (shared / "p.json").string());
  store.pin_key("alice", "a");
  EXPECT_EQ(store.find("alice"), (TagPin{"a", true}));
  EXPECT_FALSE(fs::exists(shared / "p.json"));
}

TEST_F(TagPins, NoProfileFolderKeepsPinsInMemory) {
  // A regular file where a parent folder is needed makes the config root impossible to create,
  // even for root, whom permissions would not stop.
  write_raw(root_ / "not-a-folder", "x");
  testsupport::ScopedEnv root("VORNA_CONFIG_ROOT", (root_ / "not-a-folder" / "config").string());
  EXPECT_EQ(tag_pins_path(), std::nullopt);
  store.pin_key("alice", "a");
  store.pin_key("alice", "a");
  auto loaded = store.load().value();
  EXPECT_EQ(loaded.pins.at("alice"), (Pin{"a", true, 1000, 1000}));
  // Without a profile folder the store must not fall back to the temp directory.
  EXPECT_FALSE(fs::exists(std::filesystem::temp_directory_path() / "vorna_tag_pins.json"));
}

TEST_F(TagPins, LockedProfileChangesNothing) {
  sign_in("acct");
  store.pin_key("alice", "a");
  const std::string sealed = read_raw(file());
  ASSERT_EQ(sealed.find("alice"), std::string::npos);  // sealed on disk
  core::set_profile_key(std::nullopt);
  // A locked file is an error, not an empty set of pins. Were it taken as empty, the next pin
  // would overwrite the sealed ones with bob alone.
  EXPECT_FALSE(store.load());
  store.pin_key("bob", "b");
  EXPECT_EQ(read_raw(file()), sealed);
  EXPECT_TRUE(store.list().empty());
  // Being unreadable for want of the key is not damage, so nothing is set aside.
  EXPECT_FALSE(fs::exists(prof() / "tag_pins.json.bad"));
}

TEST_F(TagPins, ListIsNewestFirst) {
  for (const char* t : {"b", "a", "c"}) {
    store.pin_key(t, "k");
    // The clock stands still after "a", so b is pinned at 1000, a and c both at 1005, and d at
    // 1010. The tie comes out as a before c.
    now += (t[0] == 'a') ? 0 : 5;
  }
  store.pin_key("d", "k");
  PinList list = store.list();
  std::vector<std::string> tags;
  for (const auto& [tag, pin] : list) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"d", "a", "c", "b"}));
}

// The security-code hook over the file: a first contact is asked and pinned (the file is
// exactly the one pin), the next session with that key goes on without asking, another key
// asks with the changed-key warning and its acceptance replaces the pin.
TEST_F(TagPins, TheSecurityCodeHookPinsThroughTheFile) {
  session::set_security_level(session::kLevelSimple);
  rt::Runtime rt(1, 1);
  auto queue = make_shared_record<std::vector<SasRequest>>();
  auto target = make_shared_record<SessionPending>(SessionPending{"@Kite", false});
  // A separate store from the fixture's; the two meet only in the file, so the load at the end
  // shows what the hook really wrote.
  auto pins = std::make_shared<TagPinStore>([this] { return now.load(); });
  runners::SasRoute route{"t#room", session::kRoleReceiver, false, queue};
  route.tag_target = target;
  route.pins = pins;
  auto token = runners::SasRoutes::process().add(route);
  std::vector<SasRequest> shown;
  // Runs one session's question to its end and returns the verdict. The answer is used only if a
  // prompt appears, and each prompt is added to shown, so its size counts how often the user was
  // asked.
  const auto ask = [&](std::string key, bool answer) {
    session::SasPrompt p;
    p.sas = "00421337";
    p.code = "t#room";
    p.role = session::kRoleReceiver;
    p.peer_identity_key = std::move(key);
    auto asked = rt::spawn(rt.executor(), runners::SasRoutes::process().ask(std::move(p)));
    // Either the hook decides at once or the prompt is queued for the user.
    EXPECT_TRUE(testsupport::eventually([&] { return asked.is_finished() || !queue->copy().empty(); }));
    if (!asked.is_finished()) {
      // The queue is emptied here, or the next call would take this old request for its own.
      auto head = queue->with([](std::vector<SasRequest>& q) {
        auto h = q.front();
        q.clear();
        return h;
      });
      shown.push_back(head);
      head.responder(answer);
    }
    // A task that fails to finish properly counts as a refusal.
    return rt.block_on(asked.join()).value_or(false);
  };
  const std::string golden =
      "{\n  \"version\": 1,\n  \"pins\": {\n    \"kite\": {\n      \"pubkey\": \"KEY1\",\n"
      "      \"verified\": true,\n      \"first_seen\": 1000,\n      \"last_verified\": 1000\n    }\n  }\n}";
  EXPECT_TRUE(ask("KEY1", true));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].first_time);
  EXPECT_EQ(read_raw(file()), golden);

  now = 2000;
  EXPECT_TRUE(ask("KEY1", true));
  EXPECT_EQ(shown.size(), 1u) << "the pin vouches for the key";

  now = 3000;
  EXPECT_TRUE(ask("KEY2", true));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1].key_changed);
  EXPECT_FALSE(shown[1].first_time);
  // Accepting the new key starts the pin afresh, so first_seen is 3000 and not 1000.
  EXPECT_EQ(store.load().value().pins.at("kite"), (Pin{"KEY2", true, 3000, 3000}));
  // The level is not part of the fixture, so it is set to standard again for the tests that
  // follow.
  session::set_security_level(session::kLevelStandard);
}

}  // namespace
}  // namespace vorna::app
