#pragma once
// Spawned tasks. Every task runs on a strand of its own over the given executor, so a task is
// never resumed on two threads at once while different tasks run in parallel. Its JoinHandle
// aborts it when dropped (unless detached) or when abort() is called; aborting delivers
// terminal cancellation at the task's current or next suspension point and is safe from any
// thread.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/detail/value_of.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::rt {

template <class T>
class JoinHandle;
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, Task<T> t);

// The text of the error a joined task gives when it was aborted.
inline constexpr std::string_view kTaskAborted = "task aborted";

namespace detail {

// The executor under a strand, so that a task spawned from inside another task does not
// share its parent's strand.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

// What an AbortHandle needs of a task; the typed part is TaskState<T>.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  virtual ~TaskControl() = default;

  void abort() {
    if (abort_requested_.exchange(true)) return;
    // Once the task's frame is gone (it ended, or its runtime shut down) there is nothing
    // to cancel, and the strand may be gone too.
    std::lock_guard lk(strand_m_);
    if (frame_gone_) return;
    boost::asio::post(strand_, [self = shared_from_this()] {
      if (!self->ended_) self->signal_->emit(boost::asio::cancellation_type::terminal);
    });
  }
  bool abort_requested() const { return abort_requested_.load(); }
  bool is_finished() const {
    std::lock_guard lk(m_);
    return finished_;
  }
  void detach() { detached_.store(true); }

 protected:
  explicit TaskControl(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  mutable std::mutex m_;
  bool finished_ = false;  // under m_
  bool aborted_ = false;   // under m_
  std::exception_ptr error_;
  WaitList joiners_;

 public:
  // Marks the task's frame gone when the frame is destroyed, however that happens.
  class FrameMarker {
   public:
    explicit FrameMarker(std::shared_ptr<TaskControl> c) : c_(std::move(c)) {}
    FrameMarker(FrameMarker&& o) noexcept = default;
    ~FrameMarker() {
      if (!c_) return;
      std::lock_guard lk(c_->strand_m_);
      c_->frame_gone_ = true;
      c_->strand_ = {};
    }

   private:
    std::shared_ptr<TaskControl> c_;
  };

 protected:
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> detached_{false};
  std::mutex strand_m_;
  bool frame_gone_ = false;                  // under strand_m_
  boost::asio::any_io_executor strand_;      // under strand_m_
  // Owned by the task's completion handler (so that it, and the strand it holds, goes away
  // with the task's frames); used on the strand only, while the task has not ended.
  boost::asio::cancellation_signal* signal_ = nullptr;
  bool ended_ = false;  // on the strand only

  template <class T>
  friend JoinHandle<T> rt::spawn(const boost::asio::any_io_executor& ex, Task<T> t);
};

void report_detached_failure(const std::exception_ptr& e);

template <class T>
class TaskState final : public TaskControl {
 public:
  explicit TaskState(boost::asio::any_io_executor strand) : TaskControl(std::move(strand)) {}

  static Task<void> run(std::shared_ptr<TaskState> st, Task<T> t, FrameMarker) {
    std::optional<ValueOf<T>> v;
    std::exception_ptr e;
    if (!st->abort_requested()) {
      try {
        // Never start inside spawn() itself, even when called from a worker.
        co_await boost::asio::post(boost::asio::use_awaitable);
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          v.emplace();
        } else {
          v.emplace(co_await std::move(t));
        }
      } catch (...) {
        e = std::current_exception();
      }
    }
    st->ended_ = true;
    st->finish(std::move(v), std::move(e));
  }

  void finish(std::optional<ValueOf<T>> v, std::exception_ptr e) {
    bool report = false;
    {
      std::lock_guard lk(m_);
      finished_ = true;
      if (v) {
        value_ = std::move(v);
      } else if (abort_requested()) {
        aborted_ = true;
      } else {
        error_ = e;
        report = detached_.load();
      }
      joiners_.wake_all();
    }
    if (report) report_detached_failure(e);
  }

  static Task<Result<T>> join(std::shared_ptr<TaskState> st) {
    if (!st) co_return fail(ErrorKind::InvalidInput, "no task to join");
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m_);
        if (st->finished_) {
          if (st->aborted_) co_return fail(ErrorKind::Interrupted, std::string(kTaskAborted));
          if (st->error_) std::rethrow_exception(st->error_);
          if (!st->value_) co_return fail("task result already taken");
          if constexpr (std::is_void_v<T>) {
            st->value_.reset();
            co_return Result<void>{};
          } else {
            T out = std::move(*st->value_);
            st->value_.reset();
            co_return out;
          }
        }
        g = WaitGuard(st->joiners_.add());
      }
      co_await g.wait();
    }
  }

 private:
  std::optional<ValueOf<T>> value_;  // under m_
};

}  // namespace detail

// Aborts a task from anywhere; copyable; does not keep the task from being aborted by its
// JoinHandle.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : c_(std::move(c)) {}
  void abort() const {
    if (c_) c_->abort();
  }
  bool is_finished() const { return !c_ || c_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskControl> c_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&& o) noexcept : st_(std::move(o.st_)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { drop(); }

  // Requests cancellation; the task ends at its current or next suspension point.
  void abort() const {
    if (st_) st_->abort();
  }
  // Lets the task run on without this handle; a failure it ends with goes to stderr.
  void detach() {
    if (st_) st_->detach();
    st_.reset();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  bool valid() const { return static_cast<bool>(st_); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // The task's result; an Interrupted "task aborted" error when it was aborted before it
  // finished. An exception the task ended with is rethrown here. The result is handed out once.
  Task<Result<T>> join() const { return detail::TaskState<T>::join(st_); }

 private:
  void drop() {
    if (st_ && !st_->abort_requested()) st_->abort();
    st_.reset();
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts t on a new strand over ex (an executor or an io_context).
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, Task<T> t) {
  boost::asio::any_io_executor strand = boost::asio::make_strand(detail::base_executor(ex));
  auto st = std::make_shared<detail::TaskState<T>>(strand);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  st->signal_ = signal.get();
  boost::asio::co_spawn(
      strand, detail::TaskState<T>::run(st, std::move(t), detail::TaskControl::FrameMarker(st)),
      boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(st));
}

template <class T>
JoinHandle<T> spawn(boost::asio::io_context& ctx, Task<T> t) {
  return spawn(boost::asio::any_io_executor(ctx.get_executor()), std::move(t));
}

}  // namespace vorna::rt
