#include "vorna/app/screens/dialogs.hpp"

#include <algorithm>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/transfer.hpp"

namespace vorna::app {

namespace {

// Requests whose session stopped waiting leave the front unseen, so a live one is never hidden
// behind them.
void drop_stale_requests(std::vector<SasRequest>& q) {
  auto live = std::find_if(q.begin(), q.end(), [](const SasRequest& r) { return !r.waiting || r.waiting(); });
  q.erase(q.begin(), live);
}

}  // namespace

std::optional<SasRequest> waiting_sas_request(AppState& app) {
  return app.incoming->with([](std::vector<SasRequest>& q) {
    drop_stale_requests(q);
    return q.empty() ? std::optional<SasRequest>() : std::optional<SasRequest>(q.front());
  });
}

void answer_sas_request(AppState& app, const SasRequest& shown, bool accept) {
  std::optional<SasRequest> head;
  app.incoming->with([&](std::vector<SasRequest>& q) {
    drop_stale_requests(q);
    // Only the request the user saw: when its session stopped waiting meanwhile, the answer
    // goes nowhere rather than to the next one.
    if (q.empty() || q.front().id != shown.id || q.front().code != shown.code || q.front().role != shown.role) return;
    head = std::move(q.front());
    q.erase(q.begin());
  });
  if (!head) return;
  // An accepted first contact or changed key is pinned before the session hears the answer,
  // and the window's pins follow.
  if (accept && (head->first_time || head->key_changed) && head->peer_tag && head->peer_key) {
    app.tags.pins->pin_key(*head->peer_tag, *head->peer_key);
    reload_pins_view(app);
  }
  if (head->responder) head->responder(accept);
  if (app.repaint) app.repaint->request();
}

void stop_transfer(AppState& app) {
  // The runners show "disconnected" themselves once every stopped session has ended.
  if (app.runners)
    for (ActivityKind k : {ActivityKind::Send, ActivityKind::Receive, ActivityKind::Sync}) app.runners->stop(k, 3);
  if (!app.runners || !app.runners->stopping())
    app.session->with([](SessionShared& s) {
      s = SessionShared{};
      s.phase = 3;
      s.status_text = tr("status.disconnected_msg");
    });
  app.incoming->with([](std::vector<SasRequest>& q) { q.clear(); });
  app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  app.stop_notice_pending = true;
  say_stop_when_settled(app);
}

bool connection_details_shown(const AppState& app, const SessionShared& s) {
  return s.phase == 2 && s.link_kx.empty() && (transfer_kind(app) != 0 || !s.fanout);
}

}  // namespace vorna::app
