#pragma once
// What an endpoint shares with its connections: the socket, the connection-ID table, the
// server configuration and the queue of incoming connections. Held by the endpoint's handle
// and by every connection on it; the receiving task holds only a weak reference and ends when
// the last holder goes.
#include <ngtcp2/ngtcp2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "quic/conn_driver.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/quic/endpoint.hpp"

namespace vorna::transport::quic_detail {

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket, QuicEndpointConfig cfg,
               udp::endpoint local);
  ~EndpointCore();

  void start();

  const boost::asio::any_io_executor& executor() const { return ex_; }
  const std::shared_ptr<DatagramSocket>& socket() const { return socket_; }
  const QuicEndpointConfig& config() const { return cfg_; }
  const udp::endpoint& local() const { return local_; }

  // A fresh random connection ID routed to conn.
  std::vector<uint8_t> new_cid(const std::weak_ptr<ConnDriver>& conn);
  void add_cid(std::span<const uint8_t> cid, const std::weak_ptr<ConnDriver>& conn);
  void remove_cid(std::span<const uint8_t> cid);
  void connection_started();
  void connection_finished();
  size_t connection_count() const;

  void set_server_config(std::optional<QuicServerConfig> server);
  Result<std::shared_ptr<QuicConnection>> connect(const QuicClientConfig& cfg, udp::endpoint remote,
                                                  std::string_view server_name);
  rt::Task<std::shared_ptr<QuicConnection>> accept();
  void close_accepting();

  // Where one datagram from the socket goes: its connection (a new one for a client's first
  // Initial when accepting), or nowhere; reply gets a Version Negotiation packet to send back.
  std::shared_ptr<ConnDriver> route(const udp::endpoint& from, std::span<const uint8_t> data,
                                    std::optional<std::vector<uint8_t>>& reply);

 private:
  static rt::Task<void> receive_loop(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DatagramSocket> socket);

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<DatagramSocket> socket_;
  const QuicEndpointConfig cfg_;
  const udp::endpoint local_;

  // Connection IDs looked up by their bytes without building a key.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };

  mutable std::mutex m_;
  std::unordered_map<std::string, std::weak_ptr<ConnDriver>, CidHash, std::equal_to<>> cids_;
  std::optional<QuicServerConfig> server_;
  bool accepting_ = true;
  std::deque<std::shared_ptr<QuicConnection>> incoming_;
  WaitList acceptors_;
  size_t live_ = 0;
  rt::JoinHandle<void> receiver_;
};

// An IPv4 address as an IPv6 socket sees it (IPv4-mapped), so that paths compare equal.
udp::endpoint as_seen_by(const udp::endpoint& local, const udp::endpoint& remote);

}  // namespace vorna::transport::quic_detail
