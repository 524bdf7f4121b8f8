#pragma once
// The @tag step of every frame: the record kept in line with the account and the signaling
// server, the own profile asked for, the event subscription started and stopped, the channel
// drained; then the contact file offers (creation, expiry, acceptance starting the send or the
// receive), the incoming chat messages, the chat tasks' results and the contact notifications.
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorna/app/runners/tag_events.hpp"
#include "vorna/app/runners/tag_pins.hpp"
#include "vorna/app/screens/contacts.hpp"
#include "vorna/app/screens/tag_ui.hpp"

namespace vorna::app {

class AppState;
class WindowHost;

inline constexpr size_t kChatPageSize = 50;
inline constexpr size_t kChatNotifyChars = 80;

struct AcceptedOffer {
  std::string room;
  std::string peer;
  std::string offer_id;
  uint8_t direction = 0;  // 0: our offer was accepted and we send; 1: we accepted and receive
  bool operator==(const AcceptedOffer&) const = default;
};

struct TagFrame {
  TagUiState tag;
  std::shared_ptr<TagPinStore> pins = std::make_shared<TagPinStore>();
  std::optional<account::OutgoingOffer> outgoing_offer;
  bool outgoing_accepted = false;
  std::optional<AcceptedOffer> accepted_offer;
  // The own offer's acceptance that came while an incoming offer's receive waited to start: the
  // user was told, Send takes it, and it becomes accepted_offer once that receive went.
  std::optional<AcceptedOffer> parked_offer;
  std::optional<std::string> offer_target;
  bool offer_creating = false;
  // The Send page's "To a @tag" choice, its recipient field (text and last edit) and the tags
  // offered to before, newest first.
  bool send_to_tag = false;
  std::string recipient_text;
  std::optional<Instant> recipient_edited_at;
  std::vector<std::string> recent_tags;
  // The offer the running send serves: reported complete to the service once, after the first
  // of its sessions that delivered something (or when the send ends having delivered).
  std::optional<std::string> sending_offer_id;
  std::shared_ptr<std::atomic<bool>> sending_offer_done;
  // The offer the running receive takes: reported complete once that receive ended well with no
  // file left unfinished.
  std::optional<std::string> receiving_offer_id;
  // Seams for tests: the subscription's connection and pause, and the service client's token.
  TagConnect events_connect;
  TagPause events_pause;
  account::TagClientOptions client_options;
  std::function<int64_t()> unix_now;  // whole seconds; empty: the system clock
};

// The @tag service's upkeep, once per frame before the request portals.
void tag_upkeep(AppState& app);
// Later in the frame: contact file offers, incoming chat events, chat task results and pushed
// contact events with their notifications.
void contact_steps(AppState& app, WindowHost& host);

// The contacts' pins read again into the @tag state (after the security-code dialog pinned one).
void reload_pins_view(AppState& app);

// The account's tag service client for the current signaling server.
account::TagClient current_tag_client(AppState& app);

// The "vornatag" group of Settings → Profile.
struct TagSettingsView {
  std::string tag_line;         // "Your tag: @…" or "No tag claimed yet."
  bool choose_button = false;   // "Choose your @tag…" beside it
  bool inbox_offline = false;   // "Inbox offline — reconnecting…" below the switch
};
TagSettingsView tag_settings_view(const AppState& app);
// "Choose your @tag…": the claim dialog opens.
void choose_tag(AppState& app);
// The "Receive files by @tag" switch: the setting and the tag state follow it; with a tag
// claimed, turning it off stops the subscription at once, and the service is told either way.
void set_tag_enabled(AppState& app, bool on);

// Offers: accept asks for a receive folder when none is chosen (a cancel does nothing).
void accept_offer(AppState& app, const TagEvent& offer, bool also_trust);
void decline_offer(AppState& app, const std::string& offer_id);
// This user's own offer that its recipient accepted and that waits to be sent; null when none.
const AcceptedOffer* ready_own_offer(const TagFrame& f);
// Why an incoming offer cannot be accepted now: a transfer runs, or the own accepted offer waits
// to be sent. None when it can.
std::optional<std::string> offer_accept_refusal(const AppState& app);
// Sends into the room of this user's own offer that its recipient accepted; false when none
// waits or the send did not start.
bool start_ready_offer(AppState& app);
// Offers the send list to offer_target.
void create_offer(AppState& app);

// Chat.
ChatEntry& chat_entry(ChatState& chat, const std::string& tag);
void load_chat_history(AppState& app, const std::string& peer, std::optional<int64_t> before);

}  // namespace vorna::app
