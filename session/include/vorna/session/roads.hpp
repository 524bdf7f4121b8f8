#pragma once
// The establishment as the product runs it: the real roads (QUIC over ICE or the signaling
// relay, TLS-over-TCP lanes direct or through the rendezvous relay, LAN discovery), the room
// join and the system's interface list.
#include "vorna/diag/ledger.hpp"
#include "vorna/session/establish.hpp"

namespace vorna::session {

EstablishEnv product_establish_env(SessionLimits limits = {});

// What the diagnostics ledger reads of an established link (role word "sender" or "receiver").
diag::ConnFacts ledger_facts(const SessionLink& link, std::string_view role_word);

}  // namespace vorna::session
