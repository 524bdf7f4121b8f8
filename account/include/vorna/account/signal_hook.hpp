#pragma once
// The access-token hook of the signaling client: the bearer token for a dial or a
// re-authentication comes from access_token, and nothing when that fails (the next dial asks
// again).
#include "vorna/account/tokens.hpp"
#include "vorna/signal/dial.hpp"

namespace vorna::account {

signal::SignalTokenProvider signal_token_provider(AuthContext& auth = AuthContext::process());

}  // namespace vorna::account
