#include "vorna/app/screens/receive.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

void paste_receive_code(AppState& app, std::string_view clipboard) { app.code = std::string(utf8::trim_space(clipboard)); }

bool can_start_receive(const AppState& app) {
  return app.runners && app.code.size() >= kMinCodeBytes && !utf8::trim_space(app.settings.out_dir).empty() &&
         !session_active(app.session);
}

void start_receive(AppState& app) {
  if (!can_start_receive(app)) return;
  auto started = app.runners->start_receive(app.code, app.settings.out_dir);
  if (!started) {
    push_notice(app, started.error().message());
    return;
  }
  begin_transfer(app, Page::Receive, (*started)->progress);
}

}  // namespace vorna::app
