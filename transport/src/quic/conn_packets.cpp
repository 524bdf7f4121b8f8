// The packets of one connection: incoming batches and the errors they report, the closing
// states, and the driver task that writes packets and keeps the timers.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/conn_driver.hpp"
#include "quic/endpoint_core.hpp"
#include "quic/protection.hpp"

namespace vorna::transport::quic_detail {
namespace {

namespace asio = boost::asio;

// Upper bound on the packets one pass writes, and so on the size of buf. A pass that reaches its
// limit reports more, and the driver comes round again.
constexpr size_t kMaxPacketsPerPass = 64;
constexpr size_t kMaxStreamVecs = 16;

// UINT64_MAX stands for no deadline. Cast to int64_t it would become -1, a time long past, and the
// driver's wait would end at once over and over, so values that large become the clock's maximum.
asio::steady_timer::time_point time_of(ngtcp2_tstamp ts) {
  if (ts >= uint64_t(std::numeric_limits<int64_t>::max())) return asio::steady_timer::time_point::max();
  return asio::steady_timer::time_point(std::chrono::nanoseconds(int64_t(ts)));
}

// Calls f when it goes out of scope, unless disarmed.
template <class F>
struct Finally {
  F f;
  bool armed = true;
  ~Finally() {
    if (armed) f();
  }
};
template <class F>
Finally(F) -> Finally<F>;

// Copies the raw socket address into an endpoint that owns its bytes, so the result outlives the
// path storage it came from. The length is held to the endpoint's capacity.
udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  udp::endpoint ep;
  const size_t n = std::min<size_t>(a.addrlen, ep.capacity());
  std::memcpy(ep.data(), a.addr, n);
  ep.resize(n);
  return ep;
}

}  // namespace

// ---------------------------------------------------------------- incoming packets

void ConnDriver::on_datagrams(const udp::endpoint& from, std::span<const std::span<const uint8_t>> datagrams) {
  {
    std::lock_guard lk(m_);
    // A batch can still arrive after the driver has ended, because drive sets finished_ before it
    // takes the connection's ids off the endpoint.
    if (finished_ || !conn_) return;
    stats_.packets_received += datagrams.size();
    // Once closing, packets are counted but not read. However many arrive in a batch, they ask for
    // one repeat of the close packet, which the driver sends after answer wakes it. Draining and
    // Done answer nothing.
    if (phase_ == Phase::Closing) {
      resend_close_ = true;
    } else if (phase_ == Phase::Handshake || phase_ == Phase::Open) {
      udp::endpoint remote = from;
      ngtcp2_path path{{local_.data(), ngtcp2_socklen(local_.size())},
                       {remote.data(), ngtcp2_socklen(remote.size())},
                       nullptr};
      const ngtcp2_tstamp now = now_ts();
      for (const auto& d : datagrams) {
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), now);
        if (rv != 0) {
          // An error ends the batch; the datagrams after it are not given to the library.
          on_read_error(rv);
          break;
        }
      }
      // Runs after an error too. If set_closed was called, it has already emptied these lists and
      // this does nothing.
      flush_wakes();
    }
  }
}

// The entries of out point into buf, so both must stay untouched until the last send has returned;
// that is why the caller hands in its own pair instead of sharing the driver's.
rt::Task<void> ConnDriver::answer(std::vector<uint8_t>& buf, std::vector<Transmit>& out) {
  // The library may have frames to answer with (ACKs, flow credit, handshake messages) that no
  // timer shows: every batch of datagrams gets a pass.
  bool wake = true;
  out.clear();
  {
    std::lock_guard lk(m_);
    if (!finished_ && conn_ && (phase_ == Phase::Handshake || phase_ == Phase::Open)) {
      if (transmitting_) {
        // The driver is still handing over packets written before: it makes this pass after.
        pass_deferred_ = true;
        // No wake is needed: the driver reads pass_deferred_ under the mutex when its sends are
        // done, and then loops instead of waiting.
        wake = false;
      } else {
        const PassResult r = counted_pass(buf, out);
        // The driver is left asleep if its timer fires early enough anyway. Armed for 500, it is
        // woken for a new deadline of 300 but not for 800: at 500 it makes a pass and arms itself
        // afresh.
        wake = r.finished || r.more || r.deadline < armed_deadline_;
        // Set under the same lock as the pass, so no other pass can write packets between these
        // being written and being sent.
        transmitting_ = !out.empty();
      }
    }
  }
  if (!out.empty()) {
    // Ends the hand-over also when the task is dropped while a send waits.
    Finally end{[this] {
      if (end_transmit()) wake_driver();
    }};
    const std::shared_ptr<DatagramSocket>& socket = core_->socket();
    for (const Transmit& t : out) (void)co_await socket->send(t);
    // Disarmed before the explicit call. A second end_transmit could clear a transmitting_ that
    // the driver has set for its own packets in the meantime.
    end.armed = false;
    if (end_transmit()) wake = true;
  }
  out.clear();
  if (wake) wake_driver();
}

bool ConnDriver::end_transmit() {
  std::lock_guard lk(m_);
  transmitting_ = false;
  return std::exchange(pass_deferred_, false);
}

// Sorts a read error by what is still owed to the peer: after its own close nothing but a draining
// period, after a dropped connection or failed version negotiation nothing at all (straight to
// Done), and after a TLS or other failure a CONNECTION_CLOSE.
void ConnDriver::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      record_peer_close();
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      set_closed(Error(ErrorKind::ConnectionAborted, "connection aborted: dropped by the library"),
                 QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, NGTCP2_PROTOCOL_VIOLATION, {}}, Phase::Done);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_closed(Error(ErrorKind::ConnectionRefused, "quic: the peer speaks no QUIC version of this side"),
                 QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, 0, {}}, Phase::Done);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, alert, nullptr, 0);
      close_pending_ = true;
      std::string text = "quic handshake failed";
      if (tls_error_) text += ": " + tls_error_->text;
      // QUIC carries a TLS alert as a transport error, 0x100 plus the alert: alert 40 is reported
      // as 0x128. The same alert goes into ccerr_, so the application and the peer see one code.
      set_closed(Error(ErrorKind::Other, std::move(text)),
                 QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, NGTCP2_CRYPTO_ERROR + alert, {}},
                 Phase::Closing);
      return;
    }
    default:
      fail_locally(rv);
  }
}

void ConnDriver::fail_locally(int liberr) {
  std::string text = tls_error_ ? "quic handshake failed: " + tls_error_->text
                                : std::string("connection aborted: ") + ngtcp2_strerror(liberr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, liberr, nullptr, 0);
  close_pending_ = true;
  // The code is read from ccerr_ after the call above has translated the library error, so
  // close_info_ holds what the CONNECTION_CLOSE will carry.
  set_closed(Error(ErrorKind::ConnectionAborted, std::move(text)),
             QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, ccerr_.error_code, {}}, Phase::Closing);
}

void ConnDriver::record_peer_close() {
  // A stateless reset has no close frame, hence no code or reason to ask the library for.
  if (stateless_reset_) {
    set_closed(Error(ErrorKind::ConnectionReset, "connection reset by peer (stateless reset)"),
               QuicCloseInfo{QuicCloseInfo::Origin::Peer, false, 0, {}}, Phase::Draining);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  const bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  // The text is built before reason is moved into the close info below.
  std::string text = peer_close_text(app, cc.error_code, reason);
  set_closed(Error(ErrorKind::ConnectionAborted, std::move(text)),
             QuicCloseInfo{QuicCloseInfo::Origin::Peer, app, cc.error_code, std::move(reason)}, Phase::Draining);
}

// The phase only moves forward, by the order of the enumerators: Draining after Closing takes
// effect, Closing after Draining does not. A new phase must be placed in Phase with this
// comparison in mind.
void ConnDriver::set_closed(Error error, std::optional<QuicCloseInfo> info, Phase phase) {
  if (static_cast<int>(phase) > static_cast<int>(phase_)) phase_ = phase;
  // The first cause stays. A later failure may advance the phase but does not replace the error or
  // wake the waiters again.
  if (closed_) return;
  closed_ = true;
  error_ = std::move(error);
  close_info_ = std::move(info);
  wake_all_waiters();
}

void ConnDriver::flush_wakes() {
  for (auto& st : readable_) {
    // Cleared together with the list, so the next batch can enter the stream again.
    st->wake_readers = false;
    st->readers.wake_all();
  }
  readable_.clear();
  if (wake_window_) {
    wake_window_ = false;
    window_waiters_.wake_all();
  }
}

// Runs when the connection closes and once more when the driver ends, so a waiter may be woken
// without its own condition having come true and has to look at the state again.
void ConnDriver::wake_all_waiters() {
  flush_wakes();
  established_waiters_.wake_all();
  closed_waiters_.wake_all();
  window_waiters_.wake_all();
  backlog_waiters_.wake_all();
  for (auto& w : acceptors_) w.wake_all();
  for (auto& w : openers_) w.wake_all();
  dgram_senders_.wake_all();
  dgram_receivers_.wake_all();
  for (auto& [id, s] : streams_) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
}

// ---------------------------------------------------------------- the driver

void ConnDriver::wake_driver() {
  // Wakes are merged: while one is pending, further callers return here. The driver clears the
  // flag at the start of each round.
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  // The timer belongs to the driver's coroutine and is touched only on the strand, hence the post.
  // The weak pointer keeps a queued wake from prolonging the connection's life, and timer_ is null
  // before the driver starts and after it ends.
  asio::post(strand_, [w = weak_from_this()] {
    if (auto s = w.lock())
      if (s->timer_) s->timer_->cancel();
  });
}

// Three probe timeouts: with a PTO of 100 ms the connection lingers 300 ms, time enough to meet
// late packets of the peer.
ngtcp2_tstamp ConnDriver::closing_period_end(ngtcp2_tstamp now) const { return now + 3 * ngtcp2_conn_get_pto(conn_); }

// Each round makes a pass under the mutex, sends its packets without it, then waits for the
// deadline or a wake. The coroutine holds a shared pointer, so the connection lives at least as
// long as its driver.
rt::Task<void> ConnDriver::drive(std::shared_ptr<ConnDriver> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  self->timer_ = &timer;
  std::vector<uint8_t> buf;
  std::vector<Transmit> out;
  const std::shared_ptr<DatagramSocket> socket = self->core_->socket();
  for (;;) {
    // Cleared before the pass. A wake during the pass or the sends sets it again and is seen
    // before the timer is armed; cleared afterwards, that wake would be lost.
    self->wake_pending_.store(false, std::memory_order_release);
    PassResult r;
    out.clear();
    bool transmitting = false;
    {
      std::lock_guard lk(self->m_);
      if (self->transmitting_) {
        // The receiving task is handing over packets written before: its end wakes the driver.
        self->pass_deferred_ = true;
        // No timer is armed for this round, so a finite deadline found by answer counts as earlier
        // and wakes the driver.
        self->armed_deadline_ = UINT64_MAX;
      } else {
        r = self->counted_pass(buf, out);
        // Zero keeps answer from waking a driver that is about to make another pass anyway.
        self->armed_deadline_ = r.more ? 0 : r.deadline;
        transmitting = self->transmitting_ = !out.empty();
      }
    }
    // A datagram the socket cannot send is lost like any other; recovery resends its frames.
    for (const Transmit& t : out) (void)co_await socket->send(t);
    bool deferred = false;
    {
      std::lock_guard lk(self->m_);
      // Only the hand-over begun in this round is ended here; otherwise the flag may belong to the
      // receiving task, which is still sending.
      if (transmitting) {
        self->transmitting_ = false;
        deferred = std::exchange(self->pass_deferred_, false);
      }
      // set_closed woke these waiters before the close packet was written. This second wake tells
      // them it has been handed to the socket. A close requested during the sends still has
      // close_pending_ set and waits for the next round.
      if (self->phase_ == Phase::Closing && !self->close_pending_ && !self->close_sent_) {
        self->close_sent_ = true;
        self->closed_waiters_.wake_all();
      }
    }
    if (r.finished) break;
    if (r.more) {
      // Yields between long runs of packets so that other work on the executor gets its turn.
      co_await asio::post(asio::use_awaitable);
      continue;
    }
    // A wake that comes after this check still reaches the wait: its cancel is posted to the
    // strand and runs only once the coroutine has suspended in async_wait.
    if (deferred || self->wake_pending_.load(std::memory_order_acquire)) continue;
    // Expiry and cancellation end the wait alike, the latter as a value and not an exception; both
    // lead to a new pass.
    timer.expires_at(time_of(r.deadline));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A cancel still queued on the strand finds null here instead of a timer that is about to be
  // destroyed.
  self->timer_ = nullptr;
  std::vector<std::vector<uint8_t>> cids;
  {
    std::lock_guard lk(self->m_);
    self->finished_ = true;
    self->phase_ = Phase::Done;
    // The ids are taken out under the mutex and removed from the endpoint after it is released. By
    // then finished_ is set, so batches that still find the connection are dropped.
    cids.swap(self->cids_);
    self->wake_all_waiters();
  }
  for (const auto& c : cids) self->core_->remove_cid(c);
  self->core_->connection_finished();
}

ConnDriver::PassResult ConnDriver::counted_pass(std::vector<uint8_t>& buf, std::vector<Transmit>& out) {
  PassResult r = pass(buf, out);
  stats_.transmits += out.size();
  credit_since_pass_ = 0;
  return r;
}

// Does what is due now and says when to come back. In the closing states it only sends or repeats
// the close packet and watches the end of the period; otherwise it runs expired timers first and
// then writes, so that what the timers call for leaves in the same pass.
ConnDriver::PassResult ConnDriver::pass(std::vector<uint8_t>& buf, std::vector<Transmit>& out) {
  PassResult r;
  out.clear();
  const ngtcp2_tstamp now = now_ts();
  switch (phase_) {
    case Phase::Done:
      r.finished = true;
      return r;
    case Phase::Draining:
      // Fixed by the first pass in this phase; later passes do not extend it.
      if (linger_until_ == UINT64_MAX) linger_until_ = closing_period_end(now);
      if (now >= linger_until_) r.finished = true;
      r.deadline = linger_until_;
      return r;
    case Phase::Closing:
      if (close_pending_) {
        close_pending_ = false;
        buf.resize(std::max<size_t>(NGTCP2_MAX_UDP_PAYLOAD_SIZE, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)));
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr_, now);
        if (n > 0) {
          // Kept outside buf for repeats. If the library writes nothing, close_packet_ stays
          // empty, no repeat is sent, and the period still runs.
          close_packet_.assign(buf.begin(), buf.begin() + n);
          out.push_back(Transmit{endpoint_of(ps.path.remote), close_packet_, 0});
        }
        linger_until_ = closing_period_end(now);
      } else if (resend_close_ && !close_packet_.empty()) {
        out.push_back(Transmit{remote_, close_packet_, 0});
      }
      resend_close_ = false;
      if (now >= linger_until_) r.finished = true;
      r.deadline = linger_until_;
      return r;
    case Phase::Handshake:
    case Phase::Open:
      break;
  }

  for (const auto& [id, read_only] : deferred_shutdowns_)
    read_only ? ngtcp2_conn_shutdown_stream_read(conn_, id, 0) : ngtcp2_conn_shutdown_stream(conn_, id, 0);
  deferred_shutdowns_.clear();
  // These streams met the connection's flow limit, not their own. They go back to the send queue
  // together as soon as the peer has granted more.
  if (!conn_blocked_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
    for (auto& s : conn_blocked_) enqueue(s);
    conn_blocked_.clear();
  }

  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    // An idle connection ends silently: no CONNECTION_CLOSE and no lingering.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      set_closed(Error(ErrorKind::TimedOut, "connection timed out (idle)"),
                 QuicCloseInfo{QuicCloseInfo::Origin::IdleTimeout, false, 0, {}}, Phase::Done);
      r.finished = true;
      return r;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_closed(Error(ErrorKind::TimedOut, "quic handshake timed out"),
                 QuicCloseInfo{QuicCloseInfo::Origin::IdleTimeout, false, 0, {}}, Phase::Done);
      r.finished = true;
      return r;
    }
    if (rv != 0) {
      fail_locally(rv);
      // The phase is Closing now, and the pass that follows at once writes the CONNECTION_CLOSE.
      r.more = true;
      return r;
    }
  }
  // An interval of zero turns key updates off. If the library refuses, for instance because the
  // previous update is not yet confirmed, the count stays and the next pass tries again.
  if (cfg_.key_update_interval && phase_ == Phase::Open && packets_since_key_update_ >= cfg_.key_update_interval &&
      ngtcp2_conn_initiate_key_update(conn_, now) == 0) {
    packets_since_key_update_ = 0;
    ++stats_.key_updates;
  }
  write_packets(now, buf, out, r);
  if (conn_trace_on()) trace_conn(now);
  if (phase_ == Phase::Closing) {
    r.more = true;  // a write failed: the CONNECTION_CLOSE goes out next
    return r;
  }
  // Asked for after writing, since sent packets move the library's timers.
  r.deadline = ngtcp2_conn_get_expiry(conn_);
  // Datagrams held back by their rate cap go at the cap's next opening.
  if (!dgram_out_.empty() && !dgram_pacer_.may_send(now)) r.deadline = std::min(r.deadline, dgram_pacer_.next_send(now));
  return r;
}

void ConnDriver::write_packets(ngtcp2_tstamp now, std::vector<uint8_t>& buf, std::vector<Transmit>& out,
                               PassResult& r) {
  const size_t path_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Room for a path-MTU probe, which is larger than the path's packets so far.
  const size_t max_payload = std::max(path_payload, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const size_t seg_cap = cfg_.segmentation_offload ? std::max<size_t>(1, core_->socket()->max_transmit_segments()) : 1;
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A quantum of 12000 with packets of 1200 allows 10 packets; a quantum below one packet still
  // allows one.
  const size_t max_pkts = std::clamp<size_t>(quantum / path_payload, 1, kMaxPacketsPerPass);
  // Sized for the whole run up front: growing it later would move the bytes that the entries in
  // out point to.
  buf.resize(max_pkts * max_payload);

  // Packets lie end to end in buf. pos is the end of the last one, start and count describe the
  // batch not yet flushed, and seg is the size of that batch's first packet.
  size_t pos = 0, start = 0, count = 0, seg = 0, written = 0;
  udp::endpoint dest;
  auto flush = [&] {
    if (count) out.push_back(Transmit{dest, std::span<const uint8_t>(buf.data() + start, pos - start), count > 1 ? seg : 0});
    count = 0;
    start = pos;
  };
  // The packets are sealed together once the run is written (see SealBatch).
  SealBatch batch;
  while (written < max_pkts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = write_one(buf.data() + pos, max_payload, &ps.path, &pi, now);
    if (n < 0) {
      // Leaves the loop, not the function: packets written before the failure are still sealed and
      // sent, and pass then sees Closing.
      fail_locally(int(n));
      break;
    }
    if (n == 0) break;
    last_write_ts_ = now;
    const udp::endpoint to = endpoint_of(ps.path.remote);
    // One batch: one destination, equal sizes (the last may be shorter), within the limits.
    if (count && (to != dest || size_t(n) > seg || count == seg_cap || pos + size_t(n) - start > kMaxTransmitBytes))
      flush();
    if (count == 0) {
      dest = to;
      seg = size_t(n);
    }
    pos += size_t(n);
    ++count;
    ++written;
    // A shorter packet must be the last of its batch. Sizes 1200, 1200 and 700 leave as one
    // Transmit of 3100 bytes with segment size 1200, while a larger packet has already flushed the
    // batch before it.
    if (size_t(n) < seg) flush();
  }
  // Must come before anything is sent, and a failure drops the whole run: batches flushed in the
  // loop are already in out but not yet sealed.
  if (batch.seal() != 0) {
    // Nothing unprotected leaves.
    out.clear();
    fail_locally(NGTCP2_ERR_CALLBACK_FAILURE);
    r.more = true;
    return;
  }
  flush();
  if (written) {
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    stats_.packets_sent += written;
    stats_.bytes_sent += pos;
    packets_since_key_update_ += written;
  }
  // A full run may have left more behind. If it happened to be the last, the next pass writes
  // nothing and reports false.
  r.more = written == max_pkts;
}

void ConnDriver::trace_conn(ngtcp2_tstamp now) {
  if (now < next_trace_ts_) return;
  next_trace_ts_ = now + 1000000000ULL;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  diag::linef("[quic-trace] %p conn cwnd=%llu ssthresh=%llu in_flight=%llu srtt_us=%llu min_rtt_us=%llu "
              "pacing_bps=%.0f quantum=%zu pkt=%zu sent=%llu received=%llu transmits=%llu",
              static_cast<void*>(this), static_cast<unsigned long long>(st.cwnd),
              static_cast<unsigned long long>(st.ssthresh), static_cast<unsigned long long>(st.bytes_in_flight),
              static_cast<unsigned long long>(st.smoothed_rtt / 1000),
              static_cast<unsigned long long>(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt / 1000),
              st.pacing_rate * 1e9, ngtcp2_conn_get_send_quantum(conn_),
              ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_),
              static_cast<unsigned long long>(stats_.packets_sent),
              static_cast<unsigned long long>(stats_.packets_received),
              static_cast<unsigned long long>(stats_.transmits));
}

void ConnDriver::arm_datagram_probe(const ngtcp2_conn_stat& st) {
  const bool uncovered = st.bytes_in_flight > 0 && st.loss_detection_timer == UINT64_MAX;
  // Fewer bytes in flight than at the last look means something was acknowledged or declared lost,
  // so the backoff starts over.
  if (!uncovered || st.bytes_in_flight < probe_in_flight_) probes_ = 0;
  probe_in_flight_ = st.bytes_in_flight;
  // With a PTO of 100 ms the probe waits 100, 200, 400 ms and so on, up to 6400 ms after six
  // probes. Zero means no keep-alive, so the probe's timeout is at least 1.
  uint64_t timeout = 0;
  if (uncovered) {
    // Backs off like the library's own probe timer: doubled with every probe that brought
    // nothing acknowledged or declared lost.
    timeout = std::max<uint64_t>(1, ngtcp2_conn_get_pto(conn_)) << std::min<uint32_t>(probes_, 6);
  } else {
    const auto keep = std::chrono::nanoseconds(cfg_.keep_alive_interval).count();
    timeout = keep > 0 ? uint64_t(keep) : 0;
  }
  if (timeout != keep_alive_timeout_) {
    keep_alive_timeout_ = timeout;
    ngtcp2_conn_set_keep_alive_timeout(conn_, timeout);
  }
}

// With packets of 1200 and a window of 12000, the first test allows up to 9600 bytes in flight.
// The second is stricter: the cut window would be 8400, so there must be less than 7200 in flight.
bool ConnDriver::datagram_room(const ngtcp2_conn_stat& st) const {
  const uint64_t pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Never the last packet of the window.
  if (st.bytes_in_flight + 2 * pkt > st.cwnd) return false;
  // CUBIC cuts the window to 7/10 (at least two packets) on a loss, and BBR's drops towards its
  // model's: below that a cut still leaves room for the probe.
  const uint64_t after_cut = std::max<uint64_t>(st.cwnd * 7 / 10, 2 * uint64_t(st.max_tx_udp_payload_size));
  return st.bytes_in_flight + pkt < after_cut;
}

// Fills at most one packet: datagrams first, then streams in queue order, then whatever else the
// library has. Returns its size, 0 if nothing can be sent now, or a negative error that
// write_packets treats as fatal.
ngtcp2_ssize ConnDriver::write_one(uint8_t* dest, size_t destlen, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                   ngtcp2_tstamp ts) {
  ngtcp2_conn_stat st;
  // Read afresh for each packet, because the one before has changed the bytes in flight.
  ngtcp2_conn_get_conn_stat(conn_, &st);
  arm_datagram_probe(st);
  dgram_rtt_ = st.smoothed_rtt;
  const bool window_full = !datagram_room(st);
  while (!dgram_out_.empty() && !window_full && dgram_pacer_.may_send(ts)) {
    auto& d = dgram_out_.front();
    ngtcp2_vec v{d.data(), d.size()};
    int accepted = 0;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, path, pi, dest, destlen, &accepted,
                                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_dgram_id_++, &v, 1, ts);
    // The peer takes no datagrams or none this large. Such a datagram is dropped; left at the
    // front it would block those behind it. One merely not accepted stays for a later packet.
    const bool refused = n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE;
    if (accepted) {
      ++stats_.datagrams_sent;
      dgram_pacer_.on_sent(ts);
    }
    if (accepted || refused) {
      dgram_out_bytes_ -= d.size();
      // Urgent datagrams stand at the front, so while any are left the one leaving is urgent. The
      // counters are settled before pop_front, which ends the life of d.
      if (dgram_urgent_ > 0) {
        --dgram_urgent_;
        dgram_urgent_bytes_ -= d.size();
      }
      dgram_out_.pop_front();
      dgram_senders_.wake_all();
    }
    if (refused) continue;
    return n;
  }

  // Bounded by the initial queue length, since streams with bytes left are enqueued again inside
  // the loop.
  for (size_t attempts = send_queue_.size(); attempts > 0 && !send_queue_.empty(); --attempts) {
    StreamPtr s = std::move(send_queue_.front());
    send_queue_.pop_front();
    s->queued = false;
    if (!s->ng_open || s->ng_closed || s->reset_local || s->send_stopped || s->flow_blocked || !s->has_pending()) {
      VORNA_QUIC_TRACE("[quic-trace] %p s%lld skipped open=%d closed=%d reset=%d stopped=%d blocked=%d pending=%d",
                       static_cast<void*>(this), static_cast<long long>(s->id), s->ng_open, s->ng_closed, s->reset_local,
                       s->send_stopped, s->flow_blocked, s->has_pending());
      continue;
    }
    std::array<ngtcp2_vec, kMaxStreamVecs> vecs;
    // sendbuf begins at offset acked: with acked 1000 and sent 5000, the next bytes to send start
    // 4000 into it.
    const size_t nv = s->sendbuf.view(size_t(s->sent - s->acked), vecs.data(), vecs.size());
    uint64_t viewed = 0;
    for (size_t i = 0; i < nv; ++i) viewed += vecs[i].len;
    // FIN is offered only if the view reaches the end of what was written. A stream with more
    // pieces than vecs holds gets it with a later packet; a bare FIN has no pieces at all.
    const bool fin = s->fin_wanted && s->sent + viewed == s->written;
    const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, &ndatalen, flags, s->id, vecs.data(), nv, ts);
    VORNA_QUIC_TRACE("[quic-trace] %p s%lld packet %lld bytes of %llu fin=%d rv=%lld", static_cast<void*>(this),
                     static_cast<long long>(s->id), static_cast<long long>(ndatalen),
                     static_cast<unsigned long long>(viewed), fin ? 1 : 0, static_cast<long long>(n));
    // -1 means that no frame of this stream was written. 0 is a success, as for a bare FIN.
    if (ndatalen >= 0) {
      s->sent += uint64_t(ndatalen);
      taken_unsent(uint64_t(ndatalen));
      // The library may take fewer bytes than offered, and the FIN then does not go out, so the
      // offsets are compared again.
      if (fin && s->sent == s->written) s->fin_sent = true;
      // Waking at half the cap lets the writer refill in large steps: with a cap of 1 MiB it
      // sleeps until 512 KiB are unsent.
      if (s->backlog_full && s->written - s->sent <= s->unsent_cap / 2) {
        s->backlog_full = false;
        s->writers.wake_all();
      }
    }
    // The frame is in and the packet has room left, so the next stream adds to the same packet.
    if (n == NGTCP2_ERR_WRITE_MORE) {
      if (s->has_pending()) enqueue(s);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // Without credit of its own the stream waits for the peer to raise its limit; otherwise the
      // connection's limit is what stopped it, and pass queues it again.
      if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0)
        s->flow_blocked = true;
      else
        conn_blocked_.push_back(s);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer asked us to stop: the library reset the stream.
      s->send_stopped = true;
      discard_send(*s);
      s->writers.wake_all();
      continue;
    }
    if (n < 0) return n;
    if (s->has_pending()) enqueue(s);
    return n;
  }
  // With nothing else to send, the library writes a PING when the keep-alive is due.
  const bool probe_due = probe_in_flight_ > 0 && keep_alive_timeout_ > 0 && last_write_ts_ + keep_alive_timeout_ <= ts;
  // Stream id -1 with no MORE flag completes a packet that the streams above left open, or writes
  // one with only ACKs and control frames.
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, nullptr,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
  if (n > 0 && probe_due) ++probes_;
  return n;
}


}  // namespace vorna::transport::quic_detail
