/*
 * Turns the Settings page's choices into stored settings and passes some of them on to the
 * process-wide state that running code reads. Setters that keep a value in two places write both,
 * so the page and the process agree. Other functions work out what a row shows when a security
 * level or the environment overrides the stored value. The rest lists network interfaces, checks a
 * signaling URL and fits the window to the monitor once.
 */
#include "vorna/app/screens/settings.hpp"

#include <algorithm>
#include <set>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/base/text.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/session/security.hpp"
#include "vorna/signal/policy.hpp"

namespace vorna::app {

namespace {
// Indexed by the numeric value of storage_units, so the order must follow that enum.
constexpr std::string_view kStorageKeys[] = {"mb", "gb", "mib"};
constexpr auto kIfaceReread = std::chrono::seconds(2);
}  // namespace

void apply_unit_choices(const settings::ProcessSettings& ps) {
  UnitChoices::process().rate = ps.speed_units_bytes.load() ? RateUnit::Bytes : RateUnit::Bits;
  UnitChoices::process().size = size_unit_from_setting(kStorageKeys[static_cast<size_t>(ps.storage_units.load())]);
}

std::string speed_units_key(const AppState& app) { return app.process_settings.speed_units_bytes.load() ? "mbs" : "mbps"; }

std::string storage_units_key(const AppState& app) {
  return std::string(kStorageKeys[static_cast<size_t>(app.process_settings.storage_units.load())]);
}

void set_units(AppState& app, std::string_view speed, std::string_view storage) {
  settings::ProcessSettings& ps = app.process_settings;
  ps.speed_units_bytes = rate_unit_from_setting(speed) == RateUnit::Bytes;
  switch (size_unit_from_setting(storage)) {
    case SizeUnit::Decimal: ps.storage_units = settings::StorageUnits::Mb; break;
    case SizeUnit::Gigabytes: ps.storage_units = settings::StorageUnits::Gb; break;
    case SizeUnit::PowerOfTwo: ps.storage_units = settings::StorageUnits::Mib; break;
  }
  apply_unit_choices(ps);
}

void apply_language(AppState& app) { app.process_settings.setters.set_language(app.settings.language); }

// ---------------------------------------------------------------- Connection

RoutePolicy route_policy_of(const settings::SettingsState& st) {
  // The order decides when several flags are set: force_turn beats relay, and relay beats
  // no_fallback. With relay and no_fallback both true the result is RelayOnly.
  if (st.force_turn) return RoutePolicy::TurnOnly;
  if (st.relay) return RoutePolicy::RelayOnly;
  if (st.no_fallback) return RoutePolicy::DirectOnly;
  return RoutePolicy::Automatic;
}

void write_route_policy(settings::SettingsState& st, RoutePolicy p) {
  // All three flags are written each time, so at most one is true afterwards and route_policy_of
  // gives back the same policy.
  st.relay = p == RoutePolicy::RelayOnly;
  st.no_fallback = p == RoutePolicy::DirectOnly;
  st.force_turn = p == RoutePolicy::TurnOnly;
}

PqRow pq_row(const settings::SettingsState& st, std::optional<settings::SecurityLevel> level,
             std::optional<settings::PqPolicy> env) {
  PqRow row;
  const bool paranoid = level == settings::SecurityLevel::Paranoid;
  // Paranoid comes first, then the environment, then the stored choice.
  row.shown = paranoid ? settings::PqPolicy::Require : env ? *env : st.pq;
  // Compares values, not sources: an environment policy equal to the stored one does not count as
  // an override and leaves the row editable.
  row.overridden = row.shown != st.pq;
  if (paranoid) {
    row.note = PqNote::Paranoid;
  } else if (row.overridden) {
    row.note = PqNote::Environment;
    row.off_warning = row.shown == settings::PqPolicy::Off;
  } else {
    row.off_warning = st.pq == settings::PqPolicy::Off;
  }
  return row;
}

namespace {
settings::SecurityLevel shown_level(const AppState& app) {
  return app.settings.security_profile.value_or(app.settings.effective_security_level);
}
}  // namespace

PqRow pq_row(const AppState& app) {
  return pq_row(app.settings, shown_level(app), app.process_settings.env_pq());
}

void choose_pq(AppState& app, settings::PqPolicy p) {
  // An overridden row ignores the choice, since storing it would not change the policy shown.
  if (pq_row(app).overridden || p == app.settings.pq) return;
  app.settings.pq = p;
  app.process_settings.setters.set_pq_policy(p);
}

void vizezaradare_changed(settings::SettingsState& st) {
  // Only Auto is replaced; a transport picked by hand stays.
  if (st.vizezaradare && st.transport == settings::TransportChoice::Auto) st.transport = settings::TransportChoice::Quic;
}

// Lists an adapter's IPv6 addresses only when it has no usable IPv4 one. An adapter with one of
// each gives just the IPv4 entry, while an IPv6-only adapter keeps all its usable entries. The
// first pass must finish before the second, because the IPv4 entry may come later in the list.
std::vector<LocalIface> bondable_ifaces(const std::vector<LocalIface>& all) {
  std::set<std::string> with_v4;
  for (const LocalIface& e : all)
    if (e.usable && !e.is_virtual && !e.ipv6) with_v4.insert(e.adapter);
  std::vector<LocalIface> out;
  for (const LocalIface& e : all) {
    if (!e.usable || e.is_virtual) continue;
    if (e.ipv6 && with_v4.count(e.adapter)) continue;
    out.push_back(e);
  }
  return out;
}

void set_iface_selected(std::vector<std::string>& selected, const std::string& address, bool on) {
  if (on) {
    if (std::find(selected.begin(), selected.end(), address) == selected.end()) selected.push_back(address);
  } else {
    std::erase(selected, address);
  }
}

void refresh_local_ifaces(AppState& app, const std::function<std::vector<LocalIface>()>& read) {
  SettingsPageState& page = app.settings_page;
  const Instant now = app.now();
  if (page.ifaces_read_at && now - *page.ifaces_read_at < kIfaceReread) return;
  // local_ifaces keeps every entry read, while local_addrs, rebuilt below, holds just the usable,
  // non-virtual addresses.
  page.ifaces_read_at = now;
  page.local_ifaces = read();
  app.local_addrs.clear();
  for (const LocalIface& e : page.local_ifaces)
    if (e.usable && !e.is_virtual) app.local_addrs.push_back(e.address);
}

std::vector<LocalIface> system_local_ifaces() {
  std::vector<LocalIface> out;
  for (const nat::RankedAddr& r : nat::ranked_local_addrs()) {
    LocalIface e;
    e.adapter = r.name;
    e.ipv6 = r.addr.is_v6();
    e.address = e.ipv6 ? r.addr.to_v6().to_string() : r.addr.to_v4().to_string();
    // Cuts the IPv6 zone: "fe80::1%12" becomes "fe80::1".
    if (size_t pct = e.address.find('%'); pct != std::string::npos) e.address.resize(pct);
    e.usable = r.usable;
    e.is_virtual = r.is_virtual;
    out.push_back(std::move(e));
  }
  return out;
}

void set_compression(settings::SettingsState& st, bool on) {
  // last_compress_codec is left alone, so switching off and on again brings back the same codec.
  st.compress_codec = on ? st.last_compress_codec : settings::CompressCodec::Off;
}

settings::CompressCodec shown_codec(const settings::SettingsState& st) {
  // While compression is off, the codec that would come back is shown. Anything other than Lz4 is
  // shown as Zstd.
  const settings::CompressCodec c =
      st.compress_codec == settings::CompressCodec::Off ? st.last_compress_codec : st.compress_codec;
  return c == settings::CompressCodec::Lz4 ? settings::CompressCodec::Lz4 : settings::CompressCodec::Zstd;
}

void choose_codec(settings::SettingsState& st, settings::CompressCodec codec) {
  if (st.compress_codec == settings::CompressCodec::Off || codec == settings::CompressCodec::Off) return;
  st.compress_codec = codec;
  st.last_compress_codec = codec;
}

// ---------------------------------------------------------------- signaling URL

std::optional<std::string> check_signal_url(std::string_view url) {
  std::string_view u = utf8::trim_space(url);
  while (u.ends_with('/')) u.remove_suffix(1);
  if (!ws_url_host(u)) return std::nullopt;
  const bool secure = u.starts_with("wss://");
  auto parsed = signal::parse_signal_url(u);
  if (!parsed || !signal::is_trusted_signal_url(*parsed)) return std::nullopt;
  if (u.ends_with("/ws")) u.remove_suffix(3);
  u.remove_prefix(secure ? 6 : 5);
  return (secure ? "https://" : "http://") + std::string(u);
}

// ---------------------------------------------------------------- Security and Privacy

void adopt_security_level(AppState& app, settings::SecurityLevel shown) {
  // An unset profile never equals shown, so the first adoption always goes through.
  if (app.settings.security_profile == shown) return;
  choose_security_level(app, shown);
}

bool enforce_shown(const AppState& app, settings::SecurityLevel shown) {
  return shown == settings::SecurityLevel::Paranoid || app.process_settings.enforce_verification.load();
}

void set_enforce_verification(AppState& app, bool on) {
  // The session module holds its own copy of this flag, so both are set together.
  app.process_settings.enforce_verification = on;
  session::set_enforce_verification(on);
}

void set_share_usage(AppState& app, bool on) {
  app.settings.share_usage = on;
  app.process_settings.share_usage = on;
}

void set_share_diagnostics(AppState& app, bool on) {
  app.settings.share_diagnostics = on;
  app.process_settings.share_diagnostics = on;
}

void set_diagnostics_enabled(AppState& app, bool on) {
  app.settings.diagnostics_enabled = on;
  app.process_settings.setters.set_ledger_enabled(on);
}

// ---------------------------------------------------------------- window and benchmark

std::optional<WindowFit> fit_window_once(AppState& app, const WindowGeometry& g) {
  // Gives no result until the monitor size and window frame are known, and leaves window_fitted
  // unset so that a later call tries again. Once measured, it never runs a second time, even if
  // nothing had to change.
  if (app.settings_page.window_fitted) return std::nullopt;
  if (g.monitor_w <= 0 || g.monitor_h <= 0 || !g.frames_known) return std::nullopt;
  if (g.monitor_w < 200 || g.monitor_h < 200) return std::nullopt;
  app.settings_page.window_fitted = true;
  const float s = std::max(g.pixels_per_point, 0.1f);
  // Monitor sizes are divided by the scale to get points, less a margin. 1920x1080 at 1.5 gives
  // 1272x676. With a frame of 16x39, an inner size of 1400x800 shrinks to 1256x637.
  const float uw = g.monitor_w / s - 8, uh = g.monitor_h / s - 44;
  const float dw = std::max(g.outer_w - g.inner_w, 0.0f), dh = std::max(g.outer_h - g.inner_h, 0.0f);
  const float nw = std::min(g.inner_w, uw - dw), nh = std::min(g.inner_h, uh - dh);
  WindowFit fit;
  // Differences of up to half a point are ignored, so rounding does not resize the window.
  if (g.inner_w - nw > 0.5f || g.inner_h - nh > 0.5f) fit.inner_size = std::pair(nw, nh);
  // Uses the size already reduced; the outer max keeps the top left corner on screen when there is
  // no room to spare.
  const float px = std::max(std::min(g.outer_x, uw - (nw + dw)), 0.0f);
  const float py = std::max(std::min(g.outer_y, uh - (nh + dh)), 0.0f);
  if (std::abs(px - g.outer_x) > 0.5f || std::abs(py - g.outer_y) > 0.5f) fit.outer_pos = std::pair(px, py);
  return fit;
}

}  // namespace vorna::app
