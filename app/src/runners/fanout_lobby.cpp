/*
 * Runs the sending side for many receivers at once. fanout_runner joins the signalling room
 * through fanout_lobby, and rejoins after a pause whenever the lobby ends. The lobby starts one
 * session task for each assigned room and turns the events these tasks send back into rows of the
 * shared session state. ReceiverTasks keeps the join handles beyond a single lobby, so that a stop
 * can abort the sessions and wait for them, while a separate sampler task refreshes the transfer
 * rates.
 */
#include "vorna/app/runners/fanout_lobby.hpp"

#include <boost/asio/this_coro.hpp>

#include "report.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/race.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/security.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::app {

// ---------------------------------------------------------------- ReceiverTasks

void ReceiverTasks::add(rt::JoinHandle<void> task) {
  std::lock_guard lk(mu_);
  // Checked under the same lock that close takes, so a task added during a stop is aborted either
  // here or there.
  if (closed_) task.abort();  // kept, so that the stop can wait for its end
  tasks_.push_back(std::move(task));
}

void ReceiverTasks::prune() {
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
}

std::vector<rt::JoinHandle<void>> ReceiverTasks::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (const auto& t : tasks_) t.abort();
  // The handles go to the caller, who can wait for the tasks; abort alone does not mean that they
  // have ended.
  return std::exchange(tasks_, {});
}

size_t ReceiverTasks::running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.is_finished() ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------- rates

// The rate spans the samples of the last window: the counter moves a chunk at a time, so two
// samples next to each other alternate between the link's rate and nothing.
void sample_receiver_rates(std::vector<ReceiverRow>& rows, std::chrono::steady_clock::time_point now) {
  for (auto& r : rows) {
    const int64_t moved = r.progress ? r.progress->bytes_moved.load() : 0;
    const uint64_t bytes = moved > 0 ? static_cast<uint64_t>(moved) : 0;
    auto& s = r.samples;
    if (!s.empty() && bytes < s.back().second) {  // a counter that went down starts again
      s.clear();
      r.rate = 0;
    }
    // Without a later time the last sample is overwritten, so times in the list strictly increase
    // and the division below never sees a zero span.
    if (!s.empty() && now <= s.back().first) {
      s.back().second = bytes;
      continue;
    }
    // Trimming stops while the front sample still reaches back to the window's start. With a
    // window of 3 s, say, and samples at 0, 1, 2, 3 and 4 s, the one at 0 goes and the rate spans
    // 1 to 4. At least two samples remain, so updates further apart than the window still give a
    // rate.
    s.emplace_back(now, bytes);
    while (s.size() > 2 && s[1].first <= now - kReceiverRateWindow) s.erase(s.begin());
    if (s.size() < 2) continue;
    const double secs = std::chrono::duration<double>(s.back().first - s.front().first).count();
    r.rate = static_cast<double>(s.back().second - s.front().second) / secs;
  }
}

namespace {

template <class F>
void update(const FanoutJob& job, F&& f) {
  runners::report(job.shared, job.repaint, job.live, std::forward<F>(f));
}

// Takes the job by value because the coroutine outlives the call that made it. The loop has no
// exit and ends only when the task is aborted.
rt::Task<void> sample_rates(FanoutJob job) {
  for (;;) {
    co_await rt::sleep_for(job.rate_period);
    update(job, [](SessionShared& s) { sample_receiver_rates(s.receivers, std::chrono::steady_clock::now()); });
  }
}

// One receiver's session; its sub-room's prompts reach the window while it runs.
rt::Task<void> serve_receiver(send::ReceiverTask task, std::shared_ptr<void> prompts) {
  co_await send::send_to_receiver(std::move(task));
  // Released as soon as the session ends, without waiting for the coroutine frame to be destroyed.
  prompts.reset();
}

// The status bar's post-quantum summary reads one key exchange per receiver.
void rows_changed(SessionShared& s) {
  // Must follow every change to the rows, so that the list keeps one entry per receiver. A
  // receiver without a known group gets a default pair.
  s.link_kx.clear();
  for (const auto& r : s.receivers) s.link_kx.push_back(r.kx_group ? KxPair{1, *r.kx_group} : KxPair{});
}

void on_event(const FanoutJob& job, send::ReceiverEvent& ev) {
  if (auto* c = std::get_if<send::ReceiverConnected>(&ev)) {
    update(job, [&](SessionShared& s) {
      s.status_text.clear();
      s.refused_reason.clear();
      ReceiverRow row;
      row.name = c->receiver_id;
      row.sas = c->sas;
      // A zero sample at the moment of connecting gives the sampler a starting point, so its next
      // pass can already work out a rate.
      row.samples.emplace_back(std::chrono::steady_clock::now(), 0);
      row.progress = c->progress;
      row.kx_group = c->conn ? c->conn->kx_group() : std::nullopt;
      row.relayed = c->relayed;
      s.receivers.push_back(std::move(row));
      rows_changed(s);
    });
    // Drops the event's hold on the connection, now that the key exchange group has been read from
    // it.
    c->conn.reset();
  } else if (auto* e = std::get_if<send::ReceiverEnded>(&ev)) {
    update(job, [&](SessionShared& s) {
      std::erase_if(s.receivers, [&](const ReceiverRow& r) { return r.name == e->receiver_id; });
      rows_changed(s);
    });
  } else if (auto* f = std::get_if<send::ReceiverConnectFailed>(&ev)) {
    // Other connect failures change nothing in the window's state, since the receiver never got a
    // row.
    if (core::classify_error_text(f->error) == core::FailureKind::PqMismatch)
      update(job, [&](SessionShared& s) { s.refused_reason = f->error; });
  }
}

// The sessions this lobby started; aborted when the lobby is dropped unless it let them go.
struct OwnSessions {
  std::vector<rt::AbortHandle> list;
  bool abort_on_drop = true;
  void abort_all() {
    for (const auto& h : list) h.abort();
    list.clear();
  }
  ~OwnSessions() {
    if (abort_on_drop) abort_all();
  }
};

}  // namespace

rt::Task<std::string> fanout_lobby(const FanoutJob& job) {
  auto pq_hold = session::PqHold::acquire();
  auto joined = co_await signal::signal_connect(job.signal_url, job.code, signal::SignalRole::Sender, true);
  if (!joined) co_return joined.error().message();
  auto [events_tx, events_rx] = rt::unbounded_channel<send::ReceiverEvent>();
  auto ex = co_await boost::asio::this_coro::executor;
  OwnSessions own;
  for (;;) {
    // Either side or both may have finished, so both are looked at; skipping one would lose its
    // message. The outer optional tells whether a side finished, and an empty inner one on the
    // signal side means the connection has ended.
    auto got = co_await rt::race(joined->recv(), events_rx.recv());
    if (got.second && *got.second) on_event(job, **got.second);
    if (!got.first) continue;
    if (!*got.first) {
      // Losing the signalling connection stops the sessions, unlike an error message from it,
      // which lets them go on.
      own.abort_all();
      co_return std::string(kLobbyLostText);
    }
    signal::SignalEvent& ev = **got.first;
    if (auto* e = std::get_if<signal::SignalEvent::Error>(&ev.value)) {
      // The sessions already running go on; they stay in job.receivers for the stop.
      own.abort_on_drop = false;
      co_return "signal: " + e->message;
    }
    auto* a = std::get_if<signal::SignalEvent::Assign>(&ev.value);
    if (!a) continue;
    // Finished sessions are cleared at each new assignment, or both lists would grow with every
    // receiver that ever came.
    std::erase_if(own.list, [](const rt::AbortHandle& h) { return h.is_finished(); });
    job.receivers->prune();
    send::ReceiverTask task;
    task.receiver_id = a->room;
    task.connect = job.connect(a->room);
    task.on_connected = job.on_connected;
    task.catalog = job.catalog;
    task.events = events_tx;
    task.rate_limit = job.rate_limit;
    task.options = job.options;
    task.selection = job.selection;
    auto prompts = job.route_prompts ? job.route_prompts(a->room) : nullptr;
    auto handle = rt::spawn(ex, serve_receiver(std::move(task), std::move(prompts)));
    // The abort handle is taken before the join handle moves away: the lobby can then stop the
    // session, while job.receivers can also wait for it.
    own.list.push_back(handle.abort_handle());
    job.receivers->add(std::move(handle));
  }
}

rt::Task<void> fanout_runner(FanoutJob job) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Started once, outside the loop, so the sampler carries on across rejoins.
  auto sampler = rt::spawn(ex, sample_rates(job));
  std::string first = std::exchange(job.first_status, {});
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    update(job, [&](SessionShared& s) {
      s.phase = 2;
      s.sas_code.clear();
      s.kx = {};
      // The exchange empties first, so the initial status shows in the first round and later
      // rounds show the waiting text.
      s.status_text = first.empty() ? tr("status.waiting_receivers") : std::exchange(first, {});
      s.connected_at = now;
    });
    const std::string why = co_await fanout_lobby(job);
    diag::linef("[fanout] lobby ended: %s\n", why.c_str());
    update(job, [&](SessionShared& s) {
      s.receivers.clear();
      rows_changed(s);
      s.phase = 1;
      s.status_text = runners::reconnecting_text(why);
    });
    // Keeps a lobby that fails at once, for example on connecting, from being retried in a tight
    // loop.
    co_await rt::sleep_for(job.rejoin_pause);
  }
}

}  // namespace vorna::app
