#pragma once
// The firewall as the screens show it: the probe and the rule changes on threads of their own
// (through the state's firewall provider), and what the banner, the start page's indicator and
// the firewall dialog draw from the shared record.
#include <optional>
#include <string>

#include "vorna/app/state.hpp"
#include "vorna/app/theme.hpp"

namespace vorna::app {

// How long a result stays in the banner.
inline constexpr std::chrono::seconds kFirewallMessageLife{5};
// The banner's prompt text colour.
inline constexpr Rgba kFirewallPromptAmber{230, 170, 0};

// Runs the provider's probe on a thread of its own; the record is filled in one step at its end.
void start_firewall_probe(AppState& app);
// Marks a change as running (the last result cleared) and runs it on a thread of its own,
// which leaves the translated result and its time in the record. Neither looks at `busy`.
void start_firewall_rule_add(AppState& app);
void start_firewall_rule_remove(AppState& app);
// The banner's Dismiss: for the rest of the run.
void dismiss_firewall_prompt(AppState& app);

// The row at the top of the page area. The prompt wins over a result: after a failed add the
// rules are still missing and the prompt comes back at once.
enum class FirewallBannerKind : uint8_t { None, Adding, Prompt, Message };
struct FirewallBanner {
  FirewallBannerKind kind = FirewallBannerKind::None;
  std::string text;
};
// From one copy of the record; a result older than 5 s is dropped from the record instead.
FirewallBanner firewall_banner_view(AppState& app);

// The start page footer's coloured line; none unless probed with the firewall on.
struct FirewallIndicator {
  Rgba colour;
  std::string text;
};
std::optional<FirewallIndicator> firewall_indicator_view(const FirewallStatus& fw);

// The firewall dialog's body.
struct FirewallLine {
  Rgba colour;
  std::string text;
};
enum class FirewallAction : uint8_t { Running, Add, Remove };
struct FirewallDialogView {
  FirewallLine firewall_line, rule_line;
  std::optional<std::string> program;  // the path the rules are for, when known
  std::optional<std::string> message;  // the last result
  FirewallAction action = FirewallAction::Add;
};
FirewallDialogView firewall_dialog_view(const AppState& app, const FirewallStatus& snapshot);

}  // namespace vorna::app
