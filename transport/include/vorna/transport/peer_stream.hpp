#pragma once
// Stream halves over one byte stream (a TLS lane, a pipe): each half holds a share of the
// stream, which closes when the last half is dropped. The stream must allow one reading and
// one writing task at the same time (TlsStream does).
#include <memory>

#include "vorna/rt/stream.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::transport {

// The writing face of a shared stream. finish and shutdown both end the sending direction
// through the stream's shutdown (for a TLS lane: close_notify once, flush, TCP FIN).
class StreamSend final : public PeerSend {
 public:
  // keep: anything the half holds for as long as it lives (a cap permit, a connection).
  explicit StreamSend(std::shared_ptr<rt::AsyncStream> stream, std::shared_ptr<void> keep = {})
      : stream_(std::move(stream)), keep_(std::move(keep)) {}

  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override { return stream_->write_some(buf); }
  rt::Task<Result<void>> flush() override { return stream_->flush(); }
  rt::Task<Result<void>> shutdown() override { return stream_->shutdown(); }
  rt::Task<Result<void>> finish() override { return stream_->shutdown(); }

 private:
  std::shared_ptr<rt::AsyncStream> stream_;
  std::shared_ptr<void> keep_;
};

// The reading face of a shared stream.
class StreamRecv final : public PeerRecv {
 public:
  explicit StreamRecv(std::shared_ptr<rt::AsyncStream> stream, std::shared_ptr<void> keep = {})
      : stream_(std::move(stream)), keep_(std::move(keep)) {}

  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return stream_->read_some(buf); }

 private:
  std::shared_ptr<rt::AsyncStream> stream_;
  std::shared_ptr<void> keep_;
};

// Both halves of one stream, each holding a share of the stream and of keep.
inline BiStream split_stream(std::shared_ptr<rt::AsyncStream> stream, std::shared_ptr<void> keep = {}) {
  BiStream s;
  s.send = std::make_unique<StreamSend>(stream, keep);
  s.recv = std::make_unique<StreamRecv>(std::move(stream), std::move(keep));
  return s;
}

}  // namespace vorna::transport
