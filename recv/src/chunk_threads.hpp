#pragma once
// A few threads that take the next of `count` jobs in turn, each with a buffer of its own kept
// from job to job.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vorna::recv {

inline constexpr size_t kChunkThreads = 8;

template <class Fn>
void for_each_chunk_in_threads(size_t count, Fn&& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<uint8_t> buf;
    for (size_t n; (n = next.fetch_add(1)) < count;) fn(n, buf);
  };
  const size_t threads = std::min(count, kChunkThreads);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace vorna::recv
