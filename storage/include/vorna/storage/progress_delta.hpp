#pragma once
// The progress callback each object of a folder upload or download gets: the increases of the
// object's own count go into one byte counter of the whole folder.
#include <atomic>
#include <cstdint>
#include <memory>

namespace vorna::storage {

class ProgressDelta {
 public:
  explicit ProgressDelta(std::shared_ptr<std::atomic<uint64_t>> counter)
      : counter_(std::move(counter)), highest_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  // Adds what n passes the highest count reported before: an object that starts over (a
  // retry) is not counted twice, so the folder's count never passes its size. The counter
  // never goes down.
  void operator()(uint64_t n, uint64_t /*total*/) const {
    uint64_t prev = highest_->load();
    while (n > prev && !highest_->compare_exchange_weak(prev, n)) {
    }
    if (n > prev) counter_->fetch_add(n - prev);
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  std::shared_ptr<std::atomic<uint64_t>> highest_;
};

}  // namespace vorna::storage
