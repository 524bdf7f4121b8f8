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
#include "vorna/wire/preamble.hpp"

namespace vorna::lanes_tool {

// QuicListen / QuicDial: the same test over one QUIC connection (UDP) instead of the lanes.
enum class Mode : uint8_t { Help, Keygen, Listen, Dial, QuicListen, QuicDial };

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
  wire::SessionToken token{};
  uint16_t port = 0;                                      // listen, direct: 0 picks a free port (UDP for QUIC)
  std::optional<boost::asio::ip::tcp::endpoint> connect;  // dial, direct (the UDP address for QUIC)
  std::optional<boost::asio::ip::tcp::endpoint> relay;    // listen or dial through the relay
  uint32_t lanes = 1;
  uint64_t bytes = kDefaultBytes;               // per lane and direction
  uint32_t chunk = kDefaultChunk;               // payload bytes per chunk frame
  std::vector<std::string> bind;                // dial: interface names to spread the lanes over
  bool reverse = false;                         // dial: the listener sends the same bytes back on every lane
  std::optional<std::chrono::seconds> timeout;  // the whole run
  // quic-dial only:
  uint64_t uni_bytes = 0;   // sent on one unidirectional stream beside the test
  uint32_t datagram = 0;    // the size of one datagram the listener echoes (0: none)
  uint64_t close_code = 0;  // the application close that ends the connection
  std::string close_reason;
  bool vanish = false;      // end without closing: the listener sees its idle time-out
  // quic-listen and quic-dial: this side's idle time-out (the connection takes the shorter).
  std::optional<std::chrono::milliseconds> idle;
};

inline constexpr uint32_t kMaxToolDatagram = 1150;  // fits the smallest QUIC packet

// Parses the arguments after the program name. Errors (kind InvalidInput) name the offending
// argument.
Result<Options> parse_command_line(const std::vector<std::string_view>& args);
std::string usage_text();

// "4096", "64K", "16M", "2G" (binary multiples, either case).
Result<uint64_t> parse_size(std::string_view text);
// "127.0.0.1:7171", "[::1]:7171".
Result<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

}  // namespace vorna::lanes_tool
