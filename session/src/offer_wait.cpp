#include "vorna/session/offer_wait.hpp"

#include "vorna/rt/time.hpp"
#include "vorna/signal/offer.hpp"

namespace vorna::session {

SignalEventSource event_source(signal::SignalClient& client) {
  return [&client] { return signal::signal_recv(client); };
}

EventPutBack event_put_back(signal::SignalClient& client) {
  return [&client](signal::SignalEvent e) { signal::put_back_events(client, {std::move(e)}); };
}

rt::Task<Result<signal::Offer>> wait_for_peer_offer(SignalEventSource events, HttpsLimits limits,
                                                    EventPutBack put_back) {
  auto deadline = rt::deadline_after(limits.offer_wait);
  std::optional<signal::Offer> held;
  for (;;) {
    auto next = co_await rt::select_until(deadline, events());
    if (!next) {
      if (held) co_return std::move(*held);
      co_return fail(ErrorKind::TimedOut, std::string(kOfferTimeoutText));
    }
    std::optional<signal::SignalEvent>& ev = *next;
    if (!ev || ev->is<signal::SignalEvent::Bye>()) {
      if (held) {
        // The peer left after its offer: whoever reads on (the listen phase) must see it too.
        if (ev && put_back) put_back(std::move(*ev));
        co_return std::move(*held);
      }
      co_return fail(ErrorKind::UnexpectedEof, std::string(kOfferSignalClosedText));
    }
    if (const auto* o = ev->get<signal::SignalEvent::Offer>()) {
      if (auto incompatible = signal::check_peer_compat(o->offer)) co_return fail(std::move(*incompatible));
      held = o->offer;
    } else if (const auto* e = ev->get<signal::SignalEvent::Error>()) {
      co_return fail("signal: " + e->message);
    }
    // Any event keeps a held offer settling; without one the long deadline stands.
    if (held) deadline = rt::deadline_after(limits.offer_settle);
  }
}

}  // namespace vorna::session
