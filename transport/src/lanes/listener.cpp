// The listening side: the channel set, the preamble handling, the accept loop with its
// per-connection tasks, and the listening connection built around the control connection.
#include <algorithm>
#include <functional>
#include <mutex>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanes/state.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/peer_stream.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {

namespace asio = boost::asio;
using lanes::SharedLane;
using lanes::tcp;

LaneChannels make_lane_channels() {
  auto [control_tx, control_rx] = rt::channel<AcceptedControl>(1);
  auto [bidi_tx, bidi_rx] = rt::channel<AcceptedLane>(kLaneChannelCapacity);
  auto [uni_tx, uni_rx] = rt::channel<AcceptedSendOnly>(kLaneChannelCapacity);
  LaneChannels c;
  c.senders = {std::move(control_tx), std::move(bidi_tx), std::move(uni_tx),
               std::make_shared<rt::Semaphore>(kLiveDataLaneCap), std::make_shared<std::atomic<bool>>(false)};
  c.receivers = {std::move(control_rx), std::move(bidi_rx), std::move(uni_rx)};
  return c;
}

namespace {

// What a queued lane's watchers and its holder share.
struct Waiting {
  enum class Phase { Queued, Taken, Dropped };
  std::mutex m;
  Phase phase = Phase::Queued;       // under m
  SharedLane lane;                   // under m; gone once dropped
  std::optional<rt::Permit> permit;  // under m; gone once dropped
  // The first read's result and bytes, set under m before first_done.
  std::optional<Result<size_t>> first;
  std::vector<uint8_t> first_bytes;
  rt::Watch<bool> first_done{false};

  // Drops the lane if it still waits: its lane (for the caller to close) and permit go.
  SharedLane drop_if_queued() {
    std::optional<rt::Permit> permit_out;
    std::lock_guard lk(m);
    if (phase != Phase::Queued) return nullptr;
    phase = Phase::Dropped;
    permit_out = std::exchange(permit, std::nullopt);
    return std::exchange(lane, nullptr);
  }
};

constexpr size_t kFirstReadSize = 16 * 1024;

// The first read of a queued lane, started when it is queued. An end before any byte drops the
// lane while it still waits.
rt::Task<void> read_first(std::shared_ptr<Waiting> w, SharedLane lane, bool data_lane) {
  std::vector<uint8_t> buf(kFirstReadSize);
  Result<size_t> r = co_await lane->read_some(buf);
  const bool ended = !r || *r == 0;
  if (r) buf.resize(*r);
  SharedLane dropped;
  {
    std::lock_guard lk(w->m);
    w->first = std::move(r);
    w->first_bytes = std::move(buf);
  }
  if (ended) dropped = w->drop_if_queued();
  w->first_done.set(true);
  if (dropped && data_lane) lanes::print_line(kLineWaitingLaneEnded);
}

// A lane queued before any control connection: dropped at the deadline unless a control
// connection has come, or the lane was taken or dropped, by then.
rt::Task<void> expire_early(std::shared_ptr<Waiting> w, rt::Clock::time_point deadline,
                            std::shared_ptr<std::atomic<bool>> control_arrived, rt::AbortHandle reader,
                            bool data_lane, std::chrono::milliseconds close_grace) {
  co_await rt::sleep_until(deadline);
  if (control_arrived->load()) co_return;
  SharedLane lane = w->drop_if_queued();
  if (!lane) co_return;
  reader.abort();
  if (data_lane) lanes::print_line(kLineWaitingLaneExpired);
  (void)co_await rt::with_timeout(close_grace, lane->shutdown());
}

// The stream both halves of a queued lane share. Any use takes the lane out of its queue; the
// first read gives what read_first brought.
class QueuedLane final : public rt::AsyncStream {
 public:
  QueuedLane(SharedLane lane, std::optional<rt::Permit> permit, bool data_lane,
             std::optional<rt::Clock::time_point> deadline, std::shared_ptr<std::atomic<bool>> control_arrived,
             const boost::asio::any_io_executor& ex, std::chrono::milliseconds close_grace)
      : w_(std::make_shared<Waiting>()), tls_(lane.get()) {
    w_->lane = lane;
    w_->permit = std::move(permit);
    reader_ = rt::spawn(ex, read_first(w_, std::move(lane), data_lane));
    if (deadline && control_arrived)
      timer_ = rt::spawn(ex, expire_early(w_, *deadline, std::move(control_arrived), reader_.abort_handle(), data_lane,
                                          close_grace));
  }
  ~QueuedLane() override {
    // The lane closes and its permit returns with its last half, not when the watchers unwind.
    SharedLane lane;
    std::optional<rt::Permit> permit;
    std::lock_guard lk(w_->m);
    w_->phase = Waiting::Phase::Dropped;
    lane = std::exchange(w_->lane, nullptr);
    permit = std::exchange(w_->permit, std::nullopt);
  }

  bool claim() {
    if (taken_.load(std::memory_order_acquire)) return true;
    std::lock_guard lk(w_->m);
    if (w_->phase == Waiting::Phase::Dropped) return false;
    w_->phase = Waiting::Phase::Taken;
    taken_.store(true, std::memory_order_release);
    return true;
  }

  // Once taken and past the first read, each call is the lane's own.
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (!claim()) return gone<size_t>();
    if (!first_consumed_) return read_first_bytes(buf);
    return tls_->read_some(buf);
  }
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    if (!claim()) return gone<size_t>();
    return tls_->write_some(buf);
  }
  rt::Task<Result<void>> flush() override {
    if (!claim()) return gone<void>();
    return tls_->flush();
  }
  rt::Task<Result<void>> shutdown() override {
    if (!claim()) return gone<void>();
    return tls_->shutdown();
  }

 private:
  template <class T>
  static rt::Task<Result<T>> gone() {
    co_return fail(ErrorKind::BrokenPipe, std::string(kLaneConnectionClosed));
  }

  rt::Task<Result<size_t>> read_first_bytes(std::span<uint8_t> buf) {
    VORNA_CO_CHECK(co_await w_->first_done.wait_for([](bool v) { return v; }));
    // Set before first_done, not touched since.
    const Result<size_t>& first = *w_->first;
    if (!first || *first == 0) {
      first_consumed_ = true;
      co_return first;
    }
    const size_t n = std::min(buf.size(), w_->first_bytes.size() - first_offset_);
    std::copy_n(w_->first_bytes.begin() + static_cast<ptrdiff_t>(first_offset_), n, buf.begin());
    first_offset_ += n;
    if (first_offset_ == w_->first_bytes.size()) {
      first_consumed_ = true;
      std::vector<uint8_t>().swap(w_->first_bytes);
    }
    co_return n;
  }

  std::shared_ptr<Waiting> w_;
  tls::TlsStream* tls_;  // owned by w_ from the claim on
  std::atomic<bool> taken_{false};
  // The reading half's own.
  bool first_consumed_ = false;
  size_t first_offset_ = 0;
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> timer_;
};

std::function<bool()> claim_of(const std::shared_ptr<QueuedLane>& q) {
  return [weak = std::weak_ptr<QueuedLane>(q)] {
    auto q = weak.lock();
    return q && q->claim();
  };
}

}  // namespace

rt::Task<void> handle_lane_preamble(TlsLane lane, LaneSenders senders, wire::SessionToken token,
                                    std::optional<tcp::endpoint> remote, LaneSettings settings) {
  wire::LanePreambleBytes bytes{};
  for (size_t got = 0; got < bytes.size();) {
    auto n = co_await lane->read_some(std::span(bytes).subspan(got));
    if (!n || *n == 0) {
      // A lane closed with close_notify before its first byte is a dialler's unused spare: a
      // normal end. A failed read (a reset, an end without close_notify) is not.
      if (got > 0 || !n) lanes::print_line(kLineClosedBeforePreamble);
      co_return;
    }
    got += *n;
  }
  auto p = wire::check_lane_preamble(bytes, token);
  if (!p) {
    lanes::print_line(stale_dial_line(p.error().text));
    (void)co_await lane->shutdown();
    co_return;
  }
  // A dialler opens its lanes once its own control handshake is done, but each connection is
  // handled by a task of its own here, so a session's lane may come before its control
  // connection. Such a lane waits; one of a session whose control connection never comes is
  // dropped when its control connection's deadline has surely passed.
  std::optional<rt::Clock::time_point> deadline;
  if (senders.control_arrived && !senders.control_arrived->load())
    deadline = rt::deadline_after(settings.accept_deadline);
  const auto ex = co_await asio::this_coro::executor;
  auto queued = [&](SharedLane shared, std::optional<rt::Permit> permit, bool data_lane) {
    return std::make_shared<QueuedLane>(std::move(shared), std::move(permit), data_lane, deadline,
                                        senders.control_arrived, ex, settings.close_grace);
  };
  switch (p->role()) {
    case wire::LaneRole::Control: {
      auto sas = export_sas_keying_material(*lane);
      if (!sas) {
        lanes::print_line(kLineControlExportFailed);
        co_return;
      }
      AcceptedControl item;
      item.peer_address = remote;
      item.sas_keying_material = *sas;
      if (const uint16_t g = lane->info().group; g != 0) item.kx_group = g;
      // shared lives until the line is out, so that a refused dialler sees the end after it.
      SharedLane shared(std::move(lane));
      item.lane = shared;
      item.stream = split_stream(shared);
      if (senders.control_arrived) senders.control_arrived->store(true);
      if (!co_await senders.control.send(std::move(item))) lanes::print_line(kLineLateControl);
      co_return;
    }
    case wire::LaneRole::DataLane: {
      auto permit = senders.cap->try_acquire();
      if (!permit) {
        lanes::print_line(data_lane_cap_line());
        (void)co_await lane->shutdown();
        co_return;
      }
      SharedLane shared(std::move(lane));
      std::weak_ptr<tls::TlsStream> weak = shared;
      auto q = queued(std::move(shared), std::move(permit), true);
      AcceptedLane item{split_stream(q), std::move(weak), claim_of(q)};
      // q lives until the line is out, as above.
      if (!co_await senders.bidi.send(std::move(item))) lanes::print_line(kLineLateDataLane);
      co_return;
    }
    case wire::LaneRole::SendOnly: {
      SharedLane shared(std::move(lane));
      std::weak_ptr<tls::TlsStream> weak = shared;
      auto q = queued(std::move(shared), std::nullopt, false);
      AcceptedSendOnly item{split_stream(q).recv, std::move(weak), claim_of(q)};
      (void)co_await senders.send_only.send(std::move(item));
      co_return;
    }
  }
}

namespace lanes {

rt::Task<bool> serve_accepted(tcp::socket socket, SharedTlsConfig cfg, LaneSenders senders, wire::SessionToken token,
                              std::optional<tcp::endpoint> remote, LaneSettings settings) {
  auto lane = co_await tls::TlsStream::handshake(std::make_unique<TcpStream>(std::move(socket)), *cfg);
  if (!lane) co_return false;
  co_await handle_lane_preamble(std::move(*lane), std::move(senders), token, remote, std::move(settings));
  co_return true;
}

}  // namespace lanes

namespace {

rt::Task<void> accepted_task(tcp::socket socket, rt::Permit permit, SharedTlsConfig cfg, LaneSenders senders,
                             lanes::ProgressTicket ticket, wire::SessionToken token, LaneSettings settings) {
  boost::system::error_code ec;
  std::optional<tcp::endpoint> remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep;
  const auto limit = settings.accept_deadline;
  (void)co_await rt::select_timeout(limit, lanes::serve_accepted(std::move(socket), std::move(cfg), std::move(senders),
                                                                 token, remote, std::move(settings)));
  (void)permit;
  (void)ticket;
}

}  // namespace

rt::Task<void> handle_accepted_connection(tcp::socket socket, rt::Permit permit, SharedTlsConfig cfg,
                                          LaneSenders senders, InProgressCounter counter, wire::SessionToken token,
                                          LaneSettings settings) {
  // The ticket lives in the task's frame from here on, so the counter comes down even if the
  // task never runs.
  return accepted_task(std::move(socket), std::move(permit), std::move(cfg), std::move(senders),
                       lanes::ProgressTicket::adopt(std::move(counter)), token, std::move(settings));
}

rt::Task<void> run_listener(tcp::acceptor acceptor, SharedTlsConfig cfg, LaneSenders senders, InProgressCounter counter,
                            wire::SessionToken token, LaneSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  rt::Semaphore permits(kHandshakePermits);
  uint32_t failed = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (++failed >= kMaxFailedAccepts) co_return;
      co_await rt::sleep_for(settings.accept_retry_pause);
      continue;
    }
    failed = 0;
    auto permit = permits.try_acquire();
    if (!permit) {
      socket.close(ec);
      continue;
    }
    tune_tcp_socket(socket, false);
    auto ticket = lanes::ProgressTicket::raise(counter);
    rt::spawn(ex, accepted_task(std::move(socket), std::move(*permit), cfg, senders, std::move(ticket), token, settings))
        .detach();
  }
}

rt::Task<Result<SharedLaneConn>> await_control_connection(LaneReceivers receivers, std::vector<rt::JoinHandle<void>> tasks,
                                                          std::string peer_fingerprint, bool record_peer_address,
                                                          LaneSettings settings) {
  auto item = co_await receivers.control.recv();
  if (!item) {
    for (auto& t : tasks) t.abort();
    co_return fail(ErrorKind::ConnectionAborted, std::string(kControlNeverArrived));
  }
  // A later control connection finds no receiver and is refused.
  receivers.control.reset();
  auto st = std::make_unique<LanePeerConn::State>();
  st->side = ConnSide::Listening;
  st->peer_fingerprint = std::move(peer_fingerprint);
  st->tasks = std::move(tasks);
  st->sas = item->sas_keying_material;
  st->kx = item->kx_group;
  st->handed_out.add(item->lane);
  st->pending_control = std::move(item->stream);
  st->ex = co_await asio::this_coro::executor;
  st->settings = std::move(settings);
  st->bidi = std::move(receivers.bidi);
  st->send_only = std::move(receivers.send_only);
  if (record_peer_address) st->peer_address = item->peer_address;
  co_return std::make_shared<LanePeerConn>(std::move(st));
}

rt::Task<void> await_https_listener(rt::WatchReceiver<uint64_t> counter) {
  (void)co_await counter.wait_for([](uint64_t v) { return v != 0; });
}

namespace {

rt::Task<Result<SharedLaneConn>> listen_with(tcp::acceptor acceptor, SharedTlsConfig cfg, std::string peer_fingerprint,
                                             InProgressCounter counter, wire::SessionToken token, LaneSettings settings) {
  LaneChannels channels = make_lane_channels();
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(rt::spawn(co_await asio::this_coro::executor,
                            run_listener(std::move(acceptor), std::move(cfg), std::move(channels.senders),
                                         std::move(counter), token, settings)));
  co_return co_await await_control_connection(std::move(channels.receivers), std::move(tasks),
                                              std::move(peer_fingerprint), true, std::move(settings));
}

}  // namespace

rt::Task<Result<SharedLaneConn>> https_listen(tcp::acceptor acceptor, const SessionCert& cert, std::string peer_fingerprint,
                                              InProgressCounter counter, wire::SessionToken token, LaneSettings settings) {
  auto cfg = peer_tls_config(cert, bytes_of(peer_fingerprint));
  if (!cfg) return lanes::ready_error<SharedLaneConn>(std::move(cfg).error());  // the socket closes here
  return listen_with(std::move(acceptor), std::make_shared<const tls::Config>(std::move(*cfg)),
                     std::move(peer_fingerprint), std::move(counter), token, std::move(settings));
}

}  // namespace vorna::transport
