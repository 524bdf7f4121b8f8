// LanePeerConn: the pending control stream, lane dialling with its index, interface and pool
// choices, the listening side's accept queues, and close.
#include "lanes/state.hpp"
#include "vorna/transport/peer_stream.hpp"

namespace vorna::transport {

using lanes::SharedLane;
using lanes::tcp;

namespace {

constexpr SideTextStyle kStyle = SideTextStyle::Lanes;

tl::unexpected<Error> refused(StreamOp op, ConnSide side) {
  return tl::unexpected<Error>(wrong_side(op, side, kStyle));
}

// Sends close_notify and shuts the sending direction, within the grace time; keep lives as long.
rt::Task<void> shut_lane(SharedLane lane, std::chrono::milliseconds grace, std::shared_ptr<void> keep) {
  (void)co_await rt::with_timeout(grace, lane->shutdown());
  (void)keep;
}

}  // namespace

LanePeerConn::LanePeerConn(std::unique_ptr<State> st) : st_(std::move(st)) {}
LanePeerConn::~LanePeerConn() = default;

ConnSide LanePeerConn::side() const { return st_->side; }
bool LanePeerConn::relay_mode() const { return st_->relay; }
bool LanePeerConn::is_closed() const { return st_->closed.get(); }
std::optional<tcp::endpoint> LanePeerConn::peer_address() const { return st_->peer_address; }

size_t LanePeerConn::pooled_lanes() const {
  std::lock_guard lk(st_->pool->m);
  return st_->pool->lanes.size();
}

// ---------------------------------------------------------------- helpers on the state

namespace {

using State = LanePeerConn::State;

// The exchange under the lock gives the control stream to one caller at most; open_bi_indexed,
// accept_bi and close all compete for it.
std::optional<BiStream> take_control(State& st) {
  std::lock_guard lk(st.control_m);
  return std::exchange(st.pending_control, std::nullopt);
}

// Null for a lane without a label or with an unknown one; hand_out then leaves the send half
// uncounted.
std::shared_ptr<ByteCounter> counter_for(const State& st, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  for (const auto& c : st.counters) {
    if (c.label == *label) return c.bytes;
  }
  return nullptr;
}

// Both halves over a freshly opened lane, recorded for close(); the send half counted when a
// counter is given.
IndexedBiStream hand_out(State& st, TlsLane lane, size_t slot, std::shared_ptr<ByteCounter> counter) {
  SharedLane shared(std::move(lane));
  // The registry holds a weak pointer, so being listed for close() does not keep a lane open after
  // its user has dropped both halves.
  st.handed_out.add(shared);
  BiStream halves = split_stream(shared);
  IndexedBiStream out{std::move(halves.send), std::move(halves.recv), slot};
  if (counter) out.send = std::make_unique<CountingSend>(std::move(out.send), std::move(counter));
  return out;
}

struct Pick {
  size_t slot = 0;
  std::optional<BondedInterface> iface;
  bool small_send_buffer = false;
};

Pick pick_interface(State& st) {
  if (st.interfaces.empty()) return {};
  // Relaxed order is enough: callers need distinct numbers, not an order between other memory
  // accesses. Without interfaces the counter does not move.
  const uint64_t n = st.round_robin.fetch_add(1, std::memory_order_relaxed);
  const size_t slot = pick_slot(n, st.interfaces.size(), st.boost);
  // Slot 0 keeps the normal send buffer; the other slots ask for the small one.
  return {slot, st.interfaces[slot], slot != 0};
}

// Stale pooled lanes end as unused spares do, with close_notify (outside the pool's lock).
void shut_stale(State& st, std::vector<lanes::PooledLane>& stale) {
  for (auto& l : stale)
    rt::spawn(st.ex, shut_lane(SharedLane(std::move(l.lane)), st.settings.close_grace, nullptr)).detach();
}

// Removes the newest pooled lane that is still fresh, closing the stale ones met on the way.
std::optional<lanes::PooledLane> take_pooled(State& st) {
  std::vector<lanes::PooledLane> stale;
  std::optional<lanes::PooledLane> got;
  // Read before the lock is taken, so a lane added in between may carry a later time;
  // pooled_lane_fresh counts it as new.
  const auto now = st.settings.now();
  {
    std::lock_guard lk(st.pool->m);
    auto& v = st.pool->lanes;
    // prewarm_one_lane appends under the lock with the current time, so the newest lane is at the
    // back. The search ends at the first fresh one; older lanes further forward stay for a later
    // call to judge.
    while (!v.empty()) {
      lanes::PooledLane last = std::move(v.back());
      v.pop_back();
      if (lanes::pooled_lane_fresh(last.created, now, st.settings.pool_max_age)) {
        got = std::move(last);
        break;
      }
      stale.push_back(std::move(last));
    }
  }
  shut_stale(st, stale);
  return got;
}

wire::LanePreamble preamble_of(const State& st, uint8_t kind, uint16_t index) { return {kind, index, st.token}; }

// Runs detached and may outlive the connection, so it takes its arguments by value and shares
// ownership of the pool instead of referring to State.
rt::Task<void> prewarm_one_lane(tcp::endpoint peer, std::string server_name, SharedTlsConfig cfg,
                                std::optional<std::string> label, std::optional<BondedInterface> iface,
                                bool small_send_buffer, std::shared_ptr<lanes::LanePool> pool, LaneSettings settings) {
  auto lane = co_await dial_tls_lane(peer, std::move(cfg), std::move(server_name), std::move(iface), small_send_buffer);
  // A failed dial is dropped without a report: the pool just has one lane fewer, and
  // open_bi_indexed dials when it finds none.
  if (!lane) co_return;
  // Declared outside the locked block so that a lane that finds the pool full is destroyed after
  // the lock is released.
  TlsLane surplus;
  {
    std::lock_guard lk(pool->m);
    // The limit is checked here again because several dials can be under way at once and the pool
    // may have filled since they began.
    if (pool->lanes.size() < kMaxPooledLanes) {
      // The age counts from the end of the dial, not from its start.
      pool->lanes.push_back({std::move(label), settings.now(), std::move(*lane)});
    } else {
      surplus = std::move(*lane);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- opening

rt::Task<Result<BiStream>> LanePeerConn::open_bi() {
  VORNA_CO_TRY_ASSIGN(IndexedBiStream s, co_await open_bi_indexed());
  co_return BiStream{std::move(s.send), std::move(s.recv)};
}

// Tries the cheapest source first: the pending control stream, then a pooled lane, then a new
// dial. A relay connection skips the pool and dials through the relay.
rt::Task<Result<IndexedBiStream>> LanePeerConn::open_bi_indexed() {
  State& st = *st_;
  // This comes before the side check, so the listening side can also take the control stream here;
  // once it is gone, that side is refused.
  if (auto c = take_control(st)) co_return IndexedBiStream{std::move(c->send), std::move(c->recv), 0};
  if (st.side == ConnSide::Listening) co_return refused(StreamOp::OpenBiIndexed, st.side);
  // Drawn once: if a pooled lane fails to take the preamble, the lane dialled in its place carries
  // the same index.
  const uint16_t index = st.indices.next_bidi();
  const wire::LanePreamble p = preamble_of(st, wire::kLaneKindBidi, index);
  if (st.relay) {
    VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await dial_relay_lane(st.dial_address, st.client_cfg, st.server_name, st.token,
                                                                wire::kLaneKindBidi, index, st.settings));
    co_return hand_out(st, std::move(lane), 0, nullptr);
  }
  if (auto pooled = take_pooled(st)) {
    // Pooled lanes are dialled without a preamble, as their index is not known until they are
    // used; it has to go out before any stream data.
    auto sent = co_await lanes::send_lane_preamble(*pooled->lane, p, "https preamble", "https flush");
    if (sent) {
      // Maps the label back to a slot. For interfaces labelled "a" and "b", a lane pooled on "b"
      // reports slot 1; a lane without a label reports 0.
      size_t slot = 0;
      for (size_t i = 0; i < st.interfaces.size(); ++i) {
        if (pooled->label && st.interfaces[i].label() == *pooled->label) {
          slot = i;
          break;
        }
      }
      co_return hand_out(st, std::move(pooled->lane), slot, counter_for(st, pooled->label));
    }
    // A pooled lane that cannot take its preamble is closed and a fresh one dialled instead.
  }
  Pick pick = pick_interface(st);
  std::optional<std::string> label;
  if (pick.iface) label = pick.iface->label();
  VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await lanes::dial_lane(st.dial_address, st.client_cfg, st.server_name,
                                                              pick.iface, pick.small_send_buffer, p));
  co_return hand_out(st, std::move(lane), pick.slot, counter_for(st, label));
}

// Always dials on the interface asked for: it uses neither the control stream nor the pool, and
// leaves the round-robin counter alone.
rt::Task<Result<IndexedBiStream>> LanePeerConn::open_bi_on(size_t slot) {
  State& st = *st_;
  if (st.side == ConnSide::Listening) co_return refused(StreamOp::OpenBiOn, st.side);
  if (st.relay || slot >= st.interfaces.size())
    co_return fail(ErrorKind::InvalidInput, "https: no bonded interface at slot " + std::to_string(slot));
  const uint16_t index = st.indices.next_bidi();
  const BondedInterface& iface = st.interfaces[slot];
  VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await lanes::dial_lane(st.dial_address, st.client_cfg, st.server_name, iface,
                                                              slot != 0, preamble_of(st, wire::kLaneKindBidi, index)));
  co_return hand_out(st, std::move(lane), slot, counter_for(st, iface.label()));
}

// Send-only lanes have their own index sequence, are bound to no bonded interface and do not show
// in link_stats.
rt::Task<Result<std::unique_ptr<PeerSend>>> LanePeerConn::open_uni() {
  State& st = *st_;
  if (st.side == ConnSide::Listening) co_return refused(StreamOp::OpenUni, st.side);
  const uint16_t index = st.indices.next_send_only();
  // A placeholder, since the result needs a value; both branches overwrite it.
  Result<TlsLane> lane = fail("not dialled");
  if (st.relay) {
    lane = co_await dial_relay_lane(st.dial_address, st.client_cfg, st.server_name, st.token, wire::kLaneKindSendOnly, index,
                                    st.settings);
  } else {
    lane = co_await lanes::dial_lane(st.dial_address, st.client_cfg, st.server_name, std::nullopt, false,
                                     preamble_of(st, wire::kLaneKindSendOnly, index));
  }
  if (!lane) co_return tl::unexpected<Error>(std::move(lane).error());
  SharedLane shared(std::move(*lane));
  st.handed_out.add(shared);
  co_return std::unique_ptr<PeerSend>(std::make_unique<StreamSend>(std::move(shared)));
}

// ---------------------------------------------------------------- accepting

namespace {

// The next lane of a listening-side queue, callers served one at a time, skipping lanes dropped
// while they waited; recorded for close().
template <class Item>
rt::Task<Result<Item>> next_accepted(rt::AsyncMutex& turn, const rt::Receiver<Item>& queue, lanes::LaneRegistry& handed_out) {
  // The permit is held until the return, across the wait on the queue, so a second caller waits
  // here and not on the queue itself.
  auto permit = co_await turn.lock();
  for (;;) {
    auto item = co_await queue.recv();
    // No item means the queue has ended, which callers see as a broken pipe.
    if (!item) co_return fail(ErrorKind::BrokenPipe, std::string(kLaneConnectionClosed));
    // A claim that returns false marks a lane dropped while queued, so the loop goes on to the
    // next. An item without a claim function is taken as it is.
    if (item->claim && !item->claim()) continue;
    handed_out.add(item->lane);
    co_return std::move(*item);
  }
}

}  // namespace

rt::Task<Result<BiStream>> LanePeerConn::accept_bi() {
  State& st = *st_;
  // The control stream comes first on either side; after that the dialling side is refused, as it
  // has no queue of lanes to accept.
  if (auto c = take_control(st)) co_return std::move(*c);
  if (st.side == ConnSide::Dialling) co_return refused(StreamOp::AcceptBi, st.side);
  VORNA_CO_TRY_ASSIGN(AcceptedLane lane, co_await next_accepted(st.bidi_m, st.bidi, st.handed_out));
  co_return std::move(lane.stream);
}

rt::Task<Result<std::unique_ptr<PeerRecv>>> LanePeerConn::accept_uni() {
  State& st = *st_;
  if (st.side == ConnSide::Dialling) co_return refused(StreamOp::AcceptUni, st.side);
  VORNA_CO_TRY_ASSIGN(AcceptedSendOnly lane, co_await next_accepted(st.send_only_m, st.send_only, st.handed_out));
  co_return std::move(lane.recv);
}

// ---------------------------------------------------------------- closing

rt::Task<void> LanePeerConn::closed() {
  (void)co_await st_->closed.wait_for([](bool v) { return v; });
}

void LanePeerConn::close(uint32_t code, std::string_view reason) {
  (void)code;
  (void)reason;
  State& st = *st_;
  // The exchange lets one call through, so repeated or concurrent closes do nothing.
  if (st.close_called.exchange(true)) return;
  auto shut = [&](SharedLane lane, std::shared_ptr<void> keep) {
    // Detached tasks do the shutdown, so close() returns without waiting for the peer; the grace
    // time bounds each one.
    rt::spawn(st.ex, shut_lane(std::move(lane), st.settings.close_grace, std::move(keep))).detach();
  };
  // A control stream still pending stays alive until its close_notify is out.
  std::shared_ptr<void> pending;
  // Taken before the lanes are shut, so no later open or accept can hand it out. Each shutdown of
  // a handed-out lane shares it, and the last to end releases it.
  if (auto c = take_control(st)) pending = std::make_shared<BiStream>(std::move(*c));
  // Nothing written after the close reaches the peer, whichever task writes it.
  for (auto& lane : st.handed_out.live()) {
    lane->refuse_writes();
    shut(std::move(lane), pending);
  }
  std::vector<lanes::PooledLane> pooled;
  {
    std::lock_guard lk(st.pool->m);
    // The swap empties the pool under the lock, and the shutdowns are started after it is
    // released.
    pooled.swap(st.pool->lanes);
  }
  for (auto& p : pooled) shut(SharedLane(std::move(p.lane)), nullptr);
  // Set last: whoever wakes in closed() finds writes already refused on the handed-out lanes,
  // though their shutdowns may still be running.
  st.closed.set(true);
}

// ---------------------------------------------------------------- the rest

std::optional<std::string> LanePeerConn::peer_fingerprint() const { return st_->peer_fingerprint; }

Result<std::array<uint8_t, kSasKeyingMaterialSize>> LanePeerConn::sas_keying_material() const { return st_->sas; }

std::optional<uint16_t> LanePeerConn::kx_group() const { return st_->kx; }

std::vector<LinkStat> LanePeerConn::link_stats() const { return link_stats_of(st_->counters); }

// The number of lanes worth using side by side: three bonded interfaces give 3, while a listening,
// relay or unbonded connection gives 1.
size_t LanePeerConn::lane_count() const {
  if (st_->side == ConnSide::Listening || st_->relay) return 1;
  return std::max<size_t>(1, st_->interfaces.size());
}

void LanePeerConn::prewarm_lanes(size_t n) {
  State& st = *st_;
  // Only direct dialling takes lanes from the pool, so filling it would serve no purpose on the
  // listening side or through a relay.
  if (st.side == ConnSide::Listening || st.relay) return;
  std::vector<lanes::PooledLane> stale;
  size_t present = 0;
  {
    const auto now = st.settings.now();
    std::lock_guard lk(st.pool->m);
    auto& v = st.pool->lanes;
    // The stable form keeps the fresh lanes in order of age, which take_pooled relies on to find
    // the newest at the back.
    auto keep_end = std::stable_partition(v.begin(), v.end(), [&](const lanes::PooledLane& p) {
      return lanes::pooled_lane_fresh(p.created, now, st.settings.pool_max_age);
    });
    // The stale lanes must be moved out before the erase, or they would be destroyed there without
    // a close_notify.
    std::move(keep_end, v.end(), std::back_inserter(stale));
    v.erase(keep_end, v.end());
    present = v.size();
  }
  shut_stale(st, stale);
  const size_t target = std::min(n, kMaxPooledLanes);
  // With 2 fresh lanes present and a target of 5, three dials start. Dials still under way from an
  // earlier call are not counted in present; prewarm_one_lane enforces the limit when they finish.
  for (size_t i = present; i < target; ++i) {
    Pick pick = pick_interface(st);
    std::optional<std::string> label;
    if (pick.iface) label = pick.iface->label();
    rt::spawn(st.ex, prewarm_one_lane(st.dial_address, st.server_name, st.client_cfg, std::move(label),
                                      std::move(pick.iface), pick.small_send_buffer, st.pool, st.settings))
        .detach();
  }
}

}  // namespace vorna::transport
