#pragma once
// The server side: an endpoint that accepts QUIC connections on one UDP socket and routes
// packets to them by connection ID, and the echo application of vorna-quic-peer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "vorna/quic_peer/connection.hpp"
#include "vorna/quic_peer/options.hpp"
#include "vorna/quic_peer/tls.hpp"
#include "vorna/quic_peer/udp.hpp"

namespace vorna::quic_peer {

class ServerEndpoint {
 public:
  // One application handler per accepted connection.
  using HandlerFactory = std::function<std::unique_ptr<Handler>()>;
  // Told about every connection that ended, before it is dropped.
  using EndHook = std::function<void(Connection&, Handler&)>;

  ServerEndpoint(UdpSocket& socket, TlsSetup tls, QuicSetup quic, HandlerFactory make_handler, EndHook ended);

  // Serves until `stop` is set or, with `once`, until the first connection ended. Returns the
  // number of connections that ended.
  size_t run(const std::atomic<bool>& stop, bool once);

 private:
  struct Entry {
    std::unique_ptr<Handler> handler;
    std::unique_ptr<Connection> conn;
  };
  void on_datagram(const Address& from, std::span<const uint8_t> packet);
  void accept(const Address& from, std::span<const uint8_t> packet);
  void send_version_negotiation(const Address& to, const ngtcp2_version_cid& vc);

  UdpSocket& socket_;
  TlsSetup tls_;
  QuicSetup quic_;
  HandlerFactory make_handler_;
  EndHook ended_;
  std::map<uint64_t, Entry> conns_;
  std::unordered_map<std::string, uint64_t> cids_;  // connection ID bytes -> conns_ key
  uint64_t next_id_ = 1;
};

// Echoes bidirectional streams (bytes, then FIN) and datagrams, counts unidirectional streams
// and writes its report lines to stderr.
class EchoHandler : public Handler {
 public:
  void on_handshake_done(Connection& c) override;
  void on_stream_data(Connection& c, int64_t id, std::span<const uint8_t> data, bool fin) override;
  void on_stream_acked(Connection& c, int64_t id, uint64_t bytes) override;
  void on_stream_reset(Connection& c, int64_t id, uint64_t app_code) override;
  void on_datagram(Connection& c, std::span<const uint8_t> data) override;

  // "echoed <streams> <bytes> <datagrams>"
  std::string summary() const;

 private:
  struct Echo {
    uint64_t received = 0;
    uint64_t credited = 0;  // given back to the peer as our echo was acknowledged
  };
  std::map<int64_t, Echo> echoes_;
  std::map<int64_t, uint64_t> uni_;
  uint64_t streams_ = 0, bytes_ = 0, datagrams_ = 0;
};

// The line that tells how a connection ended: "close app <code> <reason>", ...
std::string ending_line(const Ending& e);

// vorna-quic-peer server: the process exit status.
int run_server(const ServerOptions& o);

}  // namespace vorna::quic_peer
