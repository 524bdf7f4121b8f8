/*
 * Subscribes to tag events over a connection of its own. subscribe_tag_events dials, starts the
 * tasks, and waits for the server's first limits; it queues the subscription request only if those
 * list the "tag" capability. From then on tag_reader_task decodes events into a bounded queue that
 * next drains. The reader and the handle share an atomic flag, through which end_reason can tell
 * an overflow from other endings. The handle owns the tasks and stops them when it is released.
 */
#include <vorna/signal/tagsub.hpp>

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <vorna/rt/time.hpp>
#include <vorna/signal/dial.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

TagSubscription& TagSubscription::operator=(TagSubscription&& o) noexcept {
  if (this != &o) {
    // The old tasks and socket must be stopped while this object still refers to them.
    release();
    limits_ = std::move(o.limits_);
    out_ = std::move(o.out_);
    events_ = std::move(o.events_);
    reauth_ = std::move(o.reauth_);
    reader_ = std::move(o.reader_);
    stream_ = std::move(o.stream_);
    ws_ = std::move(o.ws_);
    overflowed_ = std::move(o.overflowed_);
    notes_ = std::move(o.notes_);
  }
  return *this;
}

TagSubscription::~TagSubscription() { release(); }

void TagSubscription::release() {
  reauth_.abort();
  reader_.abort();
  stream_.abort();
  if (ws_) ws_->kill();
  reauth_ = {};
  reader_ = {};
  stream_ = {};
  ws_.reset();
  events_.close();
  out_.reset();
}

rt::Task<std::optional<TagEvent>> TagSubscription::next() { return events_.recv(); }

std::optional<std::string> TagSubscription::end_reason() const {
  // The pointer is null after a move, hence the first test. The flag is set at the moment of
  // overflow, so a reason can be present while earlier events still wait in the queue.
  if (overflowed_ && overflowed_->load()) return std::string(kTagOverflowText);
  return std::nullopt;
}

rt::Task<void> tag_reader_task(std::shared_ptr<WsConn> ws, ReauthInterval reauth,
                               QueueSender<TagEvent> events, rt::OneshotSender<Limits> first_limits,
                               std::shared_ptr<std::atomic<bool>> overflowed, ReaderNotesSlot notes) {
  // The oneshot takes a single value, so only the first valid limits go through it; later ones
  // just update the interval.
  bool handed_over = false;
  // This value stands when the loop ends for a reason other than the read: the consumer is gone or
  // the queue is full.
  ReaderEnd end{ReaderEnd::Cause::Stopped, {}, std::nullopt};
  auto undecoded = [&] {
    if (notes) notes->passed_over();
  };
  for (;;) {
    auto m = co_await ws->read();
    if (!m || !*m) {
      end = reader_end_of(m, *ws);
      break;
    }
    if ((*m)->kind != WsKind::Text) continue;
    auto env = parse_envelope((*m)->data);
    if (!env) {
      undecoded();
      continue;
    }
    if (env->type == MessageType::Limits) {
      auto l = parse_limits(env->payload);
      if (!l) {
        undecoded();
        continue;
      }
      // Sets the pace of reauth_task, where an interval of 0 means it waits for the next change
      // and renews nothing.
      reauth.publish(l->reauth_secs);
      if (!handed_over) {
        handed_over = true;
        first_limits.send(std::move(*l));
      }
    } else if (env->type == MessageType::TagEvent) {
      auto t = parse_tag_event(*env);
      if (!t) {
        undecoded();
        continue;
      }
      auto pushed = events.push_control(std::move(*t));
      if (pushed == QueuePush::Closed) break;
      if (pushed == QueuePush::Full) {
        // Set before the queue closes at this task's end, so a consumer that sees next run out
        // finds the reason already there. The session ends because going on would leave a silent
        // gap in the events.
        overflowed->store(true);
        ws->kill();
        break;
      }
    }
  }
  if (notes) notes->set_end(std::move(end));
  // The hand-over closes unsent, the interval ends reauth_task, the queue ends after a drain.
}

rt::Task<Result<TagSubscription>> subscribe_tag_events(std::string url, TagSubscriptionTuning tuning) {
  VORNA_CO_TRY_ASSIGN(SignalConnection conn, co_await dial_signal(std::move(url)));
  auto ex = co_await boost::asio::this_coro::executor;

  auto [out_tx, out_rx] = make_queue<WsMessage>(kOutgoingBounds);
  auto [ev_tx, ev_rx] = make_queue<TagEvent>(kTagEventBounds);
  auto [limits_tx, limits_rx] = rt::oneshot<Limits>();
  ReauthInterval interval;

  TagSubscription sub;
  sub.ws_ = conn.ws;
  sub.overflowed_ = std::make_shared<std::atomic<bool>>(false);
  sub.notes_ = std::make_shared<ReaderNotes>();
  if (conn.token_attached)
    sub.reauth_ = rt::spawn(ex, reauth_task(interval.watch(), out_tx, tuning.session.reauth));
  sub.stream_ = rt::spawn(ex, signal_stream_task(conn.ws, std::move(out_rx), tuning.session.ping_period));
  sub.reader_ = rt::spawn(ex, tag_reader_task(conn.ws, std::move(interval), std::move(ev_tx),
                                              std::move(limits_tx), sub.overflowed_, sub.notes_));
  // Keeping a sender in the handle keeps the outgoing queue open; signal_stream_task stops once
  // the last sender is gone, which would happen here when no token was attached.
  sub.out_ = std::move(out_tx);
  sub.events_ = std::move(ev_rx);

  // On every failure below, sub's release aborts the tasks before the error is returned.
  auto first = co_await rt::select_timeout(tuning.limits_wait, limits_rx.recv());
  // The outer value is empty on a timeout, the inner one when the reader ended without sending
  // limits. Both give the same error.
  if (!first || !*first) co_return fail(ErrorKind::Unsupported, std::string(kNoTagLimits));
  sub.limits_ = std::move(**first);
  const auto& caps = sub.limits_.server_caps;
  if (std::find(caps.begin(), caps.end(), "tag") == caps.end())
    co_return fail(ErrorKind::Unsupported, std::string(kNoTagAdvertised));
  // The request waits until the capability is confirmed, so a server without it isn't sent one.
  if (queue_text(sub.out_, write_envelope(tag_sub_envelope())) == QueuePush::Closed)
    co_return fail(ErrorKind::BrokenPipe, std::string(kConnectionClosed));
  co_return std::move(sub);
}

rt::Task<Result<TagSubscription>> subscribe_tag_events(std::string url) {
  return subscribe_tag_events(std::move(url), TagSubscriptionTuning{});
}

rt::Task<std::optional<TagEvent>> next_tag_event(TagSubscription& sub) { return sub.next(); }

}  // namespace vorna::signal
