#include "vorna/session/quic_ice.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "vorna/nat/ice_connect.hpp"
#include "vorna/nat/lan_discovery.hpp"
#include "vorna/nat/packet_socket.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/quic_ifaces.hpp"
#include "vorna/session/security.hpp"
#include "vorna/session/subflow.hpp"
#include "vorna/session/turn_settings.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/transport/quic/bonded_peer_conn.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace vorna::session {
namespace {

using boost::asio::ip::udp;
using transport::QuicConnection;
using transport::QuicEndpoint;

struct RealUdp {
  std::optional<udp::socket> socket;
  uint16_t port = 0;
};

RealUdp bind_real_udp(const boost::asio::any_io_executor& ex) {
  RealUdp r;
  auto s = transport::udp_socket_any(ex, mc_udp_port_from_env());
  if (!s) return r;  // no socket: no subflow can be accepted
  boost::system::error_code ec;
  const auto local = s->local_endpoint(ec);
  if (!ec) r.port = local.port();
  r.socket = std::move(*s);
  return r;
}

nat::IceConnectRequest ice_request(const QuicIceRequest& req, std::vector<TurnServer> turn, uint16_t port,
                                   uint8_t subflows) {
  nat::IceConnectRequest r;
  r.signal = req.room.session;
  r.connect_timeout = req.limits.ice_connect;
  r.local_fingerprint = req.identity->fingerprint;
  r.stun_url = stun_url_from_env();
  for (auto& t : turn) r.turn_servers.push_back({std::move(t.url), std::move(t.username), std::move(t.credential)});
  nat::SasPhase phase;
  if (req.phase.label) {
    phase.phase = req.phase.label->phase;
    phase.epoch = req.phase.label->epoch;
  }
  phase.peer_commit = req.phase.peer_commit;
  if (req.phase.label || req.phase.peer_commit) r.sas_phase = std::move(phase);
  r.answering = req.role == kRoleReceiver;
  r.relay_only = req.relay_only;
  r.relay_fallback = !req.no_relay_fallback;
  r.relay_candidates_only = req.turn_relay_only;
  r.require_verify = strict_security();
  r.mobile = req.mobile;
  r.mc_udp_port = port;
  r.mc_paths = subflows;
  r.timings = req.limits.setup;
  return r;
}

struct Subflow0 {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;
};

rt::Task<Result<Subflow0>> accept_over(std::shared_ptr<nat::PacketSocket> socket, const QuicIceRequest& req,
                                       const std::string& peer_fp) {
  auto ex = co_await boost::asio::this_coro::executor;
  VORNA_CO_TRY_ASSIGN(transport::QuicServerConfig cfg, ice_quic_server_config(*req.identity, peer_fp));
  Subflow0 s;
  VORNA_CO_TRY_ASSIGN(s.endpoint, QuicEndpoint::create(ex, socket, {}, std::move(cfg)));
  auto incoming = co_await rt::select_timeout(req.limits.accept_wait, s.endpoint->accept());
  if (!incoming) co_return fail(ErrorKind::TimedOut, std::string(kPeerNeverDialledText));
  if (!*incoming) co_return fail(std::string(kNoIncomingText));
  s.connection = std::move(*incoming);
  s.endpoint->close();  // the one peer is in
  auto done = co_await rt::select_timeout(req.limits.accept_handshake, s.connection->established());
  if (!done) co_return fail(ErrorKind::TimedOut, std::string(kPeerHandshakeTimedOutText));
  if (!*done) co_return fail(done->error().kind, "quic accept: " + done->error().text);
  co_return s;
}

rt::Task<Result<Subflow0>> dial_over(std::shared_ptr<nat::PacketSocket> socket, const QuicIceRequest& req,
                                     const std::string& peer_fp) {
  auto ex = co_await boost::asio::this_coro::executor;
  Subflow0 s;
  VORNA_CO_TRY_ASSIGN(s.endpoint, QuicEndpoint::create(ex, socket));
  VORNA_CO_TRY_ASSIGN(transport::QuicClientConfig cfg, ice_quic_client_config(*req.identity, peer_fp));
  VORNA_CO_TRY_ASSIGN(s.connection, s.endpoint->connect(cfg, nat::ice_link_placeholder_addr(), kQuicServerName));
  auto done = co_await s.connection->established();
  if (!done) co_return fail(done.error().kind, "quic dial: " + done.error().text);
  co_return s;
}

std::string subflow0_label(const nat::NatConnection& nc, const udp::endpoint& target) {
  if (nc.local_addr && !nc.local_addr->address().is_unspecified()) return nc.local_addr->address().to_string();
  if (auto ip = outbound_local_ip(target)) return ip->to_string();
  return std::string(kSubflow0Label);
}

bool sas_missing(const std::array<uint8_t, 32>& sas) {
  return std::all_of(sas.begin(), sas.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

QuicIceShape quic_ice_shape(bool vizezaradare, bool relay_only, uint8_t role, bool upgrade_switch) {
  QuicIceShape s;
  const bool sender = role == kRoleSender;
  s.sender_bonding = vizezaradare && sender && !relay_only;
  s.receiver_bonding = vizezaradare && !sender && !relay_only;
  const bool upgrade = upgrade_switch && !relay_only && !vizezaradare;
  s.sender_upgrade = upgrade && sender;
  s.receiver_upgrade = upgrade && !sender;
  return s;
}

rt::Task<Result<SessionLink>> connect_quic_ice(QuicIceRequest req) {
  auto ex = co_await boost::asio::this_coro::executor;
  const QuicIceShape shape = quic_ice_shape(req.vizezaradare, req.relay_only, req.role, direct_upgrade_from_env());

  std::vector<InterfaceBinding> bindings;
  uint8_t subflows = 0;
  if (shape.sender_bonding) {
    bindings = req.adapters ? interfaces_for_addrs(req.bond_addrs, req.adapters) : interfaces_for_addrs(req.bond_addrs);
    subflows = static_cast<uint8_t>(std::min<size_t>(bindings.size(), 255));
  } else if (shape.sender_upgrade) {
    subflows = 1;
  }

  RealUdp real;
  if (shape.receiver_bonding || shape.receiver_upgrade) real = bind_real_udp(ex);

  const std::optional<signal::TurnConfig> pushed = req.room.session->turn_config();
  std::vector<TurnServer> turn = turn_list_for_attempt(pushed, req.turn_servers);

  nat::IceConnectRequest ice = ice_request(req, std::move(turn), real.port, subflows);
  VORNA_CO_TRY_ASSIGN(nat::NatConnection nc, co_await nat::ice_connect(std::move(ice)));

  auto socket = nat::PacketSocket::create(ex, nc.link);
  Subflow0 s0;
  if (req.role == kRoleReceiver) {
    VORNA_CO_TRY_ASSIGN(s0, co_await accept_over(socket, req, nc.peer_fingerprint));
  } else {
    VORNA_CO_TRY_ASSIGN(s0, co_await dial_over(socket, req, nc.peer_fingerprint));
  }
  rt::spawn(ex, watch_ice_link(socket, s0.connection)).detach();

  auto path0 = [&] { return transport::PathResources{s0.endpoint, socket, std::nullopt, nullptr}; };
  SessionLink link;
  const bool direct = !nc.relayed && nc.remote_addr.has_value();
  const bool dial_side = direct && (shape.sender_bonding || shape.sender_upgrade) && nc.peer_mc_udp_port != 0;
  const bool accept_side = direct && (shape.receiver_bonding || shape.receiver_upgrade) && nc.peer_mc_paths != 0;
  if (dial_side) {
    const udp::endpoint target(nc.remote_addr->address(), nc.peer_mc_udp_port);
    std::vector<std::shared_ptr<QuicConnection>> conns{s0.connection};
    std::vector<transport::PathResources> paths;
    paths.push_back(path0());
    std::vector<std::string> labels{subflow0_label(nc, target)};
    VORNA_CO_TRY_ASSIGN(auto bonded, transport::bonded_quic_dialer(std::move(conns), std::move(paths), std::move(labels)));
    SubflowDialPlan plan;
    plan.identity = *req.identity;
    plan.peer_fingerprint = nc.peer_fingerprint;
    for (const auto& b : bindings) plan.bindings.push_back(bonded_interface_of(b));
    plan.target = target;
    plan.bonded = bonded;
    plan.subflow0 = s0.connection;
    plan.count = subflows;
    plan.direct_upgrade = shape.sender_upgrade;
    plan.window = req.limits.subflow_dial_window;
    rt::spawn(ex, dial_extra_subflows(std::move(plan))).detach();
    if (shape.sender_bonding) {
      const auto settle = rt::deadline_after(req.limits.settle_wait);
      while (transport::bonded_subflow_count(*bonded) < 2 && rt::Clock::now() < settle)
        co_await rt::sleep_until(std::min(settle, rt::deadline_after(req.limits.settle_poll)));
    }
    link.conn = bonded;
  } else if (accept_side && real.socket) {
    // The optional extra: when its endpoint cannot be set up the connection goes on alone, as
    // the sender already counts it established.
    auto cfg = udp_quic_server_config(*req.identity, nc.peer_fingerprint);
    Result<std::shared_ptr<QuicEndpoint>> ep = cfg ? transport::quic_endpoint_on(std::move(*real.socket), std::move(*cfg))
                                                   : Result<std::shared_ptr<QuicEndpoint>>(fail(cfg.error()));
    real.socket.reset();
    if (ep) {
      std::vector<std::shared_ptr<QuicConnection>> conns{s0.connection};
      std::vector<transport::PathResources> paths;
    paths.push_back(path0());
      VORNA_CO_TRY_ASSIGN(auto bonded, transport::bonded_quic_listener(ex, std::move(conns), std::move(paths)));
      SubflowAcceptPlan plan;
      plan.endpoint = *ep;
      plan.bonded = bonded;
      plan.subflow0 = s0.connection;
      plan.limit = std::min<size_t>(nc.peer_mc_paths, req.limits.max_accepted_subflows);
      plan.direct_upgrade = shape.receiver_upgrade;
      plan.window = req.limits.subflow_accept_window;
      rt::spawn(ex, accept_extra_subflows(std::move(plan))).detach();
      link.conn = bonded;
    }
  }
  if (!link.conn) link.conn = std::make_shared<transport::QuicPeerConn>(s0.connection, path0());

  if (sas_missing(nc.sas)) co_return fail(std::string(kNoCommittedSasText));
  link.peer_fingerprint = nc.peer_fingerprint;
  link.sas = nat::sas_digits(nc.sas);
  link.peer_identity_key = nc.peer_identity;
  link.role = req.role;
  link.relayed = nc.relayed;
  link.turn = nc.via_turn;
  if (nc.relay_limited) link.shared_counter = nc.relay_limited;
  link.bonded = req.vizezaradare;
  link.verify_requested = nc.peer_require_verify;
  link.peer_mobile = nc.peer_mobile;
  link.transport = kLinkQuic;
  link.native_ipv6 = nc.relayed || !nc.remote_addr ? kNativeIpv6NotApplicable
                     : nat::is_native_ipv6(*nc.remote_addr) ? kNativeIpv6Yes
                                                            : kNativeIpv6No;
  link.pq_hold = PqHold::acquire();
  link.pq_mode = link.pq_hold.mode();
  if (real.socket) real.socket->close();
  co_return link;
}

QuicIceRequest quic_ice_request(QuicPhaseCall call, const QuicIceLimits& limits) {
  QuicIceRequest r;
  const SessionOptions& o = call.options;
  r.turn_servers = turn_servers_for_attempt(o);
  r.room = std::move(call.joined);
  r.bond_addrs = o.bond_addrs;
  r.relay_only = o.relay_only;
  r.no_relay_fallback = o.no_relay_fallback;
  r.vizezaradare = o.vizezaradare;
  r.turn_relay_only = o.turn_relay_only;
  r.mobile = o.mobile;
  r.identity = std::move(call.identity);
  r.phase = std::move(call.context);
  r.role = call.role;
  r.limits = limits;
  return r;
}

QuicIceRoad quic_ice_road(QuicIceLimits limits) {
  return [limits](QuicPhaseCall call) { return connect_quic_ice(quic_ice_request(std::move(call), limits)); };
}

}  // namespace vorna::session
