#include "vorna/app/screens/activity.hpp"

namespace vorna::app {

void dismiss_finished_transfer(AppState& app) {
  app.last_kind = kKindNone;
  app.session_pending->with([](SessionPending& p) { p = {}; });
  app.session->with([](SessionShared& s) {
    s.phase = 0;
    s.status_text.clear();
  });
}

}  // namespace vorna::app
