/*
 * Keeps the app's tag account, file offers and chats in step with the service. tag_upkeep resets
 * state when the account or service address changes, requests the profile, runs the event stream,
 * drains queued task messages into TagUiState and refills what the offer dialog reads.
 * contact_steps then takes the lists that drain left and turns them into transfers, chat rows and
 * notifications. Lists are emptied with std::exchange as they are read, so an entry is handled
 * once. An own offer goes from outgoing_offer to accepted_offer, or to parked_offer while an
 * incoming one holds that slot, until start_offer_send clears it.
 */
#include "vorna/app/screens/tag_frame.hpp"

#include <algorithm>
#include <chrono>

#include "vorna/account/identity_seed.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/own_tag.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::app {

namespace {

// Counted from the moment of the request, not from its failure, so a request that takes 20 seconds
// to fail is repeated on the next upkeep.
constexpr auto kProfileRetry = std::chrono::seconds(15);
// Seconds past an offer's expires_at before offer_upkeep gives it up, which leaves room for an
// acceptance still on its way or for clocks that differ a little.
constexpr int64_t kOfferGrace = 60;
constexpr size_t kRecentTags = 10;

// Wall-clock seconds since 1970, comparable with the expires_at of an offer. A clock function set
// in the frame takes precedence over the system clock.
int64_t unix_now(const TagFrame& f) {
  if (f.unix_now) return f.unix_now();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which is raised to 0.
  return std::max<int64_t>(0, s);
}

// The tag comes from outside, so it goes through shown_tag, which cleans it and puts the @ in
// front, before it is placed in a translated text.
std::string with_tag(std::string_view key, std::string_view fallback, std::string_view tag) {
  return tr_fill(key, fallback, {{"tag", shown_tag(tag)}});
}

bool contacts_open(const AppState& app) { return app.overlay == Overlay::Contacts; }

// The offer dialog's calls at the service.
class FrameOfferService final : public OfferService {
 public:
  // Only a reference is held, and feed_offer_dialog stores this service inside the same AppState,
  // so that state must stay at its address as long as the service is in use.
  explicit FrameOfferService(AppState& app) : app_(app) {}
  void refresh_contacts(std::chrono::seconds min_age) override {
    if (!app_.runtime) return;
    // The namespace is spelled out because the member function of the same name would otherwise
    // hide the free one.
    app::refresh_contacts(app_.tags.tag, *app_.runtime, app_.repaint, *app_.time, app_.settings.signal, min_age,
                          *app_.tags.pins, app_.tags.client_options);
  }
  void accept(const TagEvent& offer, bool add_trusted) override { accept_offer(app_, offer, add_trusted); }
  void decline(const std::string& offer_id) override { decline_offer(app_, offer_id); }

 private:
  AppState& app_;
};

// The dialog has its own queue, filled by feed_offer_dialog from offer_prompts. drop_offer doesn't
// reach it, so an offer that is answered or closed has to be removed here as well.
void drop_dialog_offer(AppState& app, const std::string& id) {
  std::erase_if(app.offers.incoming, [&](const TagEvent& e) { return e.id == id; });
}

// The @tag state and the conversations, which came from that service and account.
void reset_tag_frame(AppState& app) {
  reset_tag_state(app.tags.tag);
  app.chat.entries.clear();
  app.chat.selected.reset();
  app.chat.pending_delete.reset();
}

// 1-10 of the service upkeep.
void service_upkeep(AppState& app) {
  TagFrame& f = app.tags;
  TagUiState& s = f.tag;
  const std::optional<std::string> account = core::active_account();
  const std::string& url = app.settings.signal;
  // client_url is the address the cached client was made for, empty until there is one. A
  // different address means the tag, contacts and chats came from another service, so they are
  // dropped together with the client.
  if (!s.client_url.empty() && s.client_url != url) {
    s.cached_client.reset();
    s.client_url.clear();
    reset_tag_frame(app);
  }
  // Sign-in, sign-out and a switch of account all show up as a difference here. reset_tag_state
  // leaves state_account alone, so setting it first makes the reset run once per change.
  if (s.state_account != account) {
    s.state_account = account;
    reset_tag_frame(app);
    // The old account's seed must not outlive the switch. The reset also cleared identity_ready,
    // so the new account's seed is loaded when its profile or claim arrives.
    core::set_identity_seed(std::nullopt);
  }
  const bool switch_on = app.settings.tag_enabled;
  bool run = false;
  if (account && app.runtime) {
    const Instant now = app.now();
    // One request at a time: the in-flight mark stays until the answer is drained. After a failure
    // profile_loaded is still false, and the retry interval keeps the request from going out on
    // every call.
    if (!s.profile_loaded && !s.profile_in_flight &&
        (!s.profile_requested_at || now - *s.profile_requested_at >= kProfileRetry)) {
      s.profile_in_flight = true;
      s.profile_requested_at = now;
      start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app), account::tag_profile_task);
    }
    // The service's own setting and the local switch must both be on, and a tag must be claimed,
    // before events are received.
    run = s.profile_loaded && s.my_tag && s.tag_enabled && switch_on;
  }
  // A stream that ended by itself is started again here on the next call, while one that is still
  // running is left alone.
  if (run && (!s.events_task || s.events_task->is_finished())) {
    TagEventsEnv env{s.tag_sender, url, s.shared_generation, s.generation, app.repaint, f.events_connect,
                     f.events_pause};
    s.events_task = app.runtime->spawn(tag_events_task(std::move(env)));
  } else if (!run && s.events_task) {
    stop_tag_events(s);
  }
  TagDrainEnv env;
  env.time = app.time.get();
  env.register_key = [&app] {
    // The second field, the result sender, is left empty, so the outcome of the key registration
    // doesn't come back through the message queue.
    account::TagTaskEnv t{current_tag_client(app), {}, {}, app.tags.tag.generation, nullptr};
    app.runtime->spawn(account::tag_register_key_task(std::move(t))).detach();
  };
  // Returning false leaves identity_ready unset, so the load is tried again with the next profile
  // or claim answer. Until then the process has no identity seed from here.
  env.load_identity = [] {
    auto seed = account::identity_seed();
    if (!seed) {
      diag::line("[tag] identity key unavailable (" + seed.error().text + ") — transfers verify via SAS only");
      return false;
    }
    core::set_identity_seed(std::span<const uint8_t, core::kIdentitySeedSize>(*seed));
    return true;
  };
  // Draining comes before the lines below so that what it leaves is passed on in the same call.
  // The event stream was decided earlier, so a profile that arrives now starts it on the next
  // call.
  drain_tag_messages(s, env);
  // Emptying the update as it is read matters: left in place, it would overwrite the user's own
  // switch again on every call.
  if (s.settings_enabled_update) app.settings.tag_enabled = *std::exchange(s.settings_enabled_update, std::nullopt);
  if (s.claimed_toast) set_flash(app, *std::exchange(s.claimed_toast, std::nullopt));
  for (auto& n : std::exchange(s.notices, {})) push_notice(app, std::move(n));
  for (auto& n : f.pins->take_notices()) push_notice(app, std::move(n));
}

// What the offer dialog reads: the queue of offers to answer, the contacts and the pinned tags.
void feed_offer_dialog(AppState& app) {
  TagUiState& s = app.tags.tag;
  if (!app.offers.service) app.offers.service = std::make_shared<FrameOfferService>(app);
  while (!s.offer_prompts.empty()) {
    TagEvent e = std::move(s.offer_prompts.front());
    s.offer_prompts.pop_front();
    // The same id is queued once, so the dialog doesn't ask twice about one offer.
    const bool queued = std::any_of(app.offers.incoming.begin(), app.offers.incoming.end(),
                                    [&](const TagEvent& x) { return x.id == e.id; });
    if (!queued) app.offers.incoming.push_back(std::move(e));
  }
  // Contacts and pins are rebuilt from scratch each time, which lets removed ones disappear
  // without being tracked.
  app.offers.contacts.clear();
  for (const Contact& c : s.contacts) {
    // Any state other than the two named ones is shown as PendingIn.
    ContactState st = c.state == account::ContactState::Trusted      ? ContactState::Trusted
                      : c.state == account::ContactState::PendingOut ? ContactState::PendingOut
                                                                      : ContactState::PendingIn;
    // Keys are normalized, so a lookup has to normalize its tag in the same way.
    app.offers.contacts[normalize_tag(c.tag)] = st;
  }
  app.offers.pinned.clear();
  for (const auto& [tag, pin] : s.pin_list) app.offers.pinned.insert(tag);
}

rt::Task<void> complete_offer_task(account::TagClient client, std::string offer_id) {
  auto r = co_await account::tag_offer_complete(client, std::move(offer_id));
  if (!r) diag::line("[tag] offer complete: " + account::tag_error_text(r.error()));
}

// Returns false when the send couldn't start. The offer then stays in its slot, since the slots
// are cleared only after a successful start, and start_ready_offer can try again.
bool start_offer_send(AppState& app, const AcceptedOffer& offer) {
  if (!app.runners) return false;
  set_page(app, Page::Send);
  app.session_pending->with([&](SessionPending& p) { p = SessionPending{offer.peer, false}; });
  // Shared by the delivered callback and offer_upkeep, either of which may report the offer
  // complete. Whoever first swaps it to true reports, and the other sees true and does nothing.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> delivered;
  if (app.runtime)
    delivered = [ex = app.runtime->executor(), client = current_tag_client(app), id = offer.offer_id, done] {
      if (!done->exchange(true)) rt::spawn(ex, complete_offer_task(client, id)).detach();
    };
  auto started = app.runners->start_send(offer.room, app.catalog, false, std::move(delivered));
  if (!started) {
    push_notice(app, started.error().message());
    return false;
  }
  TagFrame& f = app.tags;
  // Direction 0 is an own offer and 1 an incoming one. An incoming offer in this slot isn't the
  // one being sent, so it stays.
  if (f.accepted_offer && f.accepted_offer->direction == 0) f.accepted_offer.reset();
  f.parked_offer.reset();
  // The offer is still read after both slots were reset, so the caller must pass a copy and not a
  // reference into either slot.
  f.sending_offer_id = offer.offer_id;
  f.sending_offer_done = std::move(done);
  app.code = (*started)->code;
  app.session_on_lan = false;
  begin_transfer(app, Page::Send, (*started)->progress);
  return true;
}

// The own offer's acceptance taken: sent at once when nothing runs, else it waits for Send.
void take_own_acceptance(AppState& app, const AcceptedOffer& own, bool told) {
  TagFrame& f = app.tags;
  f.accepted_offer = own;
  if (session_active(app.session)) {
    if (!told)
      push_notice(app, with_tag("offer.accepted_start", "{tag} accepted your offer — press Send to start the transfer.", own.peer));
  } else {
    f.outgoing_offer.reset();
    start_offer_send(app, own);
  }
}

void start_offer_receive(AppState& app) {
  set_page(app, Page::Receive);
  app.code.clear();
  start_receive(app);
}

// Contact file offers.
void offer_upkeep(AppState& app) {
  TagFrame& f = app.tags;
  TagUiState& s = f.tag;
  const bool signed_in = s.state_account.has_value();
  // Set by reset_tag_state, which sees only the TagUiState and leaves the offer fields of the
  // frame to be cleared here.
  const bool flagged = std::exchange(s.offers_reset_pending, false);
  if (flagged || !signed_in) {
    // A reset asked for (a sign-out or another profile), or offers left from the last account.
    const bool reset = flagged || f.outgoing_offer || f.accepted_offer;
    f.outgoing_offer.reset();
    f.accepted_offer.reset();
    f.parked_offer.reset();
    f.offer_target.reset();
    f.offer_creating = false;
    // Without the reset condition a signed-out app would wipe the pending session on every call,
    // including one that has nothing to do with tags. A running session keeps its own.
    if (reset && !session_active(app.session))
      app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  }
  // Taken out when its transfer ends, so that an offer is reported complete once, and only when
  // that transfer delivered.
  if (f.sending_offer_id && app.runners && app.runtime && !app.runners->active(ActivityKind::Send)) {
    std::string id = *std::exchange(f.sending_offer_id, std::nullopt);
    const auto done = std::exchange(f.sending_offer_done, nullptr);
    const auto send = app.runners->send();
    // The shared flag is swapped last, so it is claimed only when something was delivered. A
    // missing flag counts as not yet reported.
    if (send && send->progress && send->progress->delivered_any() && !(done && done->exchange(true)))
      app.runtime->spawn(complete_offer_task(current_tag_client(app), std::move(id))).detach();
  }
  if (f.receiving_offer_id && app.runners && app.runtime && !app.runners->active(ActivityKind::Receive)) {
    std::string id = *std::exchange(f.receiving_offer_id, std::nullopt);
    const auto recv = app.runners->receive();
    if (recv && recv->succeeded->load() && recv->progress && recv->progress->file_rows().empty())
      app.runtime->spawn(complete_offer_task(current_tag_client(app), std::move(id))).detach();
  }
  // The outer optional says that an answer has arrived, and the result inside says whether the
  // offer was created. Both cases end the creating state.
  if (auto created = std::exchange(s.created_offer, std::nullopt)) {
    f.offer_creating = false;
    if (*created) {
      f.outgoing_offer = std::move(**created);
      f.outgoing_accepted = false;
      // Keeps the list most recent first without duplicates. With ten tags held, an eleventh goes
      // to the front and the last one falls off, and sending to a known tag only moves it forward.
      std::erase(f.recent_tags, f.outgoing_offer->to);
      f.recent_tags.insert(f.recent_tags.begin(), f.outgoing_offer->to);
      if (f.recent_tags.size() > kRecentTags) f.recent_tags.pop_back();
    } else {
      push_notice(app, account::tag_error_text(created->error()));
    }
  }
  // An expires_at below 1 means no local expiry. With expires_at 1000 the offer still waits at
  // 1060 and is dropped at 1061. An accepted offer no longer expires here.
  if (f.outgoing_offer && !f.outgoing_accepted && f.outgoing_offer->expires_at >= 1 &&
      unix_now(f) > f.outgoing_offer->expires_at + kOfferGrace) {
    push_notice(app, with_tag("offer.expired", "Your offer to {tag} expired without an answer.", f.outgoing_offer->to));
    f.outgoing_offer.reset();
  }
  const bool receive_waits = f.accepted_offer && f.accepted_offer->direction == 1;
  // Once no incoming offer holds the slot, the parked one moves into it, and it is sent at once if
  // no session runs. This goes before the new acceptances so that the older one is served first.
  if (f.parked_offer && !receive_waits) take_own_acceptance(app, *std::exchange(f.parked_offer, std::nullopt), true);
  for (TagEvent& e : std::exchange(s.accepted_offers, {})) {
    // Acceptances of anything but the current outgoing offer, and those without a room to send to,
    // are dropped for good, as the list is already emptied.
    if (!f.outgoing_offer || e.id != f.outgoing_offer->offer_id || e.room.empty()) continue;
    // Whose key the transfer checks is the offer's own tag, whatever the event names.
    const std::string peer = f.outgoing_offer->to;
    if (!e.from.empty() && normalize_tag(e.from) != normalize_tag(peer))
      diag::line("[tag] offer " + e.id + " accepted by another tag than it was sent to; checking @" + peer);
    const AcceptedOffer own{e.room, peer, e.id, 0};
    f.outgoing_accepted = true;
    if (f.accepted_offer && f.accepted_offer->direction == 1) {
      // The incoming offer's receive keeps its place; ours is told now and waits beside it.
      f.parked_offer = own;
          push_notice(app, with_tag("offer.accepted_start", "{tag} accepted your offer — press Send to start the transfer.", peer));
      continue;
    }
    take_own_acceptance(app, own, false);
  }
  for (const std::string& id : std::exchange(s.closed_offer_ids, {})) {
    // The offer may sit in any of these places, and in two at once when it was accepted during a
    // session, so all of them are checked.
    if (f.outgoing_offer && f.outgoing_offer->offer_id == id) f.outgoing_offer.reset();
    if (f.accepted_offer && f.accepted_offer->offer_id == id) f.accepted_offer.reset();
    if (f.parked_offer && f.parked_offer->offer_id == id) f.parked_offer.reset();
    drop_dialog_offer(app, id);
  }
  if (auto r = std::exchange(s.accept_result, std::nullopt)) {
    // The own offer may have become ready after the accept request went out. It keeps its slot,
    // and the incoming answer is not stored.
    if (const AcceptedOffer* own = ready_own_offer(f); own && !r->error) {
      push_notice(app, with_tag("offer.send_ready_first",
                                "Your offer to {tag} is ready to send — start or cancel it before accepting an incoming offer.",
                                own->peer));
    } else if (r->error) {
      push_notice(app, *r->error);
    } else {
      // The result is present whenever error is empty, because apply_task sets one or the other.
      f.accepted_offer = AcceptedOffer{r->result->room, r->from, r->offer_id, 1};
      if (session_active(app.session))
        push_notice(app, with_tag("offer.accepted_ready", "Ready to receive from {tag} — press Receive to start.", r->from));
      else
        start_offer_receive(app);
    }
  }
  // Being on the Receive page with nothing on top counts as having seen the offers.
  if (app.page == Page::Receive && !any_overlay(app)) s.unseen_offers = 0;
}

// The limit counts decoded characters, not bytes, so a multi-byte one is not split. With limit 3,
// "héllo" stops at byte 4 and gives "hél…", while a text of exactly three characters comes back
// whole.
std::string cut_chars(std::string_view text, size_t limit) {
  size_t i = 0, n = 0;
  char32_t cp;
  while (i < text.size() && n < limit) {
    size_t len = utf8::decode(text, i, cp);
    // A length of 0 from the decoder still advances one byte, otherwise the loop would stay on
    // that byte until the limit was used up.
    i += len ? len : 1;
    ++n;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

bool has_row(const ChatEntry& e, std::string_view id) {
  return std::any_of(e.messages.begin(), e.messages.end(), [&](const ChatMessage& r) { return r.id == id; });
}

void chat_events(AppState& app, WindowHost& host) {
  ChatState& chat = app.chat;
  // reset_tag_frame leaves preferences alone, so once signed out, leftover conversations cause the
  // whole chat state to be replaced by what the preferences loader gives.
  if (!app.tags.tag.state_account && (chat.selected || !chat.entries.empty())) chat = load_chat_prefs();
  // Runs on every call while the contacts are open. The 15 seconds and the in-flight mark in
  // refresh_contacts keep that from becoming a stream of requests.
  if (contacts_open(app) && app.runtime) FrameOfferService(app).refresh_contacts(std::chrono::seconds(15));
  const bool focused = host.focused();
  for (TagEvent& e : std::exchange(app.tags.tag.chat_events, {})) {
    if (e.kind == "messageDeleted") {
      ChatEntry& entry = chat_entry(chat, e.from);
      std::erase_if(entry.messages, [&](const ChatMessage& r) { return r.id == e.id; });
      // A reply being written to the deleted message loses its quote, and below a pin on it is
      // removed and saved.
      if (entry.reply_to && entry.reply_to->first == e.id) entry.reply_to.reset();
      if (chat_pref(chat, e.from).pinned_msg_id == e.id) {
        ChatPref& p = chat.prefs[e.from];
        p.pinned_msg_id.clear();
        p.pinned_msg_body.clear();
        save_chat_prefs(chat.prefs);
      }
      continue;
    }
    if (e.from.empty() || e.body.empty()) continue;
    const bool visible = focused && contacts_open(app) && chat.selected == e.from;
    const ChatPref p = chat_pref(chat, e.from);
    // Messages the user deleted or cleared earlier can come again in a replay. They are filtered
    // before chat_entry, so they don't create an empty conversation.
    if (std::find(p.deleted.begin(), p.deleted.end(), e.id) != p.deleted.end()) continue;
    if (e.replay && e.ts >= 1 && e.ts <= p.cleared_ts) continue;
    ChatEntry& entry = chat_entry(chat, e.from);
    if (has_row(entry, e.id)) continue;
    // The event is given no sequence number. The 0 stored here is passed over when chat_results
    // works out the oldest sequence held.
    entry.messages.push_back(ChatMessage{e.id, e.body, 0, e.ts, false, false, false});
    entry.last_activity = std::max(entry.last_activity, e.ts);
    if (visible)
      chat.scroll_to_newest = true;
    else
      ++entry.unread;
    // A replayed message counts as unread but raises no notification, and neither does one from a
    // muted contact or one already on screen.
    if (visible || e.replay || p.muted) continue;
    notify(app, host, with_tag("chat.message_notif", "New message from {tag}", e.from),
           cut_chars(clean_outside_text(e.body), kChatNotifyChars), OpenChat{e.from});
  }
}

void chat_results(AppState& app) {
  ChatState& chat = app.chat;
  TagUiState& s = app.tags.tag;
  for (SendOutcome& r : std::exchange(s.send_results, {})) {
    ChatEntry& e = chat_entry(chat, r.peer);
    auto row = std::find_if(e.messages.begin(), e.messages.end(), [&](const ChatMessage& x) { return x.id == r.temp_id; });
    if (r.sent) {
      if (row != e.messages.end()) {
        // The temporary id gives way to the service's id, so a replay or a deletion of the same
        // message finds this row.
        row->id = r.sent->id;
        row->ts = r.sent->ts;
        row->pending = false;
      }
      e.last_activity = std::max(e.last_activity, r.sent->ts);
    } else {
      if (row != e.messages.end()) {
        row->pending = false;
        row->failed = true;
      }
      push_notice(app, tr_fill("chat.send_failed", "Message not sent: {err}", {{"err", r.error.value_or("")}}));
    }
  }
  for (HistoryOutcome& h : std::exchange(s.history_results, {})) {
    ChatEntry& e = chat_entry(chat, h.peer);
    if (!h.page) {
      // Clearing both marks lets the history be requested again after a failure.
      e.history_loaded = e.history_loading = false;
      push_notice(app, h.error.value_or(""));
      continue;
    }
    const ChatPref p = chat_pref(chat, h.peer);
    e.history_loaded = true;
    e.history_loading = false;
    // A full page suggests that older messages exist. The check against cleared_seq at the end can
    // still turn this off.
    e.has_more = h.page->size() >= kChatPageSize;
    std::vector<ChatMessage> kept;
    int64_t newest = 0;
    // The page is read from its last row to its first, and the rows kept go in front of those
    // already held, so the page is expected newest first.
    for (auto it = h.page->rbegin(); it != h.page->rend(); ++it) {
      // A ts of 0 means the time is unknown, so such a row can be cleared only by its sequence
      // number.
      if (it->seq <= p.cleared_seq || (it->ts != 0 && it->ts <= p.cleared_ts)) continue;
      if (std::find(p.deleted.begin(), p.deleted.end(), it->id) != p.deleted.end() || has_row(e, it->id)) continue;
      if (std::any_of(kept.begin(), kept.end(), [&](const ChatMessage& k) { return k.id == it->id; })) continue;
      kept.push_back(ChatMessage{it->id, it->body, it->seq, it->ts, it->outgoing, false, false});
      newest = std::max(newest, it->ts);
    }
    if (!kept.empty()) {
      e.last_activity = std::max(e.last_activity, newest);
      kept.insert(kept.end(), e.messages.begin(), e.messages.end());
      e.messages = std::move(kept);
    }
    // The lowest sequence is taken over the whole page, including rows skipped above. Otherwise a
    // page of only deleted messages would leave oldest_seq where it was and paging would not
    // advance.
    std::optional<int64_t> low;
    for (const auto& m : *h.page)
      if (m.seq >= 1 && (!low || m.seq < *low)) low = m.seq;
    for (const auto& r : e.messages)
      if (r.seq >= 1 && (!low || r.seq < *low)) low = r.seq;
    if (low) e.oldest_seq = low;
    // Anything older was cleared by the user. With cleared_seq 40 and oldest_seq 41, the next
    // older message is 40, so there is nothing more to show.
    if (e.oldest_seq && p.cleared_seq + 1 >= *e.oldest_seq) e.has_more = false;
  }
  for (auto& [peer, err] : std::exchange(s.delete_failures, {})) {
    push_notice(app, tr_fill("chat.delete_failed", "Message not deleted: {err}", {{"err", err}}));
    // Loads the newest page again so that the message can reappear if its row is gone. Rows still
    // held are skipped by id.
    load_chat_history(app, peer, std::nullopt);
  }
  for (auto& [tag, err] : std::exchange(s.contact_op_errors, {})) push_notice(app, shown_tag(tag) + ": " + err);
}

void contact_notifications(AppState& app, WindowHost& host) {
  for (TagEvent& e : std::exchange(app.tags.tag.notify_events, {})) {
    if (e.kind == "contactRequest") {
      notify(app, host, with_tag("chat.contact_request_notif", "{tag} wants to add you as a contact", e.from), "",
             OpenChat{e.from});
    } else if (e.kind == "contactAccepted") {
      notify(app, host, with_tag("chat.contact_accepted_notif", "{tag} accepted your contact request", e.from), "",
             OpenChat{e.from});
    } else if (e.kind == "offer") {
      // Looked up with find so that an offer from an unknown tag doesn't add a preference entry.
      // Muting is applied to offers here, not to contact requests or acceptances.
      auto p = app.chat.prefs.find(e.from);
      if (p != app.chat.prefs.end() && p->second.muted) continue;
      notify(app, host, with_tag("notif.offer", "Incoming files from {tag}", e.from), first_names_preview(e),
             ShowReceive{});
    }
  }
}

}  // namespace

// May replace the cached client when the address has changed or its set-up failed, so callers ask
// for it at each use instead of keeping one.
account::TagClient current_tag_client(AppState& app) {
  return tag_client(app.tags.tag, app.settings.signal, app.tags.client_options);
}

// Creates an empty conversation when the tag has none yet.
ChatEntry& chat_entry(ChatState& chat, const std::string& tag) { return chat.entries[tag]; }

void load_chat_history(AppState& app, const std::string& peer, std::optional<int64_t> before) {
  if (!app.runtime) return;
  start_tag_task(app.tags.tag, *app.runtime, app.repaint, current_tag_client(app),
                 [peer, before](account::TagTaskEnv env) { return account::tag_history_task(std::move(env), peer, before); });
}

void accept_offer(AppState& app, const TagEvent& offer, bool also_trust) {
  if (!app.runtime) return;
  // The folder is needed before accepting, because offer_upkeep may start the receive as soon as
  // the service answers. If the user picks none, nothing is sent and the offer stays open.
  if (app.settings.out_dir.empty()) {
    auto folder = app.desktop ? app.desktop->pick_folder("") : std::nullopt;
    if (!folder) return;
    app.settings.out_dir = *folder;
  }
  start_tag_task(app.tags.tag, *app.runtime, app.repaint, current_tag_client(app),
                 [id = offer.id, from = offer.from, also_trust](account::TagTaskEnv env) {
                   return account::tag_offer_accept_task(std::move(env), id, from, also_trust);
                 });
  TagUiState& s = app.tags.tag;
  drop_offer(s, offer.id);
  drop_dialog_offer(app, offer.id);
  // The count is unsigned, so the subtraction is limited to what is there and stops at 0.
  s.unseen_offers -= std::min<uint64_t>(s.unseen_offers, 1);
}

void decline_offer(AppState& app, const std::string& offer_id) {
  if (!app.runtime) return;
  // Nothing waits for the answer: the offer leaves the lists below whether or not the service can
  // be reached.
  app.runtime->spawn(account::tag_offer_decline_task(current_tag_client(app), offer_id)).detach();
  TagUiState& s = app.tags.tag;
  if (drop_offer(s, offer_id) > 0) s.unseen_offers -= std::min<uint64_t>(s.unseen_offers, 1);
  drop_dialog_offer(app, offer_id);
}

// The accepted slot comes before the parked one. The pointer leads into the frame and is stale as
// soon as that slot is reset.
const AcceptedOffer* ready_own_offer(const TagFrame& f) {
  if (f.accepted_offer && f.accepted_offer->direction == 0) return &*f.accepted_offer;
  return f.parked_offer ? &*f.parked_offer : nullptr;
}

// Gives the reason why an incoming offer can't be accepted now, or nothing when it can.
std::optional<std::string> offer_accept_refusal(const AppState& app) {
  if (session_active(app.session)) return tr("offer.busy_later");
  if (const AcceptedOffer* own = ready_own_offer(app.tags))
    return with_tag("offer.send_ready_first",
                    "Your offer to {tag} is ready to send — start or cancel it before accepting an incoming offer.", own->peer);
  return std::nullopt;
}

bool start_ready_offer(AppState& app) {
  const AcceptedOffer* ready = ready_own_offer(app.tags);
  if (!ready || session_active(app.session)) return false;
  // Copied because start_offer_send resets the slot this pointer leads into and reads the offer
  // afterwards.
  const AcceptedOffer offer = *ready;
  app.tags.outgoing_offer.reset();
  return start_offer_send(app, offer);
}

void create_offer(AppState& app) {
  TagFrame& f = app.tags;
  if (!f.offer_target || !app.runtime || !app.catalog) return;
  std::vector<account::OfferFile> files;
  // The offer lists names and sizes from a snapshot, so later changes to the catalog don't alter
  // an offer already being created.
  for (const auto& row : catalog::catalog_snapshot(*app.catalog)) files.push_back({row.name, row.size});
  if (files.empty()) return;
  // Cleared by offer_upkeep when the answer arrives or the offers are reset.
  f.offer_creating = true;
  start_tag_task(f.tag, *app.runtime, app.repaint, current_tag_client(app),
                 [to = *f.offer_target, files](account::TagTaskEnv env) {
                   return account::tag_offer_create_task(std::move(env), to, files);
                 });
}

void tag_upkeep(AppState& app) {
  service_upkeep(app);
  feed_offer_dialog(app);
}

void contact_steps(AppState& app, WindowHost& host) {
  // Offers go first because they may set unseen_offers to 0, and the badge copy below has to be
  // taken after that.
  offer_upkeep(app);
  chat_events(app, host);
  chat_results(app);
  contact_notifications(app, host);
  app.tag_state.unseen_offers = app.tags.tag.unseen_offers;  // what the rail's badge shows
}

TagSettingsView tag_settings_view(const AppState& app) {
  const TagUiState& s = app.tags.tag;
  TagSettingsView v;
  if (s.my_tag) {
    v.tag_line = fill_placeholders(tr("tag.settings_current"), {{"tag", shown_tag(*s.my_tag)}});
    // Offline is shown only while the switch is on, since a switched-off inbox has no stream by
    // choice.
    v.inbox_offline = app.settings.tag_enabled && !s.events_online;
  } else {
    v.tag_line = tr("tag.settings_unclaimed");
    v.choose_button = own_tag_view(app).choose;
  }
  return v;
}

// Only the list is replaced here. The dialog's set of pinned tags follows at the next
// feed_offer_dialog.
void reload_pins_view(AppState& app) { app.tags.tag.pin_list = app.tags.pins->list(); }

void choose_tag(AppState& app) { app.tags.tag.claim_requested = true; }

void set_tag_enabled(AppState& app, bool on) {
  TagUiState& s = app.tags.tag;
  app.settings.tag_enabled = on;
  // Both flags are set because service_upkeep needs both to run the stream. Without the second,
  // switching on would wait for the service's answer.
  s.tag_enabled = on;
  if (!s.my_tag) return;
  // Must come before the task below is started: stopping raises the generation, and a task started
  // earlier would carry the old one and have its answer dropped by the drain.
  if (!on && s.events_task) stop_tag_events(s);
  if (!app.runtime) return;
  start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app),
                 [on](account::TagTaskEnv env) { return account::tag_settings_task(std::move(env), on); });
}

}  // namespace vorna::app
