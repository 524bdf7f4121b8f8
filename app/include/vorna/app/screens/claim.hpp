#pragma once
// The @tag claim dialog: shown to a signed-in account without a tag (unless postponed, or when
// asked for from the menus), with suggestions asked for once, the availability checked 400 ms
// after the last edit, and Claim, a picked suggestion and Later carried out after the body.
#include <chrono>
#include <string>
#include <vector>

#include "vorna/app/theme.hpp"

namespace vorna::app {

class AppState;

inline constexpr std::chrono::milliseconds kClaimCheckDelay{400};

struct ClaimAction {
  enum class Kind : uint8_t { PickSuggestion, Claim, Later };
  Kind kind = Kind::Later;
  std::string name;
};

inline constexpr Rgba kClaimAvailableGreen{60, 160, 60};
inline constexpr Rgba kClaimFailedRed{200, 90, 90};

// How the status line is drawn: weak text, green, the style's warning colour, or red.
enum class ClaimTone : uint8_t { Weak, Available, Warning, Failed };

struct ClaimView {
  bool hint_warning = false;             // the format hint, always shown, in the warning colour
  std::string status;                    // the line under the hint; empty: none
  ClaimTone tone = ClaimTone::Weak;
  bool spinner = false;                  // a check or the claim runs
  std::vector<std::string> suggestions;  // the taken name's, else the fetched ones; cleaned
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
