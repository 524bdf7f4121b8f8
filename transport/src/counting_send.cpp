/*
 * Wraps a send half so that the outcome of its writes goes to a shared byte counter, and turns a
 * set of such counters into labelled figures.
 */
#include "vorna/transport/counting_send.hpp"

#include <utility>

namespace vorna::transport {

std::vector<LinkStat> link_stats_of(std::span<const LinkCounter> counters) {
  std::vector<LinkStat> out;
  out.reserve(counters.size());
  // Relaxed loads read the counters one by one, so the list is not a snapshot of a single instant
  // while writes go on.
  for (const auto& c : counters) out.push_back({c.label, c.bytes->load(std::memory_order_relaxed)});
  return out;
}

CountingSend::CountingSend(std::unique_ptr<PeerSend> inner, std::shared_ptr<ByteCounter> counter)
    : inner_(std::move(inner)), counter_(std::move(counter)) {}

rt::Task<Result<size_t>> CountingSend::write_some(std::span<const uint8_t> buf) {
  auto r = co_await inner_->write_some(buf);
  count(r);
  co_return r;
}

rt::Task<Result<size_t>> CountingSend::write_vectored(std::span<const std::span<const uint8_t>> bufs) {
  auto r = co_await inner_->write_vectored(bufs);
  count(r);
  co_return r;
}

// These three pass straight through, with nothing to count.
rt::Task<Result<void>> CountingSend::flush() { co_return co_await inner_->flush(); }
rt::Task<Result<void>> CountingSend::shutdown() { co_return co_await inner_->shutdown(); }
rt::Task<Result<void>> CountingSend::finish() { co_return co_await inner_->finish(); }

}  // namespace vorna::transport
