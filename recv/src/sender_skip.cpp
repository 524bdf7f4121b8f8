#include "vorna/recv/sender_skip.hpp"

namespace vorna::recv {

void SenderSkipWatch::watch(int64_t index) {
  std::lock_guard lk(mu_);
  index_ = index;
  skip_.reset();
  watched_at_ = kept_->get();
}

void SenderSkipWatch::unwatch() {
  std::lock_guard lk(mu_);
  index_.reset();
  skip_.reset();
}

bool SenderSkipWatch::take(const wire::ControlFrame& frame) {
  if (frame.type != wire::FrameType::Skip) return false;
  auto s = core::parse_skip(core::as_text(frame.payload));
  {
    std::lock_guard lk(mu_);
    if (!s || !index_ || s->index != *index_ || skip_) return false;
    skip_ = std::move(*s);
  }
  kept_->modify([](uint64_t& v) { ++v; });
  return true;
}

std::optional<core::Skip> SenderSkipWatch::skip() const {
  std::lock_guard lk(mu_);
  return skip_;
}

rt::Task<void> SenderSkipWatch::arrived() {
  uint64_t from = 0;
  {
    std::lock_guard lk(mu_);
    if (skip_) co_return;
    from = watched_at_;
  }
  auto kept = kept_;
  (void)co_await kept->wait_for([from](uint64_t v) { return v != from; });
}

}  // namespace vorna::recv
