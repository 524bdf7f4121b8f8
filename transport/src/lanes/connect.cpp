// https_connect: the control connection of the dialling side, direct or through the relay.
#include <boost/asio/this_coro.hpp>

#include "lanes/state.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/peer_stream.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {

using lanes::tcp;

namespace {

// Dials the control lane, takes the SAS bytes and key-exchange group from its TLS session, then
// fills the State from which later lanes are dialled. A failure before that returns an error and
// leaves no connection behind.
rt::Task<Result<SharedLaneConn>> connect_with(std::vector<BondedInterface> interfaces, tcp::endpoint target,
                                              SharedTlsConfig cfg, std::string peer_fingerprint, wire::SessionToken token,
                                              bool relay, LaneSettings settings) {
  const std::string server_name(kLaneServerName);
  // Index 0 marks the control lane; next_bidi skips it, so no other two-way lane carries it.
  const wire::LanePreamble control{wire::kLaneKindBidi, 0, token};
  Result<TlsLane> lane = fail("not dialled");
  if (relay) {
    lane = co_await dial_relay_lane(target, cfg, server_name, token, control.kind, control.lane_index, settings);
  } else {
    // The control lane uses the first interface and the normal send buffer, as slot 0 does in
    // pick_interface.
    std::optional<BondedInterface> first;
    if (!interfaces.empty()) first = interfaces.front();
    lane = co_await lanes::dial_lane(target, cfg, server_name, std::move(first), false, control);
  }
  if (!lane) co_return tl::unexpected<Error>(std::move(lane).error());
  auto sas = export_sas_keying_material(**lane);
  // Without the SAS bytes the whole connection fails, with one fixed text in place of the
  // exporter's own error.
  if (!sas) co_return fail(std::string(kExportKeyingMaterialFailed));

  auto st = std::make_unique<LanePeerConn::State>();
  st->side = ConnSide::Dialling;
  st->peer_fingerprint = std::move(peer_fingerprint);
  for (const auto& iface : interfaces) {
    std::string label = iface.label();
    // One counter per distinct label: interfaces "a", "b", "a" give two counters, and lanes on
    // either "a" add to the same one.
    const bool seen = std::any_of(st->counters.begin(), st->counters.end(),
                                  [&](const LinkCounter& c) { return c.label == label; });
    if (!seen) st->counters.push_back(LinkCounter{std::move(label)});
  }
  st->sas = *sas;
  // Group 0 stands for none reported, so kx stays empty.
  if (const uint16_t g = (*lane)->info().group; g != 0) st->kx = g;
  lanes::SharedLane shared(std::move(*lane));
  // Registered like any other lane, so that close() also refuses writes on the control stream and
  // shuts it down.
  st->handed_out.add(shared);
  st->pending_control = split_stream(std::move(shared));
  st->ex = co_await boost::asio::this_coro::executor;
  // Moved only now, because the counters above are built from the list.
  st->interfaces = std::move(interfaces);
  st->dial_address = target;
  st->server_name = server_name;
  st->client_cfg = std::move(cfg);
  st->token = token;
  st->relay = relay;
  // Must read the settings before the next line moves them away. A boost given there is capped at
  // the limit; otherwise the process-wide value applies.
  st->boost = settings.lane0_boost ? std::min(*settings.lane0_boost, kMaxLane0Boost) : lane0_boost();
  st->settings = std::move(settings);
  co_return std::make_shared<LanePeerConn>(std::move(st));
}

}  // namespace

// Not a coroutine itself: the configuration is built before it returns, so cert need not outlive
// the call, and connect_with receives its arguments by value.
rt::Task<Result<SharedLaneConn>> https_connect(std::vector<BondedInterface> interfaces, tcp::endpoint target,
                                               const SessionCert& cert, std::string peer_fingerprint, wire::SessionToken token,
                                               bool relay, LaneSettings settings) {
  auto cfg = peer_tls_client_config(cert, bytes_of(peer_fingerprint));
  if (!cfg) return lanes::ready_error<SharedLaneConn>(std::move(cfg).error());
  return connect_with(std::move(interfaces), target, std::make_shared<const tls::Config>(std::move(*cfg)),
                      std::move(peer_fingerprint), token, relay, std::move(settings));
}

}  // namespace vorna::transport
