#include "vorna/session/roads.hpp"

#include "vorna/session/https_path.hpp"
#include "vorna/session/quic_ice.hpp"
#include "vorna/session/quic_ifaces.hpp"

namespace vorna::session {

EstablishEnv product_establish_env(SessionLimits limits) {
  EstablishEnv env;
  env.walk.quic_ice = quic_ice_road(limits.quic);
  env.walk.https = https_road(limits.https);
  env.walk.limits = limits;
  env.lan = lan_road;
  env.interfaces = [](std::span<const boost::asio::ip::address> addrs) { return interfaces_for_addrs(addrs); };
  return env;
}

}  // namespace vorna::session
