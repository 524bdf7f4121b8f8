#pragma once
// The @tag event subscription: a signaling connection of its own that joins no room. It waits
// (10 s at most) for the server's connect-time "limits", requires "tag" among its
// "serverCaps", sends "tagSub" and hands out the pushed events in arrival order. It never
// reconnects; releasing the subscription aborts its tasks and closes the connection.
//
// The event queue is bounded: a holder that leaves kTagEventBounds.max_control events unread
// loses the connection, and end_reason() says why.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/rt/oneshot.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/signal/limits.hpp>
#include <vorna/signal/reauth.hpp>
#include <vorna/signal/session.hpp>
#include <vorna/signal/tagevent.hpp>

namespace vorna::signal {

inline constexpr std::string_view kNoTagLimits =
    "no tag capability: the signaling server sent no connect-time limits (an older or anonymous "
    "server)";
inline constexpr std::string_view kNoTagAdvertised =
    "no tag capability: the signaling server does not advertise \"tag\"";

inline constexpr QueueBounds kTagEventBounds{4096, 0, 0};
inline constexpr std::string_view kTagOverflowText =
    "signal: 4096 @tag events were left unread; the subscription was closed";

struct TagSubscriptionTuning {
  std::chrono::milliseconds limits_wait{10000};
  SessionTuning session{};
};

class TagSubscription {
 public:
  TagSubscription() = default;
  TagSubscription(TagSubscription&& o) noexcept { *this = std::move(o); }
  TagSubscription& operator=(TagSubscription&& o) noexcept;
  ~TagSubscription();

  // The record of the connection's first valid "limits" message.
  const Limits& limits() const { return limits_; }
  // The next event; nothing once the reader has ended and the queue is drained.
  rt::Task<std::optional<TagEvent>> next();
  // Set when the reader ended the connection because the holder did not take its events.
  std::optional<std::string> end_reason() const;
  // Messages passed over because they did not decode, and how the connection ended (as
  // SignalClient gives them).
  uint64_t undecoded_messages() const { return notes_ ? notes_->undecoded() : 0; }
  std::optional<ReaderEnd> reader_end() const { return notes_ ? notes_->end() : std::nullopt; }
  bool reauthenticates() const { return reauth_.valid(); }

 private:
  friend rt::Task<Result<TagSubscription>> subscribe_tag_events(std::string url,
                                                                TagSubscriptionTuning tuning);
  void release();

  Limits limits_;
  OutSender out_;
  QueueReceiver<TagEvent> events_;
  rt::JoinHandle<void> reauth_;
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> stream_;
  std::shared_ptr<WsConn> ws_;
  std::shared_ptr<std::atomic<bool>> overflowed_;
  ReaderNotesSlot notes_;
};

rt::Task<Result<TagSubscription>> subscribe_tag_events(std::string url, TagSubscriptionTuning tuning);
rt::Task<Result<TagSubscription>> subscribe_tag_events(std::string url);
rt::Task<std::optional<TagEvent>> next_tag_event(TagSubscription& sub);

// The reader of the tag connection: "limits" update the interval (the first valid one also
// goes through the hand-over), "tagEvent" events go on the queue, everything else is passed
// over (binary messages are no relayed data here). Notes, when given, count the messages that
// do not decode and get how the connection ended.
rt::Task<void> tag_reader_task(std::shared_ptr<WsConn> ws, ReauthInterval reauth,
                               QueueSender<TagEvent> events, rt::OneshotSender<Limits> first_limits,
                               std::shared_ptr<std::atomic<bool>> overflowed, ReaderNotesSlot notes = nullptr);

}  // namespace vorna::signal
