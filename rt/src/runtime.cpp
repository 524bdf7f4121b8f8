#include "vorna/rt/runtime.hpp"

#include <algorithm>

namespace vorna::rt {

namespace {

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

namespace detail {

boost::asio::thread_pool& blocking_pool_for(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (boost::asio::has_service<BlockingPoolRef>(ctx)) {
    if (auto* p = boost::asio::use_service<BlockingPoolRef>(ctx).pool.load()) return *p;
  }
  static boost::asio::thread_pool fallback(std::max<std::size_t>(2, processors()));
  return fallback;
}

}  // namespace detail

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_(static_cast<int>(workers ? workers : processors())),
      workers_(workers ? workers : processors()),
      blocking_threads_(blocking_threads ? blocking_threads : std::max<std::size_t>(2, processors())) {
  pool_ = std::make_unique<boost::asio::thread_pool>(blocking_threads_);
  boost::asio::use_service<detail::BlockingPoolRef>(io_).pool.store(pool_.get());
  work_.emplace(io_.get_executor());
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  pool_.reset();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_->stop();
  pool_->join();
  boost::asio::use_service<detail::BlockingPoolRef>(io_).pool.store(nullptr);
}

}  // namespace vorna::rt
