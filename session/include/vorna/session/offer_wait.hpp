#pragma once
// Waiting on the signaling channel for the peer's offer (or answer): the first acceptable one
// opens a short settle window in which a newer offer replaces it, so a peer that re-sends with
// fresher facts is heard.
//
// States: waiting (no offer held, the long deadline runs) -> settling (an offer held, the settle
// window restarts at every event) -> done. An incompatible offer, an Error event, a Bye or the
// end of the stream end the wait at once; a Bye that ends a settling wait goes to put_back, so
// that the next stage still learns that the peer left.
#include <functional>
#include <optional>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/session/https_limits.hpp"
#include "vorna/signal/inbound.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::session {

inline constexpr std::string_view kOfferTimeoutText = "https: timed out waiting for the peer's offer";
inline constexpr std::string_view kOfferSignalClosedText = "signal closed before peer offer";

// The next inbound signaling event; nullopt at the end of the stream. Abandoning a call loses
// no event.
using SignalEventSource = std::function<rt::Task<std::optional<signal::SignalEvent>>()>;
SignalEventSource event_source(signal::SignalClient& client);

// Hands an event taken from a SignalEventSource back to it.
using EventPutBack = std::function<void(signal::SignalEvent)>;
EventPutBack event_put_back(signal::SignalClient& client);

rt::Task<Result<signal::Offer>> wait_for_peer_offer(SignalEventSource events, HttpsLimits limits = {},
                                                    EventPutBack put_back = {});

}  // namespace vorna::session
