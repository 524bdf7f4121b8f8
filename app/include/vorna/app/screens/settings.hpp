#pragma once
// The Settings page's logic: the changes of its fields that reach beyond the record (the
// interface language, the process-wide units, the post-quantum policy), the Connection
// section's derived rows, the signaling-URL check, the diagnostics summary and clear, the
// profile reset and the per-profile reload, the window fit and the benchmark hand-over.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/app/state.hpp"

namespace vorna::app {

// The formatters' unit choices from the process-wide values.
void apply_unit_choices(const settings::ProcessSettings& ps);

// The settings keys of the units in use: "mbps" or "mbs"; "mb", "gb" or "mib".
std::string speed_units_key(const AppState& app);
std::string storage_units_key(const AppState& app);
// Units chosen by those keys: the process-wide values and the formatters.
void set_units(AppState& app, std::string_view speed, std::string_view storage);

// The record's language made the interface language.
void apply_language(AppState& app);

// ---- the Connection section ----

enum class RoutePolicy : uint8_t { Automatic = 0, DirectOnly = 1, RelayOnly = 2, TurnOnly = 3 };
// force_turn wins over relay, relay over no_fallback.
RoutePolicy route_policy_of(const settings::SettingsState& st);
// The three flags of the policy, the others cleared.
void write_route_policy(settings::SettingsState& st, RoutePolicy p);

// What the post-quantum row shows: Require under Paranoid, else the VORNA_PQ override, else
// the stored value; overridden when that differs from the stored value.
enum class PqNote : uint8_t { None, Paranoid, Environment };
struct PqRow {
  settings::PqPolicy shown = settings::PqPolicy::Prefer;
  bool overridden = false;
  PqNote note = PqNote::None;
  bool off_warning = false;  // the red warning under the row
};
PqRow pq_row(const settings::SettingsState& st, std::optional<settings::SecurityLevel> level,
             std::optional<settings::PqPolicy> env);
PqRow pq_row(const AppState& app);
// A choice of the (not overridden) row: stored and pushed to the process at once.
void choose_pq(AppState& app, settings::PqPolicy p);

// Vizezaradare switched: on with Auto transport picks QUIC.
void vizezaradare_changed(settings::SettingsState& st);

// The picker's entries: usable, physical IPv4 addresses, and IPv6 ones only of adapters with
// no such IPv4 address, in list order.
std::vector<LocalIface> bondable_ifaces(const std::vector<LocalIface>& all);
// Checking appends the address, unchecking removes every copy of it.
void set_iface_selected(std::vector<std::string>& selected, const std::string& address, bool on);
// The adapter list, re-read when 2 s have passed since the last read (`read` gives the list).
void refresh_local_ifaces(AppState& app, const std::function<std::vector<LocalIface>()>& read);
std::vector<LocalIface> system_local_ifaces();

// The compression switch: on restores the remembered codec, off keeps it remembered.
void set_compression(settings::SettingsState& st, bool on);
// The codec the combo shows: the one in use, or the remembered one while off.
settings::CompressCodec shown_codec(const settings::SettingsState& st);
void choose_codec(settings::SettingsState& st, settings::CompressCodec codec);

// ---- the signaling server ----

// The signaling server's HTTP base for requests that carry the account's token: none unless
// the URL is a ws:// or wss:// URL the token may go to (loopback, or wss:// to a built-in or
// listed host). Trailing "/" and then "/ws" are dropped; "wss" becomes "https", "ws" "http".
std::optional<std::string> check_signal_url(std::string_view url);

// ---- the Security and Privacy sections ----

// The shown level is adopted as the chosen one when none is chosen or it differs.
void adopt_security_level(AppState& app, settings::SecurityLevel shown);
// The enforce row's box: on under Paranoid, else the process-wide value; its change.
bool enforce_shown(const AppState& app, settings::SecurityLevel shown);
void set_enforce_verification(AppState& app, bool on);
void set_share_usage(AppState& app, bool on);
void set_share_diagnostics(AppState& app, bool on);
void set_diagnostics_enabled(AppState& app, bool on);

// Rows pending in the ledger buffer, then the active account's ledger files: their sizes and
// times, and their rows (read and unsealed only when new or of a new size).
DiagnosticsSummary compute_diagnostics_summary(Instant now);
// The cached summary, recomputed when none or at least 3 s old.
const DiagnosticsSummary& diagnostics_summary(AppState& app);
// "{n} record(s) · {size} · since {date}", or "Nothing recorded yet." when n is 0; the date is
// the UTC day of `oldest`, else of `now_unix`.
std::string diagnostics_summary_text(const DiagnosticsSummary& s, uint64_t now_unix);
// The clear confirmation's text of the cached summary (0 records when none).
std::string diagnostics_clear_text(const AppState& app);
// "YYYY-MM-DD" of Unix seconds, UTC.
std::string utc_date(uint64_t unix_secs);
// Drops the pending rows, the cached salt and the row counts, deletes the ledger files, the salt
// and the writers' leftovers; a notice with the first failure or "Local diagnostics cleared.".
void clear_local_diagnostics(AppState& app);

// ---- the profile ----

// The reset is offered for the active account's profile that no held key opens.
bool profile_reset_offered(const AppState& app);
// The confirmed reset: the profile's files deleted and the profile loaded afresh; a failure
// becomes a notice and changes nothing else.
void confirm_profile_reset(AppState& app);
// Every per-profile state rebuilt from the active account's profile: settings put back to
// their built-in values and then the profile's file applied, the diagnostics summary dropped.
void reload_profile_state(AppState& app);
// Once per frame: a reload when the active account or the held key's generation changed.
bool reload_profile_if_changed(AppState& app);

// ---- the window ----

struct WindowGeometry {
  float monitor_w = 0, monitor_h = 0;    // 0: unknown
  float inner_x = 0, inner_y = 0, inner_w = 0, inner_h = 0;
  float outer_x = 0, outer_y = 0, outer_w = 0, outer_h = 0;
  bool frames_known = true;
  float pixels_per_point = 1;
};
struct WindowFit {
  std::optional<std::pair<float, float>> inner_size;
  std::optional<std::pair<float, float>> outer_pos;
};
// Once per window: the size and place that fit the monitor (both none when it fits already);
// none while the monitor or the frames are not known yet, the fit then still to do.
std::optional<WindowFit> fit_window_once(AppState& app, const WindowGeometry& g);

// Takes a finished hardware benchmark: an error is kept beside the previous report; a report
// goes into the settings (saved with them) and its cipher rates to the automatic cipher choice.
void take_bench_result(AppState& app);

}  // namespace vorna::app
