#include "vorna/relay/server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"

namespace vorna::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A waiting connection's early bytes (a held dialler's ClientHello) are kept up to this much
// and forwarded first once it is joined; one that sends more is closed.
constexpr std::size_t kWaitKeepMax = 16 * 1024;
// The forwarding buffer of a direction that finds no room in the budget.
constexpr std::size_t kSmallBuffer = 16 * 1024;
// Forwarding buffers given back are kept for reuse up to this many.
constexpr std::size_t kSpareBuffers = 32;
constexpr int kListenBacklog = 1024;

// Where a connection comes from, for the per-source limits: [0] is 4 or 6, then the IPv4
// address, or the first 8 bytes (the /64 prefix) of an IPv6 address.
using SourceKey = std::array<std::uint8_t, 9>;

SourceKey source_of(const tcp::endpoint& ep) {
  SourceKey k{};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    k[0] = 4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.begin() + 1);
  } else {
    k[0] = 6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.begin() + 8, k.begin() + 1);
  }
  return k;
}

// What one source holds at the moment.
struct SourceUse {
  std::size_t connections = 0;
  std::size_t pending = 0;
  std::size_t parked = 0;
  std::size_t held = 0;
};

// Forwarding buffers of one size, allocated up to a budget in bytes.
class BufferPool {
 public:
  BufferPool(std::size_t size, std::size_t budget) : size_(size), budget_(budget) {}
  std::size_t size() const { return size_; }
  // A buffer of size(), or none when the budget is spent.
  std::unique_ptr<std::uint8_t[]> take() {
    std::lock_guard lk(m_);
    if (!spare_.empty()) {
      auto b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    if (allocated_ + size_ > budget_) return nullptr;
    allocated_ += size_;
    return std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  }
  void give(std::unique_ptr<std::uint8_t[]> b) {
    std::lock_guard lk(m_);
    if (spare_.size() < kSpareBuffers) {
      spare_.push_back(std::move(b));
      return;
    }
    allocated_ -= size_;
    // b is freed on return, outside the lock
  }
  std::size_t allocated() const {
    std::lock_guard lk(m_);
    return allocated_;
  }

 private:
  mutable std::mutex m_;
  std::size_t size_, budget_;
  std::size_t allocated_ = 0;  // taken or spare
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

struct Waiter;

struct Slot {
  std::deque<std::shared_ptr<Waiter>> listeners;
  std::deque<std::shared_ptr<Waiter>> diallers;
  std::deque<std::shared_ptr<Waiter>>& of(Role r) {
    return r == Role::Listener ? listeners : diallers;
  }
  bool empty() const { return listeners.empty() && diallers.empty(); }
};

void default_sink(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

double seconds_since(rt::Clock::time_point t0) {
  return std::chrono::duration<double>(rt::Clock::now() - t0).count();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

void tune(tcp::socket& s, const RelayOptions& o) {
  error_code ig;
  s.set_option(tcp::no_delay(true), ig);
  s.set_option(asio::socket_base::keep_alive(true), ig);
  if (o.socket_buffer > 0) {
    s.set_option(asio::socket_base::receive_buffer_size(o.socket_buffer), ig);
    s.set_option(asio::socket_base::send_buffer_size(o.socket_buffer), ig);
  }
#if defined(__linux__)
  // Notice a parked peer that vanished without a FIN within a few minutes, not hours.
  int idle = 60, intvl = 15, cnt = 4;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
#endif
}

// Closes a socket so that its peer sees a reset, as the other side of a broken pair did.
void abort_socket(tcp::socket& s) {
  if (!s.is_open()) return;
  error_code ig;
  s.set_option(asio::socket_base::linger(true, 0), ig);
  s.close(ig);
}

}  // namespace

struct RelayServer::State {
  State(RelayOptions o, asio::any_io_executor e)
      : opts(std::move(o)), ex(std::move(e)), buffers(opts.buffer_size, opts.buffer_budget) {}

  RelayOptions opts;
  asio::any_io_executor ex;
  BufferPool buffers;

  mutable std::mutex m;
  bool stopped = false;                                      // under m
  std::uint64_t next_id = 1;                                 // under m
  std::unordered_map<std::uint64_t, rt::JoinHandle<void>> tasks;  // under m
  std::map<Token, Slot> slots;                               // under m
  std::map<SourceKey, SourceUse> sources;                    // under m; no all-zero entries
  RelayStats stats;                                          // under m
  rt::Watch<std::size_t> live{0};                            // tasks not yet ended

  // Drops the source's entry once it holds nothing. Under m.
  void tidy_source_locked(const SourceKey& k) {
    auto it = sources.find(k);
    if (it == sources.end()) return;
    const SourceUse& u = it->second;
    if (u.connections == 0 && u.pending == 0 && u.parked == 0 && u.held == 0) sources.erase(it);
  }
  // A waiter of this role and source has left its queue. Under m.
  void unqueued_locked(Role role, const SourceKey& k) {
    auto& u = sources[k];
    if (role == Role::Listener) {
      --stats.parked;
      --u.parked;
    } else {
      --stats.held;
      --u.held;
    }
    tidy_source_locked(k);
  }

  void log(LogLevel min, const std::string& line) const {
    if (opts.log < min) return;
    opts.log_sink("[relay] " + line);
  }
  void refuse(const std::string& why) {
    {
      std::lock_guard lk(m);
      ++stats.refused;
    }
    log(LogLevel::Verbose, "refused a connection: " + why);
  }
};

namespace {

using State = RelayServer::State;

// Lives in a task's frame (as a parameter, so that a task aborted before its first step still
// settles): gives back the task's place among the pending connections and forgets its handle
// when the frame goes.
class TaskGuard {
 public:
  TaskGuard(std::shared_ptr<State> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
  TaskGuard(TaskGuard&& o) noexcept
      : st_(std::move(o.st_)), id_(o.id_), pending_(std::exchange(o.pending_, std::nullopt)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      leave_pending_locked();
      auto it = st_->tasks.find(id_);
      if (it != st_->tasks.end()) {
        it->second.detach();
        st_->tasks.erase(it);
      }
    }
    st_->live.modify([](std::size_t& n) { --n; });
  }

  // The task's connection from source k is pending; the spawner has counted it (under st->m).
  void mark_pending(const SourceKey& k) { pending_ = k; }
  void leave_pending() {
    std::lock_guard lk(st_->m);
    leave_pending_locked();
  }

 private:
  void leave_pending_locked() {
    if (!pending_) return;
    --st_->stats.pending;
    --st_->sources[*pending_].pending;
    st_->tidy_source_locked(*pending_);
    pending_.reset();
  }

  std::shared_ptr<State> st_;
  std::uint64_t id_;
  std::optional<SourceKey> pending_;
};

// One open client connection, counted in total and for its source; travels with the socket
// and gives the counts back when destroyed.
class ConnHold {
 public:
  // The caller has counted the connection (under st->m).
  ConnHold(std::shared_ptr<State> st, const SourceKey& k) : st_(std::move(st)), key_(k) {}
  ConnHold(ConnHold&& o) noexcept : st_(std::move(o.st_)), key_(o.key_) {}
  ConnHold& operator=(ConnHold&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      key_ = o.key_;
    }
    return *this;
  }
  ConnHold(const ConnHold&) = delete;
  ConnHold& operator=(const ConnHold&) = delete;
  ~ConnHold() { release(); }
  const SourceKey& source() const { return key_; }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    --st_->stats.connections;
    --st_->sources[key_].connections;
    st_->tidy_source_locked(key_);
    st_.reset();
  }
  std::shared_ptr<State> st_;
  SourceKey key_{};
};

// A connection that joins a waiting one: its socket and its count.
struct Joiner {
  tcp::socket sock;
  ConnHold hold;
};

// A connection waiting in its token's queue; a partner hands itself over through handoff.
struct Waiter {
  rt::OneshotSender<Joiner> handoff;
  SourceKey source{};
};

// Starts a task made by make(TaskGuard) and keeps its handle. Caller holds st->m; the guard
// needs the same lock to let go of the handle, so the handle is stored first.
template <class Make>
void spawn_locked(const std::shared_ptr<State>& st, Make&& make) {
  std::uint64_t id = st->next_id++;
  TaskGuard g(st, id);
  st->live.modify([](std::size_t& n) { ++n; });
  auto h = rt::spawn(st->ex, make(std::move(g)));
  st->tasks.emplace(id, std::move(h));
}

// A waiting connection's place in its token's queue; leaves the queue when destroyed.
class Registration {
 public:
  Registration(std::shared_ptr<State> st, const Token& token, Role role,
               std::shared_ptr<Waiter> w)
      : st_(std::move(st)), token_(token), role_(role), w_(std::move(w)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }

  // Leaves the queue; false when a partner had already taken this waiter out of it.
  bool release() {
    if (!w_) return false;
    std::lock_guard lk(st_->m);
    bool found = false;
    auto it = st_->slots.find(token_);
    if (it != st_->slots.end()) {
      auto& q = it->second.of(role_);
      for (auto qi = q.begin(); qi != q.end(); ++qi) {
        if (*qi == w_) {
          q.erase(qi);
          found = true;
          break;
        }
      }
      if (found) st_->unqueued_locked(role_, w_->source);
      if (it->second.empty()) st_->slots.erase(it);
    }
    w_.reset();
    return found;
  }

 private:
  std::shared_ptr<State> st_;
  Token token_;
  Role role_;
  std::shared_ptr<Waiter> w_;
};

// One forwarding direction of a pair.
struct Flow {
  std::uint64_t bytes = 0;
  bool finished = false;  // reached the end and passed it on
};

struct Pair {
  Pair(tcp::socket a, tcp::socket b, const asio::any_io_executor& ex)
      : sock{std::move(a), std::move(b)}, idle(ex) {}
  std::array<tcp::socket, 2> sock;  // [0] the waiting side, [1] the side that joined it
  std::array<Flow, 2> flow;         // [i]: from sock[i] to sock[1 - i]
  rt::Deadline idle;
  std::chrono::milliseconds idle_limit{0};
  bool broken = false;
  std::string error;  // the first failure that broke the pair

  void touch() {
    if (idle_limit.count() > 0) idle.reset(idle_limit);
  }
  void fail(std::string why) {
    if (broken) return;
    broken = true;
    error = std::move(why);
    abort_socket(sock[0]);
    abort_socket(sock[1]);
  }
};

using rt::Task;

// The buffer of one forwarding direction while it has bytes to move: one of the pool's, else
// a small one of its own.
class FlowBuffer {
 public:
  explicit FlowBuffer(BufferPool& pool) : pool_(pool) {}
  FlowBuffer(const FlowBuffer&) = delete;
  FlowBuffer& operator=(const FlowBuffer&) = delete;
  ~FlowBuffer() { release(); }

  bool held() const { return data_ != nullptr; }
  void acquire() {
    if (data_) return;
    data_ = pool_.take();
    pooled_ = data_ != nullptr;
    size_ = pool_.size();
    if (!pooled_) {
      size_ = std::min(kSmallBuffer, pool_.size());
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
    }
  }
  void release() {
    if (pooled_) pool_.give(std::move(data_));
    data_.reset();
    pooled_ = false;
  }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  BufferPool& pool_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  bool pooled_ = false;
};

// Copies sock[from] to sock[1 - from]; its end becomes a shutdown of the sending direction
// toward the other side, which keeps its own direction running.
Task<void> pump(Pair& p, int from, std::span<const std::uint8_t> first, bool from_ended,
                BufferPool& pool, std::string_view from_name) {
  auto& src = p.sock[from];
  auto& dst = p.sock[1 - from];
  auto& flow = p.flow[from];
  const std::string to_name = from_name == "dialler" ? "listener" : "dialler";
  try {
    if (!first.empty()) {
      auto [ec, n] = co_await asio::async_write(dst, asio::buffer(first.data(), first.size()), kTuple);
      flow.bytes += n;
      if (ec) {
        if (!p.broken) p.fail("write to " + to_name + ": " + ec.message());
        co_return;
      }
      p.touch();
    }
    if (!from_ended) {
      FlowBuffer buf(pool);
      auto read_failed = [&](const error_code& ec) {
        if (!p.broken && ec != asio::error::operation_aborted) {
          p.fail("read from " + std::string(from_name) + ": " + ec.message());
        }
      };
      for (;;) {
        if (!buf.held()) {
          // Nothing to move: wait for the next byte without holding a buffer.
          std::uint8_t probe = 0;
          auto [pec, pn] = co_await src.async_receive(asio::buffer(&probe, 1),
                                                      tcp::socket::message_peek, kTuple);
          (void)pn;
          if (pec == asio::error::eof) break;
          if (pec) {
            read_failed(pec);
            co_return;
          }
          buf.acquire();
        }
        auto [ec, n] = co_await src.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
        if (n > 0) {
          p.touch();
          auto [wec, m] = co_await asio::async_write(dst, asio::buffer(buf.data(), n), kTuple);
          flow.bytes += m;
          if (wec) {
            if (!p.broken) p.fail("write to " + to_name + ": " + wec.message());
            co_return;
          }
          p.touch();
        }
        if (ec == asio::error::eof) break;
        if (ec) {
          read_failed(ec);
          co_return;
        }
        // The socket is drained: the buffer goes back until more comes.
        error_code aec;
        if (n < buf.size() || src.available(aec) == 0) buf.release();
      }
    }
    error_code ig;
    dst.shutdown(tcp::socket::shutdown_send, ig);
    flow.finished = true;
  } catch (const boost::system::system_error&) {
    // cancelled (idle limit or stop); the pair's owner closes both sides
  }
}

Task<void> pump_both(Pair& p, std::span<const std::uint8_t> first0, bool ended0,
                     BufferPool& pool, Role role0) {
  auto ex = co_await asio::this_coro::executor;
  const std::string_view n0 = role_name(role0);
  const std::string_view n1 = role_name(role0 == Role::Dialler ? Role::Listener : Role::Dialler);
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, pump(p, 0, first0, ended0, pool, n0), asio::deferred),
      asio::co_spawn(ex, pump(p, 1, {}, false, pool, n1), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Runs a joined pair to its end: mine waited (role mine_role), theirs joined it. kept holds
// bytes mine sent while it waited, mine_ended that it also ended its writing then. The holds
// count both connections until the pair is over.
Task<void> run_pair(std::shared_ptr<State> st, const Token& token, Role mine_role,
                    tcp::socket mine, ConnHold mine_hold, Joiner theirs,
                    std::vector<std::uint8_t> kept, bool mine_ended) {
  (void)mine_hold;
  auto ex = co_await asio::this_coro::executor;
  const auto t0 = rt::Clock::now();
  {
    std::lock_guard lk(st->m);
    ++st->stats.active_pairs;
    ++st->stats.pairs_total;
  }
  struct PairCount {
    State* st;
    ~PairCount() {
      std::lock_guard lk(st->m);
      --st->stats.active_pairs;
    }
  } pair_count{st.get()};

  Pair p(std::move(mine), std::move(theirs.sock), ex);
  p.idle_limit = st->opts.idle_timeout;
  p.touch();
  // The idle limit or a stop cancels the pumps, which then end quietly and unfinished.
  try {
    (void)co_await p.idle.run(pump_both(p, kept, mine_ended, st->buffers, mine_role));
  } catch (const boost::system::system_error&) {
  }
  bool stopped;
  {
    std::lock_guard lk(st->m);
    stopped = st->stopped;
  }
  std::string how;
  if (p.broken) {
    how = p.error;
  } else if (p.flow[0].finished && p.flow[1].finished) {
    how = "both sides finished";
  } else if (stopped) {
    how = "relay stopped";
  } else {
    how = "idle limit";
  }
  const int d = mine_role == Role::Dialler ? 0 : 1;  // index of the dialler's socket
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", seconds_since(t0));
  st->log(LogLevel::Pairs, "pair " + token_tag(token) + ": " + std::to_string(p.flow[d].bytes) +
                               " bytes dialler->listener, " +
                               std::to_string(p.flow[1 - d].bytes) +
                               " bytes listener->dialler, " + secs + " s, " + how);
  if (how != "both sides finished") {
    abort_socket(p.sock[0]);
    abort_socket(p.sock[1]);
  }
}

// How a waiting connection stopped waiting on its own.
enum class WaitEnd { Waiting, Ended, Failed, TooMuch };

// Reads what a waiting connection sends into kept, up to kWaitKeepMax bytes, and returns when
// the peer ends its stream, fails, or has more to send than that. Between its bytes it holds
// no buffer.
Task<void> watch_waiting(tcp::socket& s, std::vector<std::uint8_t>& kept, WaitEnd& end) {
  for (;;) {
    std::uint8_t probe = 0;
    auto [pec, pn] = co_await s.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek, kTuple);
    (void)pn;
    if (pec) {
      end = pec == asio::error::eof ? WaitEnd::Ended : WaitEnd::Failed;
      co_return;
    }
    error_code aec;
    const std::size_t ready = std::max<std::size_t>(s.available(aec), 1);
    if (aec) {
      end = WaitEnd::Failed;
      co_return;
    }
    if (kept.size() + ready > kWaitKeepMax) {
      end = WaitEnd::TooMuch;
      co_return;
    }
    // kept grows for the read and keeps only what it brought, also when a cancellation ends
    // the wait at this step.
    struct Fit {
      std::vector<std::uint8_t>& v;
      std::size_t at;
      std::size_t got = 0;
      ~Fit() { v.resize(at + got); }
    } fit{kept, kept.size()};
    kept.reserve(fit.at + ready);
    kept.resize(fit.at + ready);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(kept.data() + fit.at, ready), kTuple);
    fit.got = n;
    if (ec) {
      end = ec == asio::error::eof ? WaitEnd::Ended : WaitEnd::Failed;
      co_return;
    }
  }
}

Task<void> take_partner(const rt::OneshotReceiver<Joiner>& rx, std::optional<Joiner>& out) {
  auto r = co_await rx.recv();
  if (r) out.emplace(std::move(*r));
}

// The connection waits in its token's queue until a partner joins it, its time runs out, or
// its peer goes away or sends too much; joined, it runs the pair.
Task<void> wait_for_partner(std::shared_ptr<State> st, tcp::socket sock, ConnHold hold,
                            Preamble pre, std::shared_ptr<Waiter> self,
                            rt::OneshotReceiver<Joiner> rx) {
  auto ex = co_await asio::this_coro::executor;
  Registration reg(st, pre.token, pre.role, std::move(self));

  // A held dialler waits at most its hold time; a parked listener until paired, unless parked
  // connections are closed early.
  rt::Clock::time_point until = rt::Clock::time_point::max();
  if (pre.role == Role::Dialler) {
    until = rt::deadline_after(st->opts.hold_time);
  } else if (st->opts.park_close_after.count() > 0) {
    until = rt::deadline_after(st->opts.park_close_after);
  }
  asio::steady_timer timer(ex, until);
  std::optional<Joiner> partner;
  std::vector<std::uint8_t> kept;
  WaitEnd end = WaitEnd::Waiting;
  auto [order, e_rx, e_watch, ec_timer] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, take_partner(rx, partner), asio::deferred),
          asio::co_spawn(ex, watch_waiting(sock, kept, end), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_rx;
  (void)e_watch;
  const bool timed_out = order[0] == 2 && !ec_timer;

  if (!partner) {
    if (reg.release()) {
      // Still unclaimed: it leaves unpaired.
      if (end == WaitEnd::TooMuch) {
        st->refuse("a waiting " + std::string(role_name(pre.role)) + " for " + token_tag(pre.token) +
                   " sent more than " + std::to_string(kWaitKeepMax) + " bytes");
      } else if (timed_out) {
        if (pre.role == Role::Dialler) {
          st->refuse("no listener parked for " + token_tag(pre.token) + " within the hold time");
        } else {
          st->log(LogLevel::Verbose, "closed a parked listener for " + token_tag(pre.token) +
                                         " early (park time)");
        }
      }
      co_return;
    }
    // A partner took this waiter out of the queue just now; it is on the way.
    auto r = co_await rx.recv();
    if (!r) co_return;
    partner.emplace(std::move(*r));
  } else {
    reg.release();
  }
  // What the watch had not taken yet (a peer with more to say) stays in the socket and is
  // forwarded after kept.
  co_await run_pair(st, pre.token, pre.role, std::move(sock), std::move(hold), std::move(*partner),
                    std::move(kept), end == WaitEnd::Ended);
}

// Joins a connection whose preamble has been read with a waiting partner, or queues it.
Task<void> route(std::shared_ptr<State> st, tcp::socket sock, ConnHold hold, Preamble pre) {
  const auto& o = st->opts;
  const Role other = pre.role == Role::Dialler ? Role::Listener : Role::Dialler;
  const SourceKey source = hold.source();
  std::shared_ptr<Waiter> partner;
  std::shared_ptr<Waiter> self;
  rt::OneshotReceiver<Joiner> rx;
  std::string refusal;
  {
    std::lock_guard lk(st->m);
    if (st->stopped) co_return;
    auto& slot = st->slots[pre.token];
    auto& others = slot.of(other);
    SourceUse& use = st->sources[source];  // there while hold counts this connection
    if (!others.empty()) {
      partner = std::move(others.front());
      others.pop_front();
      st->unqueued_locked(other, partner->source);
    } else if (pre.role == Role::Dialler) {
      if (o.unmatched == Unmatched::Close) {
        refusal = "no listener parked for " + token_tag(pre.token);
      } else if (slot.diallers.size() >= o.max_held_per_token) {
        refusal = "held dialler limit for " + token_tag(pre.token);
      } else if (st->stats.held >= o.max_held_total) {
        refusal = "held dialler limit in total";
      } else if (use.held >= o.max_held_per_source) {
        refusal = "held dialler limit for its source";
      }
    } else {
      if (slot.listeners.size() >= o.max_parked_per_token) {
        refusal = "park limit for " + token_tag(pre.token);
      } else if (st->stats.parked >= o.max_parked_total) {
        refusal = "park limit in total";
      } else if (use.parked >= o.max_parked_per_source) {
        refusal = "park limit for its source";
      }
    }
    if (!partner && refusal.empty()) {
      auto [tx, r] = rt::oneshot<Joiner>();
      self = std::make_shared<Waiter>();
      self->handoff = std::move(tx);
      self->source = source;
      rx = std::move(r);
      slot.of(pre.role).push_back(self);
      if (pre.role == Role::Listener) {
        ++st->stats.parked;
        ++use.parked;
      } else {
        ++st->stats.held;
        ++use.held;
      }
    }
    if (slot.empty()) st->slots.erase(pre.token);
  }
  if (partner) {
    // The waiting side runs the pair; this task hands its socket and count over and ends. If
    // that task is gone (stopping), both are dropped and the socket closes.
    partner->handoff.send(Joiner{std::move(sock), std::move(hold)});
    co_return;
  }
  if (!refusal.empty()) {
    st->refuse(refusal);
    co_return;
  }
  co_await wait_for_partner(st, std::move(sock), std::move(hold), pre, std::move(self),
                            std::move(rx));
}

Task<error_code> read_preamble(tcp::socket& s, PreambleBytes& buf) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), kTuple);
  (void)n;
  co_return ec;
}

Task<void> connection(TaskGuard g, std::shared_ptr<State> st, tcp::socket sock, ConnHold hold) {
  tune(sock, st->opts);
  PreambleBytes buf{};
  auto got = co_await rt::select_timeout(st->opts.preamble_timeout, read_preamble(sock, buf));
  g.leave_pending();
  if (!got) {
    st->refuse("preamble time limit");
    co_return;
  }
  if (*got) {
    st->refuse("closed inside its preamble (" + got->message() + ")");
    co_return;
  }
  auto pre = parse_preamble(buf);
  if (!pre) {
    st->refuse(pre.error().text);
    co_return;
  }
  co_await route(st, std::move(sock), std::move(hold), *pre);
}

void admit(const std::shared_ptr<State>& st, tcp::socket sock) {
  const auto& o = st->opts;
  std::string why;
  error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) {
    why = "no peer address (" + ec.message() + ")";
  } else {
    const SourceKey source = source_of(peer);
    std::lock_guard lk(st->m);
    if (st->stopped) return;
    SourceUse& use = st->sources[source];
    if (st->stats.connections >= o.max_connections) {
      why = "connection limit";
    } else if (use.connections >= o.max_connections_per_source) {
      why = "connection limit for its source";
    } else if (st->stats.pending >= o.max_pending) {
      why = "limit of connections in their preamble";
    } else if (use.pending >= o.max_pending_per_source) {
      why = "limit of connections in their preamble for its source";
    } else {
      ++st->stats.connections;
      ++use.connections;
      ++st->stats.pending;
      ++use.pending;
      spawn_locked(st, [&](TaskGuard g) {
        g.mark_pending(source);
        return connection(std::move(g), st, std::move(sock), ConnHold(st, source));
      });
      return;
    }
    st->tidy_source_locked(source);
  }
  error_code ig;
  sock.close(ig);
  st->refuse(why);
}

Task<void> accept_loop(TaskGuard g, std::shared_ptr<State> st, tcp::acceptor acc) {
  (void)g;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    {
      std::lock_guard lk(st->m);
      ++st->stats.accepted_total;
    }
    if (ec) {
      // Out of descriptors or a connection reset while queued: pause, then go on.
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    admit(st, std::move(sock));
  }
}

ErrorKind kind_of(const error_code& ec) {
  if (ec == asio::error::address_in_use) return ErrorKind::AddrInUse;
  if (ec == asio::error::access_denied) return ErrorKind::PermissionDenied;
  if (ec == boost::system::errc::address_not_available) return ErrorKind::NotFound;
  return ErrorKind::Other;
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                bool dual_stack) {
  tcp::acceptor a(ex);
  error_code ec;
  auto failed = [&](std::string_view step) {
    error_code ig;
    a.close(ig);
    return fail(kind_of(ec),
                "relay " + std::string(step) + " " + endpoint_text(ep) + ": " + ec.message());
  };
  a.open(ep.protocol(), ec);
  if (ec) return failed("socket");
  if (dual_stack) {
    a.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failed("dual-stack");
  }
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return failed("bind");
  a.listen(kListenBacklog, ec);
  if (ec) return failed("listen");
  return a;
}

Result<tcp::acceptor> open_acceptor(const asio::any_io_executor& ex, const RelayOptions& o) {
  if (o.address.empty()) {
    auto a6 = listen_on(ex, tcp::endpoint(asio::ip::address_v6::any(), o.port), true);
    if (a6) return a6;
    return listen_on(ex, tcp::endpoint(asio::ip::address_v4::any(), o.port), false);
  }
  std::string text = o.address;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return fail(ErrorKind::InvalidInput, "bad listen address '" + o.address + "'");
  return listen_on(ex, tcp::endpoint(addr, o.port), false);
}

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::start(const asio::any_io_executor& ex,
                                                        RelayOptions opts) {
  if (opts.buffer_size < 1024) {
    return fail(ErrorKind::InvalidInput, "relay buffer size below 1024 bytes");
  }
  if (opts.max_connections == 0 || opts.max_pending == 0 || opts.max_connections_per_source == 0 ||
      opts.max_pending_per_source == 0) {
    return fail(ErrorKind::InvalidInput, "relay connection limits must be at least 1");
  }
  if (!opts.log_sink) opts.log_sink = default_sink;
  auto acc = open_acceptor(ex, opts);
  if (!acc) return tl::unexpected(std::move(acc).error());
  error_code ec;
  auto ep = acc->local_endpoint(ec);
  if (ec) return fail("relay local address: " + ec.message());

  auto st = std::make_shared<State>(std::move(opts), ex);
  {
    std::lock_guard lk(st->m);
    spawn_locked(st, [&](TaskGuard g) { return accept_loop(std::move(g), st, std::move(*acc)); });
  }
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(st), ep));
}

RelayServer::RelayServer(std::shared_ptr<State> st, tcp::endpoint ep)
    : st_(std::move(st)), endpoint_(std::move(ep)) {}

RelayServer::~RelayServer() { stop(); }

tcp::endpoint RelayServer::local_endpoint() const { return endpoint_; }

void RelayServer::stop() {
  std::vector<rt::AbortHandle> handles;
  {
    std::lock_guard lk(st_->m);
    if (st_->stopped) return;
    st_->stopped = true;
    handles.reserve(st_->tasks.size());
    for (auto& [id, h] : st_->tasks) handles.push_back(h.abort_handle());
  }
  for (auto& h : handles) h.abort();
}

Task<void> RelayServer::wait_stopped() {
  auto st = st_;
  (void)co_await st->live.wait_for([](std::size_t n) { return n == 0; });
}

RelayStats RelayServer::stats() const {
  RelayStats s;
  {
    std::lock_guard lk(st_->m);
    s = st_->stats;
  }
  s.buffer_bytes = st_->buffers.allocated();
  return s;
}

std::size_t RelayServer::waiting(const Token& token, Role role) const {
  std::lock_guard lk(st_->m);
  auto it = st_->slots.find(token);
  if (it == st_->slots.end()) return 0;
  return it->second.of(role).size();
}

}  // namespace vorna::relay
