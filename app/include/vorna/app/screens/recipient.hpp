#pragma once
// The Send page's choice between a transfer code and a contact's @tag, and the recipient field
// behind "To a @tag": its debounced lookup, its suggestions and the offer waiting for an answer.
#include <chrono>
#include <optional>
#include <string>

#include "vorna/app/screens/chat.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

inline constexpr std::chrono::milliseconds kRecipientDebounce{400};
inline constexpr std::chrono::milliseconds kRecipientRecheck{60};
inline constexpr size_t kRecentSuggestions = 5;

// The choice shows once a @tag is claimed and receiving by @tag is on.
bool offer_target_shown(const AppState& app);
// The Send page addresses a contact's @tag.
bool contact_mode(const AppState& app);
// The choice; ignored while a session runs.
void set_send_to_tag(AppState& app, bool on);

struct RecipientView {
  // The field, or the offer that waits for its answer (with no Cancel while it is being made).
  bool pending = false;
  std::string pending_line;
  bool cancellable = false;
  PickerInput picker;
  bool has_suggestions = false;  // something to list under the field
  bool busy = false;             // a lookup waits or runs
  bool not_contact = false;      // the chosen target is no contact
};
RecipientView recipient_view(const AppState& app);

// Once per frame while the field shows: the contacts read again at most every 60 s, the typed
// name looked up once it rested 400 ms, and a found name made the target.
void recipient_upkeep(AppState& app);
// The text changed: the target and the last lookup go, and the rest starts anew.
void edit_recipient(AppState& app, std::string text);
// A suggestion or lookup result picked from the list.
void pick_recipient(AppState& app, const std::string& tag);

}  // namespace vorna::app
