// The chats' settings file: its exact layout, the defaults of absent members, what makes the
// whole file unreadable, the bound of the locally deleted ids, and the file following the
// active account.
#include "vorna/app/screens/chat_prefs.hpp"

#include <gtest/gtest.h>

#include "profilecrypt_fixture.hpp"

namespace vorna::app {
namespace {

using core::testing::read_raw;
using core::testing::write_raw;

// Adds nothing to ProfileTest; the subclass gives these cases a suite name of their own, while the
// configuration root they write into comes from the base.
class ChatPrefsFile : public core::testing::ProfileTest {};

TEST_F(ChatPrefsFile, LayoutIsExact) {
  ChatPrefs prefs;
  prefs["bob"].pinned = true;
  // Comparing the whole text pins the member order, the two-space indent and the lack of a final
  // newline. Just pinned was set, so the other lines show that defaults are written out instead of
  // skipped.
  EXPECT_EQ(write_chat_prefs(prefs),
            "{\n"
            "  \"version\": 1,\n"
            "  \"chats\": {\n"
            "    \"bob\": {\n"
            "      \"pinned\": true,\n"
            "      \"archived\": false,\n"
            "      \"muted\": false,\n"
            "      \"cleared_seq\": 0,\n"
            "      \"cleared_ts\": 0,\n"
            "      \"pinned_msg_id\": \"\",\n"
            "      \"pinned_msg_body\": \"\",\n"
            "      \"deleted\": []\n"
            "    }\n"
            "  }\n"
            "}");
  prefs["bob"].deleted = {"m1", "m\"2"};
  // The searched piece runs on to the brace that closes the chat, which proves that deleted is the
  // last member, with one id per line and the quote inside an id escaped.
  EXPECT_NE(write_chat_prefs(prefs).find("      \"deleted\": [\n        \"m1\",\n        \"m\\\"2\"\n      ]\n    }"),
            std::string::npos);
  EXPECT_EQ(write_chat_prefs({}), "{\n  \"version\": 1,\n  \"chats\": {}\n}");
  // The round trip uses the id with the quote in it, so the reader has to undo the escaping the
  // writer applied.
  EXPECT_EQ(parse_chat_prefs_file(write_chat_prefs(prefs)).value(), prefs);
}

TEST_F(ChatPrefsFile, ReadingRules) {
  struct Case {
    const char* what;
    const char* text;
    // An empty ChatPrefs is a different result from none: the file was readable and holds no
    // chats.
    std::optional<ChatPrefs> want;  // none: unreadable
  } cases[] = {
      {"only muted", R"({"version":1,"chats":{"a":{"muted":true}}})", ChatPrefs{{"a", ChatPref{.muted = true}}}},
      {"no version", R"({"chats":{"a":{"muted":true}}})", std::nullopt},
      {"another version", R"({"version":3,"chats":{"a":{"cleared_seq":4}}})", ChatPrefs{{"a", ChatPref{.cleared_seq = 4}}}},
      {"a number as text", R"({"version":1,"chats":{"a":{"cleared_seq":"4"}}})", std::nullopt},
      {"a member twice", R"({"version":1,"chats":{"a":{"muted":true,"muted":false}}})", std::nullopt},
      {"a tag twice", R"({"version":1,"chats":{"a":{"muted":true},"a":{"pinned":true}}})",
       ChatPrefs{{"a", ChatPref{.pinned = true}}}},
      {"unknown members", R"({"version":1,"x":{},"chats":{"a":{"y":[1],"archived":true}}} )",
       ChatPrefs{{"a", ChatPref{.archived = true}}}},
      {"a deleted id not a text", R"({"version":1,"chats":{"a":{"deleted":["m",1]}}})", std::nullopt},
      {"no chats", R"({"version":1})", ChatPrefs{}},
      {"trailing text", R"({"version":1} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_chat_prefs_file(c.text);
    if (c.want) {
      // Has to stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.what << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

TEST_F(ChatPrefsFile, SavedAndLoadedPerAccount) {
  EXPECT_TRUE(load_chat_prefs().prefs.empty());
  ChatPrefs prefs;
  prefs["bob"].muted = true;
  save_chat_prefs(prefs);
  EXPECT_EQ(chat_pref(load_chat_prefs(), "bob"), ChatPref{.muted = true});
  EXPECT_EQ(chat_pref(load_chat_prefs(), "carol"), ChatPref{});
  ASSERT_TRUE(std::filesystem::exists(root_ / kChatPrefsName));  // no account: the root

  // From here the file is looked up in the profile directory, so the muted chat saved in the root
  // must not show through.
  sign_in("acct");
  EXPECT_TRUE(load_chat_prefs().prefs.empty());
  prefs["bob"].pinned = true;
  save_chat_prefs(prefs);
  // An empty file would pass this check too; loading the pin back on the next line proves the data
  // is there.
  EXPECT_EQ(read_raw(prof() / kChatPrefsName).find("bob"), std::string::npos);  // sealed
  EXPECT_TRUE(chat_pref(load_chat_prefs(), "bob").pinned);

  // An unreadable file reads as no chats; a locked profile is not written over.
  core::set_profile_key(std::nullopt);
  EXPECT_TRUE(load_chat_prefs().prefs.empty());
  // Read after the key is gone and after the failed load, so the comparison below covers the save
  // alone.
  const std::string sealed = read_raw(prof() / kChatPrefsName);
  save_chat_prefs({});
  EXPECT_EQ(read_raw(prof() / kChatPrefsName), sealed);
}

TEST_F(ChatPrefsFile, DeletedIdsKeepTheNewest500) {
  std::string text = R"({"version":1,"chats":{"a":{"deleted":[)";
  // Builds the ids "0" to "509", with a comma before each one but the first.
  for (int i = 0; i < 510; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += "]}}}";
  write_raw(root_ / kChatPrefsName, text);
  ChatState chat = load_chat_prefs();
  ChatPref& p = chat.prefs.at("a");
  EXPECT_EQ(p.deleted.size(), 510u);  // read unchanged
  add_deleted_id(p, "new");
  ASSERT_EQ(p.deleted.size(), kMaxDeletedIds);
  // 510 ids and the new one make 511; cutting to 500 drops the 11 oldest, "0" to "10", which
  // leaves "11" in front.
  EXPECT_EQ(p.deleted.front(), "11");
  EXPECT_EQ(p.deleted.back(), "new");
}

}  // namespace
}  // namespace vorna::app
