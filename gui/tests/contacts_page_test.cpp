// The Contacts page drawn: its notices while signed out or without a tag, the chat list's
// rows and badges, a row click opening the chat, the conversation of a trusted and of a
// pending contact, the composer, a bubble's menu, the delete window and the contact picker,
// every text drawable in English and German and inside the window.
#include <gtest/gtest.h>

#include "draw_probe.hpp"
#include "gui_fixture.hpp"
#include "pages/chat_parts.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/frame.hpp"

namespace vorna::gui {
namespace {

using account::Contact;
using account::ContactState;
using app::testing::contact;
using testing::Window;


// Opens the Contacts overlay for a test account, in the language given as the parameter. Tests
// start without a tag or contacts and call sign_in_with_tag() when they need the chat list.
class ContactsPage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    core::set_active_account("acct");
    // This frame has to come between choosing the account and changing the settings: the account's
    // own settings are loaded in it and would replace values set earlier.
    w.ui.frame();
    app().settings.signal = "ws://127.0.0.1:9/ws";  // nobody answers there
    app().settings.tag_enabled = false;             // no subscription
    app().settings.security_profile = settings::SecurityLevel::Standard;
    app::set_language(GetParam());
    w.ui.frame();
    app::open_overlay(app(), app::Overlay::Contacts);
    w.ui.frame();
  }
  // The language and the active account belong to the whole process, not to the window, so they
  // would carry over into the next test if left set.
  void TearDown() override {
    app::set_language("en");
    core::set_active_account(std::nullopt);
  }
  app::AppState& app() { return w.app(); }
  // Fills in by hand what the service would have reported, so the list can be drawn without a
  // connection. The four contacts cover both directions of an open request and two trusted
  // contacts, which the order checks need.
  void sign_in_with_tag() {
    app().account->with([](app::AccountState& a) { a.subject = "acct"; });
    auto& s = app().tags.tag;
    s.profile_loaded = true;
    s.my_tag = "alice";
    s.contacts_fetched_at = app().now();  // no fetch from the page
    s.contacts = {contact("bob", ContactState::Trusted, true), contact("carol", ContactState::PendingOut),
                  contact("dave", ContactState::PendingIn), contact("erin", ContactState::Trusted)};
  }
  Window w;
};

// Walks through the conditions in the order the page asks for them: an account, then a tag, then a
// server that offers chat. The add field appears once all three are met.
TEST_P(ContactsPage, NoticesBeforeTheChats) {
  core::set_active_account(std::nullopt);
  w.ui.frame();
  // Set again after each change of account, because the frame before it loads other settings over
  // those from SetUp.
  app().settings.security_profile = settings::SecurityLevel::Standard;
  w.ui.frame();
  EXPECT_NE(w.ui.widget("chat.sign_in"), nullptr);
  EXPECT_EQ(w.ui.widget("chat.add_input"), nullptr);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  core::set_active_account("acct");
  w.ui.frame();
  app().settings.security_profile = settings::SecurityLevel::Standard;
  app().tags.tag.profile_loaded = true;
  app().tags.tag.claim_later = true;  // the claim dialog stays shut
  w.ui.frame();
  ASSERT_TRUE(w.ui.click("chat.open_claim"));
  // The button asks for the claim dialog through this flag, even though claim_later was set to
  // keep the dialog from opening by itself.
  EXPECT_TRUE(app().tags.tag.claim_requested);

  app().tags.tag.my_tag = "alice";
  // A known list of abilities without chat in it hides the chats. When the list is reset to
  // unknown, the page shows them again, so unknown does not count as missing.
  app().tags.tag.server_caps = std::vector<std::string>{"offers"};
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("chat.add_input"), nullptr) << "a server without chat";
  app().tags.tag.server_caps.reset();
  w.ui.frame();
  EXPECT_NE(w.ui.widget("chat.add_input"), nullptr);
}

TEST_P(ContactsPage, ListRowsOpenChatsAndTheComposerSends) {
  sign_in_with_tag();
  // The unread count is there to be cleared by the click below; the activity time is what lifts
  // erin above bob, who is trusted too but has none set.
  app::chat_entry(app().chat, "erin").unread = 12;
  app::chat_entry(app().chat, "erin").last_activity = 50;
  w.ui.frame();
  const WidgetRecord* dave = w.ui.widget("chat.row.dave");
  const WidgetRecord* erin = w.ui.widget("chat.row.erin");
  const WidgetRecord* bob = w.ui.widget("chat.row.bob");
  const WidgetRecord* carol = w.ui.widget("chat.row.carol");
  ASSERT_TRUE(dave && erin && bob && carol);
  EXPECT_LT(dave->max.y, erin->min.y) << "a request first";
  EXPECT_LT(erin->max.y, bob->min.y) << "newer activity first";
  EXPECT_LT(bob->max.y, carol->min.y) << "own requests last";
  EXPECT_NE(w.ui.widget("chat.accept_contact.dave"), nullptr);
  // The sum is 534, the right limit for a row in window coordinates.
  EXPECT_LE(erin->max.x, 24 + 250 + 260) << "rows stay in the list column";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  // One click selects the chat, clears its unread count and starts loading its history. It also
  // leaves the conversation drawn, so the composer's widgets can be looked up without another
  // frame.
  ASSERT_TRUE(w.ui.click("chat.row.erin"));
  EXPECT_EQ(app().chat.selected, "erin");
  EXPECT_EQ(app::chat_entry(app().chat, "erin").unread, 0u);
  EXPECT_TRUE(app::chat_entry(app().chat, "erin").history_loading) << "the first page asked for";
  ASSERT_NE(w.ui.widget("chat.attach"), nullptr);
  ASSERT_NE(w.ui.widget("chat.send"), nullptr);
  EXPECT_FALSE(w.ui.widget("chat.send")->enabled) << "nothing typed";
  ASSERT_NE(w.ui.widget("chat.more"), nullptr);
  // The header's last button ends within two points of the column's edge.
  EXPECT_LE(w.ui.widget("chat.send")->max.x, w.ui.widget("chat.more")->max.x + 2)
      << "the composer's button stays in the column, its label as long as it is";

  // The spaces at both ends are trimmed before sending, while the one between the words stays.
  app::chat_entry(app().chat, "erin").draft = "  hello erin ";
  ASSERT_TRUE(w.ui.click("chat.send"));
  const auto& msgs = app::chat_entry(app().chat, "erin").messages;
  // The message is listed at once and marked pending, without waiting for a server; nobody answers
  // at the address from SetUp.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].body, "hello erin");
  EXPECT_TRUE(msgs[0].pending);
  EXPECT_TRUE(app::chat_entry(app().chat, "erin").draft.empty());
  w.ui.frame();
  // Bubbles are numbered by their place in the message list, from 0.
  EXPECT_NE(w.ui.widget("chat.msg.0"), nullptr);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  // A contact that has not answered: no composer, no Send files.
  ASSERT_TRUE(w.ui.click("chat.row.carol"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("chat.input"), nullptr);
  EXPECT_EQ(w.ui.widget("chat.attach"), nullptr);
  EXPECT_NE(w.ui.widget("chat.more"), nullptr);
}

TEST_P(ContactsPage, BubbleMenuAndDeleteWindow) {
  sign_in_with_tag();
  // Selected directly instead of by a click, with the history marked as loaded, so the three
  // messages below are the whole conversation.
  app().chat.selected = "bob";
  // A reference into the app's state, so the checks after each click see what that click changed.
  auto& e = app::chat_entry(app().chat, "bob");
  e.history_loaded = true;
  // The first flag marks an own message and the last one a message that was not delivered. The
  // first body has a quoted line and a character that reverses text direction, to try both drawing
  // and copying.
  e.messages = {{"m1", "> earlier\nfrom bob \u202Ereversed", 1, 100, false, false, false},
                {"m2", "mine", 2, 101, true, false, false},
                {"tmp-9", "lost", 0, 102, true, false, true}};
  w.ui.frame();
  const WidgetRecord* theirs = w.ui.widget("chat.msg.0");
  const WidgetRecord* mine = w.ui.widget("chat.msg.1");
  ASSERT_TRUE(theirs && mine);
  EXPECT_LT(theirs->min.x, mine->min.x) << "own messages on the right";
  EXPECT_NE(w.ui.widget("chat.failed.2"), nullptr) << "the undelivered mark";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  ASSERT_TRUE(w.ui.right_click("chat.msg.0"));
  ASSERT_NE(w.ui.widget("chat.reply"), nullptr) << "the bubble's menu";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.ui.click("chat.copy_text"));
  // The quote mark and the direction character are both still there: copying takes the stored
  // body, not the text as drawn.
  EXPECT_EQ(w.ui.clipboard(), "> earlier\nfrom bob \u202Ereversed") << "the body as stored";

  ASSERT_TRUE(w.ui.right_click("chat.msg.0"));
  ASSERT_TRUE(w.ui.click("chat.reply"));
  ASSERT_TRUE(e.reply_to);
  // The reply remembers the message's id, not its place in the list, which shifts when a message
  // is deleted.
  EXPECT_EQ(e.reply_to->first, "m1");
  EXPECT_NE(w.ui.widget("chat.reply_clear"), nullptr);

  // Escape closes the delete window only; the Contacts overlay stays.
  ASSERT_TRUE(w.ui.right_click("chat.msg.1"));
  ASSERT_TRUE(w.ui.click("chat.delete_message"));
  // Choosing Delete only notes which message is meant and opens the window; nothing is removed
  // before the confirmation.
  ASSERT_TRUE(app().chat.pending_delete);
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kDeleteMessageDialog));
  w.ui.press(app::testing::plain(app::Key::Escape));
  EXPECT_FALSE(app().chat.pending_delete);
  EXPECT_EQ(app().overlay, app::Overlay::Contacts);
  // Escape cancelled the deletion, so all three messages are still there for the second attempt.
  EXPECT_EQ(e.messages.size(), 3u);

  ASSERT_TRUE(w.ui.right_click("chat.msg.1"));
  ASSERT_TRUE(w.ui.click("chat.delete_message"));
  ASSERT_TRUE(app().chat.pending_delete);
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kDeleteMessageDialog));
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.ui.click("chat.delete_for_peer"));  // only here
  ASSERT_TRUE(w.ui.click("chat.delete_confirm"));
  EXPECT_FALSE(app().chat.pending_delete);
  ASSERT_EQ(e.messages.size(), 2u);
  // With m2 gone from the middle, the undelivered message moves from place 2 to place 1.
  EXPECT_EQ(e.messages[1].id, "tmp-9");
  // The deletion is also recorded by id in the preferences for this contact, apart from the
  // message list.
  EXPECT_EQ(app::chat_pref(app().chat, "bob").deleted, std::vector<std::string>{"m2"});
}

// Draws the picker alone, outside the page. The text "ov" matches inside "nova" as well as at the
// start of "ovid", while "orbit" does not contain it and gets no row. Names from both lists are
// offered.
TEST_P(ContactsPage, ContactPicker) {
  app::PickerInput in{"ov", {"nova", "orbit"}, {"ovid"}, false, false, {}};
  // Stays empty until a row is clicked, and an empty optional never equals a name, so a click
  // without effect fails the comparison.
  std::optional<std::string> picked;
  ASSERT_TRUE(w.ui.click_in("contacts.pick.nova", [&] { contact_picker(in, &picked); }));
  EXPECT_EQ(picked, "nova");
  EXPECT_EQ(w.ui.widget("contacts.pick.orbit"), nullptr);
  EXPECT_NE(w.ui.widget("contacts.pick.ovid"), nullptr);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
}

// A looked-up tag that is nobody's contact: its row and the note under it, drawn in the colour
// the field passes.
TEST_P(ContactsPage, ContactPickerNoteInTheGivenColour) {
  app::PickerInput in{"nova", {}, {}, false, false, app::ResolveOutcome{"nova", account::ResolvedTag{"nova", "key"}, {}}};
  // Two colours, so a picker that ignored the given one and used a fixed colour would fail at
  // least one round.
  for (const app::Rgba colour : {app::Rgba{150, 60, 200}, app::Rgba{220, 160, 40}}) {
    in.note_colour = colour;
    std::optional<std::string> picked;
    w.ui.frame_of([&] { contact_picker(in, &picked); });
    const WidgetRecord* note = w.ui.widget("contacts.not_contact_note");
    ASSERT_NE(note, nullptr);
    // Compared through tr, so the check holds in both languages.
    EXPECT_EQ(note->label, app::tr("contacts.not_contact_note"));
    // Looks for a capital N in the small font and the given colour within the note's rectangle, so
    // the note needs that letter in both languages.
    EXPECT_TRUE(testing::glyph_drawn(w.ui.draw_data(), *note, fonts().small, 'N', u32(colour)))
        << int(colour.r) << "," << int(colour.g) << "," << int(colour.b);
    EXPECT_NE(w.ui.widget("contacts.pick.nova"), nullptr);
  }
}

// Runs each test above once in English and once in German. The widgets are found by id, so the
// lookups do not depend on the language.
INSTANTIATE_TEST_SUITE_P(Languages, ContactsPage, ::testing::Values("en", "de"));

}  // namespace
}  // namespace vorna::gui
