/*
 * Turns a reply body that arrives by callback into pieces a task can receive from a channel. The
 * callbacks gather bytes into fixed-size blocks and push them, waiting while too many bytes are
 * queued; the receiver reports what it has used through written(), or gives up through stop(), and
 * either one wakes the waiting side. When the send is over, the last partial block is flushed and
 * the channel is closed.
 */
#include "vorna/http/body_pipe.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>

namespace vorna::http {

void BodyPipe::attach(Request& req) {
  auto self = shared_from_this();
  req.sink_if = [self](int status, const std::vector<Header>& headers) { return self->head(status, headers); };
  req.body_sink = [self](std::span<const uint8_t> bytes) { return self->take(bytes); };
}

bool BodyPipe::head(int status, const std::vector<Header>& headers) {
  if (status < 200 || status > 299) return false;
  started_.store(true);
  BodyPiece p;
  p.head = true;
  p.status = status;
  p.headers = headers;
  return push(std::move(p), 0);
}

bool BodyPipe::take(std::span<const uint8_t> bytes) {
  arrived_.fetch_add(bytes.size());
  while (!bytes.empty()) {
    if (block_.capacity() < kPipeBlock) block_.reserve(kPipeBlock);
    const std::size_t n = std::min(bytes.size(), kPipeBlock - block_.size());
    block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (block_.size() == kPipeBlock) {
      BodyPiece p;
      p.bytes = std::move(block_);
      block_ = {};
      if (!push(std::move(p), kPipeBlock)) return false;
    }
  }
  return true;
}

void BodyPipe::finish() {
  if (!block_.empty()) {
    BodyPiece p;
    p.bytes = std::move(block_);
    block_ = {};
    const std::size_t n = p.bytes.size();
    push(std::move(p), n);
  }
  tx_.close();
}

// The wait bounds queued bytes, not pieces. An empty queue admits a piece of whatever weight, so a
// large one cannot wait forever. False, after stop() or a failed try_send, travels back through
// take() and ends the transfer.
bool BodyPipe::push(BodyPiece piece, std::size_t weight) {
  {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return stopped_ || queued_ == 0 || queued_ + weight <= kPipeInFlight; });
    if (stopped_) return false;
    queued_ += weight;
  }
  return tx_.try_send(std::move(piece)) == rt::TrySend::Sent;
}

void BodyPipe::written(std::size_t n) {
  {
    std::lock_guard lk(m_);
    queued_ -= std::min(queued_, n);
  }
  cv_.notify_all();
}

void BodyPipe::stop() {
  {
    std::lock_guard lk(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

namespace {

rt::Task<Result<Response>> send_then_finish(PipedSend send, std::shared_ptr<BodyPipe> pipe) {
  auto r = co_await send(pipe);
  pipe->finish();
  co_return r;
}

}  // namespace

rt::Task<PipedRequest> start_piped(PipedSend send) {
  // The channel itself has no practical limit, because push() does the limiting by weight.
  auto [tx, rx] = rt::channel<BodyPiece>(std::numeric_limits<std::size_t>::max());
  auto pipe = std::make_shared<BodyPipe>(std::move(tx));
  auto ex = co_await boost::asio::this_coro::executor;
  PipedRequest out{pipe, std::move(rx), rt::spawn(ex, send_then_finish(std::move(send), pipe))};
  co_return out;
}

}  // namespace vorna::http
