#include "vorna/app/screens/send.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/core/code.hpp"

namespace vorna::app {

size_t send_file_count(const AppState& app) { return app.catalog->size(); }

std::vector<SendRow> send_rows(const AppState& app, size_t first, size_t count) {
  return catalog::catalog_snapshot(*app.catalog, first, count);
}

void clear_send_list(AppState& app) {
  app.send_list.clear();
  app.catalog = catalog::catalog_new();
}

void copy_send_code(AppState& app, WindowHost& host) {
  host.set_clipboard(app.code);
  set_flash(app, tr("common.copied"));
}

bool send_code_shown(const AppState& app) {
  return app.session_page == Page::Send && app.session->with([](SessionShared& s) { return s.phase != 0; });
}

bool can_start_send(const AppState& app) {
  return app.runners && send_file_count(app) > 0 && !session_active(app.session);
}

bool start_send(AppState& app) {
  if (app.runners && session_active(app.session)) {
    push_notice(app, tr("conflict.already_running"));
    return false;
  }
  if (!can_start_send(app)) return false;
  // A plain code: no @tag peer from an earlier session.
  app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  // Every start shows a code of its own.
  const std::string code = app.settings.gen_words ? core::random_code_words() : core::random_base32_code();
  auto started = app.runners->start_send(code, app.catalog);
  if (!started) {
    push_notice(app, started.error().message());
    return false;
  }
  app.code = (*started)->code;
  app.session_on_lan = (*started)->lan;
  begin_transfer(app, Page::Send, (*started)->progress);
  return true;
}

}  // namespace vorna::app
