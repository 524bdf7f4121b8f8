#pragma once
// Work raced against a connection's closing: the first to finish wins and the other is
// cancelled and awaited until it has unwound.
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/rt/task.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::session::detail {

// True when work finished before the connection closed.
inline rt::Task<bool> unless_closed(rt::Task<void> work, std::shared_ptr<transport::QuicConnection> conn) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e_work, e_closed] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, conn->closed(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_closed;
  if (order[0] == 0 && e_work) std::rethrow_exception(e_work);
  co_return order[0] == 0;
}

}  // namespace vorna::session::detail
