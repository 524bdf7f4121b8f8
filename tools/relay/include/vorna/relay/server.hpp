#pragma once
// The rendezvous relay: joins a dialling connection to a listening connection parked with the
// same session token, then forwards bytes unchanged both ways. It never sends a byte of its
// own; anything it refuses is simply closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/relay/preamble.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::relay {

// What happens to a dialler that finds no parked listener for its token.
enum class Unmatched { Hold, Close };

enum class LogLevel { Quiet, Pairs, Verbose };

struct RelayOptions {
  // Empty: dual-stack [::] (IPv4 0.0.0.0 where IPv6 is unavailable). Else an IP literal.
  std::string address;
  std::uint16_t port = 0;  // 0: any free port (see RelayServer::local_endpoint)

  Unmatched unmatched = Unmatched::Hold;
  // A held dialler is closed when no listener parked within this time.
  std::chrono::milliseconds hold_time{35'000};
  // 0: parked listeners stay until paired; else they are closed unpaired after this time.
  std::chrono::milliseconds park_close_after{0};
  // The whole preamble must arrive within this time.
  std::chrono::milliseconds preamble_timeout{10'000};
  // A joined pair with no byte in either direction for this long is closed; 0: no limit.
  std::chrono::milliseconds idle_timeout{900'000};

  std::size_t max_parked_per_token = 64;
  std::size_t max_parked_total = 4096;
  std::size_t max_held_per_token = 64;
  std::size_t max_held_total = 1024;
  std::size_t max_pending = 1024;        // connections still sending their preamble
  std::size_t max_connections = 16384;   // every open client connection

  // The same, counted per source: an IPv4 address (also arriving v4-mapped on a dual-stack
  // socket) or the /64 prefix of an IPv6 address.
  std::size_t max_parked_per_source = 256;
  std::size_t max_held_per_source = 64;
  std::size_t max_pending_per_source = 64;
  std::size_t max_connections_per_source = 1024;

  // A forwarding direction that is moving bytes reads into a buffer of buffer_size as long as
  // all such buffers together stay within buffer_budget, else into one of 16 KiB (or
  // buffer_size if that is smaller). A direction with nothing to read holds no buffer.
  std::size_t buffer_size = 256 * 1024;
  std::size_t buffer_budget = 256 * 1024 * 1024;
  int socket_buffer = 0;                 // SO_RCVBUF/SO_SNDBUF; 0 leaves the kernel's tuning

  LogLevel log = LogLevel::Pairs;
  // Receives each log line (already tagged "[relay]", no line feed); default: stderr.
  std::function<void(std::string_view)> log_sink;
};

struct RelayStats {
  std::size_t connections = 0;   // open client connections
  std::size_t pending = 0;       // still in their preamble
  std::size_t parked = 0;        // listeners waiting for a dialler
  std::size_t held = 0;          // diallers waiting for a listener
  std::size_t active_pairs = 0;
  std::uint64_t pairs_total = 0;
  std::uint64_t accepted_total = 0;  // accepts that returned, failed ones too
  std::uint64_t refused = 0;     // closed for a bad or late preamble, a limit, or no partner
  std::size_t buffer_bytes = 0;  // forwarding buffers of buffer_size allocated (within the budget)
};

class RelayServer {
 public:
  // Binds, listens and starts accepting on ex (tasks run on strands over it).
  static Result<std::unique_ptr<RelayServer>> start(const boost::asio::any_io_executor& ex,
                                                    RelayOptions opts);
  ~RelayServer();  // stop()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Stops accepting and closes every connection, parked, held or joined. Idempotent, any thread.
  void stop();
  // Completes once every task of the server has ended (after stop()).
  rt::Task<void> wait_stopped();

  RelayStats stats() const;
  // Connections of this token waiting in the given role.
  std::size_t waiting(const Token& token, Role role) const;

  struct State;

 private:
  RelayServer(std::shared_ptr<State> st, boost::asio::ip::tcp::endpoint ep);
  std::shared_ptr<State> st_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vorna::relay
