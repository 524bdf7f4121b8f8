// The streams of one connection: their buffers, the bookkeeping under the mutex, and the
// operations of the stream halves.
#include <algorithm>
#include <cstring>

#include "quic/conn_driver.hpp"
#include "quic/wait_until.hpp"

namespace vorna::transport::quic_detail {
namespace {

Error closed_stream() { return Error(ErrorKind::Other, std::string(kClosedStream)); }

}  // namespace

// ---------------------------------------------------------------- BlockPool, ChunkQueue

BlockPool::~BlockPool() {
  for (uint8_t* b : free_) delete[] b;
}

uint8_t* BlockPool::get() {
  if (free_.empty()) return new uint8_t[kBlockSize];
  uint8_t* b = free_.back();
  free_.pop_back();
  return b;
}

void BlockPool::put(uint8_t* block) {
  if (free_.size() < keep_)
    free_.push_back(block);
  else
    delete[] block;
}

ChunkQueue::~ChunkQueue() {
  for (const Block& b : blocks_) delete[] b.data;
}

void ChunkQueue::retire_front() {
  pool_->put(blocks_.front().data);
  blocks_.pop_front();
  head_ = 0;
}

void ChunkQueue::append(std::span<const uint8_t> data) {
  size_ += data.size();
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().len == BlockPool::kBlockSize) blocks_.push_back(Block{pool_->get(), 0});
    Block& last = blocks_.back();
    const size_t n = std::min(data.size(), BlockPool::kBlockSize - last.len);
    std::memcpy(last.data + last.len, data.data(), n);
    last.len += n;
    data = data.subspan(n);
  }
}

size_t ChunkQueue::take(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > done) {
    const Block& front = blocks_.front();
    const size_t n = std::min(out.size() - done, front.len - head_);
    std::memcpy(out.data() + done, front.data + head_, n);
    done += n;
    head_ += n;
    if (head_ == front.len) retire_front();
  }
  size_ -= done;
  return done;
}

void ChunkQueue::drop(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const Block& front = blocks_.front();
    const size_t k = std::min(n, front.len - head_);
    head_ += k;
    n -= k;
    if (head_ == front.len) retire_front();
  }
}

size_t ChunkQueue::view(size_t from, ngtcp2_vec* vecs, size_t max_vecs) const {
  size_t n = 0;
  size_t skip = from + head_;
  for (const Block& b : blocks_) {
    if (n == max_vecs) break;
    if (skip >= b.len) {
      skip -= b.len;
      continue;
    }
    vecs[n].base = b.data + skip;
    vecs[n].len = b.len - skip;
    skip = 0;
    ++n;
  }
  return n;
}

void ChunkQueue::clear() {
  for (const Block& b : blocks_) pool_->put(b.data);
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

StreamState::StreamState(int64_t id_, bool local_, BlockPool& pool)
    : id(id_), local(local_), bidi(ngtcp2_is_bidi_stream(id_) != 0), sendbuf(pool), recvbuf(pool) {}

// ---------------------------------------------------------------- streams (under the mutex)

StreamPtr ConnDriver::find_stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamPtr ConnDriver::add_stream(int64_t id, bool local) {
  auto s = std::make_shared<StreamState>(id, local, pool_);
  streams_[id] = s;
  return s;
}

void ConnDriver::enqueue(const StreamPtr& s) {
  if (s->queued) return;
  s->queued = true;
  send_queue_.push_back(s);
}

void ConnDriver::discard_send(StreamState& s) {
  const uint64_t unacked = s.sendbuf.size();
  s.sendbuf.clear();
  release_unsent(s);
  s.acked = s.written;
  send_buffered_ -= std::min(send_buffered_, unacked);
  if (unacked) window_waiters_.wake_all();
}

void ConnDriver::release_unsent(StreamState& s) {
  s.conn_refused = false;
  if (s.written > s.sent) taken_unsent(s.written - s.sent);
  s.sent = s.written;
}

void ConnDriver::taken_unsent(uint64_t n) {
  send_unsent_ -= std::min(send_unsent_, n);
  if (conn_backlog_full_ && send_unsent_ <= conn_wake_at_) {
    conn_backlog_full_ = false;
    backlog_waiters_.wake_all();
  }
}

uint64_t ConnDriver::unsent_share(const StreamState& s) const {
  uint64_t wanting = 0;
  for (const auto& [id, other] : streams_)
    if (other.get() == &s || other->written > other->sent || other->conn_refused) ++wanting;
  if (wanting == 0) wanting = 1;
  return std::clamp<uint64_t>(kMaxConnUnsent / wanting, kMinUnsentShare, kMaxUnsent);
}

void ConnDriver::forget_stream_if_done(const StreamPtr& s) {
  if (s->send_half || s->recv_half) return;
  if (s->ng_closed || closed_) streams_.erase(s->id);
}

std::optional<Error> ConnDriver::send_error(const StreamState& s) const {
  if (closed_) return error_;
  if (s.fin_wanted || s.reset_local || s.ng_closed) return closed_stream();
  if (s.send_stopped) return Error(ErrorKind::ConnectionReset, "stream stopped by peer");
  return std::nullopt;
}

// ---------------------------------------------------------------- application operations: streams

rt::Task<Result<StreamPtr>> ConnDriver::open_stream(bool bidi) {
  co_return co_await wait_until<Result<StreamPtr>>(m_, [this, bidi](WaitGuard& g) -> std::optional<Result<StreamPtr>> {
    if (closed_) return tl::unexpected<Error>(*error_);
    if (phase_ == Phase::Handshake) {
      g = WaitGuard(established_waiters_.add());
      return std::nullopt;
    }
    int64_t id = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      g = WaitGuard(openers_[bidi].add());
      return std::nullopt;
    }
    if (rv != 0) return fail(ErrorKind::Other, std::string("quic: cannot open a stream: ") + ngtcp2_strerror(rv));
    StreamPtr s = add_stream(id, true);
    VORNA_QUIC_TRACE("[quic-trace] %p s%lld open", static_cast<void*>(this), static_cast<long long>(id));
    s->ng_open = true;
    s->send_half = true;
    s->recv_half = s->bidi;
    return s;
  });
}

rt::Task<Result<StreamPtr>> ConnDriver::accept_stream(bool bidi) {
  co_return co_await wait_until<Result<StreamPtr>>(m_, [this, bidi](WaitGuard& g) -> std::optional<Result<StreamPtr>> {
    if (closed_) return tl::unexpected<Error>(*error_);
    auto& q = accept_queue_[bidi];
    if (q.empty()) {
      g = WaitGuard(acceptors_[bidi].add());
      return std::nullopt;
    }
    StreamPtr s = std::move(q.front());
    q.pop_front();
    s->send_half = s->can_send();
    s->recv_half = s->can_recv();
    VORNA_QUIC_TRACE("[quic-trace] %p s%lld accept", static_cast<void*>(this), static_cast<long long>(s->id));
    return s;
  }, [this, bidi] { acceptors_[bidi].wake_one(); });
}

rt::Task<Result<size_t>> ConnDriver::write(StreamPtr s, std::span<const uint8_t> data) {
  if (data.empty()) co_return size_t{0};
  co_return co_await wait_until<Result<size_t>>(m_, [this, &s, data](WaitGuard& g) -> std::optional<Result<size_t>> {
    if (auto e = send_error(*s)) return tl::unexpected<Error>(std::move(*e));
    uint64_t credit = 0;
    if (s->ng_open) {
      const uint64_t peer_max = ngtcp2_conn_get_max_stream_data_left(conn_, s->id) + s->sent;
      credit = peer_max > s->written ? peer_max - s->written : 0;
    }
    const uint64_t window = cfg_.send_window > send_buffered_ ? cfg_.send_window - send_buffered_ : 0;
    const uint64_t backlog = s->written - s->sent;
    const uint64_t share = unsent_share(*s);
    const uint64_t room = backlog < share ? share - backlog : 0;
    const uint64_t conn_room = send_unsent_ < kMaxConnUnsent ? kMaxConnUnsent - send_unsent_ : 0;
    const size_t n = size_t(std::min<uint64_t>({data.size(), credit, window, room, conn_room}));
    if (n == 0) {
      VORNA_QUIC_TRACE("[quic-trace] %p s%lld write waits credit=%llu window=%llu room=%llu conn_room=%llu",
                       static_cast<void*>(this), static_cast<long long>(s->id), static_cast<unsigned long long>(credit),
                       static_cast<unsigned long long>(window), static_cast<unsigned long long>(room),
                       static_cast<unsigned long long>(conn_room));
      if (credit == 0 || room == 0) {
        if (room == 0) {
          s->backlog_full = true;
          s->unsent_cap = share;
        }
        g = WaitGuard(s->writers.add());
      } else if (window == 0) {
        g = WaitGuard(window_waiters_.add());
      } else {
        // Woken once a share fits again: the other streams' shares keep that much free.
        conn_backlog_full_ = true;
        conn_wake_at_ = kMaxConnUnsent - std::min(kMaxConnUnsent, share);
        s->conn_refused = true;
        ++stats_.backlog_waits;
        g = WaitGuard(backlog_waiters_.add());
      }
      return std::nullopt;
    }
    s->conn_refused = false;
    s->sendbuf.append(data.first(n));
    s->written += n;
    VORNA_QUIC_TRACE("[quic-trace] %p s%lld write %zu written=%llu sent=%llu", static_cast<void*>(this),
                     static_cast<long long>(s->id), n, static_cast<unsigned long long>(s->written),
                     static_cast<unsigned long long>(s->sent));
    send_buffered_ += n;
    send_unsent_ += n;
    enqueue(s);
    wake_driver();
    return n;
  });
}

Result<void> ConnDriver::finish(StreamPtr s, bool already_done_is_ok) {
  {
    std::lock_guard lk(m_);
    if (s->fin_wanted || s->reset_local || s->send_stopped) {
      if (already_done_is_ok && s->fin_wanted) return {};
      return tl::unexpected<Error>(closed_stream());
    }
    if (closed_) return tl::unexpected<Error>(*error_);
    s->fin_wanted = true;
    VORNA_QUIC_TRACE("[quic-trace] %p s%lld finish written=%llu", static_cast<void*>(this), static_cast<long long>(s->id),
                     static_cast<unsigned long long>(s->written));
    enqueue(s);
  }
  wake_driver();
  return {};
}

void ConnDriver::reset(StreamPtr s, uint64_t code) {
  {
    std::lock_guard lk(m_);
    if (s->reset_local || s->fin_sent || closed_) return;
    s->reset_local = true;
    if (s->ng_open && !s->ng_closed) ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
    discard_send(*s);
  }
  wake_driver();
}

rt::Task<Result<size_t>> ConnDriver::read(StreamPtr s, std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  co_return co_await wait_until<Result<size_t>>(m_, [this, &s, out](WaitGuard& g) -> std::optional<Result<size_t>> {
    if (!s->recvbuf.empty()) {
      const size_t n = s->recvbuf.take(out);
      VORNA_QUIC_TRACE("[quic-trace] %p s%lld read %zu", static_cast<void*>(this), static_cast<long long>(s->id), n);
      if (s->ng_open && !s->ng_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      // The library announces new credit when a good part of a window was read; a pass per
      // quarter window lets it do so in time.
      credit_since_pass_ += n;
      if (credit_since_pass_ >= std::min(cfg_.stream_receive_window, cfg_.receive_window) / 4) wake_driver();
      return n;
    }
    if (s->fin_received) {
      VORNA_QUIC_TRACE("[quic-trace] %p s%lld read end", static_cast<void*>(this), static_cast<long long>(s->id));
      return size_t{0};
    }
    if (s->reset_by_peer)
      return fail(ErrorKind::ConnectionReset, "stream reset by peer (code " + std::to_string(*s->reset_by_peer) + ")");
    if (s->stop_local) return tl::unexpected<Error>(closed_stream());
    if (closed_) return tl::unexpected<Error>(*error_);
    g = WaitGuard(s->readers.add());
    return std::nullopt;
  });
}

void ConnDriver::stop_locked(StreamState& s, uint64_t code) {
  if (s.stop_local || (s.fin_received && s.recvbuf.empty()) || s.reset_by_peer) return;
  s.stop_local = true;
  if (s.ng_open && !s.ng_closed && !closed_) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  if (!closed_) ngtcp2_conn_extend_max_offset(conn_, s.recvbuf.size());
  s.recvbuf.clear();
  s.readers.wake_all();
}

void ConnDriver::stop(StreamPtr s, uint64_t code) {
  {
    std::lock_guard lk(m_);
    stop_locked(*s, code);
  }
  wake_driver();
}

void ConnDriver::release_half(StreamPtr s, bool send_half) {
  bool wake = false;
  {
    std::lock_guard lk(m_);
    if (send_half) {
      s->send_half = false;
      // An unfinished send half finishes when it goes.
      if (!closed_ && !s->fin_wanted && !s->reset_local && !s->send_stopped && !s->ng_closed) {
        s->fin_wanted = true;
        enqueue(s);
        wake = true;
      }
    } else {
      s->recv_half = false;
      if (!closed_ && !s->ng_closed) {
        stop_locked(*s, 0);
        wake = true;
      }
    }
    forget_stream_if_done(s);
  }
  if (wake) wake_driver();
}

}  // namespace vorna::transport::quic_detail
