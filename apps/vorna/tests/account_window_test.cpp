// The account in the real window: sign-in from the Profile section through a browser stand-in
// (curl following the test provider's redirect to the window's loopback listener), the rail's
// name and avatar picture, the popup's plan line, the profile key arriving and every profile
// file sealed, the state reloaded with the key, and a sign-out that the next session watch
// leaves alone. Screenshots of the popup and the Profile section in English and German.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "vorna/app/i18n.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "window_harness.hpp"

extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace vorna::windowtest {
namespace {

std::string account(const nlohmann::json& j, const char* field) {
  if (!j.contains("account")) return {};
  const auto& v = j["account"][field];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A picture server: python's http.server over a folder with one PNG.
struct PictureServer {
  std::unique_ptr<ChildProcess> proc;
  uint16_t port = 0;
  explicit PictureServer(const fs::path& dir) {
    fs::create_directories(dir / "www");
    std::vector<uint8_t> px(48 * 48 * 4);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) {
        uint8_t* p = &px[(y * 48 + x) * 4];
        p[0] = static_cast<uint8_t>(40 + x * 4);
        p[1] = 150;
        p[2] = static_cast<uint8_t>(220 - y * 3);
        p[3] = 255;
      }
    int len = 0;
    unsigned char* png = stbi_write_png_to_mem(px.data(), 48 * 4, 48, 48, 4, &len);
    std::ofstream(dir / "www" / "alice.png", std::ios::binary).write(reinterpret_cast<char*>(png), len);
    std::free(png);
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                 (dir / "www").string()},
        ChildOptions(dir / "pic.out", dir / "pic.err"));
    if (!proc->wait_out("port ")) throw std::runtime_error("picture server: " + proc->transcript());
    const std::string out = proc->out();
    port = static_cast<uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
  }
};

struct AccountWindow : ::testing::Test {
  Desktop d;
  XConnection x{d.display};
  SignalServer server{d.dir.path()};
  PictureServer pictures{d.dir.path()};
  std::string origin = server.url.substr(0, server.url.size() - 3).replace(0, 2, "http");
  fs::path browser = d.dir / "browser.sh";
  std::unique_ptr<Vorna> v;
  Window win = 0;

  void SetUp() override {
    // The browser stand-in: follows the provider's redirect to the window's listener.
    std::ofstream(browser) << "#!/bin/sh\nexec curl -s -L -o \"" << (d.dir / "page.html").string() << "\" \"$1\"\n";
    fs::permissions(browser, fs::perms::owner_all);
    setenv("BROWSER", browser.c_str(), 1);
    setenv("VORNA_OIDC_ISSUER", (origin + "/realms/vorna").c_str(), 1);
    setenv("VORNA_CREDENTIAL_STORE", "file", 1);
    const std::string patch = R"({"user":{"picture":"http://127.0.0.1:)" + std::to_string(pictures.port) + R"(/alice.png"}})";
    run(d, {"curl", "-s", "-X", "POST", "-H", "content-type: application/json", "-d", patch, origin + "/_test/oidc"});
  }
  void TearDown() override {
    v.reset();
    unsetenv("BROWSER");
    unsetenv("VORNA_OIDC_ISSUER");
    unsetenv("VORNA_CREDENTIAL_STORE");
  }
  void open(const std::string& lang, const std::string& name) {
    const std::string settings = R"({"security_profile":"standard","show_start_page":false,"language":")" + lang +
                                 R"(","signal":")" + server.url + R"("})";
    v = std::make_unique<Vorna>(d, settings, "settings", std::vector<std::string>{}, name, true);
    win = await_window(x, *v, "the window", win);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(win), "0", "0"});
  }
  bool shows(const std::string& id) {
    return v->until([&](auto& j) {
      const nlohmann::json* e = widget(j, id);
      return e && (*e).value("enabled", false);
    });
  }
  bool click(const std::string& id) { return click_widget(d, x, *v, win, id); }
  std::string post(const std::string& path, const std::string& body, const std::string& bearer = "") {
    std::vector<std::string> argv = {"curl", "-s", "-X", "POST", "-H", "content-type: application/json", "-d", body};
    if (!bearer.empty()) argv.insert(argv.end(), {"-H", "authorization: Bearer " + bearer});
    argv.push_back(origin + path);
    ChildProcess p(argv, ChildOptions(d.dir / "post.out"));
    p.wait_exit();
    return p.out();
  }
  // An account of the test provider whose @tag is claimed before the window signs in.
  void claim_tag(const std::string& tag) {
    const auto session = nlohmann::json::parse(post("/_test/oidc/session", "{}"), nullptr, false);
    ASSERT_TRUE(session.is_object() && session.contains("access_token")) << session.dump();
    const std::string claimed = post("/tag/claim", R"({"tag":")" + tag + R"(","pubkey":")" + std::string(86, 'A') + R"(=="})",
                                     session["access_token"].get<std::string>());
    ASSERT_NE(claimed.find(tag), std::string::npos) << claimed;
  }
  // Signed in from the Profile section until the header shows the claimed tag.
  bool sign_in_with_tag(const std::string& tag) {
    return click("settings.section.1") && click("settings.account.sign_in") &&
           v->until([](auto& j) { return account(j, "user") == "alice <alice@example.org>"; }) &&
           v->until([&](auto& j) { return label(j, "tag.chip") == "@" + tag; });
  }
  // Signed in without an @tag, the claim prompt comes up; "Later" puts it off.
  bool put_off_claim() {
    return click("tag.later") && v->until([](auto& j) { return widget(j, "tag.later") == nullptr; });
  }
  void shot(const std::string& name) {
    const int f0 = v->state().value("frames", 0);
    run(d, {"xdotool", "mousemove_relative", "--sync", "0", "1"});
    (void)eventually([&] { return v->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(5));
    auto g = x.geometry(win);
    if (auto s = x.capture_root()) s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / (name + ".png")).string());
  }
  // The account's profile folder: the one folder below "users" that carries the seal marker.
  std::optional<fs::path> sealed_profile() const {
    const fs::path users = v->home / "cfg" / "users";
    if (!fs::exists(users)) return std::nullopt;
    for (const auto& e : fs::directory_iterator(users))
      if (e.is_directory() && fs::exists(e.path() / ".sealed")) return e.path();
    return std::nullopt;
  }
};

TEST_F(AccountWindow, SignInUnlockAndSignOutFromTheWindow) {
  open("en", "vorna");
  ASSERT_TRUE(click("settings.section.1"));
  ASSERT_TRUE(shows("settings.account.sign_in"));
  EXPECT_EQ(label(v->state(), "settings.account.status"), "\u26a0 Not signed in");
  shot("account-1-profile-signed-out-en");

  ASSERT_TRUE(click("settings.account.sign_in"));
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "user") == "alice <alice@example.org>"; }))
      << v->state().dump().substr(0, 2000);
  EXPECT_TRUE(v->until([](auto& j) { return label(j, "settings.account.status") == "Signed in: alice <alice@example.org>"; }))
      << label(v->state(), "settings.account.status");
  ASSERT_TRUE(put_off_claim());

  // The rail: the name and the picture from the account's address.
  ASSERT_TRUE(v->until([](auto& j) { return widget(j, "nav.account.picture") != nullptr; })) << "the avatar picture";
  EXPECT_EQ(label(v->state(), "nav.account.caption"), "alice <alice@e…");

  // The key arrives, the profile is sealed and its state reloaded with the key.
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "key_phase") == "2"; })) << account(v->state(), "key_error");
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "profile_key_gen") != "-1"; }));
  const auto dir = sealed_profile();
  ASSERT_TRUE(dir) << "a sealed profile folder";
  size_t sealed = 0;
  for (const fs::path& p : settings::reseal_list(*dir)) {
    if (!fs::exists(p)) continue;
    std::ifstream in(p, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, core::kSealedMagic) << p;
    ++sealed;
  }
  EXPECT_GE(sealed, 1u) << "the settings file at least";

  // The popup: name, e-mail, plan.
  ASSERT_TRUE(click("nav.account"));
  ASSERT_TRUE(shows("account.popup.sign_out"));
  EXPECT_EQ(label(v->state(), "account.popup.name"), "alice");
  EXPECT_EQ(label(v->state(), "account.popup.email"), "alice@example.org");
  EXPECT_EQ(label(v->state(), "account.popup.plan"), "Plan: free · max 500 MB");
  shot("account-2-popup-en");
  ASSERT_TRUE(click("nav.account"));  // a second click on the row closes the popup
  ASSERT_TRUE(v->until([](auto& j) { return widget(j, "account.popup") == nullptr; }));
  shot("account-3-profile-signed-in-en");

  // Sign out from the Profile section, then one full round of the session watch.
  ASSERT_TRUE(click("settings.account.sign_out"));
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "user").empty(); }));
  const uint64_t rounds = std::stoull(account(v->state(), "watch_rounds"));
  // A round that changes nothing draws no frame: the pointer is nudged so that the probe follows.
  int nudge = 1;
  ASSERT_TRUE(eventually([&] {
    nudge = -nudge;  // back and forth, so that the pointer stays where it is
    run(d, {"xdotool", "mousemove_relative", "--sync", "--", "0", std::to_string(nudge)});
    const std::string r = account(v->state(), "watch_rounds");
    return !r.empty() && std::stoull(r) >= rounds + 2;
  })) << "the session watch runs every 15 seconds";
  EXPECT_EQ(account(v->state(), "user"), "") << "the watch does not sign the user back in";
  EXPECT_EQ(account(v->state(), "error"), "");
  shot("account-4-profile-after-sign-out-en");
}

TEST_F(AccountWindow, GermanPopupProfileAndBrandingPrompt) {
  open("de", "vorna-de");
  ASSERT_TRUE(click("settings.section.2"));
  ASSERT_TRUE(shows("brand.sign_in"));
  shot("account-5-branding-signed-out-de");
  ASSERT_TRUE(click("nav.account"));
  ASSERT_TRUE(shows("account.popup.sign_in"));
  shot("account-6-popup-signed-out-de");
  ASSERT_TRUE(click("account.popup.sign_in"));
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "user") == "alice <alice@example.org>"; }));
  // The claim prompt takes the place of the popup; the popup opens again after it.
  ASSERT_TRUE(put_off_claim());
  if (!enabled(v->state(), "account.popup.sign_out")) {
    ASSERT_TRUE(click("nav.account"));
  }
  ASSERT_TRUE(shows("account.popup.sign_out"));
  ASSERT_TRUE(v->until([](auto& j) { return widget(j, "nav.account.picture") != nullptr; }));
  shot("account-7-popup-signed-in-de");
  ASSERT_TRUE(click("nav.account"));  // a second click on the row closes the popup
  ASSERT_TRUE(v->until([](auto& j) { return widget(j, "account.popup") == nullptr; }));
  ASSERT_TRUE(click("settings.section.1"));
  ASSERT_TRUE(shows("settings.account.sign_out"));
  shot("account-8-profile-signed-in-de");
  EXPECT_EQ(v->state().value("missing_glyphs", -1), 0);
}

// The "Receive files by @tag" switch clicked in the Profile section: the @tag service records
// {"enabled":false}, and {"enabled":true} once it is switched back.
TEST_F(AccountWindow, TheReceiveByTagSwitchIsSentToTheTagService) {
  ASSERT_NO_FATAL_FAILURE(claim_tag("alice_tag"));
  open("en", "vorna-tag-switch");
  ASSERT_TRUE(sign_in_with_tag("alice_tag")) << v->state().dump().substr(0, 3000);
  // The bodies of the PUT /tag/settings the service saw, in order.
  const auto sent = [&] {
    ChildProcess p({"curl", "-s", "--max-time", "20", origin + "/_test/log?kind=tag"}, ChildOptions(d.dir / "log.out"));
    p.wait_exit();
    const auto log = nlohmann::json::parse(p.out(), nullptr, false);
    std::vector<nlohmann::json> bodies;
    if (!log.is_object()) return bodies;
    for (const auto& e : log["entries"])
      if (e.value("method", "") == "PUT" && e.value("url", "") == "/tag/settings")
        bodies.push_back(nlohmann::json::parse(e.value("body", ""), nullptr, false));
    return bodies;
  };
  ASSERT_TRUE(shows("settings.tag_enabled"));
  EXPECT_TRUE(sent().empty()) << "nothing sent before the switch is touched";
  ASSERT_TRUE(click("settings.tag_enabled"));
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; })) << sent().size();
  EXPECT_EQ(sent()[0], (nlohmann::json{{"enabled", false}}));
  ASSERT_TRUE(click("settings.tag_enabled"));
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; })) << sent().size();
  EXPECT_EQ(sent()[1], (nlohmann::json{{"enabled", true}}));
}

// Access tokens that live 40 s (the window keeps each for 10 s): once the first one has
// expired at the server, the @tag subscription dropped by the server comes back and a send
// opens its room, both with a token the server still accepts.
TEST_F(AccountWindow, AfterTheFirstTokenExpiredTheTagInboxReconnectsAndASendOpensItsRoom) {
  ASSERT_NO_FATAL_FAILURE(claim_tag("alice_tag"));
  run(d, {"curl", "-s", "-X", "POST", "-H", "content-type: application/json", "-d", R"({"expiresIn":40})",
          origin + "/_test/oidc"});
  const fs::path file = d.dir / "after-expiry.txt";
  write_text(file, "sent with a renewed token");
  open("en", "vorna-expiry");
  ASSERT_TRUE(sign_in_with_tag("alice_tag")) << v->state().dump().substr(0, 3000);
  const auto signed_in = std::chrono::steady_clock::now();

  // The server's open connections that subscribed to alice's @tag events.
  const auto tag_conns = [&] {
    std::vector<int> ids;
    const auto st = server.control("state");
    if (st.is_object())
      for (const auto& c : st["connections"])
        if (c.value("tagSub", false) && c.value("account", "") == "alice") ids.push_back(c.value("id", 0));
    return ids;
  };
  ASSERT_TRUE(eventually([&] { return tag_conns().size() == 1; })) << server.control("state").dump();
  const int first = tag_conns()[0];

  // Every token issued up to the sign-in has expired at the server.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > signed_in + std::chrono::seconds(42); },
                         std::chrono::seconds(60)));
  const int since = server.control("log?kind=none").value("last", 0);
  const auto dropped = server.control("drop", nlohmann::json{{"conn", first}, {"mode", "close"}});
  ASSERT_EQ(dropped.value("dropped", nlohmann::json::array()), nlohmann::json::array({first})) << dropped.dump();
  EXPECT_TRUE(eventually([&] {
    const auto ids = tag_conns();
    return ids.size() == 1 && ids[0] != first;
  }, 2 * testsupport::kHangBound)) << server.control("log?since=" + std::to_string(since)).dump().substr(0, 3000);

  ASSERT_TRUE(click("nav.send"));
  ASSERT_TRUE(v->until([](auto& j) { return j.value("page", -1) == 0; }));
  ASSERT_TRUE(x.xdnd_drop(win, 600, 400, "file://" + file.string() + "\r\n", testsupport::kHangBound));
  ASSERT_TRUE(v->until([](auto& j) { return j.value("catalog_entries", size_t{0}) == 1; }));
  ASSERT_TRUE(click("send.start"));
  EXPECT_TRUE(v->until([](auto& j) { return j.value("session_phase", 0) == 1; }))
      << server.control("log?since=" + std::to_string(since)).dump().substr(0, 3000);
  const auto refused = server.control("log?kind=refused&since=" + std::to_string(since));
  EXPECT_TRUE(refused.is_object() && refused["entries"].empty()) << refused.dump();
  EXPECT_FALSE(has_widget(v->state(), "settings.inbox_offline"));
}

// The start page switched off in the signed-in account's settings is off again after a
// restart, although the signed-out profile still shows it, and no first-run dialog comes up.
TEST_F(AccountWindow, ARestartWithAStoredSessionStartsFromTheAccountsSettings) {
  const std::string settings = R"({"security_profile":"standard","show_start_page":true,"language":"en","signal":")" +
                               server.url + R"("})";
  v = std::make_unique<Vorna>(d, settings, "", std::vector<std::string>{}, "vorna-restart", true);
  win = await_window(x, *v, "the window");
  run(d, {"xdotool", "windowmove", "--sync", std::to_string(win), "0", "0"});
  ASSERT_TRUE(v->until([](auto& j) { return j.value("start_open", false); })) << "the start page at the first start";
  ASSERT_TRUE(click("nav.settings"));
  ASSERT_TRUE(click("settings.section.1"));
  ASSERT_TRUE(click("settings.account.sign_in"));
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "user") == "alice <alice@example.org>"; }));
  ASSERT_TRUE(put_off_claim());
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "key_phase") == "2" && account(j, "profile_key_gen") != "-1"; }));
  ASSERT_TRUE(v->until([](auto& j) { return has_widget(j, "nav.start"); })) << "the account took the start page over";
  ASSERT_TRUE(click("settings.section.0"));
  ASSERT_TRUE(click("settings.show_start_page"));
  ASSERT_TRUE(v->until([](auto& j) { return !has_widget(j, "nav.start"); }));
  // Saved in the frame that saw the change; two more frames to be sure it has ended.
  for (int i = 0; i < 2; ++i) {
    const int f0 = v->state().value("frames", 0);
    run(d, {"xdotool", "mousemove_relative", "--sync", "--", "0", i ? "-1" : "1"});
    ASSERT_TRUE(v->until([&](auto& j) { return j.value("frames", 0) > f0; }));
  }
  v->proc->terminate();
  v->proc->wait_exit();
  v.reset();
  fs::remove(d.dir / "vorna-restart-probe.json");

  // The signed-out profile's settings are written again with the start page on.
  v = std::make_unique<Vorna>(d, settings, "", std::vector<std::string>{}, "vorna-restart", true);
  win = await_window(x, *v, "the restarted window");
  // Until the key arrives the profile is locked and the built-in settings rule (no first-run
  // dialog while locked); then the account's own do.
  EXPECT_FALSE(has_widget(v->state(), "security.continue"));
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "user") == "alice <alice@example.org>"; }));
  EXPECT_TRUE(v->until([](auto& j) { return !j.value("start_open", true) && !has_widget(j, "nav.start"); }))
      << v->state().dump().substr(0, 2000);
  const auto later = v->state();
  EXPECT_EQ(account(later, "key_phase"), "2");
  EXPECT_FALSE(has_widget(later, "security.continue"));
}

// An account whose @tag was claimed before the window signs in: the rail's caption, the
// header's chip, the Profile section and the popup show the tag; the chip and the popup's
// button put "@tag" on the clipboard; after the popup's sign-out neither the tag nor a plan
// line is left. Each step on a screenshot in English, German and Ukrainian.
class AccountWindowOwnTag : public AccountWindow, public ::testing::WithParamInterface<const char*> {
 protected:
  // The text of a key in the window's language.
  static std::string text(const std::string& lang, const char* key, const std::string& tag = "") {
    app::set_language(lang);
    std::string t = app::tr(key);
    if (!tag.empty()) t = app::fill_placeholders(t, {{"tag", tag}});
    app::set_language("en");
    return t;
  }
};

TEST_P(AccountWindowOwnTag, TheClaimedTagInTheHeaderProfileAndPopup) {
  const std::string lang = GetParam();
  ASSERT_NO_FATAL_FAILURE(claim_tag("alice_tag"));
  open(lang, "vorna-" + lang);
  ASSERT_TRUE(sign_in_with_tag("alice_tag")) << v->state().dump().substr(0, 3000);
  EXPECT_FALSE(has_widget(v->state(), "tag.claim")) << "a claimed tag: no claim prompt";
  EXPECT_EQ(label(v->state(), "nav.account.caption"), "@alice_tag");
  EXPECT_EQ(label(v->state(), "settings.tag_line"), text(lang, "tag.settings_current", "@alice_tag"));
  shot("owntag-1-profile-" + lang);

  set_clipboard(d, "something else");
  ASSERT_TRUE(eventually([&] { return clipboard(d) == "something else"; }));
  ASSERT_TRUE(click("tag.chip"));
  EXPECT_TRUE(eventually([&] { return clipboard(d) == "@alice_tag"; })) << clipboard(d);
  EXPECT_TRUE(v->until([&](auto& j) { return j.value("last_flash", "") == text(lang, "tag.copy_toast"); }));
  shot("owntag-2-chip-copied-" + lang);

  ASSERT_TRUE(click("nav.account"));
  ASSERT_TRUE(shows("account.popup.tag"));
  EXPECT_EQ(label(v->state(), "account.popup.tag_line"), "@alice_tag");
  EXPECT_EQ(label(v->state(), "account.popup.name"), "alice");
  EXPECT_EQ(label(v->state(), "account.popup.email"), "alice@example.org");
  EXPECT_EQ(label(v->state(), "account.popup.tag"), "@alice_tag");
  shot("owntag-3-popup-" + lang);
  set_clipboard(d, "something else");
  ASSERT_TRUE(eventually([&] { return clipboard(d) == "something else"; }));
  ASSERT_TRUE(click("account.popup.tag"));
  EXPECT_TRUE(eventually([&] { return clipboard(d) == "@alice_tag"; })) << clipboard(d);

  // Signed out from the popup: no tag, no plan line of the account left.
  ASSERT_TRUE(click("account.popup.sign_out"));
  ASSERT_TRUE(v->until([](auto& j) { return account(j, "user").empty(); }));
  // The first sign-in took the signed-out profile's files into the account's folder: signed out
  // again, the window asks for a security level first, which closes the popup.
  ASSERT_TRUE(click("security.continue"));
  ASSERT_TRUE(v->until([](auto& j) { return widget(j, "security.continue") == nullptr; }));
  if (!has_widget(v->state(), "account.popup.sign_in")) ASSERT_TRUE(click("nav.account"));
  ASSERT_TRUE(shows("account.popup.sign_in"));
  EXPECT_TRUE(v->until([](auto& j) { return !has_widget(j, "tag.chip") && !has_widget(j, "header.choose_tag"); }));
  EXPECT_FALSE(has_widget(v->state(), "settings.account.plan"));
  shot("owntag-4-signed-out-" + lang);
  EXPECT_EQ(v->state().value("missing_glyphs", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, AccountWindowOwnTag, ::testing::Values("en", "de", "uk"));

}  // namespace
}  // namespace vorna::windowtest
