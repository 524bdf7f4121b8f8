#include "vorna/recv/sender_skip.hpp"

namespace vorna::recv {

void SenderSkipWatch::watch(std::optional<int64_t> index) {
  std::lock_guard lk(mu_);
  index_ = index;
  skip_.reset();
  errors_ = true;
  error_.reset();
  watched_at_ = kept_->get();
}

void SenderSkipWatch::unwatch() {
  std::lock_guard lk(mu_);
  index_.reset();
  skip_.reset();
  errors_ = false;
  error_.reset();
}

bool SenderSkipWatch::take(const wire::ControlFrame& frame) {
  if (frame.type == wire::FrameType::ProtoError) {
    {
      std::lock_guard lk(mu_);
      if (!errors_ || error_) return false;
      error_ = core::proto_error_from_slice(core::as_text(frame.payload));
    }
    kept_->modify([](uint64_t& v) { ++v; });
    return true;
  }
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

std::optional<std::string> SenderSkipWatch::sender_error() const {
  std::lock_guard lk(mu_);
  return error_;
}

std::optional<std::string> SenderSkipWatch::end_error_watch() {
  std::lock_guard lk(mu_);
  errors_ = false;
  return error_;
}

rt::Task<void> SenderSkipWatch::arrived() {
  uint64_t from = 0;
  {
    std::lock_guard lk(mu_);
    if (skip_ || error_) co_return;
    from = watched_at_;
  }
  auto kept = kept_;
  (void)co_await kept->wait_for([from](uint64_t v) { return v != from; });
}

}  // namespace vorna::recv
