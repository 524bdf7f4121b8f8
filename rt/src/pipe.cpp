/*
 * Moves bytes between two connected ends through two fixed-size rings, one per direction, which
 * both ends share under one mutex. A write copies what fits and wakes the readers; a read takes
 * what is there and wakes the writers; either waits only when it can move nothing. Woken tasks
 * recheck the state in a loop, since another task may have used the bytes or space first. Dropping
 * an end marks both directions, so the peer can still drain what was sent.
 */
#include "vorna/rt/pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorna/rt/wait_list.hpp"

namespace vorna::rt {

namespace detail {

// One direction: a ring of bytes written by one end and read by the other.
struct PipeDir {
  std::vector<uint8_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool writer_shut = false;
  bool writer_gone = false;
  bool reader_gone = false;
  bool unread_lost = false;  // the reader went with bytes it never took
  WaitList readers;
  WaitList writers;

  // Copies no more than the free space, in two pieces when it wraps. With 8 bytes, head 6 and size
  // 1, putting 4 gives tail 7: one byte lands at 7 and three at 0 to 2. The ring must have
  // storage, as indexes are taken modulo its size.
  std::size_t put(std::span<const uint8_t> in) {
    std::size_t n = std::min(in.size(), ring.size() - size);
    std::size_t tail = (head + size) % ring.size();
    std::size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, in.data(), first);
    std::memcpy(ring.data(), in.data() + first, n - first);
    size += n;
    return n;
  }
  std::size_t take(std::span<uint8_t> out) {
    std::size_t n = std::min(out.size(), size);
    std::size_t first = std::min(n, ring.size() - head);
    std::memcpy(out.data(), ring.data() + head, first);
    std::memcpy(out.data() + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    size -= n;
    return n;
  }
};

struct PipeShared {
  std::mutex m;
  PipeDir dir[2];  // dir[i] carries bytes written by end i
};

}  // namespace detail

namespace {

using detail::PipeDir;
using detail::PipeShared;

Result<void> no_end() { return fail(ErrorKind::InvalidInput, "pipe end moved away"); }

Task<Result<size_t>> read_on(std::shared_ptr<PipeShared> sh, int side, std::span<uint8_t> buf) {
  if (!sh) co_return tl::unexpected(no_end().error());
  PipeDir& d = sh->dir[1 - side];
  for (;;) {
    WaitGuard g;
    {
      std::lock_guard lk(sh->m);
      // Buffered bytes come before any end state, so a reader drains everything sent before the
      // writer shut down or went away.
      if (d.size > 0) {
        std::size_t n = d.take(buf);
        d.writers.wake_all();
        co_return n;
      }
      // Shutdown is tested before writer_gone: an end that shut down and was then destroyed reads
      // as end of stream, not as a reset.
      if (buf.empty() || d.writer_shut) co_return size_t{0};
      if (d.writer_gone) co_return fail(ErrorKind::ConnectionReset, std::string(kPipePeerDropped));
      // Registered under the same lock as the checks, so a change made after them finds this
      // waiter in the list.
      g = WaitGuard(d.readers.add());
    }
    co_await g.wait();
  }
}

Task<Result<size_t>> write_on(std::shared_ptr<PipeShared> sh, int side, std::span<const uint8_t> buf) {
  if (!sh) co_return tl::unexpected(no_end().error());
  PipeDir& d = sh->dir[side];
  for (;;) {
    WaitGuard g;
    {
      std::lock_guard lk(sh->m);
      if (d.writer_shut) co_return fail(ErrorKind::BrokenPipe, std::string(kPipeWriteAfterShutdown));
      // Must come before put(): drop() leaves the ring without storage once the reader has gone.
      if (d.reader_gone) co_return fail(ErrorKind::BrokenPipe, std::string(kPipePeerDropped));
      if (buf.empty()) co_return size_t{0};
      if (d.size < d.ring.size()) {
        std::size_t n = d.put(buf);
        d.readers.wake_all();
        co_return n;
      }
      g = WaitGuard(d.writers.add());
    }
    co_await g.wait();
  }
}

Task<Result<void>> flush_on(std::shared_ptr<PipeShared> sh, int side) {
  if (!sh) co_return no_end();
  std::lock_guard lk(sh->m);
  // Everything written was taken before the reader went: nothing was lost.
  const PipeDir& d = sh->dir[side];
  if (d.reader_gone && d.unread_lost) co_return fail(ErrorKind::BrokenPipe, std::string(kPipePeerDropped));
  co_return Result<void>{};
}

Task<Result<void>> shutdown_on(std::shared_ptr<PipeShared> sh, int side) {
  if (!sh) co_return no_end();
  std::lock_guard lk(sh->m);
  PipeDir& d = sh->dir[side];
  d.writer_shut = true;
  d.readers.wake_all();
  co_return Result<void>{};
}

}  // namespace

PipeStream& PipeStream::operator=(PipeStream&& o) noexcept {
  if (this != &o) {
    drop();
    sh_ = std::move(o.sh_);
    side_ = o.side_;
  }
  return *this;
}

PipeStream::~PipeStream() { drop(); }

void PipeStream::drop() {
  if (!sh_) return;
  std::vector<uint8_t> freed;  // released after the lock
  {
    std::lock_guard lk(sh_->m);
    PipeDir& out = sh_->dir[side_];
    out.writer_gone = true;
    out.readers.wake_all();
    PipeDir& in = sh_->dir[1 - side_];
    in.reader_gone = true;
    // Recorded before size is cleared; flush_on uses it to tell lost bytes from ones already read.
    in.unread_lost = in.size > 0;
    in.size = 0;
    freed.swap(in.ring);
    in.writers.wake_all();
  }
  sh_.reset();
}

Task<Result<size_t>> PipeStream::read_some(std::span<uint8_t> buf) { return read_on(sh_, side_, buf); }
Task<Result<size_t>> PipeStream::write_some(std::span<const uint8_t> buf) {
  return write_on(sh_, side_, buf);
}
Task<Result<void>> PipeStream::flush() { return flush_on(sh_, side_); }
Task<Result<void>> PipeStream::shutdown() { return shutdown_on(sh_, side_); }

std::pair<PipeStream, PipeStream> duplex_pipe(std::size_t capacity) {
  // A ring of no bytes could never accept a write.
  if (capacity == 0) throw std::invalid_argument("rt::duplex_pipe: capacity must be at least 1");
  auto sh = std::make_shared<PipeShared>();
  sh->dir[0].ring.resize(capacity);
  sh->dir[1].ring.resize(capacity);
  return {PipeStream(sh, 0), PipeStream(sh, 1)};
}

}  // namespace vorna::rt
