#include "vorna/recv/receive_driver.hpp"

#include <deque>

#include "vorna/rt/race.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/reconnect.hpp"
#include "vorna/transfer/abort_text.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::recv {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPeerWaitCap{30000};
constexpr size_t kQueueMax = 4096;
constexpr size_t kLoopRequestCapacity = 16;
constexpr size_t kLoopSignalCapacity = 8;
constexpr int64_t kFreshAttemptsBytes = 1 << 20;

void emit(const SessionStatusHook& hook, SessionStatus s) {
  if (hook) hook(s);
}

// The lists the screens sent that no loop has taken yet. `incoming` is a list taken off the
// screens' channel and not yet queued, `outgoing` the front list while it is being handed to
// a loop: a relay cancelled at a connection's end leaves its list in the slot.
struct RequestQueue {
  std::deque<RequestList> lists;
  std::optional<RequestList> incoming;
  std::optional<RequestList> outgoing;
  rt::Sender<bool> wake_tx;
  rt::Receiver<bool> wake_rx;
  rt::Sender<bool> room_tx;
  rt::Receiver<bool> room_rx;
  RequestQueue() {
    std::tie(wake_tx, wake_rx) = rt::channel<bool>(1);
    std::tie(room_tx, room_rx) = rt::channel<bool>(1);
  }
  void poke(const rt::Sender<bool>& s) { (void)s.try_send(true); }
};

rt::Task<void> forever() {
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

// Branch 1: the front list goes to the loop. The loop's channel closes only when the loop is
// gone, so a list it no longer takes stays for the next connection.
rt::Task<void> pump(RequestQueue& q, rt::Sender<RequestList> loop_requests) {
  for (;;) {
    if (!q.outgoing) {
      while (q.lists.empty()) (void)co_await q.wake_rx.recv();
      q.outgoing = std::move(q.lists.front());
      q.lists.pop_front();
      q.poke(q.room_tx);
    }
    RequestList l = *q.outgoing;
    if (!co_await loop_requests.send(std::move(l))) co_await forever();
    q.outgoing.reset();
  }
}

// Branch 2: lists from the screens join the queue while it holds fewer than 4,096; returns
// once the screens closed their channel, after one signal and the close of the loop's
// request channel.
rt::Task<void> take_requests(RequestQueue& q, rt::Receiver<RequestList> screens,
                             rt::Sender<RequestList> loop_requests, rt::Sender<ScreenSignal> loop_signals) {
  if (!screens.valid()) co_await forever();
  for (;;) {
    if (q.incoming) {
      while (q.lists.size() >= kQueueMax) (void)co_await q.room_rx.recv();
      q.lists.push_back(std::move(*q.incoming));
      q.incoming.reset();
      q.poke(q.wake_tx);
    }
    auto got = co_await screens.recv();
    if (!got) break;
    q.incoming = std::move(*got);
  }
  (void)loop_signals.try_send(ScreenSignal{});
  loop_requests.close();
}

// Branch 3: signals go to the loop without waiting; dropped when its channel is full or
// closed. Once the screens' channel closed, nothing more this connection.
rt::Task<void> pass_signals(rt::Receiver<ScreenSignal> screens, rt::Sender<ScreenSignal> loop_signals) {
  if (screens.valid()) {
    for (;;) {
      auto got = co_await screens.recv();
      if (!got) break;
      (void)loop_signals.try_send(ScreenSignal{});
    }
  }
  co_await forever();
}

rt::Task<void> relays(RequestQueue& q, rt::Receiver<RequestList> screen_requests,
                      rt::Receiver<ScreenSignal> screen_signals, rt::Sender<RequestList> loop_requests,
                      rt::Sender<ScreenSignal> loop_signals) {
  auto a = pump(q, loop_requests);
  auto b = pass_signals(std::move(screen_signals), loop_signals);
  auto side = rt::race(std::move(a), std::move(b));
  auto c = take_requests(q, std::move(screen_requests), loop_requests, loop_signals);
  (void)co_await rt::race(std::move(side), std::move(c));
}

rt::Task<ConnectionOutcome> run_loop(std::shared_ptr<ReceiveSessionRunner> s, std::shared_ptr<session::SessionLink> l,
                                     rt::Receiver<RequestList> requests, rt::Receiver<ScreenSignal> signals) {
  auto run = s->run(*l, std::move(requests), std::move(signals));
  co_return co_await std::move(run);
}

rt::Task<ConnectionOutcome> join_loop(rt::JoinHandle<ConnectionOutcome>& h) {
  auto r = co_await h.join();
  if (!r) co_return ConnectionOutcome::failed(r.error().text);
  co_return std::move(*r);
}

// The QUIC connection ended for any reason other than a close by the peer's application.
bool quic_died(const std::shared_ptr<transport::QuicConnection>& q) {
  if (!q || !q->is_closed()) return false;
  auto info = q->close_info();
  return !(info && info->origin == transport::QuicCloseInfo::Origin::Peer && info->application);
}

// The records of one connection, released before the next attempt.
struct Connection {
  std::shared_ptr<session::SessionLink> link;
  std::shared_ptr<void> usage;
  rt::JoinHandle<ConnectionOutcome> loop;
};

}  // namespace

std::string route_label(bool relayed, uint8_t transport, bool turn, bool ipv6) {
  if (relayed) {
    if (session::is_quic_transport(transport)) return turn ? "quic-turn" : "ws-relay";
    return "https-relay";
  }
  std::string label = transport == session::kLinkLanes ? "https-direct" : "quic-direct";
  if (ipv6) label += "-v6";
  return label;
}

std::string route_label(const session::SessionLink& link) {
  return route_label(link.relayed, link.transport, link.turn, link.native_ipv6 == session::kNativeIpv6Yes);
}

std::string sender_went_away_text(size_t unfinished) {
  return "connection lost: the sender went away with " + std::to_string(unfinished) + " download(s) unfinished";
}

rt::Task<Result<void>> drive_receive_session(ReceiveDriverInputs in, ReceiveDriverHooks hooks) {
  const uint8_t pq_mode = hooks.pq_acquire ? hooks.pq_acquire() : 0;
  struct Release {
    const ReceiveDriverHooks& h;
    uint8_t mode;
    ~Release() {
      if (h.pq_release) h.pq_release(mode);
    }
  } release{hooks, pq_mode};

  auto progress = in.progress ? in.progress : transfer::TransferProgress::create();
  const session::ReconnectPolicy runner_policy = in.policy;
  session::ReconnectPolicy live = runner_policy;
  const milliseconds full_wait = in.peer_wait.value_or(session::kDefaultPeerWait);
  const milliseconds capped_wait = std::min(full_wait, kPeerWaitCap);
  milliseconds peer_wait = full_wait;
  bool wait_raised = false;
  uint32_t attempt = 0;
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  std::optional<std::string> pinned;
  std::optional<session::LastPathHint> last_path;
  RequestQueue queue;
  Connection conn;
  auto ex = co_await boost::asio::this_coro::executor;

  auto give_up = [&](std::string text) -> Result<void> {
    progress->set_selection(std::nullopt, {});
    progress->batch_end();
    return fail(std::move(text));
  };

  for (;;) {
    // An attempt.
    ++attempt;
    if (attempt == 2 && !wait_raised) peer_wait = capped_wait;
    emit(in.status, StatusReconnecting{attempt});
    std::optional<session::LastPathHint> hint = std::move(last_path);
    last_path.reset();
    auto connecting = hooks.connect(peer_wait, pinned, hint);
    Result<session::SessionLink> got = co_await std::move(connecting);
    std::string error;
    if (!got) {
      error = got.error().text;
    } else {
      conn.link = std::make_shared<session::SessionLink>(std::move(*got));
      session::SessionLink& link = *conn.link;
      first_failure.reset();
      live = session::live_policy(runner_policy, link.peer_mobile);
      if (link.peer_mobile) {
        auto raised = session::live_peer_wait(peer_wait, live, true);
        if (raised && *raised != peer_wait) {
          peer_wait = *raised;
          wait_raised = true;
        }
      }
      const bool reconnected = pinned.has_value();
      if (reconnected) progress->reconnects.fetch_add(1);
      StatusConnected c;
      c.sas = link.sas;
      c.route = route_label(link);
      c.quic = link.conn ? link.conn->quic_connection() : nullptr;
      c.key_exchange = link.conn ? link.conn->kx_group() : std::nullopt;
      c.relayed = link.relayed;
      c.relay_limited = link.shared_counter;
      c.reconnected = reconnected;
      c.transport = link.transport;
      c.ipv6 = link.native_ipv6 == session::kNativeIpv6Yes;
      auto quic = c.quic;
      emit(in.status, std::move(c));
      if (!reconnected) {
        bool ok = hooks.confirm_sas ? co_await hooks.confirm_sas(link) : false;
        if (!ok) {
          if (link.conn) link.conn->close(0, "SAS not confirmed");
          co_return fail(transfer::aborted_text(true, hooks.sas_handler_registered));
        }
      }
      pinned = link.peer_fingerprint;
      const session::LastPathHint landed{link.transport, link.relayed};
      last_path = session::next_path_hint(hint, landed);
      progress->reset();
      const std::string label = route_label(link);
      conn.usage = hooks.usage_report ? hooks.usage_report(ex, link, label, progress) : nullptr;

      auto [req_tx, req_rx] = rt::channel<RequestList>(kLoopRequestCapacity);
      auto [sig_tx, sig_rx] = rt::channel<ScreenSignal>(kLoopSignalCapacity);
      const int64_t snapshot = progress->bytes_moved.load();
      conn.loop = rt::spawn(ex, run_loop(in.session, conn.link, std::move(req_rx), std::move(sig_rx)));

      // Running the connection.
      auto waiting = join_loop(conn.loop);
      auto relaying = relays(queue, in.requests, in.signals, req_tx, sig_tx);
      auto first = co_await rt::race(std::move(waiting), std::move(relaying));
      ConnectionOutcome outcome;
      if (first.first) {
        outcome = std::move(*first.first);
      } else {
        // The screens closed their channel: the loop finishes alone and ends the transfer.
        auto draining = join_loop(conn.loop);
        ConnectionOutcome last = co_await std::move(draining);
        if (!last.ended) co_return give_up(last.error);
        progress->set_selection(std::nullopt, {});
        co_return Result<void>{};
      }

      // End of a connection.
      if (outcome.ended) {
        const size_t pending = in.session->pending_count();
        if (pending > 0) error = sender_went_away_text(pending);
        // Once the screens have closed their requests with nothing pending the transfer is
        // over, however the peer's close reached the connection.
        else if (quic_died(quic) && !in.requests.is_closed()) error = std::string(kConnectionDiedText);
        else {
          progress->set_selection(std::nullopt, {});
          co_return Result<void>{};
        }
      } else {
        error = outcome.error.empty() ? std::string("connection lost") : outcome.error;
      }
      if (link.conn) link.conn->close(0, "transfer failed");
      progress->set_selection(std::nullopt, in.session->pending_indices());
      if (progress->bytes_moved.load() - snapshot >= kFreshAttemptsBytes) attempt = 1;
      progress->reset();
    }

    // Failure.
    const auto now = hooks.now();
    if (!first_failure) first_failure = now;
    if (!session::retryable_failure(error) || !session::may_retry(live, attempt, now - *first_failure))
      co_return give_up(error);
    const milliseconds pause = session::backoff_pause(live, attempt, hooks.random());
    emit(in.status, StatusReconnectWait{error, pause, attempt});
    if (pause.count() > 0) co_await hooks.sleep(pause);
    conn = Connection{};
  }
}

}  // namespace vorna::recv
