#pragma once
// The multipart writer for stores whose parts go up side by side: the bytes are cut into
// parts, each part is its own task (at most `in_flight` under way), and each gives a token
// (an ETag, or nothing) that the commit lists in part order. An object smaller than one part
// goes up as one put.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/object_store.hpp"

namespace vorna::storage::detail {

class ParallelPartWriter : public MultipartWriter {
 public:
  ParallelPartWriter(std::string key, uint64_t part_size, std::string part_word)
      : key_(std::move(key)), part_size_(std::max<uint64_t>(part_size, 1)), part_word_(std::move(part_word)) {
    auto [tx, rx] = rt::unbounded_channel<Done>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  rt::Task<Result<void>> write(std::string bytes, unsigned in_flight) final {
    buffer_ += bytes;
    while (buffer_.size() >= part_size_) {
      std::string part = buffer_.substr(0, part_size_);
      buffer_.erase(0, part_size_);
      auto r = co_await start_part(std::move(part), std::max(in_flight, 1u));
      if (!r) co_return r;
    }
    co_return Result<void>{};
  }

  rt::Task<Result<void>> finish() final {
    if (parts_ == 0) co_return co_await put_whole(std::move(buffer_));
    if (!buffer_.empty()) {
      auto r = co_await start_part(std::move(buffer_), 1u << 30);
      if (!r) co_return r;
    }
    while (!running_.empty()) {
      auto r = co_await collect();
      if (!r) co_return r;
    }
    co_return co_await commit(tokens_);
  }

 protected:
  // Before the first part (an upload to initiate, say).
  virtual rt::Task<Result<void>> begin() { co_return Result<void>{}; }
  // Part n (from 1): the task may outlive the writer, so it holds copies, not `this`.
  virtual rt::Task<Result<std::string>> part_task(uint64_t n, std::string bytes) = 0;
  virtual rt::Task<Result<void>> put_whole(std::string bytes) = 0;
  virtual rt::Task<Result<void>> commit(const std::map<uint64_t, std::string>& tokens) = 0;
  const std::string& key() const { return key_; }

 private:
  using Done = std::pair<uint64_t, Result<std::string>>;

  rt::Task<Result<void>> start_part(std::string part, unsigned in_flight) {
    if (parts_ == 0) {
      auto b = co_await begin();
      if (!b) co_return b;
    }
    while (running_.size() >= in_flight) {
      auto r = co_await collect();
      if (!r) co_return r;
    }
    const uint64_t n = ++parts_;
    auto pt = part_task(n, std::move(part));
    auto t = relay(std::move(pt), n, tx_);
    auto ex = co_await boost::asio::this_coro::executor;
    running_.emplace(n, rt::spawn(ex, std::move(t)));
    co_return Result<void>{};
  }

  rt::Task<Result<void>> collect() {
    auto got = co_await rx_.recv();
    if (!got) co_return fail("upload " + key_ + ": the " + part_word_ + " tasks ended");
    running_.erase(got->first);
    if (!got->second) co_return fail(got->second.error());
    tokens_[got->first] = std::move(*got->second);
    co_return Result<void>{};
  }

  static rt::Task<void> relay(rt::Task<Result<std::string>> t, uint64_t n, rt::Sender<Done> out) {
    auto r = co_await std::move(t);
    Done d{n, std::move(r)};
    co_await out.send(std::move(d));
  }

  std::string key_;
  uint64_t part_size_;
  std::string part_word_;
  std::string buffer_;
  uint64_t parts_ = 0;
  std::map<uint64_t, std::string> tokens_;
  std::map<uint64_t, rt::JoinHandle<void>> running_;  // dropping the writer abandons them
  rt::Sender<Done> tx_;
  rt::Receiver<Done> rx_;
};

}  // namespace vorna::storage::detail
