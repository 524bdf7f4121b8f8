#include "vorna/transport/quic/bonded_peer_conn.hpp"

#include <utility>

#include "vorna/base/diag.hpp"
#include "vorna/transport/trust/groups.hpp"

namespace vorna::transport {

std::optional<uint16_t> bonded_kx_group(std::span<const std::optional<uint16_t>> groups) {
  if (groups.empty() || !groups.front()) return std::nullopt;
  for (const auto& g : groups) {
    if (!g) return std::nullopt;
    if (!is_pq_group(*g)) return g;
  }
  return groups.front();
}

namespace {

std::optional<uint16_t> group_of(const std::shared_ptr<QuicConnection>& c) {
  return QuicPeerConn(c, PathResources{}).kx_group();
}

}  // namespace

// The sending end of one queue, shared by the accept tasks that feed it. The connection keeps
// it to start tasks for admitted subflows, but only the tasks keep the queue open: when the
// last of them ends the queue is closed, so that its receiver drains what is queued and then
// sees the end instead of waiting for ever.
template <class T>
class BondedPeerConn::Feed {
 public:
  explicit Feed(rt::Sender<T> sender) : sender_(std::move(sender)) {}

  // False when the queue is closed or its receiver is gone.
  bool push(T v) { return sender_.try_send(std::move(v)) == rt::TrySend::Sent; }

 private:
  friend class FeedShare<T>;
  void join() {
    std::lock_guard lk(m_);
    ++live_;
  }
  void leave() {
    std::lock_guard lk(m_);
    if (--live_ == 0) sender_.close();
  }

  rt::Sender<T> sender_;
  std::mutex m_;
  size_t live_ = 0;
};

// One accept task's share of a feed, counted from the moment the task is started.
template <class T>
class BondedPeerConn::FeedShare {
 public:
  explicit FeedShare(std::shared_ptr<Feed<T>> feed) : feed_(std::move(feed)) { feed_->join(); }
  FeedShare(FeedShare&& o) noexcept = default;
  FeedShare(const FeedShare&) = delete;
  FeedShare& operator=(const FeedShare&) = delete;
  ~FeedShare() { release(); }

  bool push(T v) { return feed_ && feed_->push(std::move(v)); }
  void release() {
    if (feed_) feed_->leave();
    feed_.reset();
  }

 private:
  std::shared_ptr<Feed<T>> feed_;
};

namespace {

template <class Share>
rt::Task<void> accept_bi_loop(std::shared_ptr<QuicConnection> connection, Share feed,
                              std::optional<rt::OneshotSender<BiStream>> control) {
  if (control) {
    auto first = co_await connection->accept_bi();
    if (!first) {
      // The waiting accept_bi learns that no control stream will come.
      control.reset();
      connection.reset();
      feed.release();
      co_return;
    }
    control->send(std::move(*first));
    control.reset();
  }
  for (;;) {
    auto next = co_await connection->accept_bi();
    if (!next || !feed.push(std::move(*next))) break;
  }
  connection.reset();
  feed.release();
}

template <class Share>
rt::Task<void> accept_uni_loop(std::shared_ptr<QuicConnection> connection, Share feed) {
  for (;;) {
    auto next = co_await connection->accept_uni();
    if (!next || !feed.push(std::move(*next))) break;
  }
  connection.reset();
  feed.release();
}

Error no_live_subflow() { return Error(ErrorKind::ConnectionAborted, std::string(kNoLiveSubflowText)); }

}  // namespace

BondedPeerConn::BondedPeerConn(ConnSide side, std::vector<std::shared_ptr<QuicConnection>> subflows,
                               std::vector<PathResources> paths)
    : side_(side),
      control_(subflows.front()),
      control_facts_(subflows.front(), PathResources{}),
      subflows_(std::move(subflows)),
      paths_(std::move(paths)) {}

BondedPeerConn::~BondedPeerConn() {
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lk(m_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.abort();
}

Result<std::shared_ptr<BondedPeerConn>> bonded_quic_dialer(std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                           std::vector<PathResources> paths,
                                                           std::vector<std::string> labels) {
  if (subflows.empty()) return fail(std::string(kBondedNeedsSubflowText));
  std::shared_ptr<BondedPeerConn> c(new BondedPeerConn(ConnSide::Dialling, std::move(subflows), std::move(paths)));
  for (auto& l : labels) c->links_.push_back(LinkCounter{std::move(l)});
  return c;
}

Result<std::shared_ptr<BondedPeerConn>> bonded_quic_listener(const boost::asio::any_io_executor& ex,
                                                             std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                             std::vector<PathResources> paths) {
  if (subflows.empty()) return fail(std::string(kBondedNeedsSubflowText));
  std::shared_ptr<BondedPeerConn> c(new BondedPeerConn(ConnSide::Listening, std::move(subflows), std::move(paths)));
  c->executor_ = ex;
  auto [control_tx, control_rx] = rt::oneshot<BiStream>();
  c->control_slot_.emplace(std::move(control_rx));
  auto [bi_tx, bi_rx] = rt::unbounded_channel<BiStream>();
  c->bi_queue_ = std::move(bi_rx);
  c->bi_feed_ = std::make_shared<BondedPeerConn::Feed<BiStream>>(std::move(bi_tx));
  auto [uni_tx, uni_rx] = rt::unbounded_channel<BondedPeerConn::UniRecv>();
  c->uni_queue_ = std::move(uni_rx);
  c->uni_feed_ = std::make_shared<BondedPeerConn::Feed<BondedPeerConn::UniRecv>>(std::move(uni_tx));

  std::lock_guard lk(c->m_);
  for (size_t i = 0; i < c->subflows_.size(); ++i) {
    std::optional<rt::OneshotSender<BiStream>> control;
    if (i == 0) control.emplace(std::move(control_tx));
    c->start_accept_tasks_locked(c->subflows_[i], std::move(control));
  }
  return c;
}

void BondedPeerConn::start_accept_tasks_locked(const std::shared_ptr<QuicConnection>& connection,
                                               std::optional<rt::OneshotSender<BiStream>> control) {
  tasks_.push_back(rt::spawn(executor_, accept_bi_loop(connection, FeedShare<BiStream>(bi_feed_), std::move(control))));
  tasks_.push_back(rt::spawn(executor_, accept_uni_loop(connection, FeedShare<UniRecv>(uni_feed_))));
}

void BondedPeerConn::admit_subflow(std::shared_ptr<QuicConnection> connection, PathResources path, std::string label) {
  std::unique_lock lk(m_);
  if (control_->is_closed()) {
    lk.unlock();
    connection->close(0, kSessionEndingReason);
    return;
  }
  const auto session_group = group_of(control_);
  if (session_group && is_pq_group(*session_group)) {
    const auto group = group_of(connection);
    if (!group || !is_pq_group(*group)) {
      lk.unlock();
      diag::line(kRefusedSubflowLine);
      connection->close(0, kWeakerKeyExchangeReason);
      return;
    }
  }
  subflows_.push_back(connection);
  paths_.push_back(std::move(path));
  if (side_ == ConnSide::Dialling) {
    links_.push_back(LinkCounter{std::move(label)});
  } else if (bi_feed_ && uni_feed_) {
    start_accept_tasks_locked(connection, std::nullopt);
  }
}

size_t BondedPeerConn::live_subflow_count() const {
  std::lock_guard lk(m_);
  size_t n = 0;
  for (const auto& s : subflows_) n += s->is_closed() ? 0 : 1;
  return n;
}

size_t bonded_subflow_count(const BondedPeerConn& conn) { return conn.live_subflow_count(); }

BondedPeerConn::Pick BondedPeerConn::pick_at_locked(size_t slot) const {
  Pick p{subflows_[slot], nullptr, slot};
  if (slot < links_.size()) p.counter = links_[slot].bytes;
  return p;
}

std::optional<BondedPeerConn::Pick> BondedPeerConn::pick_subflow() const {
  std::lock_guard lk(m_);
  const size_t n = subflows_.size();
  if (n > 1) {
    for (size_t attempt = 0; attempt + 1 < n; ++attempt) {
      const uint64_t v = rr_.fetch_add(1, std::memory_order_relaxed);
      const size_t slot = 1 + static_cast<size_t>(v % (n - 1));
      if (!subflows_[slot]->is_closed()) return pick_at_locked(slot);
    }
  }
  if (!subflows_[0]->is_closed()) return pick_at_locked(0);
  return std::nullopt;
}

rt::Task<Result<IndexedBiStream>> BondedPeerConn::open_bi_picked(Pick pick) {
  VORNA_CO_TRY_ASSIGN(auto bi, co_await pick.connection->open_bi());
  std::unique_ptr<PeerSend> send = std::move(bi.send);
  if (pick.counter) send = std::make_unique<CountingSend>(std::move(send), std::move(pick.counter));
  co_return IndexedBiStream{std::move(send), std::move(bi.recv), pick.slot};
}

rt::Task<Result<IndexedBiStream>> BondedPeerConn::open_bi_indexed() {
  VORNA_CO_CHECK(check_side(StreamOp::OpenBiIndexed, side_, SideTextStyle::Bonded));
  if (!control_opened_.exchange(true)) {
    // The control stream: always subflow 0, never counted.
    VORNA_CO_TRY_ASSIGN(auto bi, co_await control_->open_bi());
    co_return IndexedBiStream{std::move(bi.send), std::move(bi.recv), 0};
  }
  auto pick = pick_subflow();
  if (!pick) co_return tl::unexpected<Error>(no_live_subflow());
  co_return co_await open_bi_picked(std::move(*pick));
}

rt::Task<Result<IndexedBiStream>> BondedPeerConn::open_bi_on(size_t slot) {
  VORNA_CO_CHECK(check_side(StreamOp::OpenBiOn, side_, SideTextStyle::Bonded));
  std::optional<Pick> pick;
  {
    std::lock_guard lk(m_);
    if (slot < subflows_.size() && !subflows_[slot]->is_closed()) pick = pick_at_locked(slot);
  }
  if (!pick) co_return fail(ErrorKind::ConnectionAborted, "subflow slot " + std::to_string(slot) + " is not live");
  co_return co_await open_bi_picked(std::move(*pick));
}

rt::Task<Result<BiStream>> BondedPeerConn::open_bi() {
  VORNA_CO_TRY_ASSIGN(auto s, co_await open_bi_indexed());
  co_return BiStream{std::move(s.send), std::move(s.recv)};
}

rt::Task<Result<std::unique_ptr<PeerSend>>> BondedPeerConn::open_uni() {
  VORNA_CO_CHECK(check_side(StreamOp::OpenUni, side_, SideTextStyle::Bonded));
  auto pick = pick_subflow();
  if (!pick) co_return tl::unexpected<Error>(no_live_subflow());
  co_return co_await pick->connection->open_uni();
}

rt::Task<Result<BiStream>> BondedPeerConn::accept_bi() {
  VORNA_CO_CHECK(check_side(StreamOp::AcceptBi, side_, SideTextStyle::Bonded));
  {
    auto held = co_await control_lock_.lock();
    if (control_slot_) {
      // Waited on in place, so that a caller cancelled here leaves the control stream to the
      // next one.
      auto control = co_await control_slot_->recv();
      control_slot_.reset();
      if (!control) co_return fail(ErrorKind::ConnectionAborted, std::string(kControlClosedFirstText));
      co_return std::move(*control);
    }
  }
  auto held = co_await bi_lock_.lock();
  auto next = co_await bi_queue_.recv();
  if (!next) co_return fail(ErrorKind::ConnectionAborted, std::string(kAllSubflowsClosedText));
  co_return std::move(*next);
}

rt::Task<Result<std::unique_ptr<PeerRecv>>> BondedPeerConn::accept_uni() {
  VORNA_CO_CHECK(check_side(StreamOp::AcceptUni, side_, SideTextStyle::Bonded));
  auto held = co_await uni_lock_.lock();
  auto next = co_await uni_queue_.recv();
  if (!next) co_return fail(ErrorKind::ConnectionAborted, std::string(kAllSubflowsClosedText));
  co_return std::move(*next);
}

rt::Task<void> BondedPeerConn::closed() { co_await control_->closed(); }

bool BondedPeerConn::is_closed() const { return control_->is_closed(); }

void BondedPeerConn::close(uint32_t code, std::string_view reason) {
  std::lock_guard lk(m_);
  for (const auto& s : subflows_) s->close(code, reason);
}

std::optional<std::string> BondedPeerConn::peer_fingerprint() const { return control_facts_.peer_fingerprint(); }

Result<std::array<uint8_t, kSasKeyingMaterialSize>> BondedPeerConn::sas_keying_material() const {
  return control_facts_.sas_keying_material();
}

std::optional<uint16_t> BondedPeerConn::kx_group() const {
  if (!control_facts_.kx_group()) return std::nullopt;
  std::vector<std::optional<uint16_t>> groups;
  {
    std::lock_guard lk(m_);
    groups.reserve(subflows_.size());
    for (const auto& s : subflows_) groups.push_back(group_of(s));
  }
  return bonded_kx_group(groups);
}

std::vector<LinkStat> BondedPeerConn::link_stats() const {
  std::lock_guard lk(m_);
  return link_stats_of(links_);
}

size_t BondedPeerConn::lane_count() const {
  std::lock_guard lk(m_);
  return subflows_.size();
}

}  // namespace vorna::transport
