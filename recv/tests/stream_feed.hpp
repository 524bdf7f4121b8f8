#pragma once
// A data stream the test feeds piece by piece: push bytes, push a read error, or end it.
#include <mutex>
#include <optional>
#include <vector>

#include "vorna/rt/channel.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv::test {

class FeedRecv final : public transport::PeerRecv {
 public:
  using Piece = std::optional<std::vector<uint8_t>>;  // nullopt: a read error
  explicit FeedRecv(rt::Receiver<Piece> rx) : rx_(std::move(rx)) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (off_ == cur_.size()) {
      auto p = co_await rx_.recv();
      if (!p) co_return size_t{0};
      if (!*p) co_return fail(ErrorKind::ConnectionReset, "reset by test");
      cur_ = std::move(**p);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), cur_.size() - off_);
    std::copy_n(cur_.begin() + ptrdiff_t(off_), n, buf.begin());
    off_ += n;
    co_return n;
  }

 private:
  rt::Receiver<Piece> rx_;
  std::vector<uint8_t> cur_;
  size_t off_ = 0;
};

// The test's end of a fed stream.
struct Feed {
  rt::Sender<FeedRecv::Piece> tx;
  std::unique_ptr<transport::PeerRecv> stream;
  Feed() {
    auto [s, r] = rt::unbounded_channel<FeedRecv::Piece>();
    tx = std::move(s);
    stream = std::make_unique<FeedRecv>(std::move(r));
  }
  void push(std::vector<uint8_t> b) { (void)tx.try_send(FeedRecv::Piece(std::move(b))); }
  void error() { (void)tx.try_send(FeedRecv::Piece(std::nullopt)); }
  void end() { tx.reset(); }
};

}  // namespace vorna::recv::test

namespace vorna::recv::test {

// Records what is written, readable from another thread while writes go on.
class LockedWriter final : public rt::AsyncWrite {
 public:
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (fail_) co_return fail(ErrorKind::BrokenPipe, "closed by test");
    data_.insert(data_.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  rt::Task<Result<void>> flush() override { co_return Result<void>{}; }
  rt::Task<Result<void>> shutdown() override { co_return Result<void>{}; }
  std::vector<uint8_t> data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  void break_it() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> data_;
  bool fail_ = false;
};

// The control frames in `d`: type and payload text.
inline std::vector<std::pair<uint8_t, std::string>> control_frames(const std::vector<uint8_t>& d) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t at = 0;
  while (at + 5 <= d.size()) {
    const uint32_t n = uint32_t(d[at + 1]) << 24 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 8 | d[at + 4];
    if (at + 5 + n > d.size()) break;
    out.emplace_back(d[at], std::string(d.begin() + ptrdiff_t(at + 5), d.begin() + ptrdiff_t(at + 5 + n)));
    at += 5 + n;
  }
  return out;
}

}  // namespace vorna::recv::test
