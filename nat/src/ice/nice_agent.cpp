// The ICE agent on libnice. The agent lives on the process's GLib loop thread: every call but
// nice_agent_send is posted there, and its signals arrive there. They reach the runtime's
// tasks through watches and the datagram queue, whose wake-ups are thread-safe. Once a pair
// that is not relayed is selected, datagrams are sent on its socket directly (in segmented
// batches where the kernel can), past the agent's lock that its receive path holds; the agent
// still receives everything and runs its own checks on that socket.
//
// The outcome of the checks (AgentCore::phase, what connect() waits for): Checking, then
// Ready, Failed or Closed, once. From the first Ready the watchdog measures the silence from
// the peer until Failed is reported or the agent closes.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <vorna/base/diag.hpp>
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
constexpr size_t kMaxBatch = 64;     // datagrams per segmentation-offload send
constexpr size_t kMaxMessages = 32;  // datagrams per sendmmsg
constexpr size_t kMaxSegmentedBytes = 65000;
// The longest a TURN-over-UDP server that is also the STUN server waits for the
// server-reflexive candidate before its allocation starts.
constexpr guint kHeldRelayMs = 500;

// The selected pair's own UDP socket and the peer's address on it, when the pair is not
// relayed: datagrams sent there skip the agent and its lock (the agent keeps receiving on the
// socket and runs its own checks on it). Senders hold the lock shared while they use the
// descriptor; the loop thread replaces the route with the lock held alone, so the descriptor
// never closes under a send.
struct DirectRoute {
  GSocket* socket = nullptr;  // a reference of ours
  int fd = -1;
  sockaddr_storage to{};
  socklen_t to_len = 0;
};

enum class Phase { Checking, Ready, Failed, Closed };

struct AgentCore {
  explicit AgentCore(IceAgentConfig c) : cfg(std::move(c)) {}
  ~AgentCore() {
    for (NiceCandidate* c : held) nice_candidate_free(c);
    if (route.socket) g_object_unref(route.socket);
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
  // TURN-over-UDP servers at the STUN server's address, added once the server-reflexive
  // candidate has come (or kHeldRelayMs passed): an allocation made first on the host socket
  // takes over the server's answers there, and the agent loses its Binding response and
  // gathers until that request times out.
  std::vector<IceServer> held_relays;
  GSource* relay_timer = nullptr;

  rt::Watch<Phase> phase{Phase::Checking};
  rt::Watch<bool> closed{false};
  DatagramQueue queue;
  std::atomic<bool> closed_flag{false};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> send_dropped{0};
  std::atomic<uint64_t> sent_direct{0};

  std::shared_mutex route_m;
  DirectRoute route;              // under route_m
  std::atomic<bool> gso{true};    // off once the socket refused a segmented send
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
    diag::linef("[ice] nothing from the peer for %lld ms: the path counts as failed",
                static_cast<long long>(silence / 1000));
    report(c, IceState::Failed);
    return G_SOURCE_REMOVE;
  }
  arm_watchdog(c);
  return G_SOURCE_REMOVE;
}

void stop_relay_timer(AgentCore* c) {
  if (!c->relay_timer) return;
  g_source_destroy(c->relay_timer);
  g_source_unref(c->relay_timer);
  c->relay_timer = nullptr;
}

bool set_relay(AgentCore* c, const IceServer& s) {
  const NiceRelayType t = s.kind == IceServer::Kind::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
  return nice_agent_set_relay_info(c->agent, c->stream, kComponent, s.address.address().to_string().c_str(),
                                   s.address.port(), s.username.c_str(), s.credential.c_str(), t);
}

void add_held_relays(AgentCore* c) {
  stop_relay_timer(c);
  if (!c->agent || c->closing) return;
  for (const auto& s : c->held_relays) (void)set_relay(c, s);
  c->held_relays.clear();
}

gboolean relay_timer_fired(gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  g_source_unref(c->relay_timer);
  c->relay_timer = nullptr;
  add_held_relays(c);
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

// Loop thread: the route for the pair now selected, or none.
void clear_route(AgentCore* c) {
  GSocket* old = nullptr;
  {
    std::unique_lock lk(c->route_m);
    old = c->route.socket;
    c->route = DirectRoute{};
  }
  if (old) g_object_unref(old);
}

void update_route(AgentCore* c) {
  clear_route(c);
  if (!c->agent || c->closing) return;
  NiceCandidate* l = nullptr;
  NiceCandidate* r = nullptr;
  if (!nice_agent_get_selected_pair(c->agent, c->stream, kComponent, &l, &r) || !l || !r) return;
  if (l->type == NICE_CANDIDATE_TYPE_RELAYED || l->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  GSocket* s = nice_agent_get_selected_socket(c->agent, c->stream, kComponent);
  if (!s) return;
  if (g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) {
    g_object_unref(s);
    return;
  }
  DirectRoute route;
  route.socket = s;
  route.fd = g_socket_get_fd(s);
  nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&route.to));
  const sa_family_t family = reinterpret_cast<const sockaddr*>(&route.to)->sa_family;
  if (family == AF_INET) {
    route.to_len = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    route.to_len = sizeof(sockaddr_in6);
  } else {
    g_object_unref(s);
    return;
  }
  std::unique_lock lk(c->route_m);
  c->route = route;
}

// Errors that concern one datagram, not the socket.
bool datagram_only_error(int e) {
  return e == EMSGSIZE || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EPERM ||
         e == EACCES || e == EADDRNOTAVAIL;
}

void count_sent(AgentCore* c, size_t n) {
  c->sent.fetch_add(n, std::memory_order_relaxed);
  c->sent_direct.fetch_add(n, std::memory_order_relaxed);
}

// One segmented send of the whole batch: true when it went (or was dropped), false when the
// socket cannot segment (it is not asked again).
bool send_segmented(AgentCore* c, const DirectRoute& r, std::span<const uint8_t> contents, size_t seg, size_t total) {
  iovec iov{const_cast<uint8_t*>(contents.data()), contents.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&r.to);
  msg.msg_namelen = r.to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t gso_size = uint16_t(seg);
  std::memcpy(CMSG_DATA(cm), &gso_size, sizeof gso_size);
  if (::sendmsg(r.fd, &msg, MSG_DONTWAIT) >= 0) {
    count_sent(c, total);
    return true;
  }
  const int e = errno;
  if (e == EIO || e == EINVAL) {
    c->gso.store(false, std::memory_order_relaxed);
    return false;
  }
  c->send_dropped.fetch_add(total, std::memory_order_relaxed);
  return true;
}

// Any thread: the batch on the route, in one segmented send when the socket can, else in
// sendmmsg calls; false when there is no route. What the socket does not take (a full buffer,
// an error) is dropped like a datagram lost on the way.
bool send_direct(AgentCore* c, std::span<const uint8_t> contents, size_t segment) {
  std::shared_lock lk(c->route_m);
  const DirectRoute& r = c->route;
  if (r.fd < 0) return false;
  const size_t seg = segment == 0 || segment > contents.size() ? contents.size() : segment;
  const size_t total = seg == 0 ? 1 : (contents.size() + seg - 1) / seg;
  if (total > 1 && total <= kMaxBatch && contents.size() <= kMaxSegmentedBytes &&
      c->gso.load(std::memory_order_relaxed) && send_segmented(c, r, contents, seg, total))
    return true;
  std::array<mmsghdr, kMaxMessages> msgs{};
  std::array<iovec, kMaxMessages> iovs{};
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(total - done, kMaxMessages);
    for (size_t i = 0; i < n; ++i) {
      const size_t off = (done + i) * seg;
      iovs[i] = {const_cast<uint8_t*>(contents.data()) + off, std::min(seg, contents.size() - off)};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&r.to);
      msgs[i].msg_hdr.msg_namelen = r.to_len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int rc = ::sendmmsg(r.fd, msgs.data(), unsigned(n), MSG_DONTWAIT);
    if (rc > 0) {
      count_sent(c, size_t(rc));
      done += size_t(rc);
    } else if (rc < 0 && datagram_only_error(errno)) {
      c->send_dropped.fetch_add(1, std::memory_order_relaxed);
      done += 1;
    } else {
      c->send_dropped.fetch_add(total - done, std::memory_order_relaxed);
      break;
    }
  }
  return true;
}

// Any thread: one datagram through the agent (thread-safe, never blocking).
void send_through_agent(AgentCore* c, NiceAgent* agent, guint stream, std::span<const uint8_t> d) {
  const gint n = nice_agent_send(agent, stream, kComponent, static_cast<guint>(d.size()),
                                 reinterpret_cast<const gchar*>(d.data()));
  if (n < 0) {
    c->send_dropped.fetch_add(1, std::memory_order_relaxed);
  } else {
    c->sent.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---- signals, on the loop thread ----

void on_new_candidate(NiceAgent*, NiceCandidate* n, gpointer data) {
  auto* c = static_cast<AgentCore*>(data);
  if (c->closing || n->stream_id != c->stream || n->component_id != kComponent) return;
  if (n->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE && !c->held_relays.empty()) add_held_relays(c);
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
  if (!c->held_relays.empty()) {
    // No server-reflexive candidate came: the allocations start now and end the gathering.
    add_held_relays(c);
    return;
  }
  IceAgent::CandidateHandler h;
  {
    std::lock_guard lk(c->handler_m);
    h = c->on_candidate;
  }
  if (h) h(std::nullopt);
}

// The path is usable from the first selected pair on: with regular nomination that pair is
// final, while the component's READY waits until every pair of higher priority has failed
// (an unreachable host pair's checks take about 2 s to give up).
void become_ready(AgentCore* c) {
  if (c->ready_seen) return;
  c->ready_seen = true;
  c->last_rx_us = g_get_monotonic_time();
  enlarge_socket_buffers(c);
  update_route(c);
  arm_watchdog(c);
  c->phase.modify([](Phase& p) {
    if (p == Phase::Checking) p = Phase::Ready;
  });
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
      become_ready(c);
      report(c, IceState::Ready);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      if (c->ready_seen && !c->failed_reported)
        diag::line("[ice] the agent's checks went unanswered: the path counts as failed");
      stop_watchdog(c);
      clear_route(c);  // checks unanswered: sending is the agent's to refuse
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
  if (!c->ready_seen) {
    become_ready(c);
    return;
  }
  enlarge_socket_buffers(c);
  update_route(c);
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
  stop_relay_timer(c);
  clear_route(c);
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
  stop_relay_timer(c);
  clear_route(c);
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
  // The selected pair is checked with a binding request every 4 to 6 s, never retransmitted.
  // The library's consent freshness gives the path up 10 s after the last answer, so two
  // requests or answers lost in a row on a lossy link end a live path; its keepalive checks
  // wait 50 s. The silence watchdog is what ends a path that has really gone quiet.
  NiceAgent* a = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
  if (!a) return fail("cannot create the agent");
  c->agent = a;
  g_object_set(a, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "controlling-mode", cfg.controlling ? TRUE : FALSE,
               "force-relay", cfg.relay_only ? TRUE : FALSE, "keepalive-conncheck", TRUE, nullptr);

  const IceServer* stun = nullptr;
  for (const auto& s : cfg.servers) {
    if (s.kind != IceServer::Kind::Stun) continue;
    stun = &s;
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
    if (s.kind == IceServer::Kind::TurnUdp && stun && stun->address == s.address && !cfg.relay_only) {
      c->held_relays.push_back(s);
      continue;
    }
    if (!set_relay(c, s)) return fail("cannot use TURN server " + s.address.address().to_string());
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
    if (!send_direct(core_.get(), d, 0)) send_through_agent(core_.get(), agent_, stream_, d);
    co_return d.size();
  }

  std::optional<Result<void>> send_now(std::span<const uint8_t> contents, size_t segment_size) override {
    if (core_->closed_flag.load(std::memory_order_relaxed)) return fail(ErrorKind::BrokenPipe, "ice agent closed");
    if (send_direct(core_.get(), contents, segment_size)) return Result<void>{};
    const size_t seg = segment_size == 0 ? contents.size() : segment_size;
    size_t at = 0;
    do {
      const size_t n = std::min(seg, contents.size() - at);
      send_through_agent(core_.get(), agent_, stream_, contents.subspan(at, n));
      at += n;
    } while (at < contents.size());
    return Result<void>{};
  }

  size_t max_batch() const override { return kMaxBatch; }

  IceConnectionStats stats() const override {
    IceConnectionStats s;
    s.received = core_->received.load(std::memory_order_relaxed);
    s.dropped_queue_full = core_->queue.dropped_full();
    s.dropped_too_long = core_->queue.dropped_long();
    s.sent = core_->sent.load(std::memory_order_relaxed);
    s.send_dropped = core_->send_dropped.load(std::memory_order_relaxed);
    s.sent_direct = core_->sent_direct.load(std::memory_order_relaxed);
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
      if (!c->held_relays.empty() && !c->relay_timer) {
        c->relay_timer = g_timeout_source_new(kHeldRelayMs);
        g_source_set_callback(c->relay_timer, relay_timer_fired, c, nullptr);
        g_source_attach(c->relay_timer, GlibLoop::instance().context());
      }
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
