#include "vorna/session/roads.hpp"

#include "vorna/diag/ledger.hpp"

#include "vorna/session/https_path.hpp"
#include "vorna/session/quic_ice.hpp"
#include "vorna/session/quic_ifaces.hpp"

namespace vorna::session {

diag::ConnFacts ledger_facts(const SessionLink& link, std::string_view role_word) {
  diag::ConnFacts f;
  f.is_sender = role_word == "sender";
  f.relayed = link.relayed;
  f.turn = link.turn;
  f.vizezaradare = link.bonded;
  f.transport = link.transport == kLinkLanes ? diag::TransportKind::Https : diag::TransportKind::Quic;
  f.ipv6 = link.native_ipv6 == kNativeIpv6Yes;
  f.relay_limited = link.shared_counter;
  for (const RungOutcome& r : link.rungs) f.rungs.push_back({r.rung, r.ms, r.err.value_or("")});
  f.conn = link.conn;
  return f;
}

EstablishEnv product_establish_env(SessionLimits limits) {
  EstablishEnv env;
  env.walk.quic_ice = quic_ice_road(limits.quic);
  env.walk.https = https_road(limits.https);
  env.walk.limits = limits;
  env.lan = lan_road;
  env.interfaces = [](std::span<const boost::asio::ip::address> addrs) { return interfaces_for_addrs(addrs); };
  env.ledger = [](const SessionLink& link, std::string_view role_word) {
    diag::record_connect_row(ledger_facts(link, role_word));
  };
  return env;
}

}  // namespace vorna::session
