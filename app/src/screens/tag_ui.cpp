/*
 * Holds the state behind the tag screens and carries results from background tasks into it. A task
 * started by start_tag_task or contact_op posts its result, marked with the generation at its
 * start, to the queue in TagUiState and asks for a repaint. drain_tag_messages takes the queue in
 * the caller's own time, drops messages of another generation and passes the rest to apply_task or
 * apply_event. These update fields or fill lists for the caller to consume. Raising the generation
 * in stop_tag_events is what cuts off work started earlier.
 */
#include "vorna/app/screens/tag_ui.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "vorna/app/i18n.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/peertext.hpp"

namespace vorna::app {

namespace {

using account::TagError;
using account::TagTaskResult;
using account::tag_error_text;

// Joins several lambdas into one visitor for std::visit. A variant alternative that none of them
// accepts is a compile error, so a new message kind can't be forgotten.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void reset_claim_dialog(TagUiState& s) {
  s.claim_name.clear();
  s.claim_suggestions.clear();
  s.claim_state = ClaimState{};
  s.claim_edited_at.reset();
  s.claim_requested = s.claim_later = s.claim_prompt_shown = false;
  s.suggestions_requested = false;  // the suggestions cleared above are fetched again when it shows
}


void load_identity(TagUiState& s, const TagDrainEnv& env) {
  // Loads at most once per reset: a failed load leaves identity_ready false, and the next profile
  // or claim answer tries again.
  if (s.identity_ready || !env.load_identity) return;
  s.identity_ready = env.load_identity();
}

template <class T>
std::optional<std::string> error_of(const account::TagResult<T>& r) {
  if (r) return std::nullopt;
  return tag_error_text(r.error());
}

bool in_list(const std::vector<TagEvent>& list, auto&& match) {
  return std::any_of(list.begin(), list.end(), match);
}

void apply_task(TagUiState& s, const TagDrainEnv& env, TagTaskResult::Kind& kind) {
  std::visit(
      Overload{
          [&](TagTaskResult::Profile& m) {
            s.profile_in_flight = false;
            if (!m.result) {
              auto k = m.result.error().kind;
              // These are definite answers, not failures: there is no tag here, so the profile
              // counts as loaded and isn't requested again. Other errors leave profile_loaded
              // false, and service_upkeep asks again later.
              if (k == TagError::Kind::NotFound || k == TagError::Kind::Unsupported) {
                s.profile_loaded = s.tag_unsupported = true;
                s.my_tag.reset();
              } else {
                diag::line("[tag] profile fetch failed: " + tag_error_text(m.result.error()));
              }
              return;
            }
            s.profile_loaded = true;
            s.tag_unsupported = false;
            if (!m.result->claimed) {
              s.my_tag.reset();
              return;
            }
            s.my_tag = m.result->tag;
            s.tag_enabled = m.result->enabled;
            // TagUiState can't reach the app settings, so the value is left here for
            // service_upkeep to copy over.
            s.settings_enabled_update = m.result->enabled;
            load_identity(s, env);
            if (m.result->has_key) {
              s.key_registered = true;
            } else if (!s.key_registered) {
              // Set before the registration is started, so a later profile that still reports no
              // key doesn't start a second one.
              s.key_registered = true;
              if (env.register_key) env.register_key();
            }
          },
          [&](TagTaskResult::Availability& m) {
            // Only the answer for the name being checked counts. If the check has moved from "ann"
            // to "anna", the late answer for "ann" is ignored.
            if (s.claim_state.phase != ClaimState::Phase::Checking || s.claim_state.name != m.tag) return;
            if (m.result) {
              s.claim_state = m.result->available
                                  ? ClaimState{ClaimState::Phase::Available, m.tag, {}, {}}
                                  : ClaimState{ClaimState::Phase::Taken, m.tag, m.result->suggestions, {}};
            } else if (m.result.error().kind == TagError::Kind::Taken) {
              // A check may report a taken name as an error instead of a result, and the dialog
              // shows both in the same way.
              s.claim_state = ClaimState{ClaimState::Phase::Taken, m.tag, m.result.error().suggestions, {}};
            } else {
              s.claim_state = ClaimState{ClaimState::Phase::Failed, {}, {}, tag_error_text(m.result.error())};
            }
          },
          [&](TagTaskResult::Suggestions& m) { s.claim_suggestions = std::move(m.suggestions); },
          [&](TagTaskResult::Claim& m) {
            if (!m.result) {
              if (m.result.error().kind == TagError::Kind::Taken)
                s.claim_state = ClaimState{ClaimState::Phase::Taken, m.tag, m.result.error().suggestions, {}};
              else
                s.claim_state = ClaimState{ClaimState::Phase::Failed, {}, {}, tag_error_text(m.result.error())};
              return;
            }
            // The service's spelling of the tag wins, and the requested name is used when it sends
            // none.
            s.my_tag = m.result->tag ? *m.result->tag : m.tag;
            s.tag_enabled = m.result->enabled;
            s.settings_enabled_update = m.result->enabled;
            // Keeps later profile answers from starting a separate key registration after a claim.
            s.key_registered = true;
            load_identity(s, env);
            s.claimed_toast = tr_fill("tag.claimed_toast", "You are {tag} now", {{"tag", shown_tag(*s.my_tag)}});
            reset_claim_dialog(s);
          },
          [&](TagTaskResult::Settings& m) {
            if (m.result)
              s.tag_enabled = *m.result;
            else
              s.notices.push_back(m.result.error());
          },
          [&](TagTaskResult::Resolve& m) {
            // NotFound leaves both found and error empty, which is how the reader tells an unknown
            // tag from a failed lookup.
            s.resolve_in_flight = false;
            ResolveOutcome out{m.tag, std::nullopt, std::nullopt};
            if (m.result)
              out.found = *m.result;
            else if (m.result.error().kind != TagError::Kind::NotFound)
              out.error = tag_error_text(m.result.error());
            s.resolve_result = std::move(out);
          },
          [&](TagTaskResult::History& m) {
            HistoryOutcome out{m.peer, m.before, std::nullopt, error_of(m.result)};
            if (m.result) out.page = std::move(*m.result);
            s.history_results.push_back(std::move(out));
          },
          [&](TagTaskResult::MessageSent& m) {
            SendOutcome out{m.peer, m.temp_id, std::nullopt, error_of(m.result)};
            if (m.result) out.sent = *m.result;
            s.send_results.push_back(std::move(out));
          },
          [&](TagTaskResult::MessageDeleted& m) {
            // Success needs no entry. chat_results reloads the peer's history for the failures
            // listed here.
            if (m.error) s.delete_failures.emplace_back(m.peer, *m.error);
          },
          [&](TagTaskResult::OfferCreated& m) { s.created_offer = std::move(m.result); },
          [&](TagTaskResult::OfferAccepted& m) {
            AcceptOutcome out{m.offer_id, m.from, std::nullopt, error_of(m.result)};
            if (m.result) out.result = *m.result;
            s.accept_result = std::move(out);
          },
          [&](TagTaskResult::Contacts& m) {
            s.contacts_in_flight = false;
            // Set after a failure too, so a failed fetch also waits for the minimum interval
            // before the next one. The old contacts stay in that case.
            s.contacts_fetched_at = env.time ? env.time->now() : Clock::now();
            if (m.result)
              s.contacts = std::move(*m.result);
            else
              diag::line("[tag] contacts fetch failed: " + tag_error_text(m.result.error()));
          },
      },
      kind);
}

// Events with the replay mark update the lists but raise no prompt, notification or notice. The
// event may be moved from, so the caller must not use it afterwards.
void apply_event(TagUiState& s, TagEvent& e) {
  const auto same_id = [&](const TagEvent& x) { return x.id == e.id; };
  if (e.kind == "offer") {
    // The inbox serves as the record of offers already seen. A repeated id stops here, before it
    // can raise the count or prompt again.
    if (in_list(s.inbox, same_id)) return;
    if (!e.replay) {
      s.offer_prompts.push_back(e);
      ++s.unseen_offers;
      s.notify_events.push_back(e);
    }
    s.inbox.push_back(std::move(e));
  } else if (e.kind == "contactRequest") {
    // Requests are matched by sender and not by id, so a contact who asks twice has one entry.
    if (in_list(s.inbox, [&](const TagEvent& x) { return x.kind == "contactRequest" && x.from == e.from; })) return;
    if (!e.replay) s.notify_events.push_back(e);
    s.inbox.push_back(std::move(e));
  } else if (e.kind == "offerAccepted") {
    if (in_list(s.accepted_offers, same_id)) return;
    s.accepted_offers.push_back(std::move(e));
  } else if (e.kind == "offerDeclined" || e.kind == "offerCanceled") {
    // Passed on because the frame and the offer dialog hold copies of the offer that can't be
    // reached from here.
    if (!e.id.empty()) s.closed_offer_ids.push_back(e.id);
    // An acceptance still waiting in the list is withdrawn, so a closed offer isn't started from
    // it.
    std::erase_if(s.accepted_offers, same_id);
    const size_t removed = drop_offer(s, e.id);
    // Limited to the current count: with 1 unseen and 2 removed the result is 0, where a plain
    // unsigned subtraction would wrap to a huge number.
    s.unseen_offers -= std::min<uint64_t>(s.unseen_offers, removed);
    if (!e.replay && !e.from.empty()) {
      const bool declined = e.kind == "offerDeclined";
      s.notices.push_back(tr_fill(declined ? "offer.declined_by" : "offer.canceled_by",
                                  declined ? "{tag} declined your file offer." : "{tag} canceled their file offer.",
                                  {{"tag", shown_tag(e.from)}}));
    }
  } else if (e.kind == "message" || e.kind == "messageDeleted") {
    s.chat_events.push_back(std::move(e));
  } else if (e.kind == "contactAccepted") {
    // Forgetting the fetch time makes the next refresh_contacts go ahead without waiting for its
    // interval, so the new contact shows up.
    s.contacts_fetched_at.reset();
    if (!e.replay) s.notify_events.push_back(std::move(e));
  }
}

}  // namespace

TagUiState::TagUiState() {
  // The largest possible capacity means that in practice a sender isn't refused because the queue
  // is full.
  auto [tx, rx] = rt::channel<TagUiMessage>(std::numeric_limits<size_t>::max());
  tag_sender = std::move(tx);
  tag_receiver = std::move(rx);
}

// Returns how many entries left the inbox. Removed prompts aren't counted, so callers can use the
// result to lower unseen_offers.
size_t drop_offer(TagUiState& s, std::string_view offer_id) {
  std::erase_if(s.offer_prompts, [&](const TagEvent& x) { return x.id == offer_id; });
  return std::erase_if(s.inbox, [&](const TagEvent& x) { return x.id == offer_id; });
}

void drain_tag_messages(TagUiState& s, const TagDrainEnv& env) {
  // Takes what is queued and returns without waiting, so it can run on every upkeep.
  while (auto m = s.tag_receiver.try_recv()) {
    // Left over from before a stop or reset, perhaps from another account, so it must not touch
    // the present state.
    if (m->generation != s.generation) continue;
    std::visit(Overload{
                   [&](TagTaskResult::Kind& k) { apply_task(s, env, k); },
                   [&](TagUiMessage::EventsOnline& o) {
                     s.events_online = true;
                     s.server_caps = std::move(o.caps);
                   },
                   [&](TagUiMessage::EventsOffline&) { s.events_online = false; },
                   [&](TagUiMessage::Event& e) { apply_event(s, e.event); },
                   [&](TagUiMessage::ContactOpDone& c) {
                     if (!c.result) {
                       s.contact_op_errors.emplace_back(c.tag, tag_error_text(c.result.error()));
                       return;
                     }
                     // The contact list has changed, so the next refresh may fetch at once, and
                     // the answered request leaves the inbox.
                     s.contacts_fetched_at.reset();
                     std::erase_if(s.inbox,
                                   [&](const TagEvent& x) { return x.kind == "contactRequest" && x.from == c.tag; });
                   },
               },
               m->kind);
  }
}

// The plain counter is compared by the drain and the shared one is handed to the event task, so
// the two must change together.
void bump_tag_generation(TagUiState& s) {
  ++s.generation;
  s.shared_generation->store(s.generation);
}

void stop_tag_events(TagUiState& s) {
  // Raised before the abort, so messages the task has already queued are dropped too. Answers of
  // other tasks still running go the same way, so anything whose answer is wanted must be started
  // after this call.
  bump_tag_generation(s);
  if (s.events_task) s.events_task->abort();
  s.events_task.reset();
  s.events_online = false;
  s.inbox.clear();
  s.offer_prompts.clear();
  s.unseen_offers = 0;
}

// Returns the state to that of a fresh sign-in. state_account and the cached client are left
// alone, because service_upkeep manages them itself.
void reset_tag_state(TagUiState& s) {
  stop_tag_events(s);
  s.my_tag.reset();
  s.tag_enabled = true;
  s.profile_loaded = s.tag_unsupported = s.profile_in_flight = false;
  s.profile_requested_at.reset();
  s.accepted_offers.clear();
  s.server_caps.reset();
  s.settings_enabled_update.reset();
  s.contacts.clear();
  s.pin_list.clear();
  s.contacts_fetched_at.reset();
  s.contacts_in_flight = false;
  s.closed_offer_ids.clear();
  s.chat_events.clear();
  s.send_results.clear();
  s.history_results.clear();
  s.notify_events.clear();
  s.contact_op_errors.clear();
  s.delete_failures.clear();
  s.resolve_result.reset();
  s.resolve_in_flight = false;
  s.created_offer.reset();
  s.accept_result.reset();
  reset_claim_dialog(s);
  s.suggestions_requested = false;
  s.key_registered = s.identity_ready = false;
  // The offers held by the frame are out of reach here, so offer_upkeep is asked to clear them on
  // its next run.
  s.offers_reset_pending = true;
}

// Returns a copy of the cached client, made anew when there is none or the address differs.
// client_url records the address, and service_upkeep compares it with the settings to notice a
// change of service.
account::TagClient tag_client(TagUiState& s, std::string_view signal_url, account::TagClientOptions options) {
  // A client whose set-up failed is made afresh at the next use.
  if (!s.cached_client || s.client_url != signal_url || !s.cached_client->http_client()) {
    s.cached_client.emplace(account::tag_client_new(signal_url, std::move(options)));
    s.client_url = std::string(signal_url);
  }
  return *s.cached_client;
}

namespace {

// Runs the task to its end and only then moves its results into the UI queue, each with the
// generation it carries. The arguments are taken by value because the coroutine outlives the call
// that started it.
rt::Task<void> forward_result(rt::Task<void> inner, rt::Receiver<TagTaskResult> results,
                              rt::Sender<TagUiMessage> out, RepaintHandle repaint) {
  co_await std::move(inner);
  while (auto r = results.try_recv()) (void)out.try_send(TagUiMessage{r->generation, std::move(r->kind)});
  // Asked for after the results are queued, so the frame it causes finds them there.
  if (repaint) repaint->request();
}

// Posts a message for success and failure alike. The generation is the one at the start, so an
// answer that arrives after a sign-out is dropped by the drain.
rt::Task<void> contact_op_task(account::TagClient client, ContactOp op, std::string tag, uint64_t generation,
                               rt::Sender<TagUiMessage> out, RepaintHandle repaint) {
  account::TagResult<void> r;
  switch (op) {
    case ContactOp::Request: r = co_await account::tag_contact_request(client, tag); break;
    case ContactOp::Accept: r = co_await account::tag_contact_accept(client, tag); break;
    case ContactOp::Decline: r = co_await account::tag_contact_decline(client, tag); break;
    case ContactOp::Remove: r = co_await account::tag_contact_remove(client, tag); break;
  }
  (void)out.try_send(TagUiMessage{generation, TagUiMessage::ContactOpDone{std::move(tag), std::move(r)}});
  if (repaint) repaint->request();
}

}  // namespace

// The starter is given its environment and called right here, on the caller's side. The generation
// is fixed at this moment, and the task's own channel is read by forward_result.
void start_tag_task(TagUiState& s, rt::Runtime& rt, const RepaintHandle& repaint, account::TagClient client,
                    TagTaskStarter start) {
  auto [tx, rx] = rt::channel<TagTaskResult>(4);
  account::TagTaskEnv env{std::move(client), std::move(tx), {}, s.generation, nullptr};
  rt.spawn(forward_result(start(std::move(env)), std::move(rx), s.tag_sender, repaint)).detach();
}

void refresh_contacts(TagUiState& s, rt::Runtime& rt, const RepaintHandle& repaint, const TimeSource& time,
                      std::string_view signal_url, std::chrono::seconds min_interval, TagPinStore& pins,
                      account::TagClientOptions options) {
  if (!s.state_account || s.tag_unsupported) return;
  // With an interval of 15 seconds, a call 14 seconds after the last fetch returns and one at 15
  // goes on. A fetch time ahead of the clock counts as recent. No fetch time means fetch now.
  if (s.contacts_fetched_at) {
    const Instant now = time.now();
    if (now < *s.contacts_fetched_at || now - *s.contacts_fetched_at < min_interval) return;
  }
  if (s.contacts_in_flight) return;
  // Cleared by the Contacts answer in apply_task or by reset_tag_state. Until then further calls
  // return early.
  s.contacts_in_flight = true;
  s.pin_list = pins.list();
  start_tag_task(s, rt, repaint, tag_client(s, signal_url, std::move(options)), account::tag_contacts_task);
}

void contact_op(TagUiState& s, rt::Runtime& rt, const RepaintHandle& repaint, std::string_view signal_url,
                ContactOp op, std::string tag, account::TagClientOptions options) {
  rt.spawn(contact_op_task(tag_client(s, signal_url, std::move(options)), op, std::move(tag), s.generation,
                           s.tag_sender, repaint))
      .detach();
}

// Tags come from other people, so they are cleaned before they are shown. The result is for
// display and not for use as a key.
std::string shown_tag(std::string_view tag) { return "@" + clean_outside_text(tag); }

// Uses steps of 1000, not 1024. For 1500000 the loop divides twice and gives "1.5 MB". TB is the
// last unit, so larger sizes only get a larger number.
std::string decimal_size_text(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int unit = -1;
  while (v >= 1000 && unit < 3) {
    v /= 1000;
    ++unit;
  }
  char buf[48];
  // Rounding happens after the unit is chosen, so 999999 bytes read "1000.0 KB" and not "1.0 MB".
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

// Shows up to three cleaned names. Five files a to e with 2500 bytes in total give "a, b, c, …
// (2.5 KB)". A total of 0 leaves the size out.
std::string first_names_preview(const TagEvent& offer) {
  std::string out;
  for (size_t i = 0; i < offer.files.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += clean_outside_text(offer.files[i].n);
  }
  if (offer.files.size() > 3) out += ", …";
  if (offer.total_bytes > 0) out += "  (" + decimal_size_text(offer.total_bytes) + ")";
  return out;
}

}  // namespace vorna::app
