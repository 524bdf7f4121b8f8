/*
 * Builds the data of a connection view from a single copy of the session state, so its lines agree
 * with one another. While connection details are shown it fills the lines about the running
 * session; otherwise it tells what the present settings would mean for new ones.
 */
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
  v.applies_next = active;
  if (v.details) {
    v.kx_line = fill_placeholders(tr("net.kx"), {{"kx", s.kx.kind == 1 ? kx_group_name(s.kx.group) : "\u2014"}});
    v.post_quantum = s.kx.kind == 1 && is_pq_group(s.kx.group);
    return v;
  }
  // Without a connection: whether new sessions will use post-quantum encryption.
  const settings::PqPolicy without_level = app.process_settings.env_pq().value_or(app.settings.pq);
  // A Paranoid level outweighs the policy: Paranoid with policy Off still gives the ready text.
  const bool off = app.settings.security_profile.value_or(app.settings.effective_security_level) !=
                       settings::SecurityLevel::Paranoid &&
                   without_level == settings::PqPolicy::Off;
  v.pq_setting = tr(off ? "pq.disabled_tip" : "pq.ready_tip");
  return v;
}

}  // namespace vorna::app
