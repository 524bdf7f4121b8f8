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
// and forwarded first once it is joined.
constexpr std::size_t kWaitChunk = 4 * 1024;
constexpr std::size_t kWaitKeepMax = 64 * 1024;
constexpr int kListenBacklog = 1024;

// A connection waiting in its token's queue; a partner hands its socket over through handoff.
struct Waiter {
  rt::OneshotSender<tcp::socket> handoff;
};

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
  State(RelayOptions o, asio::any_io_executor e) : opts(std::move(o)), ex(std::move(e)) {}

  RelayOptions opts;
  asio::any_io_executor ex;

  mutable std::mutex m;
  bool stopped = false;                                      // under m
  std::uint64_t next_id = 1;                                 // under m
  std::unordered_map<std::uint64_t, rt::JoinHandle<void>> tasks;  // under m
  std::map<Token, Slot> slots;                               // under m
  RelayStats stats;                                          // under m
  rt::Watch<std::size_t> live{0};                            // tasks not yet ended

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
// settles): gives back the task's counts and forgets its handle when the frame goes.
class TaskGuard {
 public:
  TaskGuard(std::shared_ptr<State> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
  TaskGuard(TaskGuard&& o) noexcept
      : st_(std::move(o.st_)), id_(o.id_), pending_(o.pending_), sockets_(o.sockets_) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (pending_) --st_->stats.pending;
      st_->stats.connections -= sockets_;
      auto it = st_->tasks.find(id_);
      if (it != st_->tasks.end()) {
        it->second.detach();
        st_->tasks.erase(it);
      }
    }
    st_->live.modify([](std::size_t& n) { --n; });
  }

  // Called under st->m by the spawner.
  void count_connection_locked() {
    pending_ = true;
    sockets_ = 1;
  }
  void leave_pending() {
    std::lock_guard lk(st_->m);
    if (pending_) --st_->stats.pending;
    pending_ = false;
  }
  void add_socket() {
    std::lock_guard lk(st_->m);
    ++st_->stats.connections;
    ++sockets_;
  }
  void drop_socket() {
    std::lock_guard lk(st_->m);
    if (sockets_ == 0) return;
    --st_->stats.connections;
    --sockets_;
  }

 private:
  std::shared_ptr<State> st_;
  std::uint64_t id_;
  bool pending_ = false;
  std::size_t sockets_ = 0;
};

// Starts a task made by make(TaskGuard) and keeps its handle. Caller holds st->m; the guard
// needs the same lock to let go of the handle, so the handle is stored first.
template <class Make>
void spawn_locked(const std::shared_ptr<State>& st, Make&& make,
                  bool counts_connection = false) {
  std::uint64_t id = st->next_id++;
  TaskGuard g(st, id);
  if (counts_connection) g.count_connection_locked();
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
      if (found) {
        if (role_ == Role::Listener) {
          --st_->stats.parked;
        } else {
          --st_->stats.held;
        }
      }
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

// Copies sock[from] to sock[1 - from]; its end becomes a shutdown of the sending direction
// toward the other side, which keeps its own direction running.
Task<void> pump(Pair& p, int from, std::span<const std::uint8_t> first, bool from_ended,
                std::size_t buffer_size, std::string_view from_name) {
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
      auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
      for (;;) {
        auto [ec, n] = co_await src.async_read_some(asio::buffer(buf.get(), buffer_size), kTuple);
        if (n > 0) {
          p.touch();
          auto [wec, m] = co_await asio::async_write(dst, asio::buffer(buf.get(), n), kTuple);
          flow.bytes += m;
          if (wec) {
            if (!p.broken) p.fail("write to " + to_name + ": " + wec.message());
            co_return;
          }
          p.touch();
        }
        if (ec == asio::error::eof) break;
        if (ec) {
          if (!p.broken && ec != asio::error::operation_aborted) {
            p.fail("read from " + std::string(from_name) + ": " + ec.message());
          }
          co_return;
        }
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
                     std::size_t buffer_size, Role role0) {
  auto ex = co_await asio::this_coro::executor;
  const std::string_view n0 = role_name(role0);
  const std::string_view n1 = role_name(role0 == Role::Dialler ? Role::Listener : Role::Dialler);
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, pump(p, 0, first0, ended0, buffer_size, n0), asio::deferred),
      asio::co_spawn(ex, pump(p, 1, {}, false, buffer_size, n1), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Runs a joined pair to its end: mine waited (role mine_role), theirs joined it. kept holds
// bytes mine sent while it waited, mine_ended that it also ended its writing then.
Task<void> run_pair(std::shared_ptr<State> st, const Token& token, Role mine_role,
                    tcp::socket mine, tcp::socket theirs, std::vector<std::uint8_t> kept,
                    bool mine_ended) {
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

  Pair p(std::move(mine), std::move(theirs), ex);
  p.idle_limit = st->opts.idle_timeout;
  p.touch();
  // The idle limit or a stop cancels the pumps, which then end quietly and unfinished.
  try {
    (void)co_await p.idle.run(pump_both(p, kept, mine_ended, st->opts.buffer_size, mine_role));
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

// Reads what a waiting connection sends, keeping up to kWaitKeepMax bytes; returns when the
// peer ends its stream or fails. Once the keep is full it stops reading and only waits.
Task<void> watch_waiting(tcp::socket& s, std::vector<std::uint8_t>& kept, bool& ended) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> chunk(kWaitChunk);
  for (;;) {
    if (kept.size() >= kWaitKeepMax) {
      asio::steady_timer forever(ex, rt::Clock::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    std::size_t room = std::min(kWaitChunk, kWaitKeepMax - kept.size());
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.data(), room), kTuple);
    kept.insert(kept.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      ended = ec == asio::error::eof;
      co_return;
    }
  }
}

Task<void> take_partner(const rt::OneshotReceiver<tcp::socket>& rx,
                        std::optional<tcp::socket>& out) {
  auto r = co_await rx.recv();
  if (r) out.emplace(std::move(*r));
}

// The connection waits in its token's queue until a partner joins it, its time runs out, or
// its peer goes away; joined, it runs the pair.
Task<void> wait_for_partner(TaskGuard& g, std::shared_ptr<State> st, tcp::socket sock,
                            Preamble pre, std::shared_ptr<Waiter> self,
                            rt::OneshotReceiver<tcp::socket> rx) {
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
  std::optional<tcp::socket> partner;
  std::vector<std::uint8_t> kept;
  bool ended = false;
  auto [order, e_rx, e_watch, ec_timer] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, take_partner(rx, partner), asio::deferred),
          asio::co_spawn(ex, watch_waiting(sock, kept, ended), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_rx;
  (void)e_watch;
  const bool timed_out = order[0] == 2 && !ec_timer;

  if (!partner) {
    if (reg.release()) {
      // Still unclaimed: it leaves unpaired.
      if (timed_out) {
        if (pre.role == Role::Dialler) {
          st->refuse("no listener parked for " + token_tag(pre.token) + " within the hold time");
        } else {
          st->log(LogLevel::Verbose, "closed a parked listener for " + token_tag(pre.token) +
                                         " early (park time)");
        }
      }
      co_return;
    }
    // A partner took this waiter out of the queue just now; its socket is on the way.
    auto r = co_await rx.recv();
    if (!r) co_return;
    partner.emplace(std::move(*r));
  } else {
    reg.release();
  }
  g.add_socket();
  co_await run_pair(st, pre.token, pre.role, std::move(sock), std::move(*partner), std::move(kept),
                    ended);
}

// Joins a connection whose preamble has been read with a waiting partner, or queues it.
Task<void> route(TaskGuard& g, std::shared_ptr<State> st, tcp::socket sock, Preamble pre) {
  const auto& o = st->opts;
  const Role other = pre.role == Role::Dialler ? Role::Listener : Role::Dialler;
  std::shared_ptr<Waiter> partner;
  std::shared_ptr<Waiter> self;
  rt::OneshotReceiver<tcp::socket> rx;
  std::string refusal;
  {
    std::lock_guard lk(st->m);
    if (st->stopped) co_return;
    auto& slot = st->slots[pre.token];
    auto& others = slot.of(other);
    if (!others.empty()) {
      partner = std::move(others.front());
      others.pop_front();
      if (other == Role::Listener) {
        --st->stats.parked;
      } else {
        --st->stats.held;
      }
    } else if (pre.role == Role::Dialler) {
      if (o.unmatched == Unmatched::Close) {
        refusal = "no listener parked for " + token_tag(pre.token);
      } else if (slot.diallers.size() >= o.max_held_per_token) {
        refusal = "held dialler limit for " + token_tag(pre.token);
      } else if (st->stats.held >= o.max_held_total) {
        refusal = "held dialler limit in total";
      }
    } else {
      if (slot.listeners.size() >= o.max_parked_per_token) {
        refusal = "park limit for " + token_tag(pre.token);
      } else if (st->stats.parked >= o.max_parked_total) {
        refusal = "park limit in total";
      }
    }
    if (!partner && refusal.empty()) {
      auto [tx, r] = rt::oneshot<tcp::socket>();
      self = std::make_shared<Waiter>();
      self->handoff = std::move(tx);
      rx = std::move(r);
      slot.of(pre.role).push_back(self);
      if (pre.role == Role::Listener) {
        ++st->stats.parked;
      } else {
        ++st->stats.held;
      }
    }
    if (slot.empty()) st->slots.erase(pre.token);
  }
  if (partner) {
    // The waiting side runs the pair; this task hands its socket over and ends. If that
    // task is gone (stopping), the socket is dropped and closes.
    g.drop_socket();
    partner->handoff.send(std::move(sock));
    co_return;
  }
  if (!refusal.empty()) {
    st->refuse(refusal);
    co_return;
  }
  co_await wait_for_partner(g, st, std::move(sock), pre, std::move(self), std::move(rx));
}

Task<error_code> read_preamble(tcp::socket& s, PreambleBytes& buf) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), kTuple);
  (void)n;
  co_return ec;
}

Task<void> connection(TaskGuard g, std::shared_ptr<State> st, tcp::socket sock) {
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
  co_await route(g, st, std::move(sock), *pre);
}

void admit(const std::shared_ptr<State>& st, tcp::socket sock) {
  std::string why;
  {
    std::lock_guard lk(st->m);
    if (st->stopped) return;
    if (st->stats.connections >= st->opts.max_connections) {
      why = "connection limit";
    } else if (st->stats.pending >= st->opts.max_pending) {
      why = "limit of connections in their preamble";
    } else {
      ++st->stats.connections;
      ++st->stats.pending;
      spawn_locked(
          st, [&](TaskGuard g) { return connection(std::move(g), st, std::move(sock)); }, true);
      return;
    }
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
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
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
  if (opts.max_connections == 0 || opts.max_pending == 0) {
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
  std::lock_guard lk(st_->m);
  return st_->stats;
}

std::size_t RelayServer::waiting(const Token& token, Role role) const {
  std::lock_guard lk(st_->m);
  auto it = st_->slots.find(token);
  if (it == st_->slots.end()) return 0;
  return it->second.of(role).size();
}

}  // namespace vorna::relay
