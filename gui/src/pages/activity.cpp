// The Activity overlay: the running transfer, the finished one, or a way to start one.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/activity.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void activity_overlay(app::AppState& app) {
  const app::SessionShared s = app.session->copy();
  if (s.phase == 1 || s.phase == 2) {
    if (widget_host() && widget_host()->repaint()) widget_host()->repaint()->request_after(app::milliseconds(150));
    begin_card("##activity_session", 18);
    heading(app::tr(app.last_kind == 1 ? "activity.receiving" : "activity.sending"), 20);
    if (!s.status_text.empty()) weak_text(s.status_text);
    end_card();
    return;
  }
  if (app.last_kind != app::kKindNone && s.phase > 2) {
    begin_card("##activity_finished", 14);
    heading(app::tr(s.phase == 4 ? "status.error" : "status.disconnected"), 20);
    if (button("activity.dismiss", app::tr("common.dismiss"))) app::dismiss_finished_transfer(app);
    end_card();
    return;
  }
  begin_card("##activity_empty", 24);
  heading(app::tr("activity.empty_title"), 20);
  weak_text(app::tr("activity.empty_body"));
  if (button("activity.go_send", app::tr("activity.go_send"))) app::set_page(app, app::Page::Send);
  end_card();
}

}  // namespace vorna::gui
