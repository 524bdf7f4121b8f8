/*
 * Holds the logic behind the chat page: the order of the list, the preferences of each chat, the
 * data that the panes draw and the actions that they trigger. Functions that take a ChatState edit
 * local state and append to a ChatActions list when the service is needed; run_chat_actions later
 * turns that list into tasks and calls on AppState. A message thus goes from send_draft through
 * append_local_message, where it appears at once under a temporary id, to a SendMessage action and
 * its task.
 */
#include "vorna/app/screens/chat.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/core/tagname.hpp"

namespace vorna::app {

namespace {

using CS = account::ContactState;

// Lower ranks come first: requests waiting for an answer, then trusted contacts, then requests
// sent out. Any other value sorts last.
int rank(CS s) {
  switch (s) {
    case CS::PendingIn: return 0;
    case CS::Trusted: return 1;
    case CS::PendingOut: return 2;
  }
  return 3;
}

// A chat without an entry counts as 0 and so sorts after those with activity.
int64_t last_activity(const ChatState& chat, const std::string& tag) {
  auto it = chat.entries.find(tag);
  return it == chat.entries.end() ? 0 : it->second.last_activity;
}

// Creates default preferences when the tag has none. Code with a const ChatState reads through
// chat_pref instead.
ChatPref& pref_of(ChatState& chat, const std::string& tag) { return chat.prefs[tag]; }

ChatListRow row_of(const ChatState& chat, const account::Contact& c) {
  ChatListRow r;
  r.tag = c.tag;
  r.state = c.state;
  r.selected = chat.selected == c.tag;
  const ChatPref p = chat_pref(chat, c.tag);
  r.pinned = p.pinned;
  r.muted = p.muted;
  // Anyone who is not trusted gets a ring, whatever their online flag says.
  r.dot = c.state != CS::Trusted ? ChatDot::Ring : c.online ? ChatDot::Online : ChatDot::Offline;
  auto it = chat.entries.find(c.tag);
  const uint64_t unread = it == chat.entries.end() ? 0 : it->second.unread;
  // Shows 9 as "9" and 10 or more as "9+". The badge stays unset at zero and for contacts that are
  // not trusted.
  if (c.state == CS::Trusted && unread > 0) r.badge = unread >= 10 ? "9+" : std::to_string(unread);
  return r;
}

int64_t wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 rather than a negative time.
  return std::max<int64_t>(0, s);
}

}  // namespace

// --- the chat list ---

ChatListKey chat_list_sort_key(const ChatState& chat, const account::Contact& contact) {
  // Compared from left to right, so state outweighs pinning: an unpinned incoming request (0, 1,
  // ...) precedes a pinned trusted chat (1, 0, ...). Activity is negated to put the newest first,
  // and the tag settles ties so that rows do not swap places between frames.
  return {rank(contact.state), chat_pref(chat, contact.tag).pinned ? 0 : 1, -last_activity(chat, contact.tag), contact.tag};
}

ChatListView chat_list_view(const ChatState& chat, const std::vector<account::Contact>& contacts) {
  std::vector<account::Contact> archived, active;
  // Works on copies, so the caller's contact order is untouched. Archived chats are sorted by tag
  // alone and do not move when messages arrive.
  for (const auto& c : contacts) (chat_pref(chat, c.tag).archived ? archived : active).push_back(c);
  std::stable_sort(active.begin(), active.end(),
                   [&](const account::Contact& a, const account::Contact& b) {
                     return chat_list_sort_key(chat, a) < chat_list_sort_key(chat, b);
                   });
  std::stable_sort(archived.begin(), archived.end(),
                   [](const account::Contact& a, const account::Contact& b) { return a.tag < b.tag; });
  ChatListView v;
  for (const auto& c : archived) v.archived.push_back(row_of(chat, c));
  for (const auto& c : active) v.active.push_back(row_of(chat, c));
  return v;
}

// Empties a chat and remembers how far it was cleared, by sequence number and by time. Local
// messages carry sequence number 0, so only the time mark can cover them.
void clear_chat_history(ChatState& chat, const std::string& tag, int64_t now) {
  ChatEntry& e = chat_entry(chat, tag);
  int64_t top_seq = 0, top_ts = 0;
  for (const auto& m : e.messages) {
    top_seq = std::max(top_seq, m.seq);
    top_ts = std::max(top_ts, m.ts);
  }
  ChatPref& p = pref_of(chat, tag);
  // The marks only ever rise, so clearing an empty chat cannot bring back what an earlier clearing
  // hid.
  p.cleared_seq = std::max(p.cleared_seq, top_seq);
  p.cleared_ts = std::max({p.cleared_ts, top_ts, now});
  p.pinned_msg_id.clear();
  p.pinned_msg_body.clear();
  save_chat_prefs(chat.prefs);
  e.messages.clear();
  e.unread = 0;
  e.has_more = false;
  e.oldest_seq.reset();
  e.reply_to.reset();
  // Marked as loaded so that the next select_chat does not request the history that was just
  // cleared.
  e.history_loaded = true;
}

void apply_chat_menu(ChatState& chat, const std::string& tag, ChatMenuChoice choice, int64_t now) {
  switch (choice) {
    case ChatMenuChoice::TogglePin: {
      ChatPref& p = pref_of(chat, tag);
      p.pinned = !p.pinned;
      break;
    }
    case ChatMenuChoice::ToggleArchive: {
      ChatPref& p = pref_of(chat, tag);
      p.archived = !p.archived;
      // An archived chat loses its pin, and taking it out of the archive does not restore it.
      if (p.archived) p.pinned = false;
      break;
    }
    case ChatMenuChoice::ToggleMute: {
      ChatPref& p = pref_of(chat, tag);
      p.muted = !p.muted;
      break;
    }
    // Returns early because clear_chat_history has already saved the preferences.
    case ChatMenuChoice::ClearHistory: clear_chat_history(chat, tag, now); return;
    // Clears the history and resets the flags, but leaves the contact itself alone; removing that
    // is a separate action.
    case ChatMenuChoice::DeleteChat: {
      clear_chat_history(chat, tag, now);
      ChatPref& p = pref_of(chat, tag);
      p.pinned = p.archived = p.muted = false;
      if (chat.selected == tag) chat.selected.reset();
      break;
    }
  }
  save_chat_prefs(chat.prefs);
}

// Returns true when the caller has to request the history. history_loading is already set by then,
// so selecting the chat again before the answer arrives does not request it twice.
bool select_chat(ChatState& chat, const std::string& tag) {
  chat.selected = tag;
  chat.scroll_to_newest = true;
  ChatEntry& e = chat_entry(chat, tag);
  e.unread = 0;
  if (e.history_loaded || e.history_loading) return false;
  e.history_loading = true;
  return true;
}

void open_chat(ChatState& chat, const std::string& tag, ChatActions& actions) {
  if (select_chat(chat, tag)) actions.push_back(chat_action::LoadHistory{tag, std::nullopt});
}

// Shows the message at once and queues the sending. The same temporary id, such as "tmp-1", goes
// into the message and the action, which ties the task to the entry on screen.
void append_local_message(ChatState& chat, const std::string& tag, std::string text, int64_t now,
                          ChatActions& actions) {
  const std::string id = "tmp-" + std::to_string(++chat.next_local_id);
  ChatEntry& e = chat_entry(chat, tag);
  const int64_t ts = std::max<int64_t>(0, now);
  // text is copied here and moved only into the action below; the other way round, the message on
  // screen could be empty.
  e.messages.push_back(ChatMessage{id, text, 0, ts, true, true, false});
  // Taking the maximum keeps a clock that was set back from moving the chat down the list.
  e.last_activity = std::max(e.last_activity, ts);
  chat.scroll_to_newest = true;
  actions.push_back(chat_action::SendMessage{tag, id, std::move(text)});
}

// An invalid tag leaves the input in place to be corrected, with true marking the status as an
// error. Otherwise the status says "sent" as soon as the request is queued, before any answer.
void submit_add_contact(ChatState& chat, ChatActions& actions) {
  auto tag = core::validate_tag_name(trimmed(chat.add_input));
  if (!tag) {
    chat.add_status = std::make_pair(tr("tag.format_hint"), true);
    return;
  }
  actions.push_back(chat_action::RequestContact{*tag});
  chat.add_status = std::make_pair(tr_fill("chat.add_sent", "Request sent to {tag}.", {{"tag", shown_tag(*tag)}}), false);
  chat.add_input.clear();
}

// --- the conversation ---

ConversationView conversation_view(const ChatState& chat, const std::vector<account::Contact>& contacts) {
  ConversationView v;
  // Collected before the check for a selection, so the targets are there even when no chat is
  // open.
  for (const auto& c : contacts)
    if (c.state == CS::Trusted) v.forward_targets.push_back(c.tag);
  if (!chat.selected) return v;
  auto it = std::find_if(contacts.begin(), contacts.end(), [&](const account::Contact& c) { return c.tag == *chat.selected; });
  // A selected tag that is missing from the contacts or not trusted keeps the defaults for trusted
  // and online.
  if (it != contacts.end() && it->state == CS::Trusted) {
    v.trusted = true;
    v.online = it->online;
  }
  v.pref = chat_pref(chat, *chat.selected);
  return v;
}

// Height to keep free below the timeline: 64 for each offer or progress card, 44 as a base and 24
// for a reply line. Two incoming offers, an outgoing one and a reply need 3 * 64 + 44 + 24 = 260.
float conversation_reserve(const ChatState& chat, const ChatPaneView& view) {
  const size_t cards = view.incoming_offers.size() + (view.outgoing ? 1 : 0) + (view.progress ? 1 : 0);
  float r = 64.0f * static_cast<float>(cards) + 44.0f;
  if (chat.selected) {
    auto it = chat.entries.find(*chat.selected);
    if (it != chat.entries.end() && it->second.reply_to) r += 24.0f;
  }
  return r;
}

// Never less than 80: with 300 available and 260 reserved the timeline gets 80, not 40.
float timeline_height(float available, float reserve) { return std::max(available - reserve, 80.0f); }

bool send_draft(ChatState& chat, const std::string& tag, int64_t now, ChatActions& actions) {
  ChatEntry& e = chat_entry(chat, tag);
  std::string text = trimmed(e.draft);
  // A draft of nothing but spaces is left as it is, and so is the reply it belongs to.
  if (text.empty()) return false;
  e.draft.clear();
  // The exchange also ends the reply, so the next message does not quote it again. Replying "yes"
  // to "hi" sends "> hi", a line break and "yes".
  if (auto reply = std::exchange(e.reply_to, std::nullopt)) text = "> " + reply->second + "\n" + text;
  append_local_message(chat, tag, std::move(text), now, actions);
  return true;
}

void unpin_message(ChatState& chat, const std::string& tag) {
  ChatPref& p = pref_of(chat, tag);
  p.pinned_msg_id.clear();
  p.pinned_msg_body.clear();
  save_chat_prefs(chat.prefs);
}

// --- the page ---

ChatPaneView chat_pane_view(AppState& app) {
  ChatPaneView v;
  const TagUiState& s = app.tags.tag;
  // The @tag record follows the active account, as the service calls do.
  v.signed_in = app.account->copy().subject.has_value() || s.state_account.has_value();
  v.has_tag = s.my_tag.has_value();
  v.my_tag = s.my_tag.value_or("");
  v.inbox_online = s.events_online;
  // Until the server's capabilities are known, chat_support keeps its default; only a list without
  // "chat" sets it to 0 here.
  if (s.server_caps)
    v.chat_support = std::find(s.server_caps->begin(), s.server_caps->end(), "chat") != s.server_caps->end() ? 1 : 0;
  // Counts as loading only while the list is empty, so a refresh does not hide contacts already on
  // display.
  v.contacts_loading = s.contacts.empty() && s.contacts_in_flight;
  // The first unmet condition decides the page, so someone signed out is asked to sign in before
  // being told about a missing tag.
  v.mode = !v.signed_in ? ChatPageMode::SignedOut
           : !v.has_tag ? ChatPageMode::NoTag
           : v.chat_support == 0 ? ChatPageMode::Unsupported
                                 : ChatPageMode::Columns;
  if (!app.chat.selected) return v;
  const std::string& sel = *app.chat.selected;
  for (const auto& e : s.inbox)
    if (e.kind == "offer" && e.from == sel) v.incoming_offers.push_back(e);
  if (app.tags.outgoing_offer && app.tags.outgoing_offer->to == sel)
    v.outgoing = ChatPaneView::Outgoing{app.tags.outgoing_offer->offer_id,
                                        decimal_size_text(app.tags.outgoing_offer->total_bytes),
                                        app.tags.outgoing_accepted};
  const std::optional<std::string> peer = app.session_pending->with([](SessionPending& p) { return p.tag; });
  // The running transfer belongs to one peer, so its progress appears in that peer's chat alone.
  if (peer && *peer == sel && session_active(app.session) && app.progress) {
    const auto snap = app.progress->snapshot();
    ChatPaneView::Progress p;
    // With a total of 0 the fraction stays at its default, which avoids a division by zero.
    if (snap.total_bytes >= 1)
      p.fraction = std::clamp(static_cast<float>(snap.done_bytes) / static_cast<float>(snap.total_bytes), 0.0f, 1.0f);
    p.rate_text = format_rate(app.live_rate.latest.rate);
    v.progress = std::move(p);
  }
  return v;
}

void cancel_offer(AppState& app, const std::string& offer_id) {
  if (app.runtime) app.runtime->spawn(account::tag_offer_cancel_task(current_tag_client(app), offer_id)).detach();
  // The offer disappears locally without waiting for the service to answer. The ids are compared
  // so that cancelling an older offer does not drop a newer one.
  if (app.tags.outgoing_offer && app.tags.outgoing_offer->offer_id == offer_id) {
    app.tags.outgoing_offer.reset();
    app.tags.outgoing_accepted = false;
  }
}

// Only one transfer or offer can be under way, so both checks come before the file dialog opens.
void attach_files(AppState& app, const std::string& tag) {
  if (session_active(app.session)) {
    push_notice(app, tr("offer.busy_later"));
    return;
  }
  if (app.tags.outgoing_offer || app.tags.offer_creating) {
    push_notice(app, tr("chat.offer_pending_first"));
    return;
  }
  const std::vector<std::string> picked = app.desktop ? app.desktop->pick_files() : std::vector<std::string>{};
  // Leaving the dialog without files must come before the catalog is replaced, or cancelling would
  // discard the current send list.
  if (picked.empty()) return;
  app.catalog = catalog::catalog_new();
  app.send_list.clear();
  add_send_paths(app, picked);
  // create_offer gets nothing but app, so the files and the target have to be in place before it
  // is called.
  app.tags.offer_target = tag;
  create_offer(app);
}

// Carries out the queued actions in order. Those that need the runtime are dropped when there is
// none.
void run_chat_actions(AppState& app, ChatActions actions) {
  using namespace chat_action;
  auto contact = [&app](ContactOp op, const std::string& tag) {
    if (app.runtime)
      contact_op(app.tags.tag, *app.runtime, app.repaint, app.settings.signal, op, tag, app.tags.client_options);
  };
  for (ChatAction& a : actions) {
    if (auto* m = std::get_if<SendMessage>(&a)) {
      if (!app.runtime) continue;
      // The action is copied into the lambda because the task can still be running after this list
      // is gone.
      start_tag_task(app.tags.tag, *app.runtime, app.repaint, current_tag_client(app),
                     [m = *m](account::TagTaskEnv env) {
                       return account::tag_send_message_task(std::move(env), m.tag, m.text, m.local_id);
                     });
    } else if (auto* h = std::get_if<LoadHistory>(&a)) {
      load_chat_history(app, h->tag, h->before);
    } else if (auto* r = std::get_if<RequestContact>(&a)) {
      contact(ContactOp::Request, r->tag);
    } else if (auto* ac = std::get_if<AcceptContact>(&a)) {
      contact(ContactOp::Accept, ac->tag);
    } else if (auto* d = std::get_if<DeclineContact>(&a)) {
      contact(ContactOp::Decline, d->tag);
    } else if (auto* rm = std::get_if<RemoveContact>(&a)) {
      contact(ContactOp::Remove, rm->tag);
      // Closes the conversation right away instead of waiting for the removal to be confirmed.
      if (app.chat.selected == rm->tag) app.chat.selected.reset();
    } else if (auto* del = std::get_if<DeleteForPeer>(&a)) {
      if (!app.runtime) continue;
      start_tag_task(app.tags.tag, *app.runtime, app.repaint, current_tag_client(app),
                     [del = *del](account::TagTaskEnv env) {
                       return account::tag_delete_message_task(std::move(env), del.tag, del.message_id);
                     });
    } else if (auto* at = std::get_if<AttachFiles>(&a)) {
      attach_files(app, at->tag);
    } else if (auto* ao = std::get_if<AcceptOffer>(&a)) {
      // A reason to refuse is shown as a notice and the offer is left unaccepted.
      if (auto refused = offer_accept_refusal(app)) push_notice(app, std::move(*refused));
      else accept_offer(app, ao->offer, false);
    } else if (auto* dof = std::get_if<DeclineOffer>(&a)) {
      decline_offer(app, dof->offer_id);
    } else if (auto* co = std::get_if<CancelOffer>(&a)) {
      cancel_offer(app, co->offer_id);
    } else if (std::holds_alternative<OpenActivity>(a)) {
      open_overlay(app, Overlay::Activity);
    } else if (std::holds_alternative<SignIn>(a)) {
      start_sign_in(app);
    } else if (std::holds_alternative<OpenClaim>(a)) {
      app.tags.tag.claim_requested = true;
    }
  }
}

// A clock supplied through unix_now takes precedence over the system clock, which makes the time
// controllable from outside.
int64_t chat_now(const AppState& app) {
  if (app.tags.unix_now) return app.tags.unix_now();
  return wall_seconds();
}

}  // namespace vorna::app
