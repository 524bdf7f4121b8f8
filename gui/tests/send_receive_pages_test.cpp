// The Send and Receive pages as the headless window draws them: the code-or-@tag choice and what
// each side of it shows, the list rows with their × and Clear while a send runs, and the pending
// offers card with its buttons.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "../../app/tests/unanswered_receive.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::gui {
namespace {

using testing::Window;

// Signed in (an own offer lives only then), the level chosen, nobody at the signaling address.
struct SignedIn {
  explicit SignedIn(Window& w) {
    core::set_active_account("acct");
    w.app().settings.signal = "ws://127.0.0.1:9/ws";
    w.ui.frame();  // the account's settings loaded
    w.app().settings.signal = "ws://127.0.0.1:9/ws";
    w.app().settings.security_profile = settings::SecurityLevel::Standard;
    app::set_language("en");
    w.ui.frame();
  }
  ~SignedIn() { core::set_active_account(std::nullopt); }
};

void add_row(app::AppState& a, const std::string& rel, uint64_t size) {
  catalog::catalog_add_pending(*a.catalog, "/src/" + rel, rel, size);
}

TEST(SendPageTag, TheChoiceSwapsTheCodeForTheRecipientAndTheWaitingOffer) {
  Window w;
  SignedIn signed_in(w);
  app::AppState& a = w.app();
  a.page = app::Page::Send;
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("send.target_tag"), nullptr) << "no @tag claimed";
  ASSERT_NE(w.ui.widget("send.start"), nullptr);

  a.tags.tag.my_tag = "tess_1";
  w.ui.frame();
  ASSERT_TRUE(w.ui.click("send.target_tag"));
  EXPECT_TRUE(app::contact_mode(a));
  w.ui.frame();
  EXPECT_NE(w.ui.widget("send.recipient"), nullptr);
  EXPECT_EQ(w.ui.widget("send.code"), nullptr) << "no code to a @tag";
  EXPECT_EQ(w.ui.widget("send.start"), nullptr) << "nor a code to copy";
  ASSERT_NE(w.ui.widget("send.send"), nullptr);
  EXPECT_EQ(w.ui.widget("send.send")->label, "Send");
  add_row(a, "a.txt", 5);
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("send.send")->enabled) << "no recipient chosen";

  a.tags.outgoing_offer = account::OutgoingOffer{"o1", "kite_1"};
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("send.recipient"), nullptr);
  ASSERT_NE(w.ui.widget("send.offer_waiting"), nullptr);
  EXPECT_EQ(w.ui.widget("send.offer_waiting")->label, "Offer sent to @kite_1 \u2014 waiting for them to accept\u2026");
  ASSERT_TRUE(w.ui.click("send.cancel_offer"));
  EXPECT_FALSE(a.tags.outgoing_offer);
  w.ui.frame();
  EXPECT_NE(w.ui.widget("send.recipient"), nullptr);

  // While a session runs the choice holds.
  ASSERT_TRUE(w.ui.click("send.target_code"));
  EXPECT_FALSE(app::contact_mode(a));
  w.fx.set_phase(1);
  a.last_kind = app::kKindSend;
  w.ui.frame();
  w.ui.click("send.target_tag");
  EXPECT_FALSE(app::contact_mode(a));
}

// The contact list under the recipient field is as high as its rows, at most 180 points.
TEST(SendPageTag, ContactListShrinksToItsRows) {
  Window w;
  SignedIn signed_in(w);
  app::AppState& a = w.app();
  a.page = app::Page::Send;
  a.tags.tag.my_tag = "tess_1";
  a.tags.send_to_tag = true;
  float one_h = 0;
  for (size_t n : {size_t{1}, size_t{40}}) {
    a.tags.tag.contacts.clear();
    for (size_t i = 0; i < n; ++i) a.tags.tag.contacts.push_back({"kite_" + std::to_string(i)});
    for (int i = 0; i < 3; ++i) w.ui.frame();
    const WidgetRecord* list = w.ui.widget("send.recipient_list");
    ASSERT_NE(list, nullptr) << n;
    const float h = list->max.y - list->min.y;
    if (n == 1) {
      one_h = h;
      EXPECT_GT(h, 10);
      EXPECT_LT(h, 100) << "one contact's row, not 180 points";
    } else {
      EXPECT_FLOAT_EQ(h, 180) << "forty contacts scroll in 180 points";
    }
  }
  EXPECT_GT(one_h, 0);
}

TEST(SendPageRows, RemoveOneAndClearWhileTheSendRuns) {
  Window w;
  app::AppState& a = w.app();
  a.page = app::Page::Send;
  add_row(a, "x/one.txt", 1);
  add_row(a, "x/two.txt", 2);
  add_row(a, "x/three.txt", 3);
  const catalog::CatalogHandle held = a.catalog;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("send.row.1.status"), nullptr);
  EXPECT_EQ(w.ui.widget("send.row.1.status")->label, "hashing\u2026") << "no estimate yet";
  ASSERT_TRUE(w.ui.click("send.row.1.remove"));
  std::vector<std::string> left;
  for (const auto& r : app::send_rows(a, 0, 10)) left.push_back(r.rel_path);
  EXPECT_EQ(left, (std::vector<std::string>{"x/one.txt", "x/three.txt"}));

  a.last_kind = app::kKindSend;
  w.fx.set_phase(2);
  w.ui.frame();
  ASSERT_NE(w.ui.widget("send.clear"), nullptr);
  EXPECT_TRUE(w.ui.widget("send.clear")->enabled) << "Clear works during a send";
  ASSERT_TRUE(w.ui.click("send.clear"));
  EXPECT_EQ(a.catalog, held);
  EXPECT_EQ(held->size(), 0u);
}

TEST(ReceivePageOffers, CardListsThePendingOffersAndDeclineTakesOne) {
  Window w;
  app::AppState& a = w.app();
  a.settings.signal = "ws://127.0.0.1:9/ws";
  a.page = app::Page::Receive;
  for (const char* id : {"o1", "o2"}) {
    signal::TagEvent e;
    e.kind = "offer";
    e.id = id;
    e.from = "kite";
    e.files = {{"a.pdf", 10}, {"b.pdf", 10}, {"c.pdf", 10}};
    e.total_bytes = 30;
    a.tags.tag.inbox.push_back(e);
  }
  w.ui.frame();
  ASSERT_NE(w.ui.widget("receive.offers"), nullptr);
  EXPECT_EQ(w.ui.widget("receive.offers")->label, "2 pending file offer(s)");
  ASSERT_NE(w.ui.widget("receive.offer.o1.accept"), nullptr);
  ASSERT_TRUE(w.ui.click("receive.offer.o2.decline"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("receive.offers")->label, "1 pending file offer(s)");
  EXPECT_EQ(w.ui.widget("receive.offer.o2.accept"), nullptr);
}

// The sender's files: one row every 24 points, each row's button inside its row.
TEST(ReceivePageRows, OneFileRowEvery24Points) {
  Window w;
  app::testing::UnansweredReceive receiving(w.fx, false);  // the phase is the test's
  auto activity = w.app().runners->receive();
  ASSERT_TRUE(activity);
  {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) list->rows.push_back({app::testing::receive_entry(n, 10), 10});
  }
  w.fx.set_phase(2);
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* first = w.ui.widget("receive.row.0.download");
  const WidgetRecord* second = w.ui.widget("receive.row.1.download");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NEAR(second->min.y - first->min.y, 24, 0.5);
  EXPECT_LE(first->max.y - first->min.y, 24);
}

// During an @tag receive the page names its sender instead of the code; the save folder's row
// keeps to at most 560 points however wide the page.
TEST(ReceivePagePeer, AnAtTagReceiveShowsItsSenderInsteadOfTheCode) {
  app::set_language("en");
  Window w;
  app::AppState& a = w.app();
  a.page = app::Page::Receive;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("receive.code"), nullptr);
  const WidgetRecord* field = w.ui.widget("receive.out_dir");
  const WidgetRecord* choose = w.ui.widget("receive.out_dir.choose");
  ASSERT_TRUE(field && choose);
  EXPECT_FLOAT_EQ(choose->max.x - field->min.x, 560);

  a.code = "t#room";
  a.last_kind = app::kKindReceive;
  a.session_pending->with([](app::SessionPending& p) { p.tag = "carol"; });
  w.fx.set_phase(2);
  w.ui.frame();
  ASSERT_NE(w.ui.widget("receive.peer"), nullptr);
  EXPECT_EQ(w.ui.widget("receive.peer")->label, "Receiving from @carol");
  EXPECT_EQ(w.ui.widget("receive.code"), nullptr) << "never the room's code";
  EXPECT_NE(w.ui.widget("receive.out_dir"), nullptr) << "the folder still shows";
}

// The Send page's files come under their heading.
TEST(SendPageRows, TheFilesComeUnderTheirHeading) {
  app::set_language("en");
  Window w;
  w.app().page = app::Page::Send;
  add_row(w.app(), "one.txt", 1);
  w.ui.frame();
  const WidgetRecord* heading = w.ui.widget("send.files_heading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->label, "Files");
  ASSERT_NE(w.ui.widget("send.row.0.status"), nullptr);
  EXPECT_LT(heading->max.y, w.ui.widget("send.row.0.status")->min.y);
}

// The running send's part comes under the form, after the files; a long list scrolls within its
// bound so that the part stays in the window.
TEST(SendPageRows, TheSendsPartFollowsTheFilesAndStaysInView) {
  struct Case {
    size_t files;
    float list_at_most;
  };
  const Case cases[] = {{2, 120}, {400, 520}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    app::set_language("en");
    Window w;
    app::AppState& a = w.app();
    a.page = app::Page::Send;
    for (size_t i = 0; i < c.files; ++i) add_row(a, "f" + std::to_string(i) + ".txt", 1);
    a.last_kind = app::kKindSend;
    w.fx.set_phase(4);
    a.session->with([](app::SessionShared& s) { s.status_text = "connect: refused"; });
    w.ui.frame();
    const WidgetRecord* list = w.ui.widget("send.file_list");
    const WidgetRecord* failure = w.ui.widget("progress.failure");
    ASSERT_TRUE(list && failure);
    EXPECT_LE(list->max.y - list->min.y, c.list_at_most + 0.5f);
    EXPECT_GE(failure->min.y, list->max.y) << "the failure follows the list";
    EXPECT_LE(failure->max.y, ImGui::GetIO().DisplaySize.y) << "and is in view";
  }
}

// The sender's files: 24-point rows, each its status first and then its name, and their count
// beside "Download all" only from two files on.
TEST(ReceivePageRows, RowsOf24PointsStatusFirstAndTheCountFromTwoFiles) {
  app::set_language("en");
  Window w;
  app::testing::UnansweredReceive receiving(w.fx, false);
  const auto activity = w.app().runners->receive();
  ASSERT_TRUE(activity);
  auto list = activity->records.receive_rows->list;
  {
    std::lock_guard lk(list->mu);
    list->rows.push_back({app::testing::receive_entry("a.txt", 10), 10});
    list->rows.push_back({app::testing::receive_entry("b.txt", 20), 20});
  }
  w.app().session->with([](app::SessionShared& s) { s.phase = 2; });
  w.ui.frame();
  const WidgetRecord* first = w.ui.widget("receive.row.0.name");
  const WidgetRecord* second = w.ui.widget("receive.row.1.name");
  const WidgetRecord* download = w.ui.widget("receive.row.0.download");
  ASSERT_TRUE(first && second && download);
  EXPECT_FLOAT_EQ(second->min.y - first->min.y, 24);
  EXPECT_LT(download->max.x, first->min.x) << "the status cell comes first";
  ASSERT_NE(w.ui.widget("receive.file_count"), nullptr);
  EXPECT_EQ(w.ui.widget("receive.file_count")->label, "2");
  {
    std::lock_guard lk(list->mu);
    list->rows.pop_back();
  }
  w.ui.frame();
  EXPECT_NE(w.ui.widget("receive.row.0.name"), nullptr);
  EXPECT_EQ(w.ui.widget("receive.file_count"), nullptr) << "one file: no count";
}

// "Code style:" comes 8 points after what the code row ends with, on both pages.
// While a send runs its code fills the panel's width, and Copy and the code style follow within
// it, on the Send page as on the Receive page.
TEST(CodeStyleRow, TheRunningCodeAndItsButtonsStayWithinThePanel) {
  struct Case {
    const char* page;
    uint8_t kind;
    const char* copy;
  } cases[] = {{"send", app::kKindSend, "send.copy_code"}, {"receive", app::kKindReceive, "receive.copy_code"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Window w(app::testing::AppFixture::with_level(), c.page);
    w.app().code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
    w.app().last_kind = c.kind;
    w.fx.set_phase(2);
    w.ui.frame();
    const WidgetRecord* box = w.ui.widget(std::string(c.page) + ".code");
    const WidgetRecord* copy = w.ui.widget(c.copy);
    const WidgetRecord* style = w.ui.widget("form.code_style");
    const WidgetRecord* label = w.ui.widget("form.code_style.label");
    ASSERT_TRUE(box && copy && style && label);
    EXPECT_GE(copy->min.y, box->max.y) << "Copy under the code";
    EXPECT_NEAR(label->min.x - copy->max.x, 8, 0.5);
    EXPECT_LE(style->max.x, box->max.x + 0.5f) << "the code style is not pushed out of the panel";
  }
}

TEST(CodeStyleRow, EightPointsAfterTheCodeRow) {
  struct Case {
    const char* page;
    const char* before;
  } cases[] = {{"send", "send.code"}, {"receive", "receive.paste"}};
  for (const Case& c : cases) {
    Window w(app::testing::AppFixture::with_level(), c.page);
    w.ui.frame();
    const WidgetRecord* before = w.ui.widget(c.before);
    const WidgetRecord* label = w.ui.widget("form.code_style.label");
    ASSERT_TRUE(before && label) << c.page;
    EXPECT_NEAR(label->min.x - before->max.x, 8, 0.5) << c.page;
    EXPECT_NEAR(label->centre().y, before->centre().y, 4) << c.page << ": on the same row";
  }
}

}  // namespace
}  // namespace vorna::gui
