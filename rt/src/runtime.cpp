/*
 * Runs an io_context on a set of worker threads and offers further thread pools beside it. A
 * service on the context points to them, so a function given only an executor can find them; a
 * context without that service gets a static fallback pool, or its own executor back. Shutdown
 * stops the workers first, then the helper threads and pools.
 */
#include "vorna/rt/runtime.hpp"

#include <algorithm>

namespace vorna::rt {

namespace {

std::size_t processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

namespace detail {

boost::asio::thread_pool& blocking_pool_for(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // Asked first because use_service would add the service to a context that lacks it.
  if (boost::asio::has_service<BlockingPoolRef>(ctx)) {
    if (auto* p = boost::asio::use_service<BlockingPoolRef>(ctx).pool.load()) return *p;
  }
  static boost::asio::thread_pool fallback(std::max<std::size_t>(2, processors()));
  return fallback;
}

boost::asio::thread_pool* BlockingPoolRef::read_pool() {
  std::lock_guard lk(read_mu_);
  // Once stopped it stays stopped, so a late caller cannot start a new pool after the old one was
  // joined.
  if (read_stopped_) return nullptr;
  if (!read_pool_) read_pool_ = std::make_unique<boost::asio::thread_pool>(kReadPoolThreads);
  return read_pool_.get();
}

void BlockingPoolRef::stop_read_pool() {
  std::unique_ptr<boost::asio::thread_pool> p;
  {
    std::lock_guard lk(read_mu_);
    read_stopped_ = true;
    // Taken out under the lock but joined outside it: a pool thread calling read_pool() needs
    // read_mu_ and would otherwise block the join.
    p = std::move(read_pool_);
  }
  if (p) {
    p->stop();
    p->join();
  }
}

boost::asio::thread_pool& read_pool_for(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (boost::asio::has_service<BlockingPoolRef>(ctx)) {
    auto& ref = boost::asio::use_service<BlockingPoolRef>(ctx);
    if (ref.pool.load()) {
      if (auto* p = ref.read_pool()) return *p;
    }
    return blocking_pool_for(ex);
  }
  static boost::asio::thread_pool fallback(kReadPoolThreads);
  return fallback;
}

// Starts a thread per call up to limit_, then reuses them in turn: with a limit of 2, the first
// two calls start threads and later ones alternate.
std::optional<boost::asio::any_io_executor> IoThreads::next() {
  std::lock_guard lk(m_);
  if (stopped_) return std::nullopt;
  if (threads_.size() < limit_) {
    auto one = std::make_unique<One>();
    one->work.emplace(one->io.get_executor());
    one->thread = std::thread([io = &one->io] { io->run(); });
    threads_.push_back(std::move(one));
    return threads_.back()->io.get_executor();
  }
  return threads_[turn_++ % threads_.size()]->io.get_executor();
}

void IoThreads::stop() {
  std::vector<One*> all;
  {
    std::lock_guard lk(m_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& t : threads_) all.push_back(t.get());
  }
  for (One* t : all) {
    t->work.reset();
    t->io.stop();
  }
  for (One* t : all)
    if (t->thread.joinable()) t->thread.join();
}

}  // namespace detail

boost::asio::any_io_executor io_thread_executor(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (boost::asio::has_service<detail::BlockingPoolRef>(ctx)) {
    if (auto* t = boost::asio::use_service<detail::BlockingPoolRef>(ctx).io_threads.load())
      if (auto e = t->next()) return *e;
  }
  return ex;
}

// Zero workers means one per processor. The limit for io threads is half the workers, kept within
// 1 to 4: 1 worker gives 1, 6 give 3, 16 give 4.
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_threads_(std::clamp<std::size_t>((workers ? workers : processors()) / 2, 1, 4)),
      io_(static_cast<int>(workers ? workers : processors())),
      workers_(workers ? workers : processors()),
      blocking_threads_(blocking_threads ? blocking_threads : std::max<std::size_t>(2, processors())) {
  pool_ = std::make_unique<boost::asio::thread_pool>(blocking_threads_);
  boost::asio::use_service<detail::BlockingPoolRef>(io_).pool.store(pool_.get());
  boost::asio::use_service<detail::BlockingPoolRef>(io_).io_threads.store(&io_threads_);
  work_.emplace(io_.get_executor());
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  pool_.reset();
}

// Must not run on one of the threads it joins. The pool pointer is cleared last, so work still
// finishing there finds this pool and not the static fallback.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  boost::asio::use_service<detail::BlockingPoolRef>(io_).io_threads.store(nullptr);
  io_threads_.stop();
  boost::asio::use_service<detail::BlockingPoolRef>(io_).stop_read_pool();
  pool_->stop();
  pool_->join();
  boost::asio::use_service<detail::BlockingPoolRef>(io_).pool.store(nullptr);
}

}  // namespace vorna::rt
