/*
 * Opens a signalling session and keeps it running behind a movable handle. signal_connect dials,
 * starts the tasks that write, read and, with a token, renew authorization, then queues the join
 * message. Senders reach the writing task through one bounded queue, and the reading task reaches
 * recv through another; events given to put_back are served before that queue. Apart from this, a
 * process-wide registry under its own mutex counts the holders of each room and remembers a room
 * for a while after its release. The handle owns its tasks and its room, and gives up both when
 * destroyed or assigned over.
 */
#include <vorna/signal/session.hpp>

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <vorna/rt/time.hpp>
#include <vorna/signal/dial.hpp>
#include <vorna/signal/limits.hpp>

namespace vorna::signal {

// --- Room registry -----------------------------------------------------------------------------

void RoomRegistry::hold(const RoomLease& key) {
  // The first hold of a key creates its entry. A stamp left by an earlier release may stay, since
  // a positive count is looked at before the stamp.
  std::lock_guard lk(m_);
  ++entries_[key].holders;
}

void RoomRegistry::release(const RoomLease& key, Clock::time_point now) {
  std::lock_guard lk(m_);
  // An unknown key changes nothing, and the count stops at zero because it is unsigned and would
  // wrap round.
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (it->second.holders > 0) --it->second.holders;
    it->second.released_at = now;
  }
  // Every release also sweeps the whole map, so rooms used once don't pile up. A stamp later than
  // now keeps its entry: now was chosen before the lock was taken, so another thread may have
  // stamped a later time meanwhile.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    bool stale = e.holders == 0 && (!e.released_at || (*e.released_at <= now && now - *e.released_at >= kRecentlyHeld));
    it = stale ? entries_.erase(it) : std::next(it);
  }
}

bool RoomRegistry::recently_held(const RoomLease& key, Clock::time_point now) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  if (e.holders > 0) return true;
  if (!e.released_at) return false;
  // A stamp after now (by the monotonic clock) counts as recent.
  return *e.released_at > now || now - *e.released_at < kRecentlyHeld;
}

uint32_t RoomRegistry::holders(const RoomLease& key) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.holders;
}

bool RoomRegistry::contains(const RoomLease& key) const {
  std::lock_guard lk(m_);
  return entries_.count(key) != 0;
}

RoomRegistry& room_registry() {
  // Built on first use; the language makes that initialization happen once even when threads race
  // for it.
  static RoomRegistry r;
  return r;
}

bool room_recently_held(std::string_view url, std::string_view code, SignalRole role) {
  return room_registry().recently_held(RoomLease{std::string(url), std::string(code), role});
}

// --- Sending -----------------------------------------------------------------------------------

namespace {

Result<void> closed() { return fail(ErrorKind::BrokenPipe, std::string(kConnectionClosed)); }

}  // namespace

Result<void> SignalSender::send_envelope(const Envelope& e) const {
  // The message is only queued here and the stream task writes it later, so success says nothing
  // about the socket.
  if (queue_text(out_, write_envelope(e)) == QueuePush::Closed) return closed();
  return {};
}

Result<void> SignalSender::send(MessageType type, std::optional<Value> payload) const {
  Envelope e;
  e.type = type;
  e.code = code_;
  e.role = role_;
  e.payload = std::move(payload);
  return send_envelope(e);
}

Result<void> SignalSender::send_candidate(std::string candidate) const {
  return send_envelope(candidate_envelope(code_, role_, std::move(candidate)));
}

Result<void> SignalSender::send_bye() const { return send_envelope(bye_envelope(code_, role_)); }

Result<void> SignalSender::send_datagram(std::span<const uint8_t> datagram) const {
  // The queued message needs its own copy, as it can outlive the caller's span.
  std::string bytes(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (queue_datagram(out_, std::move(bytes)) == QueuePush::Closed) return closed();
  return {};
}

// --- Handle ------------------------------------------------------------------------------------

SignalClient& SignalClient::operator=(SignalClient&& o) noexcept {
  if (this != &o) {
    // Must run before the members are overwritten, while the old lease, tasks and socket can still
    // be reached.
    drop();
    code_ = std::move(o.code_);
    returned_ = std::move(o.returned_);
    lease_ = std::move(o.lease_);
    outgoing_ = std::move(o.outgoing_);
    events_ = std::move(o.events_);
    turn_ = std::move(o.turn_);
    limits_ = std::move(o.limits_);
    notes_ = std::move(o.notes_);
    inbound_ = std::move(o.inbound_);
    stream_ = std::move(o.stream_);
    reauth_ = std::move(o.reauth_);
    role_ = o.role_;
    ws_ = std::move(o.ws_);
    // A moved-from optional still counts as holding a value, so without this reset o's destructor
    // would release a lease it no longer owns.
    o.lease_.reset();
  }
  return *this;
}

SignalClient::~SignalClient() { drop(); }

void SignalClient::drop() {
  // Clearing the lease makes a second drop skip this step, so one hold is released once.
  if (lease_) {
    room_registry().release(*lease_);
    lease_.reset();
  }
  reauth_.abort();
  inbound_.abort();
  stream_.abort();
  // A task stopped inside a socket operation gives up only when the socket goes.
  if (ws_) ws_->kill();
  reauth_ = {};
  inbound_ = {};
  stream_ = {};
  ws_.reset();
  returned_.clear();
  events_.close();
  outgoing_.reset();
}

// Waits until the outgoing queue reports itself flushed, but no longer than bound. The result is
// discarded, so the caller can't tell a timeout from a finished flush.
rt::Task<void> SignalClient::flush(std::chrono::milliseconds bound) {
  if (!outgoing_.valid()) co_return;
  (void)co_await rt::select_timeout(bound, outgoing_.flushed());
}

rt::Task<std::optional<SignalEvent>> SignalClient::recv() {
  // Events that were put back are older than those still in the channel, so they go first to keep
  // the order.
  if (!returned_.empty()) {
    SignalEvent e = std::move(returned_.front());
    returned_.pop_front();
    co_return e;
  }
  co_return co_await events_.recv();
}

void SignalClient::put_back(std::vector<SignalEvent> events) {
  for (auto& e : events) returned_.push_back(std::move(e));
  // The same bounds as the event channel: the oldest datagrams go first; too many other
  // events end the session, with the overflow error as its last event.
  auto is_datagram = [](const SignalEvent& e) { return e.is<SignalEvent::RelayData>(); };
  // Both kinds share one deque to keep their relative order, so datagrams are counted apart and
  // the rest is the size minus that count. With 10 entries and 4 datagrams, 6 count against
  // max_control.
  std::size_t datagrams = static_cast<std::size_t>(std::count_if(returned_.begin(), returned_.end(), is_datagram));
  while (datagrams > kInboundBounds.max_datagrams) {
    returned_.erase(std::find_if(returned_.begin(), returned_.end(), is_datagram));
    --datagrams;
  }
  if (returned_.size() - datagrams > kInboundBounds.max_control) {
    while (returned_.size() - datagrams > kInboundBounds.max_control) {
      // Searches from the back, so the newest non-datagram goes and the oldest stay. A reverse
      // iterator's base() lies one past its element, hence the extra step. The loop condition
      // guarantees a match.
      auto it = std::find_if_not(returned_.rbegin(), returned_.rend(), is_datagram);
      returned_.erase(std::next(it).base());
    }
    // Added after the trimming, so the non-datagram events now number max_control + 1.
    returned_.push_back(SignalEvent{SignalEvent::Error{std::string(kEventOverflowText)}});
    reauth_.abort();
    inbound_.abort();
    stream_.abort();
    if (ws_) ws_->kill();
    events_.close();
  }
}

void SignalClient::hold_room(std::string url) {
  RoomLease key{std::move(url), code_, role_};
  if (lease_ == key) return;  // already held by this handle
  // The new room is taken before the old one is released, so the handle is at no moment without a
  // hold.
  room_registry().hold(key);
  if (lease_) room_registry().release(*lease_);
  lease_ = std::move(key);
}

// --- Connect -----------------------------------------------------------------------------------

rt::Task<Result<SignalClient>> signal_connect(std::string url, std::string code, SignalRole role,
                                              bool allow_fanout, SessionTuning tuning) {
  clear_stale_server_notices();
  VORNA_CO_TRY_ASSIGN(SignalConnection conn, co_await dial_signal(url));
  auto ex = co_await boost::asio::this_coro::executor;

  auto [out_tx, out_rx] = make_queue<WsMessage>(kOutgoingBounds);
  auto [ev_tx, ev_rx] = make_queue<SignalEvent>(kInboundBounds);
  ReauthInterval interval;

  SignalClient c;
  c.code_ = code;
  c.role_ = role;
  // These are shared objects because the inbound loop keeps references of its own while c is moved
  // out to the caller.
  c.turn_ = std::make_shared<SharedSlot<TurnConfig>>();
  c.limits_ = std::make_shared<SharedSlot<Limits>>();
  c.notes_ = std::make_shared<ReaderNotes>();
  c.ws_ = conn.ws;
  // The watch has to be taken before interval is moved into the inbound loop below. Likewise
  // out_tx is passed here first and moved into the handle only after the tasks are started.
  if (conn.token_attached) c.reauth_ = rt::spawn(ex, reauth_task(interval.watch(), out_tx, tuning.reauth));
  c.stream_ = rt::spawn(ex, signal_stream_task(conn.ws, std::move(out_rx), tuning.ping_period));
  c.inbound_ = rt::spawn(ex, signal_inbound_loop(conn.ws, std::move(ev_tx), c.turn_, std::move(interval),
                                                 c.limits_, NoticeOwner(), c.notes_));
  c.outgoing_ = std::move(out_tx);
  c.events_ = std::move(ev_rx);

  // The join is queued, not awaited: the connect returns without waiting for any reply.
  if (auto r = c.sender().send_envelope(join_envelope(code, role, allow_fanout)); !r)
    co_return fail(ErrorKind::BrokenPipe, std::string(kConnectionClosed));  // c's drop cancels the tasks
  co_return std::move(c);
}

rt::Task<Result<SignalClient>> signal_connect(std::string url, std::string code, SignalRole role,
                                              bool allow_fanout) {
  return signal_connect(std::move(url), std::move(code), role, allow_fanout, SessionTuning{});
}

rt::Task<std::optional<SignalEvent>> signal_recv(SignalClient& client) { return client.recv(); }
void put_back_events(SignalClient& client, std::vector<SignalEvent> events) {
  client.put_back(std::move(events));
}
SignalSender make_signal_sender(const SignalClient& client) { return client.sender(); }
std::optional<TurnConfig> signal_turn_config(const SignalClient& client) { return client.turn_config(); }
void hold_room(SignalClient& client, std::string url) { client.hold_room(std::move(url)); }

}  // namespace vorna::signal
