#pragma once
// The sender's Skip of the file being received: while a file's chunks come in, the control
// reader hands a Skip that names the watched file here instead of queuing it, and the file's
// intake ends on it. So does the sender's error (a ProtoError), which ends the session: no
// chunk comes after it, and the file would otherwise wait for the connection to go.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "vorna/core/control.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

class SenderSkipWatch {
 public:
  // Watches for the sender's error, and for a Skip of `index` when there is one, from now on;
  // what was kept for an earlier file is dropped.
  void watch(std::optional<int64_t> index);
  // Stops watching; a Skip that came meanwhile is dropped.
  void unwatch();
  // The control reader's look at one frame: true when it is the watched file's Skip, now kept.
  bool take(const wire::ControlFrame& frame);
  // The Skip once it came for the watched file.
  std::optional<core::Skip> skip() const;
  // The sender's error once it came, as the session reports it.
  std::optional<std::string> sender_error() const;
  // Stops taking the sender's errors (the chunks are in; the session reads what follows) and
  // gives the one taken, if any.
  std::optional<std::string> end_error_watch();
  // Completes once a Skip came for the watched file or the sender's error came, or the watch
  // is gone.
  rt::Task<void> arrived();
  // How many Skips were kept so far: a file's receive was ended by one when this grew.
  uint64_t kept() const { return kept_->get(); }

 private:
  mutable std::mutex mu_;
  std::optional<int64_t> index_;
  std::optional<core::Skip> skip_;
  bool errors_ = false;
  std::optional<std::string> error_;
  // Raised once for each Skip kept.
  std::shared_ptr<rt::Watch<uint64_t>> kept_ = std::make_shared<rt::Watch<uint64_t>>(0);
  uint64_t watched_at_ = 0;
};
using SenderSkipWatchPtr = std::shared_ptr<SenderSkipWatch>;

// Watches for the file's Skip (with an index) and the sender's error while it lives.
class SenderSkipScope {
 public:
  SenderSkipScope(SenderSkipWatchPtr w, std::optional<int64_t> index) : w_(std::move(w)) {
    if (w_) w_->watch(index);
  }
  ~SenderSkipScope() {
    if (w_) w_->unwatch();
  }
  SenderSkipScope(const SenderSkipScope&) = delete;
  SenderSkipScope& operator=(const SenderSkipScope&) = delete;

 private:
  SenderSkipWatchPtr w_;
};

}  // namespace vorna::recv
