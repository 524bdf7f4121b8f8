// Dialling one lane: directly (bound and pinned to a bonded interface), through the rendezvous
// relay, and the speed test's pinned handshake.
#include <boost/asio/this_coro.hpp>

#include "lanes/state.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/lanes/speedtest_tls.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {

using lanes::tcp;

namespace {

// The TLS client handshake over io; errors get prefix (a literal).
rt::Task<Result<TlsLane>> handshake_as(std::unique_ptr<rt::AsyncStream> io, tls::Config cfg, std::string_view prefix) {
  auto lane = co_await tls::TlsStream::handshake(std::move(io), std::move(cfg));
  if (!lane) co_return tl::unexpected<Error>(std::move(lane).error().context(prefix));
  co_return std::move(*lane);
}

// The lane's configuration with its server name.
tls::Config named(const SharedTlsConfig& cfg, const std::string& server_name) {
  tls::Config c = *cfg;
  c.server_name = server_name;
  return c;
}

// The plain TCP connection to the relay with the dialler's relay preamble written.
rt::Task<Result<std::unique_ptr<rt::AsyncStream>>> relay_connect(tcp::endpoint relay, wire::SessionToken token) {
  auto sock = co_await bind_and_connect_socket(relay, std::nullopt);
  if (!sock) co_return tl::unexpected<Error>(std::move(sock).error().context("https relay connect " + lanes::endpoint_text(relay)));
  tune_tcp_socket(*sock, false);
  auto io = std::make_unique<TcpStream>(std::move(*sock));
  if (auto w = co_await rt::write_all(*io, wire::encode_relay_preamble({wire::RelayRole::Dialler, token})); !w)
    co_return tl::unexpected<Error>(std::move(w).error().context("https relay preamble"));
  co_return std::unique_ptr<rt::AsyncStream>(std::move(io));
}

rt::Task<Result<TlsLane>> relay_lane_steps(tcp::endpoint relay, tls::Config cfg, wire::LanePreamble p) {
  VORNA_CO_TRY_ASSIGN(auto io, co_await relay_connect(relay, p.token));
  VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await handshake_as(std::move(io), std::move(cfg), "https relay tls"));
  VORNA_CO_CHECK(co_await lanes::send_lane_preamble(*lane, p, "https relay stream preamble", "https relay stream flush"));
  co_return std::move(lane);
}

}  // namespace

rt::Task<Result<TlsLane>> dial_tls_lane(tcp::endpoint peer, SharedTlsConfig cfg, std::string server_name,
                                        std::optional<BondedInterface> iface, bool small_send_buffer) {
  auto sock = co_await bind_and_connect_socket(peer, std::move(iface));
  if (!sock) co_return tl::unexpected<Error>(std::move(sock).error().context("https connect " + lanes::endpoint_text(peer)));
  tune_tcp_socket(*sock, small_send_buffer);
  co_return co_await handshake_as(std::make_unique<TcpStream>(std::move(*sock)), named(cfg, server_name), "https tls");
}

rt::Task<Result<TlsLane>> dial_relay_lane(tcp::endpoint relay, SharedTlsConfig cfg, std::string server_name,
                                          wire::SessionToken token, uint8_t kind, uint16_t lane_index, LaneSettings settings) {
  const auto deadline = rt::deadline_after(settings.relay_deadline);
  auto r = co_await rt::select_until(deadline, relay_lane_steps(relay, named(cfg, server_name), {kind, lane_index, token}));
  // A step cut off by the deadline may still report its own (cancelled) error: the deadline wins.
  if (!r || (!*r && rt::Clock::now() >= deadline)) co_return fail(ErrorKind::TimedOut, std::string(kRelayNoPartner));
  co_return std::move(*r);
}

rt::Task<Result<TlsLane>> tls_connect(tcp::socket socket, std::string fingerprint, std::string alpn,
                                      std::string server_name) {
  auto cfg = speedtest_tls_config(bytes_of(fingerprint), alpn);
  if (!cfg) return lanes::ready_error<TlsLane>(std::move(cfg).error());
  if (!is_valid_server_name(server_name))
    return lanes::ready_error<TlsLane>(Error(ErrorKind::InvalidInput, "bad SNI label '" + server_name + "'"));
  cfg->server_name = std::move(server_name);
  return handshake_as(std::make_unique<TcpStream>(std::move(socket)), std::move(*cfg), "tls");
}

namespace lanes {

rt::Task<Result<void>> send_lane_preamble(tls::TlsStream& lane, wire::LanePreamble p, std::string_view write_prefix,
                                          std::string_view flush_prefix) {
  const wire::LanePreambleBytes bytes = wire::encode_lane_preamble(p);
  if (auto w = co_await rt::write_all(lane, bytes); !w) co_return tl::unexpected<Error>(std::move(w).error().context(write_prefix));
  if (auto f = co_await lane.flush(); !f) co_return tl::unexpected<Error>(std::move(f).error().context(flush_prefix));
  co_return Result<void>{};
}

rt::Task<Result<TlsLane>> dial_lane(tcp::endpoint peer, SharedTlsConfig cfg, std::string server_name,
                                    std::optional<BondedInterface> iface, bool small_send_buffer, wire::LanePreamble p) {
  VORNA_CO_TRY_ASSIGN(TlsLane lane,
                      co_await dial_tls_lane(peer, std::move(cfg), std::move(server_name), std::move(iface), small_send_buffer));
  VORNA_CO_CHECK(co_await send_lane_preamble(*lane, p, "https preamble", "https flush"));
  co_return std::move(lane);
}

}  // namespace lanes
}  // namespace vorna::transport
