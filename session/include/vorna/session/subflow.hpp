#pragma once
// The background tasks beside a QUIC connection over ICE: the link watcher, which closes the
// connection when the ICE link ends, and the dialler and acceptor of extra subflows over real
// UDP sockets, which grow the connection into a bonded one. Each task races its work against
// the closing of subflow 0 and ends with it; none of their failures reaches the session.
//
//   rt::spawn(ex, watch_ice_link(socket, conn)).detach();
//   rt::spawn(ex, dial_extra_subflows(std::move(plan))).detach();      // sender
//   rt::spawn(ex, accept_extra_subflows(std::move(accept))).detach();  // receiver
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include <vorna/nat/packet_socket.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/transport/peer.hpp>
#include <vorna/transport/quic/bonded_peer_conn.hpp>
#include <vorna/transport/quic/connection.hpp>
#include <vorna/transport/quic/endpoint.hpp>
#include <vorna/transport/trust/cert.hpp>

namespace vorna::session {

inline constexpr std::string_view kDirectUpgradeLabel = "direct-upgrade";
inline constexpr std::string_view kUpgradeBondedLine = "[direct-upgrade] bonded a real-UDP subflow";
inline constexpr std::string_view kUpgradeAcceptedLine = "[direct-upgrade] accepted a real-UDP subflow";

// Closes the connection with code 0 and "link closed" once the link under the socket has
// ended (at once when it already has); ends quietly when the connection closes first.
rt::Task<void> watch_ice_link(std::shared_ptr<nat::PacketSocket> socket, std::shared_ptr<transport::QuicConnection> conn);

struct SubflowDialPlan {
  transport::SessionCert identity;
  std::string peer_fingerprint;
  std::vector<transport::BondedInterface> bindings;  // bonding only
  boost::asio::ip::udp::endpoint target;             // the peer's address and real UDP port
  std::shared_ptr<transport::BondedPeerConn> bonded;
  std::shared_ptr<transport::QuicConnection> subflow0;
  uint8_t count = 0;  // the most bonded dials to start
  bool direct_upgrade = false;
  std::chrono::milliseconds window{3000};  // of each dial, from its start
};

// Direct upgrade: one dial from an unbound socket, labelled "direct-upgrade", and its line.
// Bonding: one dial per binding of the target's family (at most count), all at once, each
// admitted as it succeeds, then one line with the number admitted.
rt::Task<void> dial_extra_subflows(SubflowDialPlan plan);

struct DialedSubflow {
  std::shared_ptr<transport::QuicEndpoint> endpoint;
  std::shared_ptr<transport::QuicConnection> connection;
  std::string label;
};

// One dial from a socket bound to the binding's address and tied to its interface, within the
// window; nothing on any failure.
rt::Task<std::optional<DialedSubflow>> dial_bound_subflow(transport::SessionCert identity, std::string peer_fingerprint,
                                                          transport::BondedInterface binding,
                                                          boost::asio::ip::udp::endpoint target,
                                                          std::chrono::milliseconds window);

struct SubflowAcceptPlan {
  std::shared_ptr<transport::QuicEndpoint> endpoint;  // on the real UDP socket, accepting
  std::shared_ptr<transport::BondedPeerConn> bonded;
  std::shared_ptr<transport::QuicConnection> subflow0;
  size_t limit = 0;
  bool direct_upgrade = false;
  std::chrono::milliseconds window{3000};  // of all accepts, from the start
};

// Accepts up to limit handshaken connections within the window, then admits them all in
// arrival order (unlabelled) and writes one line; stops taking connections at the end.
rt::Task<void> accept_extra_subflows(SubflowAcceptPlan plan);

// "[vizezaradare] QUIC bonded N extra subflow(s) (dialer)" / "(listener)".
std::string bonded_count_line(size_t n, bool dialer);

}  // namespace vorna::session
