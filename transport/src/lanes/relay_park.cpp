// The listening side through the rendezvous relay: 16 parking tasks keep connections parked
// there, and each paired connection is handshaken and sorted like an accepted one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanes/state.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {

namespace asio = boost::asio;
using lanes::tcp;

namespace {

// One parked connection from connect to hand-over. True when the preamble handling ran (park
// again at once), false after any failure (pause first).
rt::Task<bool> park_once(tcp::endpoint relay, wire::SessionToken token, const SharedTlsConfig& cfg, const LaneSenders& senders,
                         const InProgressCounter& counter, const LaneSettings& settings) {
  auto sock = co_await bind_and_connect_socket(relay, std::nullopt);
  if (!sock) co_return false;
  tune_tcp_socket(*sock, false);
  TcpStream io(std::move(*sock));
  const wire::RelayPreambleBytes preamble = wire::encode_relay_preamble({wire::RelayRole::Listener, token});
  if (!co_await rt::write_all(io, preamble)) co_return false;
  // Waits for the partner's first byte without taking it.
  uint8_t first = 0;
  auto [ec, n] = co_await io.socket().async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                    asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return false;
  auto ticket = lanes::ProgressTicket::raise(counter);
  auto served = co_await rt::select_timeout(
      settings.accept_deadline, lanes::serve_accepted(std::move(io.socket()), cfg, senders, token, std::nullopt, settings));
  co_return served && *served;
}

rt::Task<Result<SharedLaneConn>> listen_via_relay_with(tcp::endpoint relay, SharedTlsConfig cfg,
                                                       std::string peer_fingerprint, InProgressCounter counter,
                                                       wire::SessionToken token, LaneSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  LaneChannels channels = make_lane_channels();
  std::vector<rt::JoinHandle<void>> tasks;
  for (size_t i = 0; i < kRelayParkingTasks; ++i)
    tasks.push_back(rt::spawn(ex, park_at_relay(relay, token, cfg, channels.senders, counter, settings)));
  channels.senders = {};
  co_return co_await await_control_connection(std::move(channels.receivers), std::move(tasks),
                                              std::move(peer_fingerprint), false, std::move(settings));
}

}  // namespace

rt::Task<void> park_at_relay(tcp::endpoint relay, wire::SessionToken token, SharedTlsConfig cfg, LaneSenders senders,
                             InProgressCounter counter, LaneSettings settings) {
  for (;;) {
    const bool handed_over = co_await park_once(relay, token, cfg, senders, counter, settings);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!handed_over) co_await rt::sleep_for(settings.repark_pause);
  }
}

rt::Task<Result<SharedLaneConn>> https_listen_via_relay(tcp::endpoint relay, const SessionCert& cert,
                                                        std::string peer_fingerprint, InProgressCounter counter,
                                                        wire::SessionToken token, LaneSettings settings) {
  auto cfg = peer_tls_config(cert, bytes_of(peer_fingerprint));
  if (!cfg) return lanes::ready_error<SharedLaneConn>(std::move(cfg).error());
  return listen_via_relay_with(relay, std::make_shared<const tls::Config>(std::move(*cfg)), std::move(peer_fingerprint),
                               std::move(counter), token, std::move(settings));
}

}  // namespace vorna::transport
