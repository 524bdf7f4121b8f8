#include "vorna/sessiontool/cli.hpp"

#include <cstdio>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/session/security.hpp"

namespace vorna::sessiontool {

Result<bool> take_road_flag(std::string_view a, const std::function<Result<std::string_view>()>& value,
                            session::SessionOptions& s, uint8_t& level) {
  if (a == "--transport") {
    const std::string_view t = VORNA_TRY(value());
    if (t == "auto") s.transport = session::kTransportAuto;
    else if (t == "quic") s.transport = session::kTransportQuic;
    else if (t == "https") s.transport = session::kTransportHttps;
    else return fail("--transport is auto, quic or https");
  } else if (a == "--policy") {
    const std::string_view p = VORNA_TRY(value());
    if (p == "direct") s.no_relay_fallback = true;
    else if (p == "relay") s.relay_only = true;
    else if (p == "turn") s.turn_relay_only = true;
    else if (p != "auto") return fail("--policy is auto, direct, relay or turn");
  } else if (a == "--bond") {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(VORNA_TRY(value())), ec);
    if (ec) return fail("--bond takes a local IP address");
    s.vizezaradare = true;
    s.bond_addrs.push_back(addr);
  } else if (a == "--lan") {
    s.lan_mode = true;
  } else if (a == "--peer-wait") {
    auto n = digits_value(VORNA_TRY(value()));
    if (!n) return fail("--peer-wait takes milliseconds");
    s.peer_wait = std::chrono::milliseconds(*n);
  } else if (a == "--level") {
    auto l = session::security_level_from_word(VORNA_TRY(value()));
    if (!l) return fail("--level is simple, standard or paranoid");
    level = *l;
  } else {
    return false;
  }
  return true;
}

int exit_code_of(std::string_view tool, const Result<void>& r) {
  if (r) return 0;
  std::fprintf(stderr, "%.*s: %s\n", int(tool.size()), tool.data(), core::sanitize_peer_text(r.error().text, 4096).c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace vorna::sessiontool
