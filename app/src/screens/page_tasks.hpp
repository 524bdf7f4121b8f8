#pragma once
// What the pages' background tasks share: a result handed to the page with the window woken,
// and a task started on the window's runtime that the page may abort.
#include <utility>

#include "vorna/app/frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::app::page_tasks {

// A page that is gone receives nothing.
template <class Tx, class M>
void deliver(const Tx& tx, const RepaintHandle& repaint, M m) {
  (void)tx.try_send(std::move(m));
  if (repaint) repaint->request();
}

template <class T>
rt::AbortHandle start(AppState& app, rt::Task<T> task) {
  auto handle = rt::spawn(app.runtime->executor(), std::move(task));
  rt::AbortHandle abort = handle.abort_handle();
  handle.detach();
  return abort;
}

}  // namespace vorna::app::page_tasks
