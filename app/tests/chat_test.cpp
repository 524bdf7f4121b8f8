// The Contacts page's logic: the chat list's order and badges, the row menu and clearing a
// chat, the composer and the add-contact row, the message menu (reply, pin, forward, delete),
// the delete window, the page's view record, attaching files to an offer, and the contact
// picker's rows.
#include "vorna/app/screens/chat.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/catalog/catalog.hpp"

namespace vorna::app {
namespace {

using account::Contact;
using account::ContactState;
using testing::AppFixture;
using testing::contact;


// Reduces the rows to their tags, so that one comparison checks both the order and which chats are
// in the group.
std::vector<std::string> tags_of(const std::vector<ChatListRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.tag);
  return out;
}

// Every test writes its chat preferences into the fixture's configuration root.
class ChatTest : public ::testing::Test {
 protected:
  // Several tests compare with literal English texts, such as "Request sent to @nova.", so the
  // language has to be set before each of them.
  void SetUp() override { set_language("en"); }
  ChatState& chat() { return f.app->chat; }
  // GoogleTest builds a new ChatTest object for each test, so the app state held here does not
  // carry over from one test to the next.
  AppFixture f;
};

TEST_F(ChatTest, ListOrderGroupsAndBadges) {
  ChatState& c = chat();
  c.prefs["pinned"].pinned = true;
  c.prefs["old"].archived = true;
  c.prefs["zed"].archived = true;
  // Repeated chat_entry calls for one tag must reach the same entry: the time set here and the
  // unread count set next are both expected in a single row.
  chat_entry(c, "newer").last_activity = 500;
  chat_entry(c, "newer").unread = 12;
  chat_entry(c, "pinned").last_activity = 10;
  chat_entry(c, "pinned").unread = 3;
  c.prefs["pinned"].muted = true;
  chat_entry(c, "asker").unread = 4;  // pending contacts never show a badge
  // Deliberately out of order, also within the quiet and the archived chats, so the expected lists
  // can't come from merely keeping the input order.
  const std::vector<Contact> contacts = {
      contact("out", ContactState::PendingOut), contact("zed", ContactState::Trusted),
      contact("b_quiet", ContactState::Trusted),  contact("newer", ContactState::Trusted, true),
      contact("a_quiet", ContactState::Trusted),  contact("pinned", ContactState::Trusted),
      contact("asker", ContactState::PendingIn),  contact("old", ContactState::Trusted),
  };
  const ChatListView v = chat_list_view(c, contacts);
  // The incoming request leads and the outgoing one closes the list. Between them the pinned chat
  // beats "newer" although its activity is 10 against 500, and the two chats without activity fall
  // back to the order of their tags.
  EXPECT_EQ(tags_of(v.active), (std::vector<std::string>{"asker", "pinned", "newer", "a_quiet", "b_quiet", "out"}));
  EXPECT_EQ(tags_of(v.archived), (std::vector<std::string>{"old", "zed"}));

  struct Want {
    const char* tag;
    std::string badge;
    ChatDot dot;
    // Counts above nine collapse, so 12 gives "9+", while 3 is shown as it is even though that
    // chat is muted. Requests in either direction get the ring instead of an online or offline
    // dot.
    bool pinned, muted;
  } want[] = {
      {"asker", "", ChatDot::Ring, false, false},  {"pinned", "3", ChatDot::Offline, true, true},
      {"newer", "9+", ChatDot::Online, false, false}, {"a_quiet", "", ChatDot::Offline, false, false},
      {"out", "", ChatDot::Ring, false, false},
  };
  for (const auto& w : want) {
    auto it = std::find_if(v.active.begin(), v.active.end(), [&](const ChatListRow& r) { return r.tag == w.tag; });
    // Ends the test if the tag is missing, because the checks below dereference the iterator.
    ASSERT_NE(it, v.active.end()) << w.tag;
    EXPECT_EQ(it->badge, w.badge) << w.tag;
    EXPECT_EQ(it->dot, w.dot) << w.tag;
    EXPECT_EQ(it->pinned, w.pinned) << w.tag;
    EXPECT_EQ(it->muted, w.muted) << w.tag;
  }
}

TEST_F(ChatTest, RowMenuSavesEachChoice) {
  ChatState& c = chat();
  // The chat has no preferences yet, so the first toggle also has to create its record.
  apply_chat_menu(c, "bob", ChatMenuChoice::TogglePin, 1000);
  EXPECT_TRUE(chat_pref(load_chat_prefs(), "bob").pinned) << "saved at once";
  apply_chat_menu(c, "bob", ChatMenuChoice::ToggleArchive, 1000);
  EXPECT_TRUE(c.prefs["bob"].archived);
  EXPECT_FALSE(c.prefs["bob"].pinned) << "archiving unpins";
  apply_chat_menu(c, "bob", ChatMenuChoice::ToggleArchive, 1000);
  EXPECT_FALSE(c.prefs["bob"].pinned) << "unarchiving does not pin again";
  apply_chat_menu(c, "bob", ChatMenuChoice::ToggleMute, 1000);
  EXPECT_TRUE(chat_pref(load_chat_prefs(), "bob").muted);

  c.selected = "bob";
  // The message has sequence 40 and time 2000, while the menu call below passes 1000 as the
  // current time. The cleared time must be the larger of the two; with 1000 the message would
  // still count as newer than the clearing.
  chat_entry(c, "bob").messages = {{"m1", "hi", 40, 2000, false, false, false}};
  apply_chat_menu(c, "bob", ChatMenuChoice::DeleteChat, 1000);
  const ChatPref p = chat_pref(load_chat_prefs(), "bob");
  // Muting was still on from the step above, so this shows that deleting the chat resets its flags
  // as well as its messages.
  EXPECT_FALSE(p.muted || p.pinned || p.archived);
  EXPECT_EQ(p.cleared_seq, 40);
  EXPECT_EQ(p.cleared_ts, 2000) << "a message newer than the clock counts";
  EXPECT_FALSE(c.selected) << "the deleted chat is no longer selected";
  EXPECT_TRUE(chat_entry(c, "bob").messages.empty());
  EXPECT_TRUE(chat_entry(c, "bob").history_loaded) << "not fetched again";
}

// Clearing keeps the newest sequence and time (what later pages and replays are measured
// against) and drops the reply target and the pinned message.
TEST_F(ChatTest, ClearingRemembersWhereTheChatWasCleared) {
  ChatState& c = chat();
  // The reference is read again after the clearing, so clear_chat_history has to empty the entry
  // in place. Erasing and recreating the entry would leave it dangling.
  ChatEntry& e = chat_entry(c, "bob");
  e.messages = {{"m40", "old", 40, 100, false, false, false}};
  e.reply_to = std::make_pair("m40", "old");
  c.prefs["bob"].pinned_msg_id = "m40";
  // The current time, 150, is later than the message's 100 and becomes the cleared time; the
  // sequence still comes from the message. The row menu test covers the opposite case, where the
  // message is later than the clock.
  clear_chat_history(c, "bob", 150);
  EXPECT_EQ(c.prefs["bob"].cleared_seq, 40);
  EXPECT_EQ(c.prefs["bob"].cleared_ts, 150);
  EXPECT_TRUE(c.prefs["bob"].pinned_msg_id.empty());
  EXPECT_FALSE(e.reply_to);

  EXPECT_TRUE(e.messages.empty());
  EXPECT_TRUE(e.history_loaded);
}

TEST_F(ChatTest, SelectingLoadsHistoryOnce) {
  ChatState& c = chat();
  chat_entry(c, "bob").unread = 5;
  // Set to false first, so that the check below can tell that opening the chat asked for the
  // scroll.
  c.scroll_to_newest = false;
  ChatActions actions;
  open_chat(c, "bob", actions);
  // The second call must add no request, although no answer to the first has arrived: the decision
  // can't wait for messages to come in.
  open_chat(c, "bob", actions);
  ASSERT_EQ(actions.size(), 1u);
  auto* load = std::get_if<chat_action::LoadHistory>(&actions[0]);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->tag, "bob");
  // Without a bound the request is for the newest page; load_older below fills the same member
  // with the oldest sequence known, 17, to get the page before it.
  EXPECT_FALSE(load->before);
  EXPECT_EQ(chat_entry(c, "bob").unread, 0u);
  EXPECT_TRUE(c.scroll_to_newest);

  chat_entry(c, "bob").oldest_seq = 17;
  actions.clear();
  load_older(c, "bob", actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<chat_action::LoadHistory>(actions[0]).before, 17);
}

TEST_F(ChatTest, ComposerSendsTrimmedDraftWithReply) {
  ChatState& c = chat();
  ChatEntry& e = chat_entry(c, "bob");
  ChatActions actions;
  e.draft = "   ";
  // The result tells whether something was sent. White space alone is refused before the draft,
  // the timeline or the actions are touched.
  EXPECT_FALSE(send_draft(c, "bob", 100, actions));
  EXPECT_EQ(e.draft, "   ") << "a blank draft stays";
  EXPECT_TRUE(actions.empty());

  e.draft = "  see you \n";
  e.reply_to = std::make_pair("m9", "are you coming?");
  ASSERT_TRUE(send_draft(c, "bob", 100, actions));
  EXPECT_TRUE(e.draft.empty());
  EXPECT_FALSE(e.reply_to);
  ASSERT_EQ(e.messages.size(), 1u);
  // The message appears in the timeline at once, under a temporary id and with sequence 0, before
  // a server has confirmed it. The reply preview becomes a line starting with "> ", and the draft
  // is trimmed at both ends, so "  see you \\n" ends up as "see you" below it.
  EXPECT_EQ(e.messages[0], (ChatMessage{"tmp-1", "> are you coming?\nsee you", 0, 100, true, true, false}));
  ASSERT_EQ(actions.size(), 1u);
  const auto& send = std::get<chat_action::SendMessage>(actions[0]);
  // The action carries the same id and text as the timeline's entry, so the answer to the request
  // can be matched to the message already on screen.
  EXPECT_EQ(send.local_id, "tmp-1");
  EXPECT_EQ(send.text, "> are you coming?\nsee you");
  e.draft = "again";
  send_draft(c, "bob", 100, actions);
  // The number goes up with each message sent; reusing "tmp-1" would make two unconfirmed messages
  // share one id.
  EXPECT_EQ(e.messages.back().id, "tmp-2");
}

TEST_F(ChatTest, AddContactRow) {
  struct Case {
    const char* typed;
    std::optional<std::string> requested;
  } cases[] = {{" @Nova ", "nova"}, {"n", std::nullopt}, {"", std::nullopt}, {"9lives", std::nullopt}};
  for (const auto& k : cases) {
    // A new state for each case, so that a status or input left by the case before can't satisfy
    // the checks.
    ChatState c;
    c.add_input = k.typed;
    ChatActions actions;
    submit_add_contact(c, actions);
    ASSERT_TRUE(c.add_status) << k.typed;
    if (k.requested) {
      ASSERT_EQ(actions.size(), 1u) << k.typed;
      EXPECT_EQ(std::get<chat_action::RequestContact>(actions[0]).tag, *k.requested);
      EXPECT_EQ(c.add_status->first, "Request sent to @" + *k.requested + ".");
      // The second member of the status marks it as an error: false for the confirmation, true for
      // the format hint below.
      EXPECT_FALSE(c.add_status->second);
      EXPECT_TRUE(c.add_input.empty());
    } else {
      EXPECT_TRUE(actions.empty()) << k.typed;
      EXPECT_EQ(c.add_status->first, tr("tag.format_hint"));
      EXPECT_TRUE(c.add_status->second);
      EXPECT_EQ(c.add_input, k.typed) << "kept for correction";
    }
  }
}

TEST_F(ChatTest, MessageMenu) {
  ChatState& c = chat();
  c.selected = "bob";
  ChatEntry& e = chat_entry(c, "bob");
  // One character above the limit of 60, so the reply preview must cut it and add the ellipsis.
  // The blank lines put before it in the message have to be skipped, or the preview would come out
  // empty.
  const std::string long_line(61, 'a');
  e.messages = {
      {"m1", "\n  \n" + long_line, 1, 10, false, false, false},
      {"m2", "> quoted\nmine", 2, 11, true, false, false},
      {"tmp-3", "unsent", 0, 12, true, true, false},
  };
  ChatActions actions;
  // The number is the message's position in e.messages and the last member is the tag to forward
  // to, which stays empty for the other kinds.
  apply_message_action(c, "me", {MessageAction::Kind::Reply, 0, ""}, 100, actions);
  ASSERT_TRUE(e.reply_to);
  EXPECT_EQ(e.reply_to->first, "m1");
  EXPECT_EQ(e.reply_to->second, std::string(60, 'a') + "…");

  apply_message_action(c, "me", {MessageAction::Kind::PinMessage, 1, ""}, 100, actions);
  const ChatPref saved = chat_pref(load_chat_prefs(), "bob");
  EXPECT_EQ(saved.pinned_msg_id, "m2");
  // The pinned text is a preview of the whole body, so its first line is the quote and the
  // ellipsis stands for the line "mine" left out after it.
  EXPECT_EQ(saved.pinned_msg_body, "> quoted…");

  // Removes the last message, so the positions 0 and 1 used further down still name m1 and m2.
  apply_message_action(c, "me", {MessageAction::Kind::Delete, 2, ""}, 100, actions);
  EXPECT_EQ(e.messages.size(), 2u) << "an unconfirmed message goes without a prompt";
  EXPECT_FALSE(c.pending_delete);
  apply_message_action(c, "me", {MessageAction::Kind::Delete, 0, ""}, 100, actions);
  // The prompt holds the chat, the message id and its position. The id is what counts, since the
  // position can be out of date by the time the window is answered.
  EXPECT_EQ(c.pending_delete, (DeletePrompt{"bob", "m1", 0, true}));
  EXPECT_TRUE(actions.empty()) << "nothing sent before the delete window answers";

  apply_message_action(c, "me", {MessageAction::Kind::Forward, 1, "carol"}, 100, actions);
  ASSERT_EQ(actions.size(), 2u);
  // The body "> quoted\\nmine" loses its quote line and gets a new one naming the sender's own
  // tag, which is why apply_message_action is given "me".
  EXPECT_EQ(std::get<chat_action::SendMessage>(actions[0]).text, "> \u21aa @me\nmine") << "the old quote is not forwarded";
  // Forwarding also switches to the receiving chat. Carol's history was not loaded yet, so opening
  // it adds a request after the send, and the order of the two actions is fixed.
  EXPECT_EQ(std::get<chat_action::LoadHistory>(actions[1]).tag, "carol");
  EXPECT_EQ(c.selected, "carol");
  EXPECT_EQ(chat_entry(c, "carol").messages.back().body, "> \u21aa @me\nmine");
}

TEST_F(ChatTest, DeleteWindow) {
  ChatState& c = chat();
  ChatEntry& e = chat_entry(c, "bob");
  ChatActions actions;
  // The index moved: every copy of the id goes.
  e.messages = {{"x", "a", 1, 1, false, false, false}, {"m1", "b", 2, 2, false, false, false},
                {"m1", "b", 2, 2, false, false, false}};
  // Position 0 now belongs to "x", while m1 is at 1 and 2. Deleting by position would remove the
  // wrong message.
  c.pending_delete = DeletePrompt{"bob", "m1", 0, true};
  // None stands for a window that is still open without an answer, so the prompt has to survive
  // the call.
  resolve_delete_prompt(c, DeleteChoice::None, actions);
  EXPECT_TRUE(c.pending_delete) << "stays until answered";
  resolve_delete_prompt(c, DeleteChoice::Delete, actions);
  ASSERT_EQ(e.messages.size(), 1u);
  EXPECT_EQ(e.messages[0].id, "x");
  // Two copies went from the timeline, yet the peer gets a single request, because both had the
  // same id.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<chat_action::DeleteForPeer>(actions[0]).message_id, "m1");

  // Only here: the id is remembered, the newest 500 kept.
  for (int i = 0; i < 501; ++i) {
    e.messages = {{"d" + std::to_string(i), "z", 3, 3, false, false, false}};
    // With the last member false, the deletion stays on this side, so the number of actions is
    // still the 1 left from m1 after the loop.
    c.pending_delete = DeletePrompt{"bob", "d" + std::to_string(i), 0, false};
    resolve_delete_prompt(c, DeleteChoice::Delete, actions);
    EXPECT_TRUE(e.messages.empty());
  }
  EXPECT_EQ(actions.size(), 1u);
  const ChatPref p = chat_pref(load_chat_prefs(), "bob");
  ASSERT_EQ(p.deleted.size(), kMaxDeletedIds);
  EXPECT_EQ(p.deleted.front(), "d1");

  e.messages = {{"k", "z", 3, 3, false, false, false}};
  c.pending_delete = DeletePrompt{"bob", "k", 0, true};
  // The prompt offers deletion for the peer as well, so a mix-up of Escape with Delete would show
  // here as a lost message.
  resolve_delete_prompt(c, DeleteChoice::Escape, actions);
  EXPECT_FALSE(c.pending_delete);
  EXPECT_EQ(e.messages.size(), 1u) << "Escape deletes nothing";
}

TEST_F(ChatTest, QuoteAndPreviewTexts) {
  struct Quote {
    const char* body;
    std::optional<std::string> quote;
    // Neighbouring lines starting with "> " are joined into one quote, which ends at the first
    // line without that start, so a later "> " line stays in the rest. The space is required, and
    // a quote with no text leaves the body whole. White space at the end of a quoted line is cut,
    // the Unicode kinds too.
    std::string rest;
  } quotes[] = {
      {"> a\n> b\nhello", "a\nb", "hello"},
      {">no space\nhello", std::nullopt, ">no space\nhello"},
      {"> \nhello", std::nullopt, "> \nhello"},
      {"> a  \nrest\n> not a quote", "a", "rest\n> not a quote"},
      {"> a\u3000\u00A0\nrest", "a", "rest"},
  };
  for (const auto& q : quotes) {
    auto [quote, rest] = split_quote(q.body);
    EXPECT_EQ(quote, q.quote) << q.body;
    EXPECT_EQ(rest, q.rest) << q.body;
  }
  struct Preview {
    std::string text;
    size_t n;
    // The limit counts characters, not bytes: "äöü€x" with 4 keeps four characters that take nine
    // bytes in UTF-8. The ellipsis appears when the line is cut or when more follows it, so
    // "abc\\n" goes without one, while the second line break in "abc\\n\\n" counts as more.
    std::string want;
  } previews[] = {
      {"\n  \n0123456789\nmore", 60, "0123456789…"},
      {std::string(60, 'x'), 60, std::string(60, 'x')},
      {"äöü€x", 4, "äöü€…"},
      {"", 60, ""},
      {"abc\n", 60, "abc"},
      {"abc\n\n", 60, "abc…"},
      // Blank lines of Unicode white space are skipped like ASCII ones.
      {"\u00A0\u3000\n\u2003\nhello", 60, "hello…"},
      {"\u3000", 60, ""},
  };
  for (const auto& p : previews) EXPECT_EQ(text_preview(p.text, p.n), p.want) << p.text;
  // The characters to drop are placed in both parts, right after the quote mark and inside the
  // body, since each part is shown on its own.
  const BubbleText b = bubble_text("> \u202Eevil\nbody\u200B\u0007 text");
  EXPECT_EQ(b.quote, "evil");
  EXPECT_EQ(b.rest, "body text") << "direction, zero-width and control characters dropped";
}

TEST_F(ChatTest, TimeStamps) {
  std::tm noon{};
  // The tm structure counts years from 1900 and months from 0, so month 5 is June, 11 is December
  // and 2 is March.
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 5;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const int64_t now = std::mktime(&noon);
  std::tm eve = noon;
  eve.tm_year = 2025 - 1900;
  eve.tm_mon = 11;
  eve.tm_mday = 31;
  eve.tm_hour = 23;
  eve.tm_min = 59;
  const int64_t last_year = std::mktime(&eve);
  std::tm march = noon;
  march.tm_mon = 2;
  march.tm_mday = 3;
  march.tm_hour = 8;
  march.tm_min = 5;
  // Zero means that no time is known and gives an empty text instead of a date in 1970.
  EXPECT_EQ(message_time_text(0, now), "");
  // The form grows with the distance: the hour alone for the same day, day and month within the
  // same year, and a two-digit year before that. An hour before noon on the same day gives
  // "11:00".
  EXPECT_EQ(message_time_text(now - 3600, now), "11:00");
  EXPECT_EQ(message_time_text(std::mktime(&march), now), "03.03 08:05");
  EXPECT_EQ(message_time_text(last_year, now), "31.12.25 23:59");
  EXPECT_EQ(message_time_text(INT64_MAX, now), "") << "beyond the calendar";
}

TEST_F(ChatTest, ConversationSpaceAndViewRecord) {
  AppState& a = *f.app;
  ChatPaneView v = chat_pane_view(a);
  EXPECT_EQ(v.mode, ChatPageMode::SignedOut);
  // The modes depend on one another in this order: without an account the tag is not looked at,
  // and without a tag the server's abilities don't matter, so the test fills them in one by one.
  a.account->with([](AccountState& s) { s.subject = "acct"; });
  EXPECT_EQ(chat_pane_view(a).mode, ChatPageMode::NoTag);
  a.tags.tag.my_tag = "alice";
  EXPECT_EQ(chat_pane_view(a).mode, ChatPageMode::Columns);
  // The server's list has not arrived yet. That gives 2, apart from the 1 for a confirmed "chat"
  // entry, and the page is shown as normal until the list says otherwise.
  EXPECT_EQ(chat_pane_view(a).chat_support, 2);
  a.tags.tag.server_caps = std::vector<std::string>{"Chat", "offers"};
  EXPECT_EQ(chat_pane_view(a).mode, ChatPageMode::Unsupported) << "the entry is matched exactly";
  a.tags.tag.server_caps = std::vector<std::string>{"chat"};
  EXPECT_EQ(chat_pane_view(a).chat_support, 1);

  TagEvent offer{"offer", "o1", "bob", {}, 1'500'000, "", "", 0, "", 0, false};
  TagEvent other = offer;
  other.id = "o2";
  other.from = "carol";
  // Two offers from bob and one from carol, where bob's two even share an id. The view filters by
  // sender without merging duplicates, hence the count of 2 further down.
  a.tags.tag.inbox = {offer, other, offer};
  a.tags.outgoing_offer = account::OutgoingOffer{"out1", "bob", "pending", std::nullopt, 999, 0};
  v = chat_pane_view(a);
  EXPECT_TRUE(v.incoming_offers.empty() && !v.outgoing && !v.progress) << "nothing without a selection";

  a.chat.selected = "bob";
  v = chat_pane_view(a);
  EXPECT_EQ(v.incoming_offers.size(), 2u);
  ASSERT_TRUE(v.outgoing);
  EXPECT_EQ(v.outgoing->size_text, "999 B");
  // The offer's state is "pending", so it is listed for the selected chat but not yet as accepted.
  EXPECT_FALSE(v.outgoing->accepted);
  // Filled by hand, as no transfer runs here, to have each kind of card present when the space is
  // worked out.
  v.progress = ChatPaneView::Progress{};
  // Two incoming offers, the outgoing one and the progress make four cards of 64, which is 256,
  // and the fixed 44 brings it to 300. The reply line set next adds 24, giving the 324 used below.
  EXPECT_EQ(conversation_reserve(a.chat, v), 64 * 4 + 44);
  chat_entry(a.chat, "bob").reply_to = std::make_pair("m", "p");
  EXPECT_EQ(conversation_reserve(a.chat, v), 64 * 4 + 44 + 24);
  // 300 less 324 would be negative, so the timeline falls back to its minimum of 80; 900 less 324
  // leaves 576.
  EXPECT_EQ(timeline_height(300, 324), 80);
  EXPECT_EQ(timeline_height(900, 324), 576);

  const std::vector<Contact> contacts = {contact("bob", ContactState::PendingOut),
                                         contact("carol", ContactState::Trusted, true)};
  ConversationView cv = conversation_view(a.chat, contacts);
  EXPECT_FALSE(cv.trusted);
  EXPECT_FALSE(cv.online);
  // Bob's request is still unanswered, so carol, the trusted contact, is the one target offered
  // for forwarding.
  EXPECT_EQ(cv.forward_targets, std::vector<std::string>{"carol"});
  a.chat.selected = "carol";
  cv = conversation_view(a.chat, contacts);
  EXPECT_TRUE(cv.trusted && cv.online);
}

TEST_F(ChatTest, ActionsRunInOrderAndRemoveClearsSelection) {
  AppState& a = *f.app;
  a.chat.selected = "bob";
  a.tags.outgoing_offer = account::OutgoingOffer{"out1", "bob", "pending", std::nullopt, 10, 0};
  // The cancel and the removal name another offer and another contact than the current ones, so
  // both must leave the state alone, and the actions around them must still take effect.
  ChatActions actions{chat_action::OpenClaim{}, chat_action::CancelOffer{"other"}, chat_action::RemoveContact{"carol"},
                      chat_action::OpenActivity{}};
  run_chat_actions(a, std::move(actions));
  EXPECT_TRUE(a.tags.tag.claim_requested);
  EXPECT_TRUE(a.tags.outgoing_offer) << "another offer's cancel keeps ours";
  EXPECT_EQ(a.chat.selected, "bob");
  EXPECT_EQ(a.overlay, Overlay::Activity);
  // The same two kinds again, this time with the current offer and the selected contact, so now
  // both are cleared.
  run_chat_actions(a, {chat_action::CancelOffer{"out1"}, chat_action::RemoveContact{"bob"}});
  EXPECT_FALSE(a.tags.outgoing_offer);
  EXPECT_FALSE(a.chat.selected);
}

TEST_F(ChatTest, AttachingFilesMakesTheOffer) {
  AppState& a = *f.app;
  const auto file = f.dir.path() / "report.pdf";
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before attach_files reads it.
  std::ofstream(file) << "12345";
  f.desktop->files_to_pick = {file.string()};

  a.tags.offer_creating = true;
  attach_files(a, "bob");
  EXPECT_EQ(f.desktop->file_picks, 0) << "no picker while an offer is being made";
  EXPECT_EQ(a.notices.back(), tr("chat.offer_pending_first"));
  a.tags.offer_creating = false;
  // Stands for a running transfer. The phase has to go back to 0 below, or the later calls would
  // be refused as well.
  a.session->with([](SessionShared& s) { s.phase = 2; });
  attach_files(a, "bob");
  EXPECT_EQ(a.notices.back(), tr("offer.busy_later")) << "a running transfer wins";
  a.session->with([](SessionShared& s) { s.phase = 0; });

  // An entry from an earlier selection: the list must be replaced by the picked file, not added
  // to, so its size stays 1.
  a.send_list.push_back({"/old", "old"});
  const auto before = a.catalog;
  attach_files(a, "bob");
  // Still one pick after three calls, which shows that the refusal during a transfer didn't open
  // the picker either.
  EXPECT_EQ(f.desktop->file_picks, 1);
  EXPECT_NE(a.catalog, before) << "a new catalog";
  ASSERT_EQ(a.send_list.size(), 1u);
  EXPECT_EQ(a.send_list[0].name, "report.pdf");
  EXPECT_EQ(a.tags.offer_target, "bob");
  EXPECT_TRUE(a.tags.offer_creating) << "the offer request is on its way";

  f.desktop->files_to_pick.clear();
  // Needed for the cancelled pick to be tested at all: with the flag still set, attach_files would
  // refuse before opening the picker, and the target would stay "bob" for the wrong reason.
  a.tags.offer_creating = false;
  attach_files(a, "carol");
  EXPECT_EQ(a.tags.offer_target, "bob") << "a cancelled pick changes nothing";
}

TEST_F(ChatTest, ContactPickerRows) {
  using K = PickerRow::Kind;
  // Turns each row into one string with its kind as a prefix, "@" for a tag and "~" for loading;
  // headings and notes stay bare. The cases can then list the expected rows as plain texts.
  auto texts = [](const std::vector<PickerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back((r.kind == K::Tag ? "@" : r.kind == K::Loading ? "~" : "") + r.text);
    return out;
  };
  // The outcomes begin with the query they answer, followed by the resolved tag or an error.
  // Having neither means the lookup worked but found nobody, which must read differently from a
  // failed lookup.
  ResolveOutcome nov{"nov", account::ResolvedTag{"nov", std::nullopt}, std::nullopt};
  ResolveOutcome none{"vega", std::nullopt, std::nullopt};
  ResolveOutcome found{"vega", account::ResolvedTag{"vega", "pk"}, std::nullopt};
  ResolveOutcome failed{"vega", std::nullopt, std::string("rate limited")};
  struct Case {
    const char* what;
    // In order: the query, the trusted contacts, the recent tags, whether contacts are loading,
    // whether a lookup is running, and the last lookup's outcome. The query matches anywhere in a
    // tag, so "ov" finds "nova". An outcome for another query is ignored: the answer for "nov"
    // gives no row once "nova" is typed, not even the note that there is no such tag.
    PickerInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"everything", {"", {"nova", "orbit", "sun"}, {"r1", "r2"}, false, false, {}},
       {"Trusted contacts", "@nova", "@orbit", "@sun", "Recent", "@r1", "@r2"}},
      {"a part", {"ov", {"nova", "orbit"}, {}, false, false, {}}, {"Trusted contacts", "@nova"}},
      {"known: no lookup shown", {picker_query("@Nova"), {"nova"}, {}, false, false, nov}, {"Trusted contacts", "@nova"}},
      {"loading contacts", {"", {}, {}, true, false, {}}, {"~"}},
      {"lookup running", {"vega", {"nova"}, {}, false, true, {}}, {"~"}},
      {"not found", {"vega", {}, {}, false, false, none}, {"No such tag."}},
      {"found", {"vega", {}, {}, false, false, found}, {"@vega", "Not one of your contacts yet."}},
      {"failed", {"vega", {}, {}, false, false, failed}, {"rate limited"}},
      {"an older lookup", {"nova", {}, {}, false, false, nov}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(contact_picker_rows(c.in)), c.want) << c.what;
}

}  // namespace
}  // namespace vorna::app
