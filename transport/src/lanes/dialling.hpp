#pragma once
// The dialling side's inner pieces: the lane-0 boost and the slot choice over the bonded
// interfaces, lane indices, and one direct lane.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::transport {

inline constexpr std::string_view kLaneServerName = "vorna";  // SNI of every peer lane
inline constexpr size_t kMaxPooledLanes = 32;
inline constexpr uint8_t kMaxLane0Boost = 8;

// VORNA_LANE0_BOOST: an unsigned decimal number with an optional leading "+", 0 to 8; anything
// else (unset, empty, negative, a word, a number above 8) gives 0.
uint8_t parse_lane0_boost(std::optional<std::string_view> value);
// The variable as above, read once per process.
uint8_t lane0_boost();

// The weighted round robin over n >= 1 interfaces with boost b: r = counter mod (n + b);
// slot r - b when r >= b, else 0. Slot 0 wins b + 1 of every n + b picks.
size_t pick_slot(uint64_t counter, size_t n, uint8_t b);

// Lane indices of the dialling side, lock-free. Bidirectional indices start at 1 and skip 0
// when they wrap (…, 65535, 1, 2, …); send-only indices start at 0 and use every value.
class LaneIndexAllocator {
 public:
  explicit LaneIndexAllocator(uint16_t next_bidi = 1, uint16_t next_send_only = 0)
      : bidi_(next_bidi), send_only_(next_send_only) {}
  uint16_t next_bidi();
  uint16_t next_send_only();

 private:
  std::atomic<uint16_t> bidi_;
  std::atomic<uint16_t> send_only_;
};

// One direct lane, no preamble yet: bind_and_connect_socket (bound and pinned to iface when
// given), tune_tcp_socket, TLS client handshake with cfg and server_name.
// Errors: "https connect {peer}: {os error}", "https tls: {tls error}".
rt::Task<Result<TlsLane>> dial_tls_lane(boost::asio::ip::tcp::endpoint peer, SharedTlsConfig cfg,
                                        std::string server_name, std::optional<BondedInterface> iface,
                                        bool small_send_buffer);

}  // namespace vorna::transport
