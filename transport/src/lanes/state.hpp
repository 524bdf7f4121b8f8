#pragma once
// The lane transport's inner pieces shared by its sources: the connection state, the prewarm
// pool, the registry of lanes handed out, the in-progress ticket and small helpers.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lanes/dialling.hpp"
#include "lanes/listener.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/transport/counting_send.hpp"
#include "vorna/transport/lanes/lanes.hpp"

namespace vorna::transport::lanes {

using boost::asio::ip::tcp;
using SharedLane = std::shared_ptr<tls::TlsStream>;

// A coroutine that yields an error at once (for entry points that fail before any I/O).
template <class T>
rt::Task<Result<T>> ready_error(Error e) {
  co_return tl::unexpected<Error>(std::move(e));
}

std::string endpoint_text(const tcp::endpoint& ep);

// One line on stderr, written in one piece.
void print_line(std::string_view line);

// Writes the 40-byte lane preamble into the TLS session and flushes it; the errors carry the
// given prefixes ("https preamble" / "https flush", or the relay's).
rt::Task<Result<void>> send_lane_preamble(tls::TlsStream& lane, wire::LanePreamble p, std::string_view write_prefix,
                                          std::string_view flush_prefix);

// A direct lane with its preamble written and flushed.
rt::Task<Result<TlsLane>> dial_lane(tcp::endpoint peer, SharedTlsConfig cfg, std::string server_name,
                                    std::optional<BondedInterface> iface, bool small_send_buffer, wire::LanePreamble p);

// The TLS server handshake of an accepted or paired socket, then the preamble handling. False
// when the handshake failed.
rt::Task<bool> serve_accepted(tcp::socket socket, SharedTlsConfig cfg, LaneSenders senders, wire::SessionToken token,
                              std::optional<tcp::endpoint> remote, LaneSettings settings);

// Holds one unit of the in-progress counter and gives it back (never below 0) when destroyed.
class ProgressTicket {
 public:
  ProgressTicket() = default;
  // Raises the counter now.
  static ProgressTicket raise(InProgressCounter counter);
  // Takes over a unit the caller already added.
  static ProgressTicket adopt(InProgressCounter counter) { return ProgressTicket(std::move(counter)); }
  ProgressTicket(ProgressTicket&&) noexcept = default;
  ProgressTicket& operator=(ProgressTicket&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::move(o.counter_);
    }
    return *this;
  }
  ~ProgressTicket() { release(); }
  void release();

 private:
  explicit ProgressTicket(InProgressCounter c) : counter_(std::move(c)) {}
  InProgressCounter counter_;
};

// Lanes dialled in advance: handshaken, no preamble yet.
struct PooledLane {
  std::optional<std::string> label;
  rt::Clock::time_point created;
  TlsLane lane;
};

struct LanePool {
  mutable std::mutex m;
  std::vector<PooledLane> lanes;  // oldest first
};

// The pool's age rule: age = now - created (0 when negative), usable while age <= max_age.
bool pooled_lane_fresh(rt::Clock::time_point created, rt::Clock::time_point now, std::chrono::nanoseconds max_age);

// Weak references to the lanes a connection handed out, for close().
class LaneRegistry {
 public:
  void add(const std::weak_ptr<tls::TlsStream>& lane);
  std::vector<SharedLane> live() const;

 private:
  mutable std::mutex m_;
  std::vector<std::weak_ptr<tls::TlsStream>> lanes_;
};

}  // namespace vorna::transport::lanes

namespace vorna::transport {

struct LanePeerConn::State {
  // Both sides.
  ConnSide side = ConnSide::Dialling;
  std::string peer_fingerprint;
  std::vector<LinkCounter> counters;
  std::vector<rt::JoinHandle<void>> tasks;
  rt::Watch<bool> closed{false};
  std::atomic<bool> close_called{false};
  std::array<uint8_t, kSasKeyingMaterialSize> sas{};
  std::optional<uint16_t> kx;
  std::mutex control_m;
  std::optional<BiStream> pending_control;  // under control_m
  lanes::LaneRegistry handed_out;  // the control lane too
  LaneSettings settings;
  boost::asio::any_io_executor ex;

  // Dialling side.
  std::vector<BondedInterface> interfaces;
  lanes::tcp::endpoint dial_address;
  std::string server_name;
  SharedTlsConfig client_cfg;
  std::shared_ptr<lanes::LanePool> pool = std::make_shared<lanes::LanePool>();
  wire::SessionToken token{};
  std::atomic<uint64_t> round_robin{0};
  LaneIndexAllocator indices;
  bool relay = false;
  uint8_t boost = 0;

  // Listening side.
  rt::AsyncMutex bidi_m;
  rt::AsyncMutex send_only_m;
  rt::Receiver<AcceptedLane> bidi;
  rt::Receiver<AcceptedSendOnly> send_only;
  std::optional<lanes::tcp::endpoint> peer_address;
};

}  // namespace vorna::transport
