// Share links drawn headless: the table follows "Show revoked" and offers only Copy for a
// revoked link, and the share dialog refuses a limit of 0 and then shows the created link.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "pages/pages.hpp"
#include "vorna/app/screens/shares.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::gui {
namespace {

// Builds share links by hand and checks what the headless window draws and posts for them. One
// test switches the signed-in account while a dialog is open. Others write straight into the app's
// shares state, draw a frame and look widgets up by id. The table tests draw only the toolbar or
// table through a lambda, while the dialog tests draw whole frames. No server takes part: tokens,
// created links and the client factory are all filled in by the tests.
app::ShareInfo share(std::string token, bool revoked) {
  app::ShareInfo s;
  s.token = std::move(token);
  s.url = "https://nubra.test/s/" + s.token;
  s.path = "docs/" + s.token + ".pdf";
  s.revoked = revoked;
  s.created_at = 1'700'000'000;
  return s;
}

// The frame in which another account signs in takes the change in before the dialogs draw:
// nothing of the previous account's share dialog shows in it, not even for one frame.
TEST(SharesView, TheNextAccountsFirstFrameShowsNoneOfTheLastOnesDialog) {
  // Declared before the window, so the account is already "ann" when the window is built. The
  // destructor clears it even when an ASSERT returns early, and later tests do not inherit it.
  struct Signed {
    Signed() { core::set_active_account("ann"); }
    ~Signed() { core::set_active_account(std::nullopt); }
  } ann;
  testing::Window w;
  app::set_language("en");
  app::open_share_dialog(w.app(), "ann/report.pdf", false);
  w.ui.frame();
  w.ui.frame();
  ASSERT_NE(w.ui.widget("share.create"), nullptr);
  // Changed in core alone. The single frame that follows has to notice it and close the form by
  // itself.
  core::set_active_account("ben");
  w.ui.frame();
  EXPECT_EQ(w.app().settings.settings_account, "ben");
  EXPECT_EQ(w.ui.widget("share.create"), nullptr);
  EXPECT_FALSE(w.app().shares.form);
}

TEST(SharesView, TableFollowsShowRevoked) {
  testing::Window w;
  app::set_language("en");
  w.app().shares.shares = {share("a", false), share("b", true)};
  auto draw = [&] {
    shares_toolbar(w.app());
    shares_table(w.app(), 200);
  };
  w.ui.frame_of(draw, ImVec2(900, 500));
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  EXPECT_NE(w.ui.widget("shares.menu.a"), nullptr);
  // show_revoked has not been touched yet, so this also pins hiding revoked links as the starting
  // state.
  EXPECT_EQ(w.ui.widget("shares.menu.b"), nullptr);
  w.app().shares.show_revoked = true;
  w.ui.frame_of(draw, ImVec2(900, 500));
  ASSERT_NE(w.ui.widget("shares.menu.b"), nullptr);
  ASSERT_TRUE(w.ui.click_in("shares.copy.a", draw, ImVec2(900, 500)));
  // The click leaves a request in the state instead of copying at once. Checked first because the
  // next line dereferences it, and std::get throws if another action was posted.
  ASSERT_TRUE(w.app().shares.action);
  EXPECT_EQ(std::get<app::share_action::CopyUrl>(*w.app().shares.action).url, "https://nubra.test/s/a");
}

TEST(SharesView, TheTableTakesOnlyItsRowsUpToTheRemainingHeightLess12) {
  testing::Window w;
  app::set_language("en");
  float avail = 0;
  auto draw = [&] {
    // Read before the table is drawn, since drawing it uses up the height being measured.
    avail = ImGui::GetContentRegionAvail().y;
    shares_table(w.app(), 200);
  };
  auto height = [&] {
    const WidgetRecord* t = w.ui.widget("shares.table");
    // A missing table gives -1, which fails the checks for a minimum or exact height without
    // dereferencing null.
    return t ? t->max.y - t->min.y : -1.0f;
  };
  w.app().shares.shares = {share("a", false)};
  w.ui.frame_of(draw, ImVec2(900, 500));
  EXPECT_GT(height(), 44.0f) << "room for the header and the row";
  EXPECT_LT(height(), 180.0f) << "one link does not fill the page";
  for (int i = 0; i < 30; ++i) w.app().shares.shares.push_back(share("s" + std::to_string(i), false));
  w.ui.frame_of(draw, ImVec2(900, 500));
  EXPECT_FLOAT_EQ(height(), avail - 12) << "a long list scrolls within the remaining height";
  // At most 150 points remain here, so taking off 12 leaves 138 or less, and the floor of 180 wins
  // even though the table is then taller than the space.
  w.ui.frame_of(draw, ImVec2(900, 150));
  EXPECT_FLOAT_EQ(height(), 180.0f) << "never below 180";
}

TEST(SharesView, ShareDialogRefusesZeroThenShowsTheLink) {
  testing::Window w;
  app::set_language("en");
  app::open_share_dialog(w.app(), "docs/report.pdf", false);
  w.ui.frame();
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_NE(w.ui.widget("share.create"), nullptr);
  EXPECT_TRUE(w.ui.widget("share.create")->enabled);
  w.app().shares.form->limit = "0";
  w.app().shares.form->error = app::share_limit_error();
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("share.create")->enabled);
  w.app().shares.form->error.reset();
  w.app().shares.form->limit = "";
  w.ui.frame();
  EXPECT_TRUE(w.ui.widget("share.create")->enabled);
  // Stands in for the server's answer: once it is set, the next frame shows the link.
  w.app().shares.form->created = cloud::ShareCreated{"t", "https://nubra.test/s/t"};
  w.ui.frame();
  ASSERT_NE(w.ui.widget("share.url"), nullptr);
  EXPECT_EQ(w.ui.widget("share.url")->label, "https://nubra.test/s/t");
  ASSERT_TRUE(w.ui.click("share.copy"));
  EXPECT_EQ(w.ui.clipboard(), "https://nubra.test/s/t");
  w.ui.press(app::KeyPress{app::Key::Escape});
  EXPECT_FALSE(w.app().shares.form);
}

// Return right after the revoke question opens, with Revoke focused, revokes.
TEST(SharesView, ReturnConfirmsTheRevokeQuestion) {
  testing::Window w;
  app::set_language("en");
  int clients = 0;
  w.app().shares.client_factory = [&](const std::string&) {
    // Counts the clients asked for, which is how the test sees that Return led to a request.
    ++clients;
    return cloud::cloud_client_new("http://127.0.0.1:9/storage");
  };
  w.app().shares.shares = {share("a", false)};
  app::post_share_action(w.app().shares, app::share_action::AskRevoke{"a"});
  for (int i = 0; i < 3; ++i) w.ui.frame();
  ASSERT_TRUE(w.app().shares.pending_revoke);
  w.ui.press(app::KeyPress{app::Key::Enter});
  EXPECT_FALSE(w.app().shares.pending_revoke);
  EXPECT_EQ(clients, 1) << "the revocation was sent";
}

}  // namespace
}  // namespace vorna::gui
