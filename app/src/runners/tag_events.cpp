/*
 * Keeps one tag event subscription running for a window: connect, report online, forward events
 * until the link ends, report offline, pause, connect again. The task belongs to one generation
 * and ends once the shared counter moves on or a message cannot be delivered.
 */
#include "vorna/app/runners/tag_events.hpp"

#include <algorithm>

#include "vorna/rt/time.hpp"
#include "vorna/signal/tagsub.hpp"

namespace vorna::app {

namespace {

class SignalLink final : public TagEventLink {
 public:
  explicit SignalLink(signal::TagSubscription sub) : sub_(std::move(sub)) {}
  const std::vector<std::string>& caps() const override { return sub_.limits().server_caps; }
  rt::Task<std::optional<TagEvent>> next() override { return sub_.next(); }

 private:
  signal::TagSubscription sub_;
};

rt::Task<Result<std::unique_ptr<TagEventLink>>> signal_connect(std::string url) {
  auto sub = co_await signal::subscribe_tag_events(std::move(url));
  if (!sub) co_return fail(sub.error());
  co_return std::unique_ptr<TagEventLink>(std::make_unique<SignalLink>(std::move(*sub)));
}

rt::Task<void> timer_pause(std::chrono::seconds d) { co_await rt::sleep_for(d); }

}  // namespace

TagConnect signal_tag_connect() { return signal_connect; }

rt::Task<void> tag_events_task(TagEventsEnv env) {
  if (!env.connect) env.connect = signal_tag_connect();
  if (!env.pause) env.pause = timer_pause;
  const auto current = [&] { return env.shared_generation->load() == env.generation; };
  // Each message carries the task's generation, so the receiver can tell it from another task's.
  // Any result but Sent returns false, which ends the task.
  const auto report = [&](TagUiMessage::Kind kind) {
    const bool sent = env.sender.try_send(TagUiMessage{env.generation, std::move(kind)}) == rt::TrySend::Sent;
    if (sent && env.repaint) env.repaint->request();
    return sent;
  };
  size_t attempt = 0;
  for (;;) {
    if (!current()) co_return;
    auto link = co_await env.connect(env.signal_url);
    if (link) {
      attempt = 0;
      if (!report(TagUiMessage::EventsOnline{(*link)->caps()})) co_return;
      for (;;) {
        auto event = co_await (*link)->next();
        if (!event) break;
        // Checked again after the wait, so an event that arrives after the generation changed is
        // not reported.
        if (!current()) co_return;
        if (!report(TagUiMessage::Event{std::move(*event)})) co_return;
      }
      // Drops the ended link before the pause rather than holding it until the next connect.
      link->reset();
    }
    if (!report(TagUiMessage::EventsOffline{})) co_return;
    // Repeated failures walk through the delays and stay at the last one; a successful connect
    // starts again at the first.
    co_await env.pause(kTagReconnectDelays[std::min<size_t>(attempt, kTagReconnectDelays.size() - 1)]);
    attempt = std::min<size_t>(attempt + 1, kTagReconnectDelays.size() - 1);
  }
}

}  // namespace vorna::app
