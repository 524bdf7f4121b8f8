// The per-object progress adapters of folder transfers over one shared counter.
#include "vorna/storage/progress_delta.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorna::storage {
namespace {

TEST(ProgressDelta, AddsOnlyWhatPassesTheHighestCountSoARetryIsNotCountedTwice) {
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  ProgressDelta adapter(counter);
  const std::pair<uint64_t, uint64_t> calls[] = {{0, 0},  {100, 100}, {250, 150}, {40, 0},
                                                 {90, 0}, {250, 0},    {300, 50}};
  for (auto [n, added] : calls) {
    const uint64_t before = counter->load();
    adapter(n, 999);
    EXPECT_EQ(counter->load() - before, added) << "count " << n;
  }
  EXPECT_EQ(counter->load(), 300u) << "the object's size, however often it started over";
}

TEST(ProgressDelta, AdaptersOfOneFolderAddIntoOneCounter) {
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([adapter = ProgressDelta(counter)] {
      for (uint64_t n = 1; n <= 1000; ++n) adapter(n * 100, 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter->load(), 8u * 100'000u);
  ProgressDelta a(counter), b(counter);
  counter->store(0);
  a(100, 0);
  b(200, 0);
  EXPECT_EQ(counter->load(), 300u);
}

}  // namespace
}  // namespace vorna::storage
