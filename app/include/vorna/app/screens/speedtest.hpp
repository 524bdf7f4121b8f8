#pragma once
// The Speed test overlay's state: the network test's form, run and history with its view and
// export, and the hardware benchmark tab.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/settings/app_settings.hpp"
#include "vorna/speedtest/hardware_bench.hpp"
#include "vorna/speedtest/records.hpp"

namespace vorna::app {

class AppState;

// The built-in speed-test server.
struct SpeedtestServerEntry {
  std::string_view label;
  std::string_view url;
};
inline constexpr SpeedtestServerEntry kSpeedtestServers[] = {
    {"vorna Cloud \u2014 Hetzner", "https://speedtest.vorna.app"}};

// The save step of an export: the file kind and the path field shown when the desktop has no
// save dialog.
struct SpeedtestExport {
  bool html = false;
  std::string path;
};

struct ToolsState {
  uint8_t selected_tab = 0;  // 0 network, 1 hardware
  // The network test's cancel flag (raised by Stop and at exit).
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<speedtest::SpeedtestLive> live = std::make_shared<speedtest::SpeedtestLive>();
  std::shared_ptr<speedtest::SpeedtestHistory> history = std::make_shared<speedtest::SpeedtestHistory>();
  std::shared_ptr<std::atomic<bool>> task_done;  // set while a started task has not been collected

  // Copied from the live record and the history every frame by speedtest_update.
  bool test_running = false;
  uint8_t test_phase = 0;  // 1 connecting, 2 ping, 3 download, 4 upload, 5 done, 6 failed
  double live_bps = 0;
  std::optional<std::string> test_failure;
  std::vector<speedtest::SpeedtestReport> history_copy;
  std::optional<size_t> shown;  // the index of history_copy the measurement card shows

  // The form's own values (the rest are settings) and the history's view.
  bool custom_url = false;
  std::vector<std::string> selected_ifaces;
  std::optional<size_t> selected_row;
  std::string filter_text;
  uint8_t transport_filter = 0;  // 0 all, 1 QUIC, 2 HTTPS
  uint8_t sort_column = 0;       // 0 date, 1 transport, 2 download, 3 upload, 4 ping
  bool sort_desc = true;
  std::optional<SpeedtestExport> export_form;  // the path field, while open

  // The hardware tab.
  std::shared_ptr<speedtest::BenchShared> bench = std::make_shared<speedtest::BenchShared>();
  std::shared_ptr<std::atomic<bool>> bench_stop = std::make_shared<std::atomic<bool>>(false);
  bool bench_running = false;
  std::string bench_stage;
  uint8_t bench_sort = 0;  // 0 as measured, 1 by speed, 2 by name
  uint64_t bench_mib = speedtest::kBenchMib;
};

enum class SpeedtestResultCard : uint8_t { None, Running, Failure, Results };
// While a test runs its progress; else a failure with its text; else the shown result; else none.
SpeedtestResultCard speedtest_result_card(const ToolsState& tools);
// Width of the results card: at least 240, the available width less 60 when that is more.
inline float speedtest_results_width(float available) { return available - 60 > 240 ? available - 60 : 240; }

// ---- the network test ----

// Once per frame: the live record and the history copied, a finished task collected, the shown
// result chosen; a repaint in 120 ms while a run goes on.
void speedtest_update(AppState& app);
// Starts a run with the form's values (server trimmed, the picked Vizezaradare addresses that
// parse); the selection is cleared. Nothing while one runs.
void speedtest_start(AppState& app);
void speedtest_stop(AppState& app);
// The public-address echo service: VORNA_IP_ECHO_URL when set and not blank, else the built-in.
std::string speedtest_echo_url();

// The server box's closed text: the built-in entry's label for its URL, else the URL.
std::string speedtest_server_text(std::string_view server);
// Whether the URL field shows: a custom server, an empty one, or the custom line chosen.
bool speedtest_url_field_shown(const ToolsState& tools, std::string_view server);

// The Vizezaradare picker: whether an address is ticked (all are while none is picked), and a
// tick or untick; unticking while none is picked keeps every other candidate.
bool speedtest_iface_ticked(const std::vector<std::string>& selected, const std::string& address);
void speedtest_iface_toggle(std::vector<std::string>& selected, const std::vector<std::string>& candidates,
                            const std::string& address, bool on);

// ---- the history ----

// "QUIC ×8", "HTTPS · 2×4".
std::string speedtest_report_transport(const speedtest::SpeedtestReport& r);
// The indices of the history that pass the transport and text filters, stably sorted.
std::vector<size_t> speedtest_history_rows(const std::vector<speedtest::SpeedtestReport>& history,
                                           std::string_view filter_text, uint8_t transport_filter,
                                           uint8_t sort_column, bool sort_desc);
// A header click: the sort column flips its direction, another one sorts descending.
void speedtest_sort_by(ToolsState& tools, uint8_t column);
// The transport filter's toggle: the chosen value again clears it.
void speedtest_filter_transport(ToolsState& tools, uint8_t value);
// &, < and > escaped.
std::string escape_html(std::string_view text);
// The whole history as the HTML page, the heading's date from now_ms.
std::string speedtest_history_html(const std::vector<speedtest::SpeedtestReport>& history, uint64_t now_ms);
// Writes the export to path; the notice is "History exported" or the system's error text.
void speedtest_export_to(AppState& app, bool html, const std::string& path);
// An export button: the desktop's save dialog when it has one (a cancel does nothing), else the
// path field opens with the download folder's file name.
void speedtest_export(AppState& app, bool html);

// ---- the hardware tab ----

// One row of the benchmark table.
struct BenchRow {
  std::string label, value;
  double bar = 0;  // bytes per second
  std::string tip;
  bool ceiling = false;
};
// The eight rows (four disk rates, hashing, the cipher, the send and receive ceilings) in the
// order of `sort`: 0 as listed, 1 fastest first, 2 by label bytes; both sorts stable.
std::vector<BenchRow> bench_rows(const settings::BenchReport& r, uint8_t sort);
// The largest of the six measured rates, at least 1; NaN skipped.
double bench_bar_scale(const settings::BenchReport& r);
// How much the write rate sank, in whole percent, when that is over 30 %.
std::optional<int> bench_droop_percent(const settings::DiskBench& d);

// The cipher rates the automatic cipher choice reads now (AES-256-GCM, ChaCha20-Poly1305).
std::pair<double, double> cipher_bench_rates();
// The benchmark's size: VORNA_BENCH_MIB when it reads as a number (kept within 64..65536),
// else 1024.
uint64_t bench_mib_from_env();

// Starts the benchmark in the download folder; nothing while one runs.
void bench_start(AppState& app);
// Once per frame: the stage copied and a finished run's report into the settings (the cipher
// rates follow) or its error kept.
void bench_update(AppState& app);

}  // namespace vorna::app
