#pragma once
// A QUIC endpoint: one datagram socket carrying any number of connections, told apart by
// their connection IDs. It dials, and with a server configuration it also accepts.
//
//   auto ep = quic_endpoint_on(std::move(*udp_socket_any(ex, 0)), std::move(server_cfg));
//   auto conn = co_await (*ep)->accept();           // handshake under way
//   co_await conn->established();
//
//   auto ep = quic_endpoint(ex, std::nullopt);       // dial only
//   auto conn = co_await (*ep)->dial(client_cfg, peer, "vorna");
//
// The endpoint lives as long as its handle or any of its connections; while it lives a task
// receives from the socket. Dropping the handle stops accepting; connections go on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/datagram_socket.hpp"

namespace vorna::transport {

struct QuicEndpointConfig {
  // The largest UDP payload this endpoint takes (its max_udp_payload_size transport parameter).
  size_t max_udp_payload_size = kMaxEndpointUdpPayload;
};

class QuicEndpoint {
 public:
  static Result<std::shared_ptr<QuicEndpoint>> create(const boost::asio::any_io_executor& ex,
                                                      std::shared_ptr<DatagramSocket> socket,
                                                      QuicEndpointConfig cfg = {},
                                                      std::optional<QuicServerConfig> server = std::nullopt);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Accepting needs a server configuration; nullopt stops taking new connections.
  void set_server_config(std::optional<QuicServerConfig> server);

  // Starts a handshake with remote (server_name goes out as SNI unless it is an address). The
  // library's refusal at once is the error; the handshake's outcome is established().
  Result<std::shared_ptr<QuicConnection>> connect(const QuicClientConfig& cfg,
                                                  const boost::asio::ip::udp::endpoint& remote,
                                                  std::string_view server_name);
  // connect and established: the connection once its handshake is done.
  rt::Task<Result<std::shared_ptr<QuicConnection>>> dial(const QuicClientConfig& cfg,
                                                         boost::asio::ip::udp::endpoint remote,
                                                         std::string_view server_name);
  // The next incoming connection, in arrival order (its handshake may still run); nullptr once
  // the endpoint is closed.
  rt::Task<std::shared_ptr<QuicConnection>> accept();
  // No more incoming connections; waiting and later accepts give nullptr. Existing connections
  // go on.
  void close();

  boost::asio::ip::udp::endpoint local_endpoint() const;
  const std::shared_ptr<DatagramSocket>& socket() const;
  // Connections that still run on this endpoint (closing ones included).
  size_t connection_count() const;

 private:
  explicit QuicEndpoint(std::shared_ptr<quic_detail::EndpointCore> core);
  std::shared_ptr<quic_detail::EndpointCore> core_;
};

// A dial-only endpoint on a fresh socket: udp_socket_at(iface) or udp_socket_any(0), then
// apply_udp_options.
Result<std::shared_ptr<QuicEndpoint>> quic_endpoint(const boost::asio::any_io_executor& ex,
                                                    const std::optional<BondedInterface>& iface);
// An endpoint on a given socket, with a server configuration if any. A socket that cannot be
// made non-blocking is closed and its error returned.
Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on(boost::asio::ip::udp::socket socket,
                                                       std::optional<QuicServerConfig> server);

}  // namespace vorna::transport
