#pragma once
// The vorna-ice program: its command line and its run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/nat/ice_connect.hpp>

namespace vorna::icetool {

struct Options {
  std::string signal_url;
  std::string code;
  bool sending = false;  // --role send: answers and accepts; recv offers and dials
  std::string stun_url;
  std::vector<nat::TurnServerEntry> turn_servers;
  bool relay_only = false;
  bool fallback = true;
  bool relay_candidates_only = false;
  uint64_t bytes = 1 << 20;
  std::chrono::seconds timeout{60};
  // After the stream over the path found, the same stream over QUIC on a plain UDP socket to
  // the peer's address on this port, and a goodput line for each.
  std::optional<uint16_t> compare_udp_port;
  bool help = false;
};

// The options, or the reason the command line is refused.
Result<Options> parse_command_line(std::span<const std::string_view> args);
std::string usage_text();

// The whole run; the exit status (0 success, 1 failure with one line on stderr).
int run(const Options& o);

}  // namespace vorna::icetool
