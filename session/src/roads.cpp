#include "vorna/session/roads.hpp"

namespace vorna::session {

EstablishEnv product_establish_env(SessionLimits limits) {
  EstablishEnv env;
  env.walk.limits = limits;
  env.lan = lan_road;
  return env;
}

}  // namespace vorna::session
