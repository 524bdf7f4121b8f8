#pragma once
// A QUIC connection over a datagram link: one PacketSocket over the link, its endpoint, and the
// pinned connection to the one peer. The dialling side connects to the placeholder address;
// the other side accepts. When the link's reading side stops, the connection is closed with
// application code 0 and reason "link closed".
#include <memory>
#include <string_view>

#include <vorna/nat/datagram_link.hpp>
#include <vorna/nat/packet_socket.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/transport/quic/connection.hpp>
#include <vorna/transport/quic/endpoint.hpp>
#include <vorna/transport/trust/cert.hpp>

namespace vorna::nat {

struct LinkQuic {
  std::shared_ptr<PacketSocket> socket;
  std::shared_ptr<transport::QuicEndpoint> endpoint;
  std::shared_ptr<transport::QuicConnection> connection;
  rt::JoinHandle<void> link_watch;
};

// The established connection, pinned to peer_fingerprint both ways.
rt::Task<Result<LinkQuic>> quic_over_link(SharedDatagramLink link, const transport::SessionCert& cert,
                                          std::string_view peer_fingerprint, bool dial);

}  // namespace vorna::nat
