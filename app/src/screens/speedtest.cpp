#include "vorna/app/screens/speedtest.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>

#include <boost/asio/ip/address.hpp>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/env.hpp"
#include "vorna/speedtest/history_csv.hpp"
#include "vorna/speedtest/run.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace vorna::app {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

SpeedtestHistoryEntry entry_of(const speedtest::SpeedtestReport& r) {
  return SpeedtestHistoryEntry{.time_ms = r.finished_at,
                               .download = r.download_bps,
                               .upload = r.upload_bps,
                               .rtt_ms = r.ping_ms,
                               .streams = r.streams,
                               .links = r.links.size(),
                               .https = r.tls_plane,
                               .multi_link = r.vizezaradare};
}

std::string link_names(const speedtest::SpeedtestReport& r, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < r.links.size(); ++i) {
    if (i) out += sep;
    out += r.links[i].label;
  }
  return out;
}

std::string mbps(double bps, int decimals) { return speedtest::fixed_decimals(bps * 8 / 1'000'000, decimals); }

}  // namespace

SpeedtestResultCard speedtest_result_card(const ToolsState& tools) {
  if (tools.test_running) return SpeedtestResultCard::Running;
  if (tools.test_phase == 6) return tools.test_failure ? SpeedtestResultCard::Failure : SpeedtestResultCard::None;
  if (tools.shown && *tools.shown < tools.history_copy.size()) return SpeedtestResultCard::Results;
  return SpeedtestResultCard::None;
}

// ---------------------------------------------------------------- the run

void speedtest_update(AppState& app) {
  ToolsState& t = app.tools;
  {
    std::lock_guard lk(t.live->m);
    t.test_phase = static_cast<uint8_t>(t.live->phase);
    t.live_bps = t.live->live_bps;
    t.test_failure = t.live->error;
  }
  t.test_running = t.test_phase >= 1 && t.test_phase <= 4;
  if (t.test_running && app.repaint) app.repaint->request_after(std::chrono::milliseconds(120));
  if (!t.test_running && t.task_done && t.task_done->load()) t.task_done.reset();
  {
    std::lock_guard lk(t.history->m);
    t.history_copy = t.history->reports;
  }
  t.shown.reset();
  if (t.test_running) return;
  if (t.selected_row && *t.selected_row < t.history_copy.size()) t.shown = t.selected_row;
  else if (t.test_phase == 5 && !t.history_copy.empty()) t.shown = 0;
}

std::string speedtest_echo_url() {
  if (auto v = env_get("VORNA_IP_ECHO_URL"); v && !trimmed(*v).empty()) return trimmed(*v);
  return std::string(speedtest::kDefaultEchoUrl);
}

void speedtest_start(AppState& app) {
  ToolsState& t = app.tools;
  if (t.test_running || !app.runtime) return;
  t.selected_row.reset();
  speedtest::SpeedtestRequest req;
  req.server_url = trimmed(app.settings.speedtest_server);
  req.tls_plane = app.settings.speedtest_https;
  req.streams = app.settings.speedtest_streams;
  req.secs = app.settings.speedtest_secs;
  req.vizezaradare = app.settings.speedtest_vizezaradare;
  if (req.vizezaradare)
    for (const std::string& a : t.selected_ifaces) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(a, ec);
      if (!ec) req.link_addrs.push_back(addr);
    }
  req.live = t.live;
  req.cancel = t.stop;
  req.http = speedtest::http_client_getters();
  req.echo_url = speedtest_echo_url();
  {
    // The frame that follows shows the run at once.
    std::lock_guard lk(t.live->m);
    t.live->phase = speedtest::SpeedtestPhase::Connecting;
    t.live->error.reset();
  }
  t.test_running = true;
  t.test_phase = 1;
  auto done = std::make_shared<std::atomic<bool>>(false);
  t.task_done = done;
  RepaintHandle repaint = app.repaint;
  auto task = [](speedtest::SpeedtestRequest req, std::shared_ptr<speedtest::SpeedtestHistory> history,
                 RepaintHandle repaint, std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
    co_await speedtest::run_speedtest_task(std::move(req), std::move(history), [repaint] {
      if (repaint) repaint->request();
    });
    done->store(true);
    if (repaint) repaint->request();
  };
  rt::spawn(app.runtime->executor(), task(std::move(req), t.history, repaint, done)).detach();
}

void speedtest_stop(AppState& app) { app.tools.stop->store(true); }

std::string speedtest_server_text(std::string_view server) {
  for (const auto& e : kSpeedtestServers)
    if (server == e.url) return std::string(e.label);
  return std::string(server);
}

bool speedtest_url_field_shown(const ToolsState& tools, std::string_view server) {
  if (tools.custom_url || server.empty()) return true;
  for (const auto& e : kSpeedtestServers)
    if (server == e.url) return false;
  return true;
}

bool speedtest_iface_ticked(const std::vector<std::string>& selected, const std::string& address) {
  return selected.empty() || std::find(selected.begin(), selected.end(), address) != selected.end();
}

void speedtest_iface_toggle(std::vector<std::string>& selected, const std::vector<std::string>& candidates,
                            const std::string& address, bool on) {
  if (on) {
    selected.push_back(address);
    return;
  }
  if (selected.empty()) {
    for (const std::string& c : candidates)
      if (c != address) selected.push_back(c);
    return;
  }
  std::erase(selected, address);
}

// ---------------------------------------------------------------- the history

std::string speedtest_report_transport(const speedtest::SpeedtestReport& r) {
  return speedtest_transport_label(entry_of(r));
}

std::vector<size_t> speedtest_history_rows(const std::vector<speedtest::SpeedtestReport>& history,
                                           std::string_view filter_text, uint8_t transport_filter,
                                           uint8_t sort_column, bool sort_desc) {
  const std::string needle = lower(trimmed(filter_text));
  std::vector<size_t> rows;
  for (size_t i = 0; i < history.size(); ++i) {
    const auto& r = history[i];
    if ((transport_filter == 1 && r.tls_plane) || (transport_filter == 2 && !r.tls_plane)) continue;
    if (!needle.empty()) {
      const std::string line = format_local_time(static_cast<int64_t>(r.finished_at)) + " " +
                               speedtest_report_transport(r) + " " + link_names(r, "+") + " " + r.my_ip.value_or("");
      if (lower(line).find(needle) == std::string::npos) continue;
    }
    rows.push_back(i);
  }
  std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
    return speedtest_history_less(entry_of(history[a]), entry_of(history[b]), sort_column, sort_desc);
  });
  return rows;
}

void speedtest_sort_by(ToolsState& tools, uint8_t column) {
  if (tools.sort_column == column) {
    tools.sort_desc = !tools.sort_desc;
  } else {
    tools.sort_column = column;
    tools.sort_desc = true;
  }
}

void speedtest_filter_transport(ToolsState& tools, uint8_t value) {
  tools.transport_filter = tools.transport_filter == value ? 0 : value;
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string speedtest_history_html(const std::vector<speedtest::SpeedtestReport>& history, uint64_t now_ms) {
  const std::string h = escape_html(tr("speedtest.history"));
  std::string o = "<!doctype html><html><head><meta charset=\"utf-8\"><title>vorna \u2014 " + h + "</title><style>";
  o += "body{font-family:'Segoe UI',system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}h1{font-size:20px} "
       ".sub{color:#777;font-size:12px;margin-bottom:14px}table{border-collapse:collapse;width:100%;background:#fff;"
       "font-size:13px}th,td{border:1px solid #ddd;padding:6px 10px;text-align:left;vertical-align:top}th{background:"
       "#f0f0f0;font-weight:600} td.n{text-align:right;white-space:nowrap}tr:nth-child(even) td{background:#f7f9fc}";
  o += "</style></head><body><h1>\u26A1 vorna \u2014 " + h + "</h1><div class=\"sub\">" +
       speedtest::format_timestamp(now_ms) + "</div><table><tr>";
  for (const std::string& th :
       {escape_html(tr("speedtest.title")), escape_html(tr("speedtest.server")), escape_html(tr("speedtest.transport")),
        escape_html(tr("speedtest.seconds")), std::string("Vizezaradare"), std::string("IP"),
        escape_html(tr("speedtest.rtt")), escape_html(tr("speedtest.download") + " (Mbps)"),
        escape_html(tr("speedtest.upload") + " (Mbps)"), escape_html(tr("speedtest.links"))})
    o += "<th>" + th + "</th>";
  o += "</tr>\n";
  auto td = [&](const std::string& s) { o += "<td>" + s + "</td>"; };
  auto tdn = [&](const std::string& s) { o += "<td class=\"n\">" + s + "</td>"; };
  for (const auto& r : history) {
    o += "<tr>";
    td(speedtest::format_timestamp(r.finished_at));
    td(escape_html(r.server));
    td(speedtest_report_transport(r));
    tdn(std::to_string(r.secs) + " s");
    if (!r.vizezaradare) {
      td("\u2014");
    } else {
      std::string names;
      for (size_t i = 0; i < r.links.size(); ++i) names += (i ? " + " : "") + escape_html(r.links[i].label);
      td(names.empty() ? "MC" : "MC: " + names);
    }
    td(r.my_ip ? escape_html(*r.my_ip) : "\u2014");
    tdn(r.ping_ms ? speedtest::fixed_decimals(*r.ping_ms, 0) : "");
    tdn(mbps(r.download_bps, 1));
    tdn(mbps(r.upload_bps, 1));
    std::string per;
    for (size_t i = 0; i < r.links.size(); ++i)
      per += (i ? "<br>" : "") + escape_html(r.links[i].label) + " \u2193" + mbps(r.links[i].download_bps, 1) + " \u2191" +
             mbps(r.links[i].upload_bps, 1);
    td(per.empty() ? "\u2014" : per);
    o += "</tr>\n";
  }
  o += "</table></body></html>";
  return o;
}

void speedtest_export_to(AppState& app, bool html, const std::string& path) {
  const std::string text = html ? speedtest_history_html(app.tools.history_copy, static_cast<uint64_t>(app.time->wall_ms()))
                                : speedtest::speedtest_history_csv(app.tools.history_copy);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  int err = f ? 0 : errno;
  if (f) {
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (!f) err = errno ? errno : EIO;
  }
  if (err == 0) set_flash(app, tr("speedtest.exported"));
  else set_flash(app, path + ": " + std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
}

void speedtest_export(AppState& app, bool html) {
  const std::string name = html ? "vorna-speedtest.html" : "vorna-speedtest.csv";
  if (app.desktop && app.desktop->has_save_dialog()) {
    auto path = app.desktop->pick_save_file(name, html ? "HTML" : "CSV", html ? "html" : "csv");
    if (path) speedtest_export_to(app, html, *path);
    return;
  }
  const std::string dir = default_download_folder(app);
  app.tools.export_form = SpeedtestExport{html, dir.empty() ? name : (std::filesystem::path(dir) / name).string()};
}

// ---------------------------------------------------------------- the hardware tab

namespace {

// min and max that skip a NaN operand.
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

std::string with_iops(double bps, double iops) {
  return format_rate(bps) + " (" + speedtest::fixed_decimals(iops, 0) + " IOPS)";
}

}  // namespace

std::vector<BenchRow> bench_rows(const settings::BenchReport& r, uint8_t sort) {
  const settings::DiskBench& d = r.disk;
  const double send = nan_min(nan_min(d.read_bps, r.hash_bps), r.crypto_bps);
  const double recv = nan_min(nan_min(d.write_bps, r.hash_bps), r.crypto_bps);
  auto joined = [](const char* a, const char* b) { return tr(a) + " \u00B7 " + tr(b); };
  std::vector<BenchRow> rows = {
      {joined("bench.disk_seq", "bench.write"), format_rate(d.write_bps), d.write_bps, tr("bench.tip_seq_write")},
      {joined("bench.disk_seq", "bench.read"), format_rate(d.read_bps), d.read_bps, tr("bench.tip_seq_read")},
      {joined("bench.disk_rand", "bench.read"), with_iops(d.rand_read_bps, d.rand_read_iops), d.rand_read_bps,
       tr("bench.tip_rand_read")},
      {joined("bench.disk_rand", "bench.write"), with_iops(d.rand_write_bps, d.rand_write_iops), d.rand_write_bps,
       tr("bench.tip_rand_write")},
      {"BLAKE3", format_rate(r.hash_bps), r.hash_bps, tr("bench.tip_hash")},
      {tr("bench.crypto_row"), format_rate(r.crypto_bps), r.crypto_bps, tr("bench.tip_crypto")},
      {tr("bench.send_ceiling"), "\u2248 " + format_rate(send), send, tr("bench.tip_send_ceiling"), true},
      {tr("bench.recv_ceiling"), "\u2248 " + format_rate(recv), recv, tr("bench.tip_recv_ceiling"), true},
  };
  if (sort == 1)
    std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.bar > b.bar; });
  else if (sort == 2)
    std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.label < b.label; });
  return rows;
}

double bench_bar_scale(const settings::BenchReport& r) {
  const settings::DiskBench& d = r.disk;
  double m = 1.0;
  for (double v : {d.write_bps, d.read_bps, d.rand_read_bps, d.rand_write_bps, r.hash_bps, r.crypto_bps}) m = nan_max(m, v);
  return m;
}

std::optional<int> bench_droop_percent(const settings::DiskBench& d) {
  if (!(d.write_head_bps > 0)) return std::nullopt;
  const double droop = std::max(1 - d.write_tail_bps / d.write_head_bps, 0.0);
  if (!(droop > 0.3)) return std::nullopt;
  return static_cast<int>(std::lround(droop * 100));
}

std::pair<double, double> cipher_bench_rates() {
  const transport::BenchRates r = transport::bench_rates();
  return {r.crypto_bps, r.crypto_chacha_bps};
}

uint64_t bench_mib_from_env() {
  const auto v = env_get("VORNA_BENCH_MIB");
  if (!v) return speedtest::kBenchMib;
  const std::string t = trimmed(*v);
  if (t.empty() || t.size() > 12 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return speedtest::kBenchMib;
  return speedtest::clamp_bench_mib(std::stoull(t));
}

void bench_start(AppState& app) {
  ToolsState& t = app.tools;
  if (t.bench_running || !app.runtime) return;
  app.settings_page.bench_error.reset();
  t.bench_stop->store(false);
  t.bench_running = true;
  t.bench_mib = bench_mib_from_env();
  {
    std::lock_guard lk(t.bench->m);
    t.bench->phase = "disk";
    t.bench->result.reset();
  }
  t.bench_stage = "disk";
  std::string dir = default_download_folder(app);
  RepaintHandle repaint = app.repaint;
  rt::spawn(app.runtime->executor(), speedtest::run_hardware_benchmark(
                                         std::move(dir), t.bench, t.bench_stop,
                                         [repaint] {
                                           if (repaint) repaint->request();
                                         },
                                         t.bench_mib))
      .detach();
}

void bench_update(AppState& app) {
  ToolsState& t = app.tools;
  if (!t.bench_running) return;
  std::optional<std::variant<settings::BenchReport, std::string>> outcome;
  {
    std::lock_guard lk(t.bench->m);
    t.bench_stage = t.bench->phase;
    outcome = std::exchange(t.bench->result, std::nullopt);
  }
  if (!outcome) {
    if (app.repaint) app.repaint->request_after(std::chrono::milliseconds(120));
    return;
  }
  t.bench_running = false;
  // The settings page's hand-over stores the report and feeds the cipher rates.
  {
    std::lock_guard lk(app.settings_page.bench_result->mu);
    if (auto* r = std::get_if<settings::BenchReport>(&*outcome)) app.settings_page.bench_result->result = *r;
    else app.settings_page.bench_result->result = std::get<std::string>(*outcome);
  }
  take_bench_result(app);
}

}  // namespace vorna::app
