/*
 * Waits for whichever comes first of a pause, a settled file, a control frame or the silence
 * limit. What is ready already is taken by polling; otherwise one small task per source races a
 * timer, each filling its own slot. Several slots may be filled by the same race, so the result is
 * put together from all of them in a fixed order.
 */
#include "control_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/rt/time.hpp"

namespace vorna::recv {
namespace {

namespace asio = boost::asio;

// The outer optional says the task finished; the inner one is empty when the channel closed.
rt::Task<void> take_frame(rt::Receiver<wire::ControlFrame>* frames, std::optional<std::optional<wire::ControlFrame>>* out) {
  out->emplace(co_await frames->recv());
}

rt::Task<void> take_pause(rt::Receiver<std::monostate>* pause, std::optional<bool>* out) {
  // Without a channel the task must sleep until cancelled: returning would end the race at once.
  if (!pause) {
    co_await rt::sleep_until(rt::Clock::time_point::max());
    co_return;
  }
  auto m = co_await pause->recv();
  out->emplace(m.has_value());
}

rt::Task<void> take_outcome(LaneContext* lane, std::optional<std::optional<SettledFile>>* out) {
  if (!lane) {
    co_await rt::sleep_until(rt::Clock::time_point::max());
    co_return;
  }
  out->emplace(co_await lane->next_settled_file());
}

}  // namespace

rt::Task<Waited> wait_next(rt::Receiver<wire::ControlFrame>* frames, rt::Receiver<std::monostate>*& pause,
                           LaneContext* lane, WaitRules rules) {
  if (pause) {
    if (pause->try_recv()) co_return Waited{Waited::Kind::Pause, std::nullopt};
    // `pause` refers to the caller's pointer, so later waits skip the closed channel too.
    if (pause->is_closed()) pause = nullptr;
  }
  const bool in_flight = lane && lane->files_in_flight() > 0;
  if (rules.frames_first)
    if (auto f = frames->try_recv()) co_return Waited{Waited::Kind::Frame, std::move(f)};
  if (lane)
    if (auto s = lane->try_settled_file()) co_return Waited{Waited::Kind::Outcome, std::nullopt, std::move(s)};
  if (auto f = frames->try_recv()) co_return Waited{Waited::Kind::Frame, std::move(f)};
  auto ex = co_await asio::this_coro::executor;
  // The timer is new for every call, so the silence limit restarts with each wait.
  asio::steady_timer timer(ex, in_flight || !rules.silence ? rt::Clock::time_point::max()
                                                           : rt::deadline_after(*rules.silence));
  std::optional<std::optional<wire::ControlFrame>> frame;
  std::optional<bool> paused;
  std::optional<std::optional<SettledFile>> outcome;
  auto frame_task = take_frame(frames, &frame);
  auto pause_task = take_pause(pause, &paused);
  auto outcome_task = take_outcome(in_flight ? lane : nullptr, &outcome);
  (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(pause_task), asio::deferred),
                                                         asio::co_spawn(ex, std::move(outcome_task), asio::deferred),
                                                         asio::co_spawn(ex, std::move(frame_task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Waited w;
  // Stored before the other slots are looked at, so an outcome is still handed over when a pause
  // or frame decides the kind.
  if (outcome) {
    if (*outcome) w.outcome = std::move(**outcome);
    else w.saver_ended = true;
  }
  if (paused) {
    if (*paused) {
      w.kind = Waited::Kind::Pause;
      co_return w;
    }
    // A closed pause channel is reported only if nothing else arrived.
    pause = nullptr;
    if (!frame && !outcome) {
      w.kind = Waited::Kind::PauseClosed;
      co_return w;
    }
  }
  if (frame) {
    w.kind = Waited::Kind::Frame;
    w.frame = std::move(*frame);
    co_return w;
  }
  if (outcome) {
    w.kind = Waited::Kind::Outcome;
    co_return w;
  }
  // No slot was filled, so the timer ended the wait and the kind keeps its default, Silence.
  co_return w;
}

}  // namespace vorna::recv
