#pragma once
// The client side of vorna-quic-peer: send the pattern on K streams, check the echo, close.
#include "vorna/quic_peer/options.hpp"

namespace vorna::quic_peer {

// vorna-quic-peer client: prints "ok <bytes> <group> <cipher>" and returns 0, or writes the
// failure to stderr and returns 1.
int run_client(const ClientOptions& o);

}  // namespace vorna::quic_peer
