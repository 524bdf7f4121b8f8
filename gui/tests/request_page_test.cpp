// The Request page drawn headless: each state draws without missing glyphs, rows offer what
// their portal allows, the editor of a portal with a small limit can save, and its keys and
// buttons post the page's actions.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gui_fixture.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::gui {
namespace {

struct RequestWindow : testing::Window {
  app::RequestTabState& st() { return app().request_page; }
  RequestWindow() {
    app::set_language("en");
    app::set_page(app(), app::Page::Request);
    app().account->with([](app::AccountState& a) { a.subject = "user-1"; });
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

// Both fields have the window's text-edit width of 320 points; each counter stands on its
// field's row, after it.
TEST(RequestPage, EditorFieldsWithTheirCountersOnTheirRows) {
  RequestWindow w;
  w.ui.frame();
  app::post_request_action(w.st(), app::request_action::EditPortal{"po1"});
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* name = w.ui.widget("portal.name");
  const WidgetRecord* message = w.ui.widget("portal.message");
  const WidgetRecord* name_count = w.ui.widget("portal.name.count");
  const WidgetRecord* message_count = w.ui.widget("portal.message.count");
  ASSERT_TRUE(name && message && name_count && message_count);
  EXPECT_FLOAT_EQ(message->max.x - message->min.x, 320);
  EXPECT_FLOAT_EQ(name->max.x - name->min.x, 320);
  EXPECT_EQ(name_count->label, "5 / 100");
  EXPECT_EQ(message_count->label, "0 / 1000");
  for (auto [field, count] : {std::pair{name, name_count}, std::pair{message, message_count}}) {
    EXPECT_GT(count->min.x, field->max.x) << count->label;
    EXPECT_GE(count->min.y, field->min.y - 1) << count->label;
    EXPECT_LE(count->max.y, field->max.y + 1) << count->label << ": on the field's row";
  }
}

// Return right after a delete question opens, with its Delete button focused, deletes.
// Both tables: header cells 24 points high over a 6-point separator, the fixed columns at their
// widths and the name or sender column taking the rest less 24, so a row ends 24 points short of
// the toolbar's right end; an empty package list shows its card's text centred.
TEST(RequestPage, TablesTakeTheirColumnWidthsAndFitThePage) {
  RequestWindow w;
  app::Package pkg;
  pkg.id = "pk1";
  pkg.status = app::PackageStatus::Complete;
  pkg.created_at = 1'700'000'000;
  w.st().packages = {pkg};
  struct Case {
    const char* what;
    bool packages_tab;
    const char* head;
    const char* refresh;
    const char* first_row;
    std::vector<float> fixed;  // the widths after the first column; 0 for the rest column
    float less, least;
  } cases[] = {
      {"portals", false, "request.head", "request.refresh", "request.menu.po1", {44, 0, 100, 100, 150, 140, 80, 40, 60}, 738, 160},
      {"packages", true, "request.pkg_head", "request.pkg_refresh", "request.pkg_menu.pk1", {0, 150, 80, 90, 110, 50, 80, 60},
       644, 150},
  };
  for (const auto& c : cases) {
    w.st().packages_tab = c.packages_tab;
    w.ui.frame();
    w.ui.frame();
    std::vector<const WidgetRecord*> heads;
    for (size_t i = 0; i < c.fixed.size(); ++i) {
      heads.push_back(w.ui.widget(std::string(c.head) + "." + std::to_string(i)));
      ASSERT_NE(heads.back(), nullptr) << c.what << " " << i;
      EXPECT_NEAR(heads.back()->max.y - heads.back()->min.y, 24, 0.5f) << c.what << " " << i;
    }
    const WidgetRecord* refresh = w.ui.widget(c.refresh);
    ASSERT_NE(refresh, nullptr) << c.what;
    // The outer cells have no padding on the table's edges: the first text starts at its left.
    const float left = heads[0]->min.x, avail = refresh->max.x - left;
    for (size_t i = 0; i + 1 < heads.size(); ++i) {
      const float want = c.fixed[i] > 0 ? c.fixed[i] : std::max(avail - c.less, c.least);
      EXPECT_NEAR(heads[i + 1]->min.x - heads[i]->min.x, want, 0.5f) << c.what << " column " << i;
    }
    EXPECT_NEAR(heads.back()->min.x + c.fixed.back(), refresh->max.x - 24, 0.5f) << c.what;
    const WidgetRecord* row = w.ui.widget(c.first_row);
    ASSERT_NE(row, nullptr) << c.what;
    EXPECT_GE(row->min.y, heads[0]->max.y + 6) << c.what << ": the rows start under the separator";
  }

  w.st().packages.clear();
  w.ui.frame();
  const WidgetRecord* none = w.ui.widget("request.pkg_none");
  const WidgetRecord* refresh = w.ui.widget("request.pkg_refresh");
  const WidgetRecord* tab = w.ui.widget("request.tab_portals");
  ASSERT_TRUE(none && refresh && tab);
  EXPECT_NEAR((none->min.x + none->max.x) / 2, (tab->min.x + refresh->max.x) / 2, 2.0f) << "the empty card's text is centred";
}

// The Nubra page and the Request page's status panel draw the same connecting row while the
// account's status loads: an 18-point spinner and the heading beside it.
TEST(RequestPage, StatusPanelAndNubraPageShareTheConnectingRow) {
  testsupport::ScopedEnv base{"VORNA_CLOUD_URL", std::string("http://127.0.0.1:9/storage")};
  RequestWindow w;
  w.app().account->with([](app::AccountState& a) { a.user = "alice"; });
  w.app().cloud_tab.client_options.token = []() -> rt::Task<Result<std::string>> { co_return fail("no token here"); };
  w.st().client_factory = [](const std::string&) { return cloud::cloud_client_new("http://127.0.0.1:9/storage"); };
  const std::string text = app::tr("cloud.connecting");
  ImFont* heading = fonts().heading;
  ASSERT_NE(heading, nullptr);
  const ImVec2 text_size = heading->CalcTextSizeA(heading->FontSize, FLT_MAX, 0, text.c_str());
  struct Case {
    const char* what;
    std::function<void()> enter;
  } cases[] = {
      {"request", [&] { w.st().status.reset(); app::set_page(w.app(), app::Page::Request); }},
      {"nubra", [&] { w.app().cloud_tab.status_loaded = false; app::set_page(w.app(), app::Page::Cloud); }},
  };
  for (const auto& c : cases) {
    c.enter();
    w.ui.frame();
    const WidgetRecord* row = w.ui.widget("cloud.connecting");
    ASSERT_NE(row, nullptr) << c.what;
    EXPECT_EQ(row->label, text) << c.what;
    EXPECT_NEAR(row->max.x - row->min.x, 18 + ImGui::GetStyle().ItemSpacing.x + text_size.x, 0.5f) << c.what;
    EXPECT_NEAR(row->max.y - row->min.y, std::max(18.0f, text_size.y), 0.5f) << c.what << ": heading-sized text";
  }
}

// One message line at a time, error before warning before notice; a short text keeps its
// buttons on its line, a long one wraps and puts them below it.
TEST(RequestPage, MessageLineShowsTheFirstMessageWithItsButtons) {
  RequestWindow w;
  std::string longer;
  for (int i = 0; i < 30; ++i) longer += "the reply broke off before its end ";
  struct Case {
    const char* what;
    std::optional<std::string> error, warning, notice;
    const char* shown;
    std::vector<const char*> buttons;
    bool on_its_line;
  } cases[] = {
      {"short error", "the server is gone", "kept", "saved", "request.error", {"request.error_retry", "request.error_dismiss"}, true},
      {"long error", longer, std::nullopt, std::nullopt, "request.error", {"request.error_retry", "request.error_dismiss"}, false},
      {"warning over notice", std::nullopt, "the folder was kept", "saved", "request.warning", {"request.warning_dismiss"}, true},
      {"notice", std::nullopt, std::nullopt, "saved", "request.notice", {}, true},
  };
  for (const auto& c : cases) {
    w.st().error = c.error;
    w.st().warning = c.warning;
    w.st().notice = c.notice;
    w.ui.frame();
    int shown = 0;
    for (const char* id : {"request.error", "request.warning", "request.notice"}) shown += w.ui.widget(id) != nullptr;
    EXPECT_EQ(shown, 1) << c.what;
    const WidgetRecord* line = w.ui.widget(c.shown);
    ASSERT_NE(line, nullptr) << c.what;
    EXPECT_EQ(w.ui.widget("request.error_retry") != nullptr, c.error.has_value()) << c.what;
    const float line_h = ImGui::GetTextLineHeight();
    for (const char* id : c.buttons) {
      const WidgetRecord* b = w.ui.widget(id);
      ASSERT_NE(b, nullptr) << c.what << " " << id;
      if (c.on_its_line) {
        EXPECT_GE(b->min.x, line->max.x) << c.what << " " << id << " follows the text";
        EXPECT_LT(b->min.y, line->min.y + line_h) << c.what << " " << id;
      } else {
        EXPECT_GT(line->max.y - line->min.y, 2 * line_h) << c.what << ": the text wraps";
        EXPECT_GE(b->min.y, line->max.y) << c.what << " " << id << " below the text";
      }
    }
  }
  // Dismiss clears the error and the warning; the notice shows then.
  w.st().error = "the server is gone";
  w.st().warning = "the folder was kept";
  w.st().notice = "saved";
  ASSERT_TRUE(w.ui.click("request.error_dismiss"));
  w.ui.frame();
  EXPECT_FALSE(w.st().error || w.st().warning);
  EXPECT_NE(w.ui.widget("request.notice"), nullptr);
}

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
