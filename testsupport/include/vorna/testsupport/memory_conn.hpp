/*
 * Two connection objects share one link, and opening a stream creates a fresh pipe pair, queues
 * one end for the other side and returns the other end to the caller. Accepting takes the next
 * stream from the side's own queue. Closing marks the shared link as closed and shuts the queues
 * of both directions, so later opens fail on whichever side they are made.
 */
#pragma once
// An in-memory connection pair for scripted-peer tests (header-only; link vorna::transport): every stream one side opens arrives at
// the other side's accept, as in-memory pipes, and closing either side ends both.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vorna/rt/channel.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/peer_stream.hpp"

namespace vorna::testsupport {

struct MemoryLink {
  // Indexed by the accepting side: side 0 opens into bi[1 - 0] = bi[1], which side 1 reads as
  // bi[side_]. The uni queues follow the same rule.
  std::pair<rt::Sender<transport::BiStream>, rt::Receiver<transport::BiStream>> bi[2] = {
      rt::channel<transport::BiStream>(64), rt::channel<transport::BiStream>(64)};
  std::pair<rt::Sender<std::unique_ptr<transport::PeerRecv>>, rt::Receiver<std::unique_ptr<transport::PeerRecv>>> uni[2] = {
      rt::channel<std::unique_ptr<transport::PeerRecv>>(64), rt::channel<std::unique_ptr<transport::PeerRecv>>(64)};
  rt::Watch<bool> closed{false};
  std::mutex m;
  // Guarded by m; holds the reason of the first close only.
  std::string close_reason;
  std::atomic<int> close_count{0};
  // Read at each open, so a change applies only to streams opened afterwards.
  size_t capacity = 256 * 1024;
};

class MemoryConn final : public transport::PeerConn {
 public:
  MemoryConn(std::shared_ptr<MemoryLink> link, int side) : link_(std::move(link)), side_(side) {}

  rt::Task<Result<transport::BiStream>> open_bi() override {
    if (link_->closed.get()) co_return fail("connection closed");
    auto [a, b] = pair();
    // The send can still fail after the check above, when a close comes in between.
    if (!co_await link_->bi[1 - side_].first.send(transport::split_stream(b))) co_return fail("connection closed");
    co_return transport::split_stream(a);
  }
  rt::Task<Result<transport::BiStream>> accept_bi() override {
    auto s = co_await link_->bi[side_].second.recv();
    if (!s) co_return fail("connection closed");
    co_return std::move(*s);
  }
  rt::Task<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override {
    if (link_->closed.get()) co_return fail("connection closed");
    auto [a, b] = pair();
    auto far = transport::split_stream(b);
    if (!co_await link_->uni[1 - side_].first.send(std::move(far.recv))) co_return fail("connection closed");
    // The opener keeps just its send half and the far side gets just the receive half; the other
    // two halves are dropped.
    co_return std::move(transport::split_stream(a).send);
  }
  rt::Task<Result<std::unique_ptr<transport::PeerRecv>>> accept_uni() override {
    auto s = co_await link_->uni[side_].second.recv();
    if (!s) co_return fail("connection closed");
    co_return std::move(*s);
  }
  rt::Task<void> closed() override {
    // The coroutine's own reference keeps the link alive if this object goes while the wait is
    // suspended.
    auto link = link_;
    (void)co_await link->closed.wait_for([](bool c) { return c; });
  }
  void close(uint32_t, std::string_view reason) override {
    {
      std::lock_guard lk(link_->m);
      // Later calls still raise the count but leave the reason as it was.
      if (link_->close_count++ == 0) link_->close_reason = std::string(reason);
    }
    // Set before the queues shut, so an accept that fails because of this close already finds
    // is_closed() true.
    link_->closed.set(true);
    for (auto& c : link_->bi) c.first.close();
    for (auto& c : link_->uni) c.first.close();
  }
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<uint8_t, transport::kSasKeyingMaterialSize>> sas_keying_material() const override {
    return fail(std::string(transport::kExportKeyingMaterialFailed));
  }
  std::optional<uint16_t> kx_group() const override { return 29; }
  bool is_closed() const override { return link_->closed.get(); }

 private:
  std::pair<std::shared_ptr<rt::AsyncStream>, std::shared_ptr<rt::AsyncStream>> pair() {
    auto [a, b] = rt::duplex_pipe(link_->capacity);
    return {std::make_shared<rt::PipeStream>(std::move(a)), std::make_shared<rt::PipeStream>(std::move(b))};
  }
  std::shared_ptr<MemoryLink> link_;
  int side_;
};

// The dialling side (0) and the listening side (1).
inline std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> memory_conn_pair() {
  auto link = std::make_shared<MemoryLink>();
  return {std::make_shared<MemoryConn>(link, 0), std::make_shared<MemoryConn>(link, 1)};
}

}  // namespace vorna::testsupport
