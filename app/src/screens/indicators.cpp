/*
 * Turns session, account and settings state into the looks of the status bar's indicators: dot,
 * label, tooltip and text colour. The inputs are first reduced to small values, such as
 * NetKindInputs or PqState, and the look functions then work from those. In phase 2 the looks
 * describe the session; in other phases they fall back to idle or readiness texts.
 */
#include "vorna/app/screens/indicators.hpp"

#include <algorithm>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account_usage.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/session/security.hpp"

namespace vorna::app {

NetKindInputs net_kind_inputs(const AppState& app, const StatusBarInputs& in) {
  NetKindInputs n;
  n.phase = in.phase;
  n.lan = in.lan;
  n.relayed = in.relayed;
  n.transport = in.transport;
  n.ipv6 = in.ipv6;
  // The cloud label counts only with one of these two pages in view and no overlay on top.
  n.cloud_in_front = !any_overlay(app) && (app.page == Page::Cloud || app.page == Page::Request);
  n.cloud_protocol = app.cloud_ui.protocol;
  return n;
}

IndicatorLook net_kind_look(const NetKindInputs& in) {
  IndicatorLook l;
  if (in.phase == 2) {
    auto set = [&l](Rgba c, const char* key) {
      l.dot = c;
      l.label = tr(key);
    };
    // The first match wins: a LAN link shows as LAN even when relayed or transport are set too.
    if (in.lan) set(kGreen, "statusbar.net_lan");
    else if (in.relayed) set(kRed, "statusbar.net_relay");
    else if (in.transport == 0) set(kGrey, "statusbar.net_pending");
    else if (in.transport == 1) set(kGreen, "statusbar.net_quic");
    else set(kAmber, "statusbar.net_https");
    if (in.ipv6) l.extra = "IPv6";
    return l;
  }
  l.weak = true;
  if (in.cloud_in_front && in.cloud_protocol && !in.cloud_protocol->empty()) {
    l.label = *in.cloud_protocol;
    l.tip = tr("cloud.protocol_tip");
  } else {
    l.label = tr("statusbar.net_idle");
  }
  return l;
}

// The weakest receiver stands for the whole send: one without a group decides first, then the
// first group that is not post-quantum. Three receivers, two post-quantum and one not, give that
// one's group.
PqState pq_state_of_receivers(const std::vector<KxPair>& receivers) {
  if (receivers.empty()) return {};
  for (const KxPair& r : receivers)
    if (r.kind == 2) return {PqKind::NoGroup, 0};
  for (const KxPair& r : receivers)
    if (!is_pq_group(r.group)) return {PqKind::Group, r.group};
  return {PqKind::Group, receivers.front().group};
}

PqState pq_state_of(const StatusBarInputs& in) {
  if (in.phase != 2) return {};
  // A one-to-many send (as it runs, whatever the setting says now) summarises its receivers.
  if (in.receivers_kx) return pq_state_of_receivers(*in.receivers_kx);
  if (in.kx.kind == 2) return {PqKind::NoGroup, 0};
  return {PqKind::Group, in.kx.group};
}

IndicatorLook pq_look(const PqState& state, settings::SecurityLevel level, settings::PqPolicy setting,
                      std::optional<settings::PqPolicy> env_pq) {
  IndicatorLook l;
  switch (state.kind) {
    case PqKind::NoSession: {
      const settings::PqPolicy configured = env_pq.value_or(setting);
      // Paranoid counts as ready whatever the policy; otherwise the environment's policy outranks
      // the setting.
      const bool ready = level == settings::SecurityLevel::Paranoid || configured != settings::PqPolicy::Off;
      l.dot = ready ? kGrey : kAmber;
      l.label = tr(ready ? "statusbar.pq_ready" : "statusbar.pq_disabled");
      l.weak = ready;
      l.tip = tr(ready ? "pq.ready_tip" : "pq.disabled_tip");
      return l;
    }
    case PqKind::Group:
      if (is_pq_group(state.group)) {
        l.dot = kGreen;
        l.label = tr("statusbar.pq_on");
        l.tip = pq_tooltip(state.group);
        return l;
      }
      // A group that is not post-quantum breaks out to the red look shared with NoGroup.
      l.tip = pq_tooltip(state.group);
      break;
    case PqKind::NoGroup: l.tip = pq_tooltip(std::nullopt); break;
  }
  l.dot = kRed;
  l.text = kRed;
  l.label = tr("statusbar.pq_off");
  return l;
}

std::optional<settings::PqPolicy> pq_env_override() {
  const uint8_t env = session::SecurityPolicy::process().env_pq();
  // A value above Off means no override, and is kept away from the cast.
  if (env > static_cast<uint8_t>(settings::PqPolicy::Off)) return std::nullopt;
  return static_cast<settings::PqPolicy>(env);
}

std::optional<std::string> account_summary(const AppState& app) {
  const auto& st = app.cloud_ui.status;
  if (!st) return std::nullopt;
  return fill_placeholders(tr("cloud.plan_line"), {{"plan", plan_shown(st->plan)}}) + " \u00B7 " +
         fill_placeholders(tr("cloud.storage_line"),
                           {{"used", format_bytes_u(st->storage_used)}, {"cap", cap_text(st->storage_cap)}}) +
         " \u00B7 \u2B06 " + format_bytes_u(st->up_used) + " / " + cap_text(st->up_cap) + " \u00B7 \u2B07 " +
         format_bytes_u(st->down_used) + " / " + cap_text(st->down_cap);
}

VizezaradareLook vizezaradare_look(const StatusBarInputs& in) {
  // A count of 0 paths is shown as 1.
  return {format_rate(in.recv_rate), format_rate(in.send_rate), std::max<uint32_t>(in.path_count, 1)};
}

}  // namespace vorna::app
