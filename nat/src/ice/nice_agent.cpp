// The ICE agent on libnice. The agent lives on the process's GLib loop thread: every call but
// nice_agent_send is posted there, and its signals arrive there. They reach the runtime's
// tasks through watches and the datagram queue, whose wake-ups are thread-safe.
//
// The outcome of the checks (AgentCore::phase, what connect() waits for): Checking, then
// Ready, Failed or Closed, once. From the first Ready the watchdog measures the silence from
// the peer until Failed is reported or the agent closes.
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/watch.hpp>

#include "ice/datagram_queue.hpp"
#include "ice/glib_loop.hpp"
#include "ice/local_addresses.hpp"
#include "ice/nice_convert.hpp"

namespace vorna::nat {
namespace ice {
namespace {

constexpr guint kComponent = 1;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

enum class Phase { Checking, Ready, Failed, Closed };

struct AgentCore {
  explicit AgentCore(IceAgentConfig c) : cfg(std::move(c)) {}
  ~AgentCore() {
    for (NiceCandidate* c : held) nice_candidate_free(c);
  }

  const IceAgentConfig cfg;
  NiceAgent* agent = nullptr;  // null once torn down
  guint stream = 0;
  IceCredentials local;

  std::mutex handler_m;
  IceAgent::CandidateHandler on_candidate;
  IceAgent::StateHandler on_state;

  // Loop thread only.
  bool credentials_set = false;
  std::vector<NiceCandidate*> held;  // remote candidates waiting for the peer's credentials
  bool closing = false;
  bool stream_removed = false;
  bool ready_seen = false;
  bool failed_reported = false;
  bool disconnected_reported = false;
  gint64 last_rx_us = 0;
  GSource* watchdog = nullptr;

  rt::Watch<Phase> phase{Phase::Checking};
  rt::Watch<bool> closed{false};
  DatagramQueue queue;
  std::atomic<bool> closed_flag{false};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> send_dropped{0};
};

using CorePtr = std::shared_ptr<AgentCore>;

gint64 ms_to_us(std::chrono::milliseconds d) { return std::max<gint64>(0, d.count()) * 1000; }

void report(AgentCore* c, IceState s) {
  if (c->closing) return;
  if (s == IceState::Failed) {
    if (c->failed_reported) return;
    c->failed_reported = true;
  }
  IceAgent::StateHandler h;
  {
    std::lock_guard lk(c->handler_m);
    h = c->on_state;
  }
  if (h) h(s);
}

void stop_watchdog(AgentCore* c) {
  if (!c->watchdog) return;
  g_source_destroy(c->watchdog);
  g_source_unref(c->watchdog);
  c->watchdog = nullptr;
}

gboolean watchdog_fired(gpointer data);

// Arms the watchdog for the next silence threshold not yet reported.
void arm_watchdog(AgentCore* c) {
  stop_watchdog(c);
  if (c->closing || c->failed_reported || !c->ready_seen) return;
  const gint64 disc = ms_to_us(c->cfg.disconnected_timeout);
  const gint64 failed = ms_to_us(c->cfg.failed_timeout);
  gint64 due = std::numeric_limits<gint64>::max();
  if (disc > 0 && !c->disconnected_reported && (failed == 0 || disc < failed)) due = c->last_rx_us + disc;
  if (failed > 0) due = std::min(due, c->last_rx_us + failed);
  if (due == std::numeric_limits<gint64>::max()) return;
  const gint64 wait_us = std::max<gint64>(0, due - g_get_monotonic_time());
  c->watchdog = g_timeout_source_new(static_cast<guint>((wait_us + 999) / 1000));
  g_source_set_callback(c->watchdog, watchdog_fired, c, nullptr);
  g_source_attach(c->watchdog, GlibLoop::instance().context());
}

gboolean watchdog_fired(gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  g_source_unref(c->watchdog);  // the context keeps it until this dispatch returns
  c->watchdog = nullptr;
  const gint64 silence = g_get_monotonic_time() - c->last_rx_us;
  const gint64 disc = ms_to_us(c->cfg.disconnected_timeout);
  const gint64 failed = ms_to_us(c->cfg.failed_timeout);
  if (disc > 0 && !c->disconnected_reported && (failed == 0 || disc < failed) && silence >= disc) {
    c->disconnected_reported = true;
    report(c, IceState::Disconnected);
  }
  if (failed > 0 && silence >= failed) {
    report(c, IceState::Failed);
    return G_SOURCE_REMOVE;
  }
  arm_watchdog(c);
  return G_SOURCE_REMOVE;
}

void enlarge_socket_buffers(AgentCore* c) {
  GSocket* s = nice_agent_get_selected_socket(c->agent, c->stream, kComponent);
  if (!s) return;  // a relayed pair: the TURN client's socket is not handed out
  const int fd = g_socket_get_fd(s);
  const int v = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  g_object_unref(s);
}

// ---- signals, on the loop thread ----

void on_new_candidate(NiceAgent*, NiceCandidate* n, gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  if (c->closing || n->stream_id != c->stream || n->component_id != kComponent) return;
  IceAgent::CandidateHandler h;
  {
    std::lock_guard lk(c->handler_m);
    h = c->on_candidate;
  }
  if (h) h(from_nice(*n));
}

void on_gathering_done(NiceAgent*, guint stream, gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  if (c->closing || stream != c->stream) return;
  IceAgent::CandidateHandler h;
  {
    std::lock_guard lk(c->handler_m);
    h = c->on_candidate;
  }
  if (h) h(std::nullopt);
}

void on_state_changed(NiceAgent*, guint stream, guint component, guint state, gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  if (c->closing || stream != c->stream || component != kComponent) return;
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED: report(c, IceState::Disconnected); break;
    case NICE_COMPONENT_STATE_GATHERING: report(c, IceState::Gathering); break;
    case NICE_COMPONENT_STATE_CONNECTING: report(c, IceState::Connecting); break;
    case NICE_COMPONENT_STATE_CONNECTED: report(c, IceState::Connected); break;
    case NICE_COMPONENT_STATE_READY:
      if (!c->ready_seen) {
        c->ready_seen = true;
        c->last_rx_us = g_get_monotonic_time();
        enlarge_socket_buffers(c);
        arm_watchdog(c);
        c->phase.modify([](Phase& p) {
          if (p == Phase::Checking) p = Phase::Ready;
        });
      }
      report(c, IceState::Ready);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      stop_watchdog(c);
      c->phase.modify([](Phase& p) {
        if (p == Phase::Checking) p = Phase::Failed;
      });
      report(c, IceState::Failed);
      break;
    default: break;
  }
}

void on_selected_pair(NiceAgent*, guint stream, guint component, NiceCandidate*, NiceCandidate*, gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  if (c->closing || stream != c->stream || component != kComponent) return;
  if (c->ready_seen) enlarge_socket_buffers(c);
}

void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  c->last_rx_us = g_get_monotonic_time();
  if (c->disconnected_reported) {
    c->disconnected_reported = false;
    report(c, IceState::Ready);
    arm_watchdog(c);
  }
  if (c->queue.push({reinterpret_cast<const uint8_t*>(buf), len}) == DatagramQueue::Push::Queued)
    c->received.fetch_add(1, std::memory_order_relaxed);
}

void on_close_done(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<CorePtr> holder(static_cast<CorePtr*>(data));
  AgentCore* c = holder->get();
  if (c->agent && !c->stream_removed) {
    nice_agent_remove_stream(c->agent, c->stream);  // closes the sockets
    c->stream_removed = true;
  }
  c->closed.set(true);
}

// ---- operations, on the loop thread ----

void add_held(AgentCore* c) {
  if (c->held.empty() || !c->agent) return;
  GSList* list = nullptr;
  for (NiceCandidate* n : c->held) list = g_slist_append(list, n);
  (void)nice_agent_set_remote_candidates(c->agent, c->stream, kComponent, list);
  g_slist_free(list);
  for (NiceCandidate* n : c->held) nice_candidate_free(n);
  c->held.clear();
}

void begin_close(const CorePtr& core) {
  AgentCore* c = core.get();
  if (c->closing) return;
  c->closing = true;
  c->closed_flag.store(true);
  c->queue.close();
  stop_watchdog(c);
  c->phase.modify([](Phase& p) {
    if (p == Phase::Checking) p = Phase::Closed;
  });
  if (!c->agent) {
    c->closed.set(true);
    return;
  }
  nice_agent_close_async(c->agent, on_close_done, new CorePtr(core));
}

void tear_down(const CorePtr& core) {
  AgentCore* c = core.get();
  if (!c->agent) return;
  c->closing = true;
  c->closed_flag.store(true);
  stop_watchdog(c);
  g_signal_handlers_disconnect_by_data(c->agent, c);
  if (c->stream != 0 && !c->stream_removed) nice_agent_attach_recv(c->agent, c->stream, kComponent, nullptr, nullptr, nullptr);
  g_object_unref(c->agent);
  c->agent = nullptr;
  c->queue.close();
  c->phase.modify([](Phase& p) {
    if (p == Phase::Checking) p = Phase::Closed;
  });
  // An unfinished close ends here: nothing is left to wait for.
  c->closed.set(true);
}

Result<void> create_on_loop(AgentCore* c) {
  GMainContext* ctx = GlibLoop::instance().context();
  const auto& cfg = c->cfg;
  NiceAgent* a = nice_agent_new_full(
      ctx, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!a) return fail("cannot create the agent");
  c->agent = a;
  g_object_set(a, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "controlling-mode", cfg.controlling ? TRUE : FALSE,
               "force-relay", cfg.relay_only ? TRUE : FALSE, nullptr);

  for (const auto& s : cfg.servers) {
    if (s.kind != IceServer::Kind::Stun) continue;
    g_object_set(a, "stun-server", s.address.address().to_string().c_str(), "stun-server-port",
                 static_cast<guint>(s.address.port()), nullptr);
    break;  // the agent takes one STUN server
  }

  const auto addrs = cfg.local_addresses.empty() ? interface_addresses() : cfg.local_addresses;
  for (const auto& ip : addrs) {
    NiceAddress na;
    if (!to_nice_address(ip, 0, na) || !nice_agent_add_local_address(a, &na))
      return fail("cannot use local address " + ip.to_string());
  }

  c->stream = nice_agent_add_stream(a, 1);
  if (c->stream == 0) return fail("cannot add a stream");

  for (const auto& s : cfg.servers) {
    if (s.kind == IceServer::Kind::Stun) continue;
    const NiceRelayType t = s.kind == IceServer::Kind::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    if (!nice_agent_set_relay_info(a, c->stream, kComponent, s.address.address().to_string().c_str(),
                                   s.address.port(), s.username.c_str(), s.credential.c_str(), t))
      return fail("cannot use TURN server " + s.address.address().to_string());
  }

  g_signal_connect(a, "new-candidate-full", G_CALLBACK(on_new_candidate), c);
  g_signal_connect(a, "candidate-gathering-done", G_CALLBACK(on_gathering_done), c);
  g_signal_connect(a, "component-state-changed", G_CALLBACK(on_state_changed), c);
  g_signal_connect(a, "new-selected-pair-full", G_CALLBACK(on_selected_pair), c);
  if (!nice_agent_attach_recv(a, c->stream, kComponent, ctx, on_recv, c)) return fail("cannot attach the receiver");

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(a, c->stream, &ufrag, &pwd)) return fail("no local credentials");
  c->local = {ufrag, pwd};
  g_free(ufrag);
  g_free(pwd);
  return {};
}

class NiceIceAgent;

class NiceIceConnection final : public IceConnection {
 public:
  explicit NiceIceConnection(std::shared_ptr<const NiceIceAgent> owner, CorePtr core)
      : owner_(std::move(owner)), core_(std::move(core)), agent_(core_->agent), stream_(core_->stream) {}

  rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) override { return core_->queue.pop(buf); }
  std::optional<Result<size_t>> try_recv(std::span<uint8_t> buf) override { return core_->queue.try_pop(buf); }

  rt::Task<Result<size_t>> send(std::span<const uint8_t> d) override {
    if (core_->closed_flag.load(std::memory_order_relaxed))
      co_return fail(ErrorKind::BrokenPipe, "ice agent closed");
    // Thread-safe and never blocking; -1 when the socket did not take it.
    const gint n = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(d.size()),
                                   reinterpret_cast<const gchar*>(d.data()));
    if (n < 0) {
      core_->send_dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      core_->sent.fetch_add(1, std::memory_order_relaxed);
    }
    co_return d.size();
  }

  IceConnectionStats stats() const override {
    IceConnectionStats s;
    s.received = core_->received.load(std::memory_order_relaxed);
    s.dropped_queue_full = core_->queue.dropped_full();
    s.dropped_too_long = core_->queue.dropped_long();
    s.sent = core_->sent.load(std::memory_order_relaxed);
    s.send_dropped = core_->send_dropped.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::shared_ptr<const NiceIceAgent> owner_;  // keeps the agent (and its sockets) alive
  CorePtr core_;
  NiceAgent* agent_;
  guint stream_;
};

class NiceIceAgent final : public IceAgent, public std::enable_shared_from_this<NiceIceAgent> {
 public:
  explicit NiceIceAgent(CorePtr core) : core_(std::move(core)) {}
  ~NiceIceAgent() override {
    GlibLoop::instance().post([core = std::move(core_)] { tear_down(core); });
  }

  void on_local_candidate(CandidateHandler h) override {
    std::lock_guard lk(core_->handler_m);
    core_->on_candidate = std::move(h);
  }
  void on_state(StateHandler h) override {
    std::lock_guard lk(core_->handler_m);
    core_->on_state = std::move(h);
  }

  IceCredentials local_credentials() const override { return core_->local; }

  Result<void> gather() override {
    return GlibLoop::instance().call([c = core_.get()]() -> Result<void> {
      if (!c->agent || c->closing) return fail(ErrorKind::BrokenPipe, "ice agent closed");
      if (!nice_agent_gather_candidates(c->agent, c->stream)) return fail("the agent cannot gather candidates");
      return {};
    });
  }

  Result<void> add_remote_candidate(const Candidate& cand) override {
    if (cand.component != kComponent)
      return fail(ErrorKind::InvalidInput, "candidate for component " + std::to_string(cand.component));
    if (core_->closed_flag.load()) return fail(ErrorKind::BrokenPipe, "ice agent closed");
    auto n = to_nice(cand, core_->stream);
    if (!n) return tl::unexpected(n.error());
    GlibLoop::instance().post([core = core_, n = *n] {
      AgentCore* c = core.get();
      if (!c->agent || c->closing) {
        nice_candidate_free(n);
        return;
      }
      c->held.push_back(n);
      if (c->credentials_set) add_held(c);
    });
    return {};
  }

  // The credentials go to the agent at the call; the task waits for the outcome.
  rt::Task<Result<std::shared_ptr<IceConnection>>> connect(IceCredentials peer) override {
    GlibLoop::instance().post([core = core_, peer = std::move(peer)] {
      AgentCore* c = core.get();
      if (!c->agent || c->closing) return;
      nice_agent_set_remote_credentials(c->agent, c->stream, peer.ufrag.c_str(), peer.pwd.c_str());
      c->credentials_set = true;
      add_held(c);
    });
    return wait_connected(shared_from_this(), core_);
  }

  std::optional<SelectedPair> selected_pair() const override {
    return GlibLoop::instance().call([c = core_.get()]() -> std::optional<SelectedPair> {
      if (!c->agent || c->stream_removed) return std::nullopt;
      NiceCandidate* l = nullptr;
      NiceCandidate* r = nullptr;
      if (!nice_agent_get_selected_pair(c->agent, c->stream, kComponent, &l, &r) || !l || !r) return std::nullopt;
      auto la = to_endpoint(l->addr);
      auto ra = to_endpoint(r->addr);
      if (!la || !ra) return std::nullopt;
      return SelectedPair{from_nice(*l), from_nice(*r), *la, *ra};
    });
  }

  // The close begins at the call; the task waits until it has finished.
  rt::Task<void> close() override {
    GlibLoop::instance().post([core = core_] { begin_close(core); });
    return wait_closed(core_);
  }

 private:
  static rt::Task<Result<std::shared_ptr<IceConnection>>> wait_connected(std::shared_ptr<NiceIceAgent> self,
                                                                         CorePtr core) {
    auto r = co_await core->phase.wait_for([](Phase p) { return p != Phase::Checking; });
    if (!r || *r == Phase::Closed) co_return fail(ErrorKind::BrokenPipe, "ice agent closed");
    if (*r == Phase::Failed) co_return fail(ErrorKind::ConnectionAborted, "ice connectivity checks failed");
    co_return std::make_shared<NiceIceConnection>(std::move(self), std::move(core));
  }

  static rt::Task<void> wait_closed(CorePtr core) {
    (void)co_await core->closed.wait_for([](bool done) { return done; });
  }

  CorePtr core_;
};

}  // namespace
}  // namespace ice

Result<SharedIceAgent> make_ice_agent(IceAgentConfig cfg) {
  auto core = std::make_shared<ice::AgentCore>(std::move(cfg));
  auto made = ice::GlibLoop::instance().call([&core]() -> Result<void> {
    auto r = ice::create_on_loop(core.get());
    if (!r) ice::tear_down(core);
    return r;
  });
  if (!made) return tl::unexpected(made.error());
  return std::make_shared<ice::NiceIceAgent>(std::move(core));
}

}  // namespace vorna::nat
