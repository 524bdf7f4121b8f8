#pragma once
// The @tag claim dialog: shown to a signed-in account without a tag (unless postponed, or when
// asked for from the menus), with suggestions asked for once, the availability checked 400 ms
// after the last edit, and Claim, a picked suggestion and Later carried out after the body.
#include <chrono>
#include <string>
#include <vector>

namespace vorna::app {

class AppState;

inline constexpr std::chrono::milliseconds kClaimCheckDelay{400};

struct ClaimAction {
  enum class Kind : uint8_t { UseName, Claim, Later };
  Kind kind = Kind::Later;
  std::string name;
};

struct ClaimView {
  std::string status;                    // the line under the field; empty: none
  bool status_ok = false;                // drawn as good news (available)
  std::vector<std::string> suggestions;  // cleaned names
  bool can_claim = false;
  bool busy = false;  // a claim runs
};

bool claim_dialog_shown(const AppState& app);
// Before the body: suggestions asked once, the debounced check.
void claim_dialog_prepare(AppState& app);
ClaimView claim_dialog_view(const AppState& app);
// The field changed.
void claim_name_edited(AppState& app);
// After the body; Escape counts as Later.
void apply_claim_actions(AppState& app, const std::vector<ClaimAction>& actions, bool escape);

}  // namespace vorna::app
