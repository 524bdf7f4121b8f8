#include "vorna/app/screens/dialogs.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/transfer.hpp"

namespace vorna::app {

std::optional<SasRequest> waiting_sas_request(AppState& app) {
  return app.incoming->with([](std::vector<SasRequest>& q) {
    return q.empty() ? std::optional<SasRequest>() : std::optional<SasRequest>(q.front());
  });
}

void answer_sas_request(AppState& app, bool accept) {
  std::function<void(bool)> responder;
  app.incoming->with([&](std::vector<SasRequest>& q) {
    if (q.empty()) return;
    responder = std::move(q.front().responder);
    q.erase(q.begin());
  });
  if (responder) responder(accept);
}

void stop_transfer(AppState& app) {
  // The runners show "disconnected" themselves once every stopped session has ended.
  if (app.runners)
    for (ActivityKind k : {ActivityKind::Send, ActivityKind::Receive, ActivityKind::Sync}) app.runners->stop(k, 3);
  if (!app.runners || !app.runners->stopping())
    app.session->with([](SessionShared& s) {
      s = SessionShared{};
      s.phase = 3;
    });
  app.incoming->with([](std::vector<SasRequest>& q) { q.clear(); });
  app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  app.stop_notice_pending = true;
  say_stop_when_settled(app);
}

bool connection_details_shown(const AppState& app, const SessionShared& s) {
  return s.phase == 2 && s.link_kx.empty() && (transfer_kind(app) != 0 || !app.settings.allow_fanout);
}

}  // namespace vorna::app
