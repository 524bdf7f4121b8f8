#include "vorna/app/screens/start.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

namespace {

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

constexpr std::array<std::string_view, 12> kVpnWords = {"vpn",       "warp",     "cloudflare", "wintun",
                                                        "wireguard", "tailscale", "nordlynx",  "mullvad",
                                                        "openvpn",   "zerotier", "hamachi",    "hotspotshield"};
constexpr std::array<std::string_view, 4> kVpnStems = {"wg", "utun", "tun", "tap"};

bool stem_and_digits(std::string_view name) {
  for (std::string_view stem : kVpnStems) {
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem) continue;
    const std::string_view rest = name.substr(stem.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

}  // namespace

bool is_vpn_adapter_name(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (std::string_view w : kVpnWords)
    if (lower.find(w) != std::string::npos) return true;
  return stem_and_digits(lower);
}

std::optional<std::string> vpn_adapter_name(const std::vector<nat::RankedAddr>& adapters) {
  for (const auto& a : adapters)
    if (is_vpn_adapter_name(a.name)) return a.name;
  return std::nullopt;
}

std::optional<std::string> vpn_card_adapter(const AppState& app) {
  if (app.vpn_note_dismissed) return std::nullopt;
  return vpn_adapter_name(app.local_adapters);
}

bool looks_like_transfer_code(std::string_view text) {
  const std::string_view t = utf8::trim_space(text);
  if (t.size() < 26 || t.size() > 120) return false;
  if (std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }))
    return true;
  if (t.front() == '-' || t.back() == '-') return false;
  size_t hyphens = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '-') {
      if (t[i - 1] == '-') return false;
      ++hyphens;
    } else if (c < 'a' || c > 'z') {
      return false;
    }
  }
  return hyphens >= 11;
}

StartCardsLayout start_cards_layout(float w, int cards) {
  StartCardsLayout l;
  w = std::max(w, 0.0f);
  if (w >= 640) {
    l.columns = 3;
    l.card_width = (w - 40) / 3;
  } else {
    l.columns = std::clamp(static_cast<int>(std::floor((w + 20) / 220)), 1, 3);
    l.card_width = (w - 20 * static_cast<float>(l.columns - 1)) / static_cast<float>(l.columns);
  }
  l.card_width = std::min(l.card_width, kStartCardMaxWidth);
  for (int left = cards; left > 0; left -= l.columns) l.rows.push_back(std::min(left, l.columns));
  float y = 0;
  for (int n : l.rows) {
    const float row_w = static_cast<float>(n) * l.card_width + l.gap * static_cast<float>(n - 1);
    const float x0 = (w - row_w) / 2;
    for (int i = 0; i < n; ++i) {
      l.left.push_back(x0 + static_cast<float>(i) * (l.card_width + l.gap));
      l.top.push_back(y);
    }
    y += l.card_height + l.gap;
  }
  return l;
}

std::optional<std::string> start_stop_label(const AppState& app) {
  switch (session_side(app)) {
    case Page::Send: return tr("host.stop");
    case Page::Receive: return tr("client.disconnect");
    default: return std::nullopt;
  }
}

void start_card_clicked(AppState& app, Page card, bool session_busy, std::optional<std::string_view> clipboard) {
  if (card != Page::Receive) {
    set_page(app, card);
    return;
  }
  if (app.page == Page::Receive) close_overlays(app);
  else set_page(app, Page::Receive);
  if (session_busy || utf8::trim_space(app.settings.out_dir).empty() || !clipboard) return;
  const std::string_view text = utf8::trim_space(*clipboard);
  if (!looks_like_transfer_code(text)) return;
  app.code = std::string(text);
  start_receive(app);
}

}  // namespace vorna::app
