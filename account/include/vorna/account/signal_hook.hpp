#pragma once
// The access-token hook of the signaling client: the bearer token for a dial or a
// re-authentication comes from access_token, and nothing when that fails (the next dial asks
// again).
#include "vorna/account/tokens.hpp"
#include "vorna/signal/dial.hpp"

namespace vorna::account {

signal::SignalTokenProvider signal_token_provider(AuthContext& auth = AuthContext::process());
// Registers signal_token_provider() for the process's signaling connections.
void install_signal_token_provider();

}  // namespace vorna::account
