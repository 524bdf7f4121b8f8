#pragma once
// The start page: the VPN adapter it warns about, the layout of its action cards at a width,
// the stop button of its running-transfer card, and what a click on a card does, with the
// clipboard code that starts a receive at once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/app/state.hpp"

namespace vorna::app {

// A name that marks a VPN adapter: one of the VPN words in the lower-cased name, or the whole
// name "wg", "utun", "tun" or "tap" followed by one or more ASCII digits.
bool is_vpn_adapter_name(std::string_view name);
// The first adapter of the list with such a name, as the system gives it.
std::optional<std::string> vpn_adapter_name(const std::vector<nat::RankedAddr>& adapters);
// The VPN card's adapter: none once the card was dismissed.
std::optional<std::string> vpn_card_adapter(const AppState& app);

// Trimmed text of 26 to 120 bytes: base32 capitals and 2-7, or lower-case words joined by
// single hyphens, at least 12 words.
bool looks_like_transfer_code(std::string_view text);

struct StartCardsLayout {
  int columns = 1;
  float card_width = 0, card_height = 160;
  float gap = 20;
  std::vector<int> rows;  // cards per row
  // The left edge of each card, relative to the left of the available width.
  std::vector<float> left;
  std::vector<float> top;
};
inline constexpr float kStartCardMaxWidth = 260;
StartCardsLayout start_cards_layout(float available_width, int cards = 3);
// The two information cards side by side from 720 points on.
inline bool start_info_side_by_side(float available_width) { return available_width >= 720; }

// The stop button of the running-transfer card: "Stop hosting" for a send, "Disconnect" for a
// receive, none for any other page.
std::optional<std::string> start_stop_label(const AppState& app);

// A click on an action card. For Receive with no session busy when the page was drawn and a
// download folder set, a clipboard holding a transfer code fills the code field and starts the
// receive.
void start_card_clicked(AppState& app, Page card, bool session_busy, std::optional<std::string_view> clipboard);

}  // namespace vorna::app

namespace vorna::app {

// The maker's pages behind the start page's links.
inline constexpr const char* kTutorialUrl = "https://vorna.app/tutorial";
inline constexpr const char* kSecurityUrl = "https://vorna.app/security";
inline constexpr const char* kTipsUrl = "https://vorna.app/tips";

}  // namespace vorna::app
