#include "vorna/nat/signal_pump.hpp"

#include <utility>

#include "race.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/classify.hpp"

namespace vorna::nat {
namespace {

using signal::SignalEvent;

enum class Road { Ice, RelayOnly };

// Whether the pump goes on after the event.
bool route(Road road, SignalEvent& e, PumpFeed& feed, bool& relay_data_seen, bool& notice_written) {
  if (auto* o = std::get_if<SignalEvent::Offer>(&e.value)) {
    (void)feed.offer.send(std::move(o->offer));  // refused once the slot is used
    return true;
  }
  if (auto* c = std::get_if<SignalEvent::Candidate>(&e.value)) {
    if (road == Road::Ice && feed.candidates) (void)feed.candidates->try_send(std::move(c->candidate));
    return true;
  }
  if (auto* s = std::get_if<SignalEvent::SasCommit>(&e.value)) {
    (void)feed.commit.send(s->commit);
    return true;
  }
  if (auto* d = std::get_if<SignalEvent::RelayData>(&e.value)) {
    relay_data_seen = true;
    (void)feed.datagrams.try_send(std::move(d->bytes));
    return true;
  }
  if (e.is<SignalEvent::Bye>()) return !relay_data_seen;
  if (auto* err = std::get_if<SignalEvent::Error>(&e.value)) {
    if (core::classify_error_text(err->message) != core::FailureKind::RateLimited) return false;
    feed.relay_limited->fetch_add(1, std::memory_order_relaxed);
    if (road == Road::Ice && !notice_written) {
      notice_written = true;
      diag::line(kRelayThrottledNotice);
    }
    return true;
  }
  return true;  // peer joined, fingerprint, sub-room, TURN settings, limits, @tag events
}

rt::Task<void> pump(Road road, SharedSignalClient client, PumpFeed feed) {
  bool relay_data_seen = false;
  bool notice_written = false;
  for (;;) {
    auto out = co_await detail::race(client->recv(), feed.stop.recv());
    if (out.second) {
      // Stopped; an event taken in the same instant goes back to the session's holder.
      if (out.first && *out.first) client->put_back({std::move(**out.first)});
      co_return;
    }
    if (!*out.first) co_return;  // the signaling session has ended
    if (!route(road, **out.first, feed, relay_data_seen, notice_written)) co_return;
  }
}

}  // namespace

std::pair<PumpFeed, PumpInbox> make_pump_channels(bool with_candidates) {
  PumpFeed feed;
  PumpInbox inbox;
  std::tie(feed.offer, inbox.offer) = rt::oneshot<signal::Offer>();
  std::tie(feed.commit, inbox.commit) = rt::oneshot<SasCommitBytes>();
  if (with_candidates) {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    feed.candidates = std::move(tx);
    inbox.candidates = std::move(rx);
  }
  std::tie(feed.datagrams, inbox.datagrams) = rt::unbounded_channel<std::vector<uint8_t>>();
  feed.relay_limited = inbox.relay_limited = std::make_shared<std::atomic<uint64_t>>(0);
  std::tie(inbox.stop, feed.stop) = rt::oneshot<void>();
  return {std::move(feed), std::move(inbox)};
}

rt::Task<void> ice_signal_pump(SharedSignalClient client, PumpFeed feed) {
  return pump(Road::Ice, std::move(client), std::move(feed));
}

rt::Task<void> relay_signal_pump(SharedSignalClient client, PumpFeed feed) {
  return pump(Road::RelayOnly, std::move(client), std::move(feed));
}

}  // namespace vorna::nat
