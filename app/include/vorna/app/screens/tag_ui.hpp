#pragma once
// The window's @tag record: one channel that every @tag task and the event subscription report
// into, drained once per frame into the profile, the claim dialog's state, the contacts, the
// inbox of offers and contact requests, and one-frame lists the other screens take. Only the
// window thread touches the record; a task's message carries the generation it started under,
// and messages of another generation are dropped.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/app/format.hpp"
#include "vorna/account/tag_client.hpp"
#include "vorna/account/tag_records.hpp"
#include "vorna/account/tag_tasks.hpp"
#include "vorna/app/host.hpp"
#include "vorna/app/runners/tag_pins.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/signal/tagevent.hpp"

namespace vorna::app {

using account::Contact;
using signal::TagEvent;

struct TagUiMessage {
  struct EventsOnline {
    std::vector<std::string> caps;
  };
  struct Event {
    TagEvent event;
  };
  struct EventsOffline {};
  struct ContactOpDone {
    std::string tag;
    account::TagResult<void> result;
  };
  using Kind = std::variant<account::TagTaskResult::Kind, EventsOnline, Event, EventsOffline, ContactOpDone>;
  uint64_t generation = 0;
  Kind kind;
};

struct ClaimState {
  enum class Phase : uint8_t { Idle, Invalid, Checking, Available, Taken, Claiming, Failed };
  Phase phase = Phase::Idle;
  std::string name;
  std::vector<std::string> suggestions;  // Taken
  std::string error;                     // Failed
  bool operator==(const ClaimState&) const = default;
};

struct ResolveOutcome {
  std::string name;
  std::optional<account::ResolvedTag> found;  // none and no error: not found
  std::optional<std::string> error;
};
struct AcceptOutcome {
  std::string offer_id;
  std::string from;
  std::optional<account::AcceptResult> result;
  std::optional<std::string> error;
};
struct SendOutcome {
  std::string peer;
  std::string temp_id;
  std::optional<account::SentMessage> sent;
  std::optional<std::string> error;
};
struct HistoryOutcome {
  std::string peer;
  int64_t before = 0;
  std::optional<std::vector<account::ChatMessage>> page;
  std::optional<std::string> error;
};

struct TagUiState {
  TagUiState();

  // Channel and service client.
  rt::Sender<TagUiMessage> tag_sender;
  rt::Receiver<TagUiMessage> tag_receiver;
  std::optional<account::TagClient> cached_client;
  std::string client_url;

  // Account and profile.
  std::optional<std::string> state_account;
  bool profile_loaded = false, tag_unsupported = false, profile_in_flight = false;
  std::optional<Instant> profile_requested_at;
  std::optional<std::string> my_tag;
  bool tag_enabled = true;
  std::optional<bool> settings_enabled_update;
  bool identity_ready = false;
  bool key_registered = false;

  // Event subscription.
  uint64_t generation = 0;
  std::shared_ptr<std::atomic<uint64_t>> shared_generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<rt::JoinHandle<void>> events_task;
  bool events_online = false;
  std::optional<std::vector<std::string>> server_caps;

  // Contacts.
  std::vector<Contact> contacts;
  PinList pin_list;
  std::optional<Instant> contacts_fetched_at;
  bool contacts_in_flight = false;

  // Offers.
  std::vector<TagEvent> inbox;
  std::deque<TagEvent> offer_prompts;
  uint64_t unseen_offers = 0;
  std::vector<TagEvent> accepted_offers;
  std::vector<std::string> closed_offer_ids;
  std::optional<account::TagResult<account::OutgoingOffer>> created_offer;
  std::optional<AcceptOutcome> accept_result;
  bool offers_reset_pending = false;

  // The send panel's name lookup.
  std::optional<ResolveOutcome> resolve_result;
  bool resolve_in_flight = false;

  // Kept for one frame.
  std::vector<TagEvent> chat_events;
  std::vector<TagEvent> notify_events;
  std::vector<SendOutcome> send_results;
  std::vector<HistoryOutcome> history_results;
  std::vector<std::pair<std::string, std::string>> contact_op_errors;
  std::vector<std::pair<std::string, std::string>> delete_failures;
  std::vector<std::string> notices;

  // Claim dialog.
  std::string claim_name;
  std::vector<std::string> claim_suggestions;
  ClaimState claim_state;
  std::optional<Instant> claim_edited_at;
  bool claim_prompt_shown = false, claim_requested = false, claim_later = false;
  bool suggestions_requested = false;
  std::optional<std::string> claimed_toast;
};

// What the drain needs besides the record: the clock, and what starts the key registration
// (none: not started).
struct TagDrainEnv {
  const TimeSource* time = nullptr;
  std::function<void()> register_key;
  // Installs the account's identity seed; false (with the cause written) when it cannot be read.
  std::function<bool()> load_identity;
};

// Empties the channel into the record.
void drain_tag_messages(TagUiState& s, const TagDrainEnv& env);

// Raises the generation and publishes it.
void bump_tag_generation(TagUiState& s);
// The subscription stopped: generation raised, task aborted, inbox and prompts emptied.
void stop_tag_events(TagUiState& s);
// For another account or another signaling server: everything of the old one dropped.
void reset_tag_state(TagUiState& s);

// The one client per signaling address; rebuilt when the address changes.
account::TagClient tag_client(TagUiState& s, std::string_view signal_url, account::TagClientOptions options = {});

// Starts an account task whose one result goes onto the record's channel, then a repaint.
using TagTaskStarter = std::function<rt::Task<void>(account::TagTaskEnv)>;
void start_tag_task(TagUiState& s, rt::Runtime& rt, const RepaintHandle& repaint, account::TagClient client,
                    TagTaskStarter start);

// The contacts fetch, at most once per `min_interval` and never two at a time; the pins are
// read again first.
void refresh_contacts(TagUiState& s, rt::Runtime& rt, const RepaintHandle& repaint, const TimeSource& time,
                      std::string_view signal_url, std::chrono::seconds min_interval, TagPinStore& pins,
                      account::TagClientOptions options = {});
// request, accept, decline, remove.
enum class ContactOp : uint8_t { Request, Accept, Decline, Remove };
void contact_op(TagUiState& s, rt::Runtime& rt, const RepaintHandle& repaint, std::string_view signal_url,
                ContactOp op, std::string tag, account::TagClientOptions options = {});

// Removes the offer from the prompts and the inbox; returns how many inbox entries went.
size_t drop_offer(TagUiState& s, std::string_view offer_id);

// "@" and the cleaned tag.
std::string shown_tag(std::string_view tag);
// The first three file names (", …" after them when there are more) and the size.
std::string first_names_preview(const TagEvent& offer);
// 999 B, 1.5 MB: steps of 1000, one decimal.
std::string decimal_size_text(uint64_t bytes);

}  // namespace vorna::app
