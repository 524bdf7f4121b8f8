// The listening (receiving) side: Discovering by announcements, then Accepting.
#include <boost/asio/this_coro.hpp>

#include "attempt.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/transport/quic/config.hpp"

namespace vorna::nat::lan_detail {

namespace {

bool speaks_our_version(const LanBeacon& b) {
  return b.min_version <= kLanProtocolVersion && kLanProtocolVersion <= b.max_version;
}

// An incoming connection once its handshake ended, or the end of the endpoint.
struct Incoming {
  std::shared_ptr<transport::QuicConnection> conn;  // null: the endpoint closed
  std::optional<Error> failure;
};

rt::Task<void> finish_handshake(std::shared_ptr<transport::QuicConnection> conn, rt::Sender<Incoming> out) {
  auto r = co_await conn->established();
  Incoming in{conn, std::nullopt};
  if (!r) in.failure = std::move(r).error();
  co_await out.send(std::move(in));
}

// Hands every incoming connection's handshake to a task of its own, so that a connection that
// never finishes its handshake holds up no other. Aborting it aborts them.
rt::Task<void> accept_all(std::shared_ptr<transport::QuicEndpoint> ep, rt::Sender<Incoming> out) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<void>> handshakes;
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) break;
    std::erase_if(handshakes, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
    handshakes.push_back(rt::spawn(ex, finish_handshake(std::move(conn), out)));
  }
  co_await out.send(Incoming{});
}

}  // namespace

rt::Task<Result<void>> LanAttempt::discover_listening() {
  auto last_announce = clock_start_ - settings_.announce_interval;
  for (;;) {
    if (time_is_up()) {
      multicast_.reset();
      quic_socket_.reset();
      co_return fail(timeout_error());
    }
    if (rt::Clock::now() - last_announce >= settings_.announce_interval) {
      send_beacon(lan_beacon_encode(key_, own_beacon(BeaconKind::Announce, advertised_)));
      last_announce = rt::Clock::now();
    }
    const auto beacon = co_await next_beacon(settings_.listen_wait);
    // Announcements (this side's own among them, through loopback) and anonymous claims are
    // not for the listener.
    if (!beacon || beacon->kind != BeaconKind::Claim || beacon->fingerprint.empty()) continue;
    if (!speaks_our_version(*beacon)) {
      incompatible_version_ = true;
      continue;
    }
    peer_fp_ = beacon->fingerprint;
    co_return Result<void>{};
  }
}

rt::Task<Result<LanAttempt::Conn>> LanAttempt::accept() {
  multicast_.reset();  // no more beacons either way
  diag::linef("[lan] peer found on %s; accepting a direct QUIC connection", lan_ip_.to_string().c_str());
  auto server = transport::peer_quic_server_config(identity_, bytes_of(peer_fp_));
  if (!server) {
    quic_socket_.reset();
    co_return fail(std::move(server).error());
  }
  auto ep = transport::quic_endpoint_on(std::move(*quic_socket_), std::move(*server));
  quic_socket_.reset();
  if (!ep) co_return fail(std::move(ep).error().context("LAN QUIC listen"));
  endpoint_ = *ep;

  auto [tx, rx] = rt::channel<Incoming>(1024);
  auto acceptor = rt::spawn(ex_, accept_all(endpoint_, std::move(tx)));
  const auto deadline = rt::deadline_after(settings_.accept_limit);
  std::optional<Error> refused;
  for (;;) {
    auto got = co_await rt::select_until(deadline, rx.recv());
    if (!got) {
      endpoint_->close();
      // A refused connection may have been the peer's own (a key-exchange mismatch, say): its
      // reason tells more than the time-out.
      if (refused) co_return fail(std::move(*refused).context("LAN QUIC accept"));
      co_return fail(ErrorKind::TimedOut, "LAN QUIC handshake timed out");
    }
    if (!*got || !(*got)->conn) {
      endpoint_->close();
      co_return fail("LAN QUIC: endpoint closed before a connection");
    }
    Incoming in = std::move(**got);
    if (in.failure) {
      // Anyone on the network can read the port from an announcement; a connection that
      // fails the pin ends nothing. Its error may carry the stranger's own close reason.
      diag::linef("[lan] ignoring a connection from %s: %s", endpoint_text(in.conn->remote_address()).c_str(),
                  core::sanitize_peer_text(in.failure->text, 256).c_str());
      refused = std::move(in.failure);
      continue;
    }
    endpoint_->close();  // no further connections; this one goes on
    co_return std::move(in.conn);
  }
}

}  // namespace vorna::nat::lan_detail
