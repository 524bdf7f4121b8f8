#pragma once
// The command line of vorna-lanes.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/preamble.hpp"

namespace vorna::lanes_tool {

enum class Mode : uint8_t { Help, Keygen, Listen, Dial };

inline constexpr uint32_t kMaxLanes = 64;  // the listener's live data-lane cap
inline constexpr uint64_t kDefaultBytes = 16ull << 20;
inline constexpr uint32_t kDefaultChunk = 1u << 20;
inline constexpr uint32_t kMinChunk = 1024;
inline constexpr uint32_t kMaxChunk = 16u << 20;

struct Options {
  Mode mode = Mode::Help;
  std::string out;      // keygen: the certificate file to write
  std::string cert;     // listen, dial: this side's certificate file
  std::string peer_fp;  // the peer's certificate fingerprint, lowercase hex
  transport::SessionToken token{};
  uint16_t port = 0;                                      // listen, direct: 0 picks a free port
  std::optional<boost::asio::ip::tcp::endpoint> connect;  // dial, direct
  std::optional<boost::asio::ip::tcp::endpoint> relay;    // listen or dial through the relay
  uint32_t lanes = 1;
  uint64_t bytes = kDefaultBytes;               // per lane and direction
  uint32_t chunk = kDefaultChunk;               // payload bytes per chunk frame
  std::vector<std::string> bind;                // dial: interface names to spread the lanes over
  bool reverse = false;                         // dial: the listener sends the same bytes back on every lane
  std::optional<std::chrono::seconds> timeout;  // the whole run
};

// Parses the arguments after the program name. Errors (kind InvalidInput) name the offending
// argument.
Result<Options> parse_command_line(const std::vector<std::string_view>& args);
std::string usage_text();

// "4096", "64K", "16M", "2G" (binary multiples, either case).
Result<uint64_t> parse_size(std::string_view text);
// "127.0.0.1:7171", "[::1]:7171".
Result<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

}  // namespace vorna::lanes_tool
