// The Nubra page across accounts and languages in the real window: signed out and in as
// another account, nothing of the first account's folder, links, transfers or dialogs shows;
// a file copied onto itself in its folder is named with the window language's copy word, on
// the server and in the listing. Screenshots in English, German and Russian.
#include <gtest/gtest.h>

#include "nubra_window_fixture.hpp"

namespace vorna::windowtest {
namespace {

using cloud::test::Json;

std::vector<std::string> rows_of(const nlohmann::json& j) {
  std::vector<std::string> rows;
  if (j.contains("cloud"))
    for (const auto& r : j["cloud"]["rows"]) rows.push_back(r);
  return rows;
}

std::string settings_in(const std::string& lang) {
  return R"({"security_profile":"standard","show_start_page":false,"language":")" + lang + "\"}";
}

struct Language {
  std::string lang, copy_word;
};
void PrintTo(const Language& l, std::ostream* os) { *os << l.lang; }

class NubraAccounts : public NubraWindowTest<::testing::TestWithParam<Language>> {
 protected:
  // Two accounts' tokens; the store is the one signed in now (reset between accounts).
  NubraAccounts() : NubraWindowTest({"--plain", "--token", "ann-token", "--token", "ben-token"}) {}
  std::string tag(const std::string& what) const { return "nubra-accounts-" + what + "-" + GetParam().lang; }
};

// Ann browses a folder of hers and lists her share link; signed out and in as Ben, the page
// shows Ben's root and no links, and no frame on the way shows anything of Ann's.
TEST_P(NubraAccounts, AnotherAccountSeesNoneOfTheFirstOnesState) {
  server.control("put", Json{{"dir", "ann-docs"}});
  put("ann-docs/plan.txt");
  put("ann-top.txt");
  DrivenWindow w(d, x, settings_in(GetParam().lang), "cloud", "vorna-accounts");
  w.v->send("cloud-token ann-token ann");
  ASSERT_TRUE(w.until([](auto& j) {
    return user_of(j) == "ann" && j["cloud"]["view"] == "connected" && !j["cloud"]["busy"] &&
           rows_of(j) == std::vector<std::string>{"ann-docs", "ann-top.txt"};
  })) << w.state()["cloud"];

  // A link for the folder through the row menu, then her folder opened and the links listed.
  ASSERT_TRUE(w.click("cloud.row_menu.ann-docs"));
  ASSERT_TRUE(w.click("cloud.menu.share"));
  ASSERT_TRUE(w.until([](auto& j) { return j["shares"]["form"] == true; })) << w.state()["shares"];
  ASSERT_TRUE(w.click("share.create"));
  ASSERT_TRUE(w.until([](auto& j) { return !j["shares"]["created"].template get<std::string>().empty(); }))
      << w.state()["shares"];
  ASSERT_TRUE(w.click("share.close"));
  ASSERT_TRUE(w.until([](auto& j) { return j["shares"]["form"] == false; }));
  ASSERT_EQ(server.state()["shares"].size(), 1u);
  ASSERT_TRUE(w.click("cloud.row_open.ann-docs"));
  ASSERT_TRUE(w.until([](auto& j) {
    return j["cloud"]["folder"] == "ann-docs" && !j["cloud"]["busy"] && rows_of(j) == std::vector<std::string>{"plan.txt"};
  })) << w.state()["cloud"];
  ASSERT_TRUE(w.click("cloud.tab_shares"));
  ASSERT_TRUE(w.until([](auto& j) {
    return j["cloud"]["tab"] == "shares" && !j["cloud"]["busy"] && j["shares"]["list"].size() == 1;
  })) << w.state()["shares"];
  const std::string ann_link = w.state()["shares"]["list"][0]["token"];
  ASSERT_TRUE(w.shows("shares.copy." + ann_link));
  w.shot(tag("ann-links"));

  // Signed out through the account menu.
  ASSERT_TRUE(w.click("nav.account"));
  ASSERT_TRUE(w.click("account.popup.sign_out"));
  ASSERT_TRUE(w.until([](auto& j) { return user_of(j).empty() && j["cloud"]["view"] == "signin"; }))
      << w.state()["account"] << w.state()["cloud"];
  w.shot(tag("signed-out"));
  // The account menu stays open after its Sign out; Escape closes it.
  w.keys("Escape");
  ASSERT_TRUE(w.until([](auto& j) { return !has_widget(j, "account.popup.sign_out"); }));
  // Signed out, the profile's files are the signed-out ones: a security level may be asked.
  if (w.draw_frames(2) && has_widget(w.state(), "security.continue")) {
    ASSERT_TRUE(w.click("security.continue"));
    ASSERT_TRUE(w.until([](auto& j) { return !has_widget(j, "security.continue"); }));
  }

  // Ben's account holds other things.
  server.control("reset", Json::object());
  put("ben.txt");
  w.v->send("cloud-token ben-token ben");
  bool leaked = false;
  std::string leak;
  auto shows_ann = [&](const nlohmann::json& j) {
    if (user_of(j) != "ben") return false;
    const std::string probe = j["cloud"].dump() + j["shares"].dump();
    for (const std::string& s : {std::string("ann-docs"), std::string("ann-top"), std::string("plan.txt"), ann_link})
      if (probe.find(s) != std::string::npos) {
        leak = probe;
        return true;
      }
    return false;
  };
  ASSERT_TRUE(w.until([&](auto& j) {
    leaked = leaked || shows_ann(j);
    return user_of(j) == "ben" && j["cloud"]["view"] == "connected" && !j["cloud"]["busy"] &&
           rows_of(j) == std::vector<std::string>{"ben.txt"};
  })) << w.state()["cloud"];
  EXPECT_FALSE(leaked) << leak;
  nlohmann::json s = w.state();
  EXPECT_EQ(s["cloud"]["folder"], "");
  EXPECT_EQ(s["cloud"]["tab"], "files");
  EXPECT_EQ(s["cloud"]["dialog"], "");
  EXPECT_EQ(s["cloud"]["transfers"], 0);
  EXPECT_EQ(s["cloud"]["selection"].size(), 0u);
  EXPECT_FALSE(s["shares"]["form"]);
  EXPECT_FALSE(s["shares"]["edit"]);
  w.shot(tag("ben-files"));

  // Ben's links: none, said as such.
  ASSERT_TRUE(w.click("cloud.tab_shares"));
  ASSERT_TRUE(w.until([&](auto& j) {
    leaked = leaked || shows_ann(j);
    return j["cloud"]["tab"] == "shares" && !j["cloud"]["busy"] && has_widget(j, "cloud.shares_none");
  })) << w.state()["shares"] << w.state()["cloud"] << w.state()["widgets"];
  EXPECT_FALSE(leaked) << leak;
  EXPECT_TRUE(w.state()["shares"]["list"].empty()) << w.state()["shares"];
  EXPECT_FALSE(has_widget(w.state(), "shares.copy." + ann_link));
  w.shot(tag("ben-links"));
  EXPECT_EQ(w.state().value("missing_glyphs", -1), 0);
}

// Ctrl+C and Ctrl+V on a file in its own folder: a copy beside it named with the language's
// copy word, and a second paste numbers the next one.
TEST_P(NubraAccounts, ACopyOntoItselfTakesTheLanguagesCopyName) {
  const Language l = GetParam();
  server.control("put", Json{{"dir", "docs"}});
  put("docs/x.ext", "eC1ieXRlcw==");  // "x-bytes"
  DrivenWindow w(d, x, settings_in(l.lang), "cloud", "vorna-copy");
  w.v->send("cloud-token ann-token ann");
  ASSERT_TRUE(w.until([](auto& j) {
    return j["cloud"]["view"] == "connected" && !j["cloud"]["busy"] && rows_of(j) == std::vector<std::string>{"docs"};
  })) << w.state()["cloud"];
  ASSERT_TRUE(w.click("cloud.row_open.docs"));
  ASSERT_TRUE(w.until([](auto& j) {
    return j["cloud"]["folder"] == "docs" && !j["cloud"]["busy"] && rows_of(j) == std::vector<std::string>{"x.ext"};
  })) << w.state()["cloud"];
  ASSERT_TRUE(w.click("cloud.row.x.ext"));
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["selection"].size() == 1; }));
  w.keys("ctrl+c");
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["notice"].template get<std::string>().find('1') != std::string::npos; }))
      << w.state()["cloud"];

  const std::string first = "x (" + l.copy_word + ").ext", second = "x (" + l.copy_word + " 2).ext";
  struct Paste {
    std::vector<std::string> rows;
  };
  const Paste pastes[] = {{{first, "x.ext"}}, {{second, first, "x.ext"}}};
  for (const Paste& p : pastes) {
    w.keys("ctrl+v");
    ASSERT_TRUE(w.until([&](auto& j) {
      auto rows = rows_of(j);
      std::sort(rows.begin(), rows.end());
      auto want = p.rows;
      std::sort(want.begin(), want.end());
      return j["cloud"]["dialog"] == "" && !j["cloud"]["busy"] && rows == want;
    })) << w.state()["cloud"];
  }
  const Json files = server.state()["files"];
  for (const std::string& name : {first, second}) {
    ASSERT_TRUE(files.contains("docs/" + name)) << files.dump();
    EXPECT_EQ(files["docs/" + name]["size"], 7);
  }
  EXPECT_EQ(files["docs/x.ext"]["size"], 7) << "the original stays";
  EXPECT_EQ(files.size(), 3u) << files.dump();
  w.shot(tag("copied"));
  EXPECT_EQ(w.state().value("missing_glyphs", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, NubraAccounts,
                         ::testing::Values(Language{"en", "copy"}, Language{"de", "Kopie"}, Language{"ru", "копия"}),
                         [](const auto& info) { return info.param.lang; });

}  // namespace
}  // namespace vorna::windowtest
