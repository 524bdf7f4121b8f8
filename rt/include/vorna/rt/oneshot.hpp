#pragma once
// A one-shot channel: one value (or, for T = void, one signal) from one sender to one receiver.
// Dropping the sender unsent ends the receiver's wait with "oneshot sender dropped"; once the
// receiver is gone, send() reports false and drops the value.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorna/base/result.hpp"
#include "vorna/rt/detail/value_of.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::rt {

inline constexpr std::string_view kOneshotDropped = "oneshot sender dropped";

namespace detail {

template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<ValueOf<T>> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  using Value = detail::ValueOf<T>;
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers v; false (v dropped) when the receiver is gone or a value was already sent.
  bool send(Value v) {
    if (!st_) return false;
    {
      std::lock_guard lk(st_->m);
      if (st_->receiver_gone || st_->sent) return false;
      st_->value.emplace(std::move(v));
      st_->sent = true;
      st_->waiters.wake_all();
    }
    return true;
  }
  bool send()
    requires std::is_void_v<T>
  {
    return send(Value{});
  }
  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      st_->sender_gone = true;
      st_->waiters.wake_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  using Value = detail::ValueOf<T>;
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, waiting for it; "oneshot sender dropped" when the sender went away unsent.
  Task<Result<T>> recv() const { return recv_on(st_); }
  // The value if it has arrived.
  std::optional<Value> try_recv() const {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    return take(*st_);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  static std::optional<Value> take(detail::OneshotState<T>& st) {
    std::optional<Value> v = std::move(st.value);
    st.value.reset();
    return v;
  }
  static Task<Result<T>> recv_on(std::shared_ptr<detail::OneshotState<T>> st) {
    if (!st) co_return fail(ErrorKind::BrokenPipe, std::string(kOneshotDropped));
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (st->sent) {
          auto v = take(*st);
          if (!v) co_return fail("oneshot value already taken");
          if constexpr (std::is_void_v<T>) {
            co_return Result<void>{};
          } else {
            co_return std::move(*v);
          }
        }
        if (st->sender_gone) co_return fail(ErrorKind::BrokenPipe, std::string(kOneshotDropped));
        g = WaitGuard(st->waiters.add());
      }
      co_await g.wait();
    }
  }
  void drop() {
    if (!st_) return;
    std::optional<Value> dropped;  // destroyed after the lock
    {
      std::lock_guard lk(st_->m);
      st_->receiver_gone = true;
      dropped = take(*st_);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace vorna::rt
