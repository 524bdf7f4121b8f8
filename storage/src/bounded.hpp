#pragma once
// Runs n jobs in index order with at most `width` under way at once, as tasks of the caller's
// executor. The first failure ends the run: the jobs still under way are dropped (aborted)
// and no further job starts.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::storage::detail {

template <class T>
rt::Task<Result<void>> run_bounded(size_t n, unsigned width, std::function<rt::Task<Result<T>>(size_t)> job,
                                   std::function<void(size_t, T&)> finished) {
  using Done = std::pair<size_t, Result<T>>;
  auto [tx, rx] = rt::unbounded_channel<Done>();
  auto ex = co_await boost::asio::this_coro::executor;
  std::map<size_t, rt::JoinHandle<void>> running;
  const size_t limit = std::max(width, 1u);
  size_t next = 0;
  while (next < n || !running.empty()) {
    while (next < n && running.size() < limit) {
      const size_t i = next++;
      auto one = [](rt::Task<Result<T>> t, size_t index, rt::Sender<Done> out) -> rt::Task<void> {
        Result<T> r = co_await std::move(t);
        Done d{index, std::move(r)};
        co_await out.send(std::move(d));
      };
      running.emplace(i, rt::spawn(ex, one(job(i), i, tx)));
    }
    auto got = co_await rx.recv();
    if (!got) co_return fail("the transfer's tasks ended");
    running.erase(got->first);
    if (!got->second) co_return fail(got->second.error());
    if (finished) finished(got->first, *got->second);
  }
  co_return Result<void>{};
}

}  // namespace vorna::storage::detail
