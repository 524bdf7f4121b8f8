/*
 * Runs one GMainContext on a dedicated thread and turns each posted function into a one-shot
 * source on it. run_posted calls the function, and free_posted deletes it when the source is
 * destroyed. The context and the loop must exist before the thread starts, since run_loop uses
 * both at once.
 */
#include "ice/glib_loop.hpp"

#include <mutex>

namespace vorna::nat::ice {

namespace {

gpointer run_loop(gpointer data) {
  auto* loop = static_cast<GMainLoop*>(data);
  GMainContext* ctx = g_main_loop_get_context(loop);
  g_main_context_push_thread_default(ctx);
  g_main_loop_run(loop);
  g_main_context_pop_thread_default(ctx);
  return nullptr;
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GlibLoop::GlibLoop() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = g_thread_new("vorna-ice", run_loop, loop_);
}

GlibLoop& GlibLoop::instance() {
  // Never destroyed: agents may still be released while the process exits.
  static GlibLoop* loop = new GlibLoop();
  return *loop;
}

bool GlibLoop::on_loop_thread() const { return g_main_context_is_owner(ctx_); }

void GlibLoop::post(std::function<void()> fn) {
  GSource* s = g_idle_source_new();
  // Idle sources start at a lower priority, where steady socket traffic could hold posted work
  // back.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(s, ctx_);
  // The context keeps its own reference after the attach.
  g_source_unref(s);
}

}  // namespace vorna::nat::ice
