#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "vorna/recv/saver.hpp"

namespace vorna::recv::test {

// The control writer on a thread of its own, as a stand-in for the session's: takes every
// command waiting, then writes one buffer. After a failed write it goes on taking commands and
// discards its output.
class ControlWriter {
 public:
  using Output = std::function<Result<void>(std::span<const uint8_t>)>;
  explicit ControlWriter(Output out) : out_(std::move(out)), thread_([this] { run(); }) {}
  ~ControlWriter() {
    close();
    if (thread_.joinable()) thread_.join();
  }
  void send(ControlCommand c) { (void)queue_.push(std::move(c)); }
  // Waits until everything sent before has been written (or dropped after a failed write).
  void flush() {
    std::promise<void> done;
    auto fut = done.get_future();
    ControlCommand c;
    c.kind = ControlCommand::Kind::Flush;
    auto shared = std::make_shared<std::promise<void>>(std::move(done));
    c.done = [shared] { shared->set_value(); };
    if (!queue_.push(std::move(c))) return;
    fut.wait();
  }
  // Stops taking commands once the queue is drained.
  void close() { queue_.close(); }
  bool write_failed() const { return failed_.load(); }

 private:
  void run() {
    ControlWriterState st;
    for (;;) {
      auto c = queue_.pop();
      if (!c) return;
      st.handle(std::move(*c));
      while (auto more = queue_.try_pop()) st.handle(std::move(*more));
      st.write_lane_done();
      auto bytes = st.take_output();
      if (!bytes.empty() && !failed_.load()) {
        if (!out_(bytes)) failed_ = true;
      }
      for (auto& w : st.take_waiters()) w();
    }
  }
  Output out_;
  BlockingQueue<ControlCommand> queue_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace vorna::recv::test
