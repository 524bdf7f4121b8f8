#pragma once
// The "Account & usage" window: the plan, storage and traffic of the account with their usage
// bars, the number of share links, and the own tag's copy control or the offer to choose one.
#include <cstdint>
#include <optional>
#include <string>

namespace vorna::app {

class AppState;
class WindowHost;

// A limit as the window says it: its size, or "unlimited" for 0.
std::string cap_text(uint64_t limit);

// The plan name as the account lines show it: upper case.
std::string plan_shown(std::string_view plan);

struct UsageBar {
  float fraction = 0;  // 0 for nothing used, else at least 0.008 so any use shows, at most 1
  std::string text;    // format_percent, or "{label} {used} · {percent}"
  bool operator==(const UsageBar&) const = default;
};
UsageBar usage_bar(uint64_t used, uint64_t total, std::optional<std::string> label);

struct AccountUsageView {
  bool choose_tag = false;  // no own tag yet and the tag service allows a claim
  std::string plan_line;    // "Plan: {PLAN}", with " · Max file size: {limit}" when known
  std::string storage_line;
  std::optional<UsageBar> storage_bar;  // none for an unlimited cap
  std::string traffic_line;
  std::optional<UsageBar> up_bar, down_bar;
  std::string shares_line;
};
// None while the cloud page knows no account status.
std::optional<AccountUsageView> account_usage_view(const AppState& app);

// "Choose your @tag…": the claim dialog opens and the account window closes.
void choose_tag_from_account(AppState& app);

}  // namespace vorna::app
