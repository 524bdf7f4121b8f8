// The Nubra page's speed test: its run on the runtime with the phase slot, the result taken in,
// and the texts of the window and the Advanced section.
#include "vorna/app/screens/cloud_speedtest.hpp"

#include <algorithm>
#include <cmath>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/state.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::app {

namespace {

rt::Task<void> speedtest_task(cloud::CloudClient c, std::shared_ptr<PhaseSlot> slot,
                              rt::Sender<cloud::CloudResult<cloud::SpeedtestRecord>> tx, RepaintHandle rp) {
  // Named before the await: a temporary inside the awaited call is not kept safely.
  cloud::PhaseCallback on_phase = [slot, rp](std::string_view p) {
    set_speedtest_phase(*slot, p);
    if (rp) rp->request();
  };
  auto r = co_await cloud::cloud_speedtest(c, 4, std::move(on_phase));
  cloud::CloudResult<cloud::SpeedtestRecord> out = cloud::cloud_fail_text("unset");
  if (r) {
    cloud::SpeedtestRecord rec;
    rec.mb = r->mb;
    rec.parallel = r->parallel;
    rec.single_up_bps = r->single_up_bps;
    rec.parallel_up_bps = r->parallel_up_bps;
    rec.single_down_bps = r->single_down_bps;
    rec.parallel_down_bps = r->parallel_down_bps;
    rec.protocol = r->protocol;
    rec.quic_up_bps = r->quic_up_bps;
    out = rec;
  } else {
    out = cloud::cloud_fail(r.error());
  }
  (void)tx.try_send(std::move(out));
  if (rp) rp->request();
}

double in_units(double bps, RateUnit unit) { return unit == RateUnit::Bytes ? bps / 1e6 : bps * 8 / 1e6; }

}  // namespace

CloudSpeedtestState::CloudSpeedtestState() {
  auto [tx, rx] = rt::unbounded_channel<cloud::CloudResult<cloud::SpeedtestRecord>>();
  results_tx = std::move(tx);
  results_rx = std::move(rx);
}

void set_speedtest_phase(PhaseSlot& slot, std::string_view phase) {
  std::lock_guard lk(slot.m);
  slot.text = std::string(phase);
}

std::string read_speedtest_phase(PhaseSlot& slot) {
  std::lock_guard lk(slot.m);
  return slot.text;
}

std::string speedtest_phase_text(std::string_view p) {
  if (p == "up1") return tr_or("cloud.st_phase_up1", "Measuring upload \u2014 1 stream\u2026");
  if (p == "upn")
    return tr_fill("cloud.st_phase_upn", "Measuring upload \u2014 {n} parallel streams\u2026", {{"n", "4"}});
  if (p == "dn1") return tr_or("cloud.st_phase_dn1", "Measuring download \u2014 1 stream\u2026");
  if (p == "dnn")
    return tr_fill("cloud.st_phase_dnn", "Measuring download \u2014 {n} parallel streams\u2026", {{"n", "4"}});
  if (p == "quic") return tr_or("cloud.st_phase_quic", "Measuring QUIC upload\u2026");
  return tr_or("cloud.speedtesting", "testing\u2026");
}

float speedtest_axis_max(const cloud::SpeedtestRecord& r, RateUnit unit) {
  double m = std::max({0.0, in_units(r.parallel_up_bps, unit), in_units(r.parallel_down_bps, unit)});
  if (r.quic_up_bps && !std::isnan(*r.quic_up_bps)) m = std::max(m, in_units(*r.quic_up_bps, unit));
  if (!(m > 980)) return 1000;
  if (m <= 9800) return 10000;
  if (m <= 98000) return 100000;
  return 1000000;
}

std::string speedtest_ago_text(int64_t at, int64_t now) {
  if (at <= 0) return tr_or("cloud.ago_earlier", "earlier");
  const int64_t d = now - at;
  if (d < 3600) return tr_or("cloud.ago_now", "just now");
  if (d < 86400) return tr_fill("cloud.ago_hours", "{n} h ago", {{"n", std::to_string(d / 3600)}});
  return tr_fill("cloud.ago_days", "{n} days ago", {{"n", std::to_string(d / 86400)}});
}

std::string stored_speedtest_text(const std::optional<cloud::SpeedtestRecord>& r, int64_t now) {
  if (!r)
    return tr_or("cloud.st_record_none",
                 "No measurement stored for this server yet \u2014 run the Speedtest; its result steers the next uploads.");
  return tr_fill("cloud.st_record", "Measured {ago} over {proto}: 1\u00D7 {one}, {n}\u00D7 {many}, QUIC {quic}",
                 {{"ago", speedtest_ago_text(r->at, now)},
                  {"proto", r->protocol.value_or("HTTPS")},
                  {"one", format_rate(r->single_up_bps)},
                  {"n", std::to_string(r->parallel == 0 ? 1 : r->parallel)},
                  {"many", format_rate(r->parallel_up_bps)},
                  {"quic", r->quic_up_bps ? format_rate(*r->quic_up_bps) : tr_or("cloud.st_not_measured", "not measured")}});
}

std::optional<uint8_t> http_mode_change(uint8_t current, uint8_t picked) {
  const uint8_t cur = current == kHttpModeUnset ? 2 : current;
  if (picked == cur) return std::nullopt;
  return picked;
}

void start_cloud_speedtest(AppState& app) {
  CloudSpeedtestState& st = app.cloud_speedtest;
  if (st.running) return;
  st.open = true;
  st.running = true;
  st.result.reset();
  st.error.reset();
  set_speedtest_phase(*st.phase, "");
  auto h = rt::spawn(app.runtime->executor(), speedtest_task(cloud_tab_client(app.cloud_tab, cloud_server_url(app)), st.phase, st.results_tx, app.repaint));
  st.task = h.abort_handle();
  h.detach();
}

bool cloud_speedtest_shown(const AppState& app) {
  return app.cloud_speedtest.open && app.page == Page::Cloud && !any_overlay(app) && app.cloud_tab.view == 0;
}

void close_cloud_speedtest(AppState& app) {
  CloudSpeedtestState& st = app.cloud_speedtest;
  if (st.running) st.task.abort();
  st.running = false;
  st.open = false;
}

void cloud_speedtest_step(AppState& app) {
  CloudSpeedtestState& st = app.cloud_speedtest;
  while (auto r = st.results_rx.try_recv()) {
    if (!st.running) continue;  // closed: the late result is dropped
    st.running = false;
    if (*r) st.result = **r;
    else st.error = cloud::cloud_error_text(r->error());
    app.cloud_tab.reload_stored_record = true;
  }
}

}  // namespace vorna::app
