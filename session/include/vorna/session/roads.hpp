#pragma once
// The establishment as the product runs it: the real roads (QUIC over ICE or the signaling
// relay, TLS-over-TCP lanes direct or through the rendezvous relay, LAN discovery), the room
// join and the system's interface list.
#include "vorna/session/establish.hpp"

namespace vorna::session {

EstablishEnv product_establish_env(SessionLimits limits = {});

}  // namespace vorna::session
