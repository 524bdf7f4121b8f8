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
      : counter_(std::move(counter)), last_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  // Adds n minus the previous count when n is not below it; the previous count becomes n
  // either way, so bytes an object reports again after going back are counted again. The
  // counter never goes down.
  void operator()(uint64_t n, uint64_t /*total*/) const {
    const uint64_t prev = last_->exchange(n);
    if (n > prev) counter_->fetch_add(n - prev);
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  std::shared_ptr<std::atomic<uint64_t>> last_;
};

}  // namespace vorna::storage
