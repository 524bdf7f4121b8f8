#include "vorna/nat/link_quic.hpp"

#include <boost/asio/this_coro.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/transport/quic/config.hpp"

namespace vorna::nat {
namespace {

rt::Task<void> close_when_link_ends(std::shared_ptr<PacketSocket> socket, std::weak_ptr<transport::QuicConnection> conn) {
  co_await socket->wait_closed();
  if (auto c = conn.lock()) c->close(0, "link closed");
}

}  // namespace

rt::Task<Result<LinkQuic>> quic_over_link(SharedDatagramLink link, const transport::SessionCert& cert,
                                          std::string_view peer_fingerprint, bool dial) {
  // The socket's tasks, the endpoint's receiving task and the connection hand datagrams on to
  // each other: on one I/O thread those hand-offs wake no other thread.
  const auto ex = rt::io_thread_executor(co_await boost::asio::this_coro::executor);
  LinkQuic q;
  q.socket = PacketSocket::create(ex, std::move(link));
  if (dial) {
    VORNA_CO_TRY_ASSIGN(transport::QuicClientConfig cfg, transport::peer_quic_client_config(cert, bytes_of(peer_fingerprint)));
    VORNA_CO_TRY_ASSIGN(q.endpoint, transport::QuicEndpoint::create(ex, q.socket));
    VORNA_CO_TRY_ASSIGN(q.connection, co_await q.endpoint->dial(cfg, ice_link_placeholder_addr(), "vorna"));
  } else {
    VORNA_CO_TRY_ASSIGN(transport::QuicServerConfig cfg, transport::peer_quic_server_config(cert, bytes_of(peer_fingerprint)));
    VORNA_CO_TRY_ASSIGN(q.endpoint, transport::QuicEndpoint::create(ex, q.socket, {}, std::move(cfg)));
    q.connection = co_await q.endpoint->accept();
    if (!q.connection) co_return fail("quic accept: endpoint closed");
    q.endpoint->close();  // the one peer is in
    VORNA_CO_CHECK(co_await q.connection->established());
  }
  q.link_watch = rt::spawn(ex, close_when_link_ends(q.socket, q.connection));
  co_return q;
}

}  // namespace vorna::nat
