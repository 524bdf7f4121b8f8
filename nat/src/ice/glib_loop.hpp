#pragma once
// The one GLib main loop of the process, on a thread of its own, that every ICE agent runs on.
// Its context is that thread's default (the agent's asynchronous close reports there).
#include <glib.h>

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace vorna::nat::ice {

class GlibLoop {
 public:
  // Started on first use; it runs until the process ends.
  static GlibLoop& instance();

  GMainContext* context() const { return ctx_; }
  bool on_loop_thread() const;

  // Runs fn on the loop thread, after everything posted before it.
  void post(std::function<void()> fn);

  // Runs fn on the loop thread and waits for its result; on the loop thread itself, at once.
  // fn must not wait for anything the caller's thread has to do.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_loop_thread()) return fn();
    std::packaged_task<R()> job(std::move(fn));
    auto f = job.get_future();
    post([&job] { job(); });
    return f.get();
  }

 private:
  GlibLoop();
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GThread* thread_ = nullptr;
};

}  // namespace vorna::nat::ice
