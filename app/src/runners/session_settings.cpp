/*
 * Turns the stored settings into the options one activity starts with. It fails in two cases: no
 * signaling address outside LAN mode, and a chosen cipher on connection options that allow QUIC
 * only.
 */
#include "vorna/app/runners/session_settings.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/env.hpp"
#include "vorna/session/establish.hpp"

namespace vorna::app {

Result<ActivitySettings> activity_settings(const settings::SettingsState& st, bool lan) {
  ActivitySettings a;
  a.signal_url = std::string(utf8::trim_space(st.signal));
  if (a.signal_url.empty() && !lan) return fail(std::string(kNoSignalText));
  session::SessionOptions& o = a.options;
  switch (st.transport) {
    case settings::TransportChoice::Quic: o.transport = session::kTransportQuic; break;
    case settings::TransportChoice::Https: o.transport = session::kTransportHttps; break;
    default: o.transport = session::kTransportAuto; break;
  }
  o.relay_only = st.relay;
  o.no_relay_fallback = st.no_fallback;
  o.turn_relay_only = st.force_turn;
  o.vizezaradare = st.vizezaradare;
  o.allow_fanout = st.allow_fanout && !lan;
  o.lan_mode = lan;
  for (const std::string& text : st.selected_ifaces) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(utf8::trim_space(text)), ec);
    if (!ec) o.bond_addrs.push_back(addr);  // an adapter's name binds nothing
  }
  a.compression = uint8_t(st.compress_codec);
  a.compress_level = int(st.compress_level);
  // NaN, infinity, zero and negative rates leave rate_limit at its default. The setting counts
  // megabits: 100 becomes 12,500,000 bytes per second.
  if (std::isfinite(st.bandwidth_mbps) && st.bandwidth_mbps > 0) {
    // A hand-edited rate beyond what the counter holds is the largest it holds.
    const double bytes_per_s = st.bandwidth_mbps * 1'000'000.0 / 8.0;
    constexpr auto kMost = std::numeric_limits<uint64_t>::max();
    // As a double kMost rounds up to 2^64, so the comparison catches each value whose conversion
    // to uint64_t would be undefined.
    a.rate_limit = bytes_per_s >= double(kMost) ? kMost : uint64_t(bytes_per_s);
  }
  a.web_seed_s3 = st.web_seed_s3;
  a.cipher = st.cipher;
  // Must follow the transport and relay assignments above, since quic_only_road judges the filled
  // options.
  if ((st.cipher == settings::CipherChoice::Aes256 || st.cipher == settings::CipherChoice::ChaCha20) &&
      session::quic_only_road(o)) {
    std::string text(kCipherNotOverQuicText);
    // 8 is the length of "{cipher}"; a text without that placeholder would make replace throw.
    text.replace(text.find("{cipher}"), 8, st.cipher == settings::CipherChoice::Aes256 ? "AES-256-GCM" : "ChaCha20-Poly1305");
    return fail(std::move(text));
  }
  return a;
}

}  // namespace vorna::app
