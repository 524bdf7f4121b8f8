// The Request page drawn headless: each state draws without missing glyphs, rows offer what
// their portal allows, the editor of a portal with a small limit can save, and its keys and
// buttons post the page's actions.
#include <gtest/gtest.h>

#include <functional>

#include "gui_fixture.hpp"
#include "vorna/app/screens/portals.hpp"

namespace vorna::gui {
namespace {

struct RequestWindow : testing::Window {
  app::RequestPageState& st() { return app().request_page; }
  RequestWindow() {
    app::set_language("en");
    app::set_page(app(), app::Page::Request);
    app().account->with([](app::AccountState& a) { a.id = "user-1"; });
    // Nothing here reaches a server: every list is already in place.
    st().status = cloud::CloudStatus{"Premium "};
    st().portals_loaded = true;
    st().packages_loaded = true;
    st().last_background_poll = app().now();  // the test clock stands still: no poll is due
    const int64_t now = app::unix_now(app());
    st().portals = {portal("po1", "Inbox", true, false, std::nullopt), portal("po2", "Old", true, true, std::nullopt),
                    portal("po3", "Expired", true, false, now), portal("po4", "Off", false, false, std::nullopt)};
    st().portals[0].max_package_bytes = uint64_t{1} << 20;
  }
  static app::Portal portal(std::string token, std::string name, bool enabled, bool revoked, std::optional<int64_t> expires) {
    app::Portal p;
    p.token = std::move(token);
    p.name = std::move(name);
    p.url = "https://nubra.test/r/" + p.token;
    p.dest_path = "Requests/" + p.name;
    p.enabled = enabled;
    p.revoked = revoked;
    p.expires_at = expires;
    p.created_at = 1'700'000'000;
    return p;
  }
};

TEST(RequestPage, SignedOutShowsOnlyTheSignInPanel) {
  testing::Window w;
  app::set_language("en");
  app::set_page(w.app(), app::Page::Request);
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  EXPECT_NE(w.ui.widget("request.signin"), nullptr);
  EXPECT_EQ(w.ui.widget("request.signin_retry"), nullptr);
  EXPECT_EQ(w.ui.widget("request.new_portal"), nullptr);
  EXPECT_FALSE(w.app().request_page.status_loading) << "no request is sent while signed out";
}

TEST(RequestPage, PortalRowsFollowTheirState) {
  RequestWindow w;
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_NE(w.ui.widget("request.menu.po1"), nullptr);
  EXPECT_EQ(w.ui.widget("request.menu.po2"), nullptr) << "a deleted portal is hidden";
  EXPECT_NE(w.ui.widget("request.copy.po3"), nullptr);
  w.st().show_deleted = true;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("request.menu.po2"), nullptr);
  EXPECT_FALSE(w.ui.widget("request.menu.po2")->enabled);
  EXPECT_EQ(w.ui.widget("request.copy.po2"), nullptr);
  EXPECT_TRUE(w.ui.widget("request.send_menu")->enabled) << "one active portal";
  // While an operation runs, menus and New portal are disabled; copy buttons are not.
  w.st().action_busy = true;
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("request.menu.po1")->enabled);
  EXPECT_FALSE(w.ui.widget("request.new_portal")->enabled);
  EXPECT_TRUE(w.ui.widget("request.copy.po1")->enabled);
  w.st().action_busy = false;
  // The empty card once the list is loaded and empty.
  w.st().portals.clear();
  w.ui.frame();
  EXPECT_NE(w.ui.widget("request.empty_new"), nullptr);
}

TEST(RequestPage, EditorOfASmallLimitSavesAndKeysWork) {
  RequestWindow w;
  w.ui.frame();
  app::post_request_action(w.st(), app::request_action::EditPortal{"po1"});
  w.ui.frame();
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.st().form);
  ASSERT_NE(w.ui.widget("portal.save"), nullptr);
  EXPECT_EQ(w.ui.widget("portal.max_package")->label, "0.0009765625");
  EXPECT_TRUE(w.ui.widget("portal.save")->enabled) << "a 1 MiB limit opens valid";
  w.st().form->max_package_gb = "0";
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("portal.save")->enabled);
  // Escape closes the editor.
  w.ui.press(app::KeyPress{app::Key::Escape});
  w.ui.frame();
  EXPECT_FALSE(w.st().form);
  // A package confirmation: Escape cancels, its title names the cleaned sender.
  app::Package pkg;
  pkg.id = "pk1";
  pkg.sender_name = "Ann\u202E";
  pkg.status = app::PackageStatus::Abandoned;
  w.st().packages = {pkg};
  w.st().packages_tab = true;
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0) << "packages table";
  app::post_request_action(w.st(), app::request_action::DeletePackage{"pk1"});
  w.ui.frame();
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown("Delete package \u201CAnn\u201D?###package_delete"));
  w.ui.press(app::KeyPress{app::Key::Escape});
  w.ui.frame();
  EXPECT_FALSE(w.st().package_to_delete);
}

// Return right after a delete question opens, with its Delete button focused, deletes.
TEST(RequestPage, ReturnConfirmsTheDeleteQuestions) {
  RequestWindow w;
  app::Package pkg;
  pkg.id = "pk1";
  pkg.status = app::PackageStatus::Abandoned;
  w.st().packages = {pkg};
  w.st().client_factory = [](const std::string&) { return cloud::cloud_client_new("http://127.0.0.1:9/storage"); };
  struct Case {
    const char* what;
    app::RequestAction ask;
    std::function<bool()> pending;
  } cases[] = {
      {"portal", app::request_action::DeletePortal{"po1"}, [&] { return w.st().portal_to_delete.has_value(); }},
      {"package", app::request_action::DeletePackage{"pk1"}, [&] { return w.st().package_to_delete.has_value(); }},
  };
  for (const auto& c : cases) {
    w.st().action_busy = false;
    w.ui.frame();
    app::post_request_action(w.st(), c.ask);
    for (int i = 0; i < 3; ++i) w.ui.frame();
    ASSERT_TRUE(c.pending()) << c.what;
    w.ui.press(app::KeyPress{app::Key::Enter});
    EXPECT_FALSE(c.pending()) << c.what;
    EXPECT_TRUE(w.st().action_busy) << c.what << ": the deletion runs";
  }
}

}  // namespace
}  // namespace vorna::gui
