#pragma once
// The Contacts page's logic: the chat list (order, rows, the row menu), the conversation
// (header, pinned message, offer cards, composer), the timeline's message menu and the delete
// window. Controls record ChatActions during the frame; the page carries them out after
// drawing, in the order they were added.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/account/tag_records.hpp"
#include "vorna/app/screens/contacts.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/app/screens/tag_ui.hpp"
#include "vorna/signal/tagevent.hpp"

namespace vorna::app {

class AppState;

namespace chat_action {
struct SendMessage { std::string tag, local_id, text; };
struct LoadHistory { std::string tag; std::optional<int64_t> before; };
struct RequestContact { std::string tag; };
struct AcceptContact { std::string tag; };
struct DeclineContact { std::string tag; };
struct RemoveContact { std::string tag; };
struct DeleteForPeer { std::string tag, message_id; };
struct AttachFiles { std::string tag; };
struct AcceptOffer { signal::TagEvent offer; };
struct DeclineOffer { std::string offer_id; };
struct CancelOffer { std::string offer_id; };
struct OpenActivity {};
struct SignIn {};
struct OpenClaim {};
}  // namespace chat_action

using ChatAction = std::variant<chat_action::SendMessage, chat_action::LoadHistory, chat_action::RequestContact,
                                chat_action::AcceptContact, chat_action::DeclineContact, chat_action::RemoveContact,
                                chat_action::DeleteForPeer, chat_action::AttachFiles, chat_action::AcceptOffer,
                                chat_action::DeclineOffer, chat_action::CancelOffer, chat_action::OpenActivity,
                                chat_action::SignIn, chat_action::OpenClaim>;
using ChatActions = std::vector<ChatAction>;

// What the page shows as a whole.
enum class ChatPageMode : uint8_t { SignedOut, NoTag, Unsupported, Columns };

struct ChatPaneView {
  ChatPageMode mode = ChatPageMode::SignedOut;
  std::string my_tag;
  bool has_tag = false, signed_in = false, inbox_online = false;
  uint8_t chat_support = 2;  // 0 the server has no chat, 1 it has, 2 not reported yet
  std::vector<signal::TagEvent> incoming_offers;  // from the selected contact
  struct Outgoing {
    std::string offer_id, size_text;
    bool accepted = false;
  };
  std::optional<Outgoing> outgoing;
  struct Progress {
    float fraction = 0;
    std::string rate_text;
  };
  std::optional<Progress> progress;
  bool contacts_loading = false;
};
ChatPaneView chat_pane_view(AppState& app);

// --- the chat list ---
enum class ChatDot : uint8_t { Ring, Online, Offline };
struct ChatListRow {
  std::string tag;
  account::ContactState state = account::ContactState::Trusted;
  bool selected = false, pinned = false, muted = false;
  ChatDot dot = ChatDot::Ring;
  std::string badge;  // "3", "9+"; empty: none (only trusted chats have one)
};
struct ChatListView {
  std::vector<ChatListRow> archived;  // by tag
  std::vector<ChatListRow> active;    // pending in, trusted (pinned first, newest first), pending out
};
ChatListView chat_list_view(const ChatState& chat, const std::vector<account::Contact>& contacts);
// A contact's place in the chat list, smaller first: rank (pending in, trusted, pending out),
// pinned first, newest first, then the tag by bytes.
struct ChatListKey {
  int rank = 0;
  int not_pinned = 0;
  int64_t newest_first = 0;  // the last activity, negated
  std::string tag;
  auto operator<=>(const ChatListKey&) const = default;
};
ChatListKey chat_list_sort_key(const ChatState& chat, const account::Contact& contact);

enum class ChatMenuChoice : uint8_t { TogglePin, ToggleArchive, ToggleMute, ClearHistory, DeleteChat };
// The preferences are saved after each choice.
void apply_chat_menu(ChatState& chat, const std::string& tag, ChatMenuChoice choice, int64_t now);
void clear_chat_history(ChatState& chat, const std::string& tag, int64_t now);

// Selects the chat (unread cleared, scrolled to the newest); true when its first history page
// should be asked for (then marked loading).
bool select_chat(ChatState& chat, const std::string& tag);
void open_chat(ChatState& chat, const std::string& tag, ChatActions& actions);
// A pending own message with the next "tmp-N" id, and its SendMessage.
void append_local_message(ChatState& chat, const std::string& tag, std::string text, int64_t now,
                          ChatActions& actions);

// The add-contact row submitted: a valid tag becomes RequestContact and empties the field.
void submit_add_contact(ChatState& chat, ChatActions& actions);

// --- the conversation ---
struct ConversationView {
  bool trusted = false, online = false;
  std::vector<std::string> forward_targets;
  ChatPref pref;
};
ConversationView conversation_view(const ChatState& chat, const std::vector<account::Contact>& contacts);
// The space kept below the timeline, and the timeline's height.
float conversation_reserve(const ChatState& chat, const ChatPaneView& view);
float timeline_height(float available, float reserve);
// Sending asked for: false (nothing changes) for a blank draft.
bool send_draft(ChatState& chat, const std::string& tag, int64_t now, ChatActions& actions);
void unpin_message(ChatState& chat, const std::string& tag);

// --- the timeline ---
struct MessageAction {
  enum class Kind : uint8_t { Reply, PinMessage, Delete, Forward };
  Kind kind = Kind::Reply;
  size_t index = 0;
  std::string target;  // Forward
};
// A menu choice of the selected chat carried out.
void apply_message_action(ChatState& chat, const std::string& my_tag, const MessageAction& action, int64_t now,
                          ChatActions& actions);
void load_older(ChatState& chat, const std::string& tag, ChatActions& actions);
// "14:05" today, "03.11 14:05" this year, "31.12.25 23:59" before; "" for no time.
std::string message_time_text(int64_t ts, int64_t now);
// A body as the bubble draws it: quote and rest, each line cleaned.
struct BubbleText {
  std::optional<std::string> quote;
  std::string rest;
};
BubbleText bubble_text(std::string_view body);
// The own bubble's fill: each channel × 0.3.
uint8_t dim_channel(uint8_t c);

// --- the delete window ---
enum class DeleteChoice : uint8_t { None, Cancel, Delete, Escape };
void resolve_delete_prompt(ChatState& chat, DeleteChoice choice, ChatActions& actions);

// --- text helpers ---
std::pair<std::optional<std::string>, std::string> split_quote(std::string_view body);
std::string text_preview(std::string_view text, size_t n);

// Whole seconds for the chat records (the frame's test clock when set).
int64_t chat_now(const AppState& app);
// Carries the frame's actions out, in order.
void run_chat_actions(AppState& app, ChatActions actions);
// Offers files to a contact: refused while a transfer runs or an offer waits; the picked files
// replace the send list and become the offer.
void attach_files(AppState& app, const std::string& tag);
// Withdraws the window's outgoing offer with that id.
void cancel_offer(AppState& app, const std::string& offer_id);

// --- the send panel's contact picker ---
struct PickerInput {
  std::string query;  // leading "@" removed, ASCII lower-cased
  std::vector<std::string> trusted, recent;
  bool contacts_loading = false, lookup_running = false;
  std::optional<ResolveOutcome> lookup;
  Rgba note_colour{220, 160, 40};  // the "not one of your contacts" line under a looked-up tag
};
struct PickerRow {
  enum class Kind : uint8_t { Heading, Tag, Loading, Note, NotContact };
  Kind kind = Kind::Tag;
  std::string text;  // heading, note, or the tag without "@"
};
std::vector<PickerRow> contact_picker_rows(const PickerInput& in);
// The field's text as the picker compares it.
std::string picker_query(std::string_view typed);

}  // namespace vorna::app
