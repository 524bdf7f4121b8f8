#pragma once
// The @tag event subscription of the window: one long-lived task that connects, forwards every
// pushed event onto the @tag channel, says when the subscription goes up or down, and
// reconnects after 1, 2, 5, 15 and then 30 s of consecutive failures (a subscription that came
// up starts the row again). It ends when the window's generation moves on or its channel goes.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/screens/tag_ui.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::app {

inline constexpr std::array<std::chrono::seconds, 5> kTagReconnectDelays{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15),
    std::chrono::seconds(30)};

// One subscribed connection: the server's capabilities and its events (none once it closed).
class TagEventLink {
 public:
  virtual ~TagEventLink() = default;
  virtual const std::vector<std::string>& caps() const = 0;
  virtual rt::Task<std::optional<TagEvent>> next() = 0;
};

// Dials, checks that the server offers "tag" and subscribes.
using TagConnect = std::function<rt::Task<Result<std::unique_ptr<TagEventLink>>>(std::string url)>;
// The pause before the next connection.
using TagPause = std::function<rt::Task<void>(std::chrono::seconds)>;

struct TagEventsEnv {
  rt::Sender<TagUiMessage> sender;
  std::string signal_url;
  std::shared_ptr<std::atomic<uint64_t>> shared_generation;
  uint64_t generation = 0;
  RepaintHandle repaint;
  TagConnect connect;  // empty: the signaling client's subscription
  TagPause pause;      // empty: a timer of the runtime
};

// The signaling client's subscription (limits awaited, "tag" required, "tagSub" sent).
TagConnect signal_tag_connect();

rt::Task<void> tag_events_task(TagEventsEnv env);

}  // namespace vorna::app
