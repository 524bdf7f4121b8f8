#pragma once
// Per-link byte counters behind PeerConn::link_stats, and the send-half wrapper that feeds them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorna/transport/peer.hpp"

namespace vorna::transport {

using ByteCounter = std::atomic<uint64_t>;

// A link's label and its shared byte counter, starting at 0. The connection reads it for
// link_stats; CountingSend wrappers add to it.
struct LinkCounter {
  std::string label;
  std::shared_ptr<ByteCounter> bytes = std::make_shared<ByteCounter>(0);
};

// Each counter's label and current value, in the given order.
std::vector<LinkStat> link_stats_of(std::span<const LinkCounter> counters);

// A send half that owns another and adds every byte the inner half accepts to a shared
// counter: one atomic add per write, nothing for a failed (or cancelled) write, nothing for
// flush, shutdown or finish, which are forwarded unchanged.
class CountingSend final : public PeerSend {
 public:
  CountingSend(std::unique_ptr<PeerSend> inner, std::shared_ptr<ByteCounter> counter);

  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override;
  rt::Task<Result<size_t>> write_vectored(std::span<const std::span<const uint8_t>> bufs) override;
  rt::Task<Result<void>> flush() override;
  rt::Task<Result<void>> shutdown() override;
  rt::Task<Result<void>> finish() override;

  PeerSend& inner() { return *inner_; }

 private:
  void count(const Result<size_t>& r) {
    if (r && *r > 0) counter_->fetch_add(*r, std::memory_order_relaxed);
  }

  std::unique_ptr<PeerSend> inner_;
  std::shared_ptr<ByteCounter> counter_;
};

}  // namespace vorna::transport
