#pragma once
// In-memory streams for the framing tests: a reader that plays a script of byte pieces and
// pauses, and a writer that records what it is given.
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "vorna/rt/stream.hpp"

namespace vorna::testsupport::streams {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct Step {
  enum class Kind { Data, Pause, Forever, Fail } kind = Kind::Data;
  Bytes bytes;
  std::chrono::milliseconds pause{0};

  static Step data(Bytes b) { return Step{Kind::Data, std::move(b), {}}; }
  static Step wait(std::chrono::milliseconds d) { return Step{Kind::Pause, {}, d}; }
  static Step forever() { return Step{Kind::Forever, {}, {}}; }
  static Step error() { return Step{Kind::Fail, {}, {}}; }
};

// Plays its steps in order; after the last one the stream has ended (reads give 0).
// A pause waits on a timer and honours cancellation; a cancelled read is counted.
class ScriptedReader : public rt::AsyncRead {
 public:
  explicit ScriptedReader(std::vector<Step> steps, size_t max_piece = std::numeric_limits<size_t>::max())
      : steps_(steps.begin(), steps.end()), max_piece_(max_piece) {}

  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    ++reads;
    while (!steps_.empty()) {
      Step& s = steps_.front();
      switch (s.kind) {
        case Step::Kind::Data: {
          if (offset_ == s.bytes.size()) {
            steps_.pop_front();
            offset_ = 0;
            continue;
          }
          size_t n = std::min({buf.size(), s.bytes.size() - offset_, max_piece_});
          std::memcpy(buf.data(), s.bytes.data() + offset_, n);
          offset_ += n;
          if (offset_ == s.bytes.size()) {
            steps_.pop_front();
            offset_ = 0;
          }
          delivered += n;
          co_return n;
        }
        case Step::Kind::Pause:
        case Step::Kind::Forever: {
          asio::steady_timer t(co_await asio::this_coro::executor);
          if (s.kind == Step::Kind::Pause)
            t.expires_after(s.pause);
          else
            t.expires_at(asio::steady_timer::time_point::max());
          ++pending;
          auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          --pending;
          if (ec) {
            ++cancelled;
            co_return fail(ErrorKind::Interrupted, "read cancelled");
          }
          steps_.pop_front();
          continue;
        }
        case Step::Kind::Fail:
          steps_.pop_front();
          co_return fail(ErrorKind::ConnectionReset, "reset by script");
      }
    }
    co_return size_t{0};
  }

  std::atomic<int> reads{0};
  std::atomic<int> pending{0};
  std::atomic<int> cancelled{0};
  std::atomic<size_t> delivered{0};

 private:
  std::deque<Step> steps_;
  size_t offset_ = 0;  // into the front data step
  size_t max_piece_;
};

// Records every write; accepts at most max_per_write bytes a call (0: accepts nothing).
class RecordingWriter : public rt::AsyncWrite {
 public:
  explicit RecordingWriter(size_t max_per_write = std::numeric_limits<size_t>::max()) : max_(max_per_write) {}

  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    offered.push_back(buf.size());
    size_t n = std::min(buf.size(), max_);
    data.insert(data.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    co_return n;
  }
  rt::Task<Result<void>> flush() override {
    ++flushes;
    co_return Result<void>{};
  }
  rt::Task<Result<void>> shutdown() override { co_return Result<void>{}; }

  Bytes data;
  std::vector<size_t> offered;  // size of the buffer handed to each write_some
  int flushes = 0;

 private:
  size_t max_;
};

// Runs a task to completion on a fresh single-thread io_context.
template <class T>
T run(rt::Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// The same on a pool of three threads.
template <class T>
T run_pooled(rt::Task<T> task) {
  asio::thread_pool pool(3);
  auto f = asio::co_spawn(pool, std::move(task), asio::use_future);
  T r = f.get();
  pool.join();
  return r;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace vorna::testsupport::streams
