#pragma once
// The two planes of the speed test and the stream protocol they share.
//
// Every stream begins with the request header (4-byte big-endian length, then the compact JSON
// {"op":…,"secs":…}); the server answers one status byte (1: accepted; anything else a refusal,
// perhaps followed by {"error":…}). Download: the client counts what it reads. Upload: the
// client sends the shared payload and counts what the server acknowledges (8-byte big-endian
// running totals).
//
// TLS plane: one TCP connection and TLS session per stream (ALPN "vorna-st/1"). QUIC plane: one
// connection per usable link (server name "vorna-cloud", ALPN "vorna-cloud/1"), one
// bidirectional stream per data stream. Both pin the server certificate's SHA-256.
//
// Every wait honours the cancel flag within a bounded time (polled every 50 ms) and has a limit
// of its own, taken from the run's SpeedtestLimits.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/speedtest/limits.hpp"
#include "vorna/speedtest/links.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/tls/stream.hpp"

namespace vorna::speedtest {

inline constexpr size_t kDownloadBuffer = 262'144;
inline constexpr size_t kUploadSlice = 262'144;
inline constexpr size_t kRefusalBodyMax = 512;
inline constexpr std::chrono::milliseconds kCancelPoll{50};

// The text every wait ends with when the cancel flag was seen.
inline constexpr std::string_view kCancelled = "cancelled";

// The byte counters of one phase: the total and one per link, atomic, shared by its streams,
// acknowledgement readers and the rate sampler.
class PhaseCounters {
 public:
  explicit PhaseCounters(size_t links) : per_link_(std::max<size_t>(links, 1)) {}
  void add(size_t link, uint64_t n) {
    total_.fetch_add(n, std::memory_order_relaxed);
    per_link_[link < per_link_.size() ? link : 0].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  uint64_t link(size_t i) const { return per_link_[i].load(std::memory_order_relaxed); }
  size_t links() const { return per_link_.size(); }

 private:
  std::atomic<uint64_t> total_{0};
  std::vector<std::atomic<uint64_t>> per_link_;
};

// The header bytes of a stream request: 4-byte big-endian length, then {"op":…,"secs":…}.
std::vector<uint8_t> encode_stream_request(std::string_view op, uint64_t secs);
// The refusal text of a status other than 1 and the bytes read after it: "server refused: "
// followed by the "error" text of a JSON object, or "refused".
std::string refusal_text(std::string_view body);

// ---------------------------------------------------------------- TLS plane

// One TLS stream: the session (one reading and one writing task may use it at once) and the
// instant right after its header was flushed.
struct TlsPlaneStream {
  std::shared_ptr<transport::tls::TlsStream> tls;
  rt::Clock::time_point header_at;
};

// TCP connect (bound to the link when it is an interface of the server's family), 4 MiB
// buffers and no Nagle delay, the pinned TLS handshake with ALPN "vorna-st/1", the header.
rt::Task<Result<TlsPlaneStream>> open_tls_stream(boost::asio::ip::tcp::endpoint server, std::string pin,
                                                 std::string sni, std::string op, uint64_t secs,
                                                 std::optional<transport::BondedInterface> bind,
                                                 const std::atomic<bool>& cancel, SpeedtestLimits limits = {});

// ---------------------------------------------------------------- QUIC plane

struct QuicLinkConnection {
  std::shared_ptr<transport::QuicConnection> conn;
  size_t link_index = 0;
};
// The connections of a dial and the endpoints they run on (kept so that both can be let go
// together).
struct QuicLinks {
  std::vector<QuicLinkConnection> conns;
  std::vector<std::shared_ptr<transport::QuicEndpoint>> endpoints;
  // Closes every connection with code 0 and "done" and lets go of the endpoints.
  void close_all();
};

// One connection per link that can reach the server's family, in list order (a skipped link
// keeps its index). A link that fails gives up with its error ("udp bind: …", "connect: …",
// "connect: timeout") and the dial goes on; none connected gives the last error, or "no usable
// interface for this server" when no link was tried; the cancel flag gives "cancelled".
rt::Task<Result<QuicLinks>> connect_quic_links(boost::asio::ip::udp::endpoint server,
                                               const transport::QuicClientConfig& config,
                                               std::vector<SpeedtestLink> links, const std::atomic<bool>& cancel,
                                               SpeedtestLimits limits = {});

struct QuicPlaneStream {
  std::shared_ptr<transport::PeerSend> send;
  std::shared_ptr<transport::PeerRecv> recv;
};
// A new bidirectional stream with its header written (not finished: data follows).
// "open: …", "header: …".
rt::Task<Result<QuicPlaneStream>> open_quic_stream(std::shared_ptr<transport::QuicConnection> conn, std::string op,
                                                   uint64_t secs, const std::atomic<bool>& cancel,
                                                   SpeedtestLimits limits = {});

// ---------------------------------------------------------------- data streams

// What every data stream of a phase shares.
struct StreamJob {
  rt::Clock::time_point deadline;
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::shared_ptr<PhaseCounters> counters;
  uint64_t secs = 1;
  size_t link_index = 0;
  bool upload = false;
  SpeedtestLimits limits;
};

// One data stream on the TLS plane: its own connection through open_tls_stream. Succeeds once
// the status byte was 1, whatever ends the reading or writing afterwards.
rt::Task<Result<void>> tls_link_stream(boost::asio::ip::tcp::endpoint server, std::string pin, std::string sni,
                                       std::optional<transport::BondedInterface> bind, StreamJob job);
// One data stream on the QUIC plane, on the link's connection.
rt::Task<Result<void>> quic_link_stream(std::shared_ptr<transport::QuicConnection> conn, StreamJob job);

// The acknowledgement reader of an upload: adds the growth of each 8-byte running total; ends
// quietly on an error, the end of the stream or `limit` (15 s in a run) without one.
rt::Task<void> read_acks(std::shared_ptr<rt::AsyncRead> in, std::shared_ptr<PhaseCounters> counters, size_t link_index,
                         std::chrono::milliseconds limit);

}  // namespace vorna::speedtest
