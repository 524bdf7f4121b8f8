#include "vorna/app/screens/connection.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/texts.hpp"

namespace vorna::app {

ConnectionView connection_view(const AppState& app) {
  const bool active = session_active(app.session);
  const SessionShared s = app.session->copy();
  ConnectionView v;
  v.label = connection_label(s);
  v.path_line = fill_placeholders(tr("net.current"), {{"path", v.label}});
  v.details = connection_details_shown(app, s);
  v.kx = s.kx;
  if (v.details) {
    v.kx_line = fill_placeholders(tr("net.kx"), {{"kx", s.kx.kind == 1 ? kx_group_name(s.kx.group) : "\u2014"}});
    v.post_quantum = s.kx.kind == 1 && is_pq_group(s.kx.group);
    return v;
  }
  v.pq_setting = tr(app.settings.pq == settings::PqPolicy::Off ? "pq.disabled_tip" : "pq.ready_tip");
  const char* choice = "settings.transport_auto";
  if (app.settings.transport == settings::TransportChoice::Quic) choice = "settings.transport_quic";
  if (app.settings.transport == settings::TransportChoice::Https) choice = "settings.transport_https";
  v.transport_line = tr("settings.transport") + ": " + tr(choice);
  v.applies_next = active;
  return v;
}

}  // namespace vorna::app
