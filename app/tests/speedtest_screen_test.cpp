// The speed-test overlay's logic: which result the measurement card shows, the history's
// filter and sort, both exports, the Vizezaradare picker, and the benchmark table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "app_fixture.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/speedtest.hpp"
#include "vorna/speedtest/history_csv.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::app {
namespace {

using speedtest::SpeedtestReport;
using testing::AppFixture;

// Milliseconds, so the additions of 1000 in the tests place runs one second apart.
constexpr uint64_t kT0 = 1'741'370'649'000;  // 2025-03-07 18:04:09 UTC

// Builds a finished run with the fields the tests compare. Upload is half of download; the
// address, the links and the Vizezaradare flag keep their defaults, and a test sets them where it
// needs them.
SpeedtestReport report(uint64_t at, double down, std::optional<double> ping, bool https, uint64_t streams = 8) {
  SpeedtestReport r;
  r.finished_at = at;
  r.download_bps = down;
  r.upload_bps = down / 2;
  r.ping_ms = ping;
  r.tls_plane = https;
  r.streams = streams;
  r.secs = 10;
  r.server = "https://speedtest.vorna.app";
  return r;
}

// Opened as binary so that line ends are compared as they were written. A file that cannot be
// opened gives an empty string, which callers have to rule out themselves.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(SpeedtestScreen, HistoryRowsFilterAndSortStably) {
  // The rows are also searched by their date as text, which depends on the time zone. tzset() must
  // follow the change of TZ so that the C library takes it up.
  testsupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  // Newest first, as the run leaves them.
  std::vector<SpeedtestReport> h = {report(kT0 + 3000, 50e6, 9.0, false), report(kT0 + 2000, 80e6, std::nullopt, true, 4),
                                    report(kT0 + 1000, 50e6, 20.0, false), report(kT0, 10e6, 4.0, true, 2)};
  // Four streams over two links give the label "2×2" that one of the filters searches for.
  h[1].vizezaradare = true;
  h[1].links = {{"eth0", 1, 1}, {"wlan0", 1, 1}};
  h[3].my_ip = "203.0.113.7";
  // The expected rows are indices into h, not copies. Transport 0 shows everything, 1 QUIC and 2
  // HTTPS; column 0 is the time, 1 the transport text, 2 the download and 4 the ping. The
  // downloads are 50, 80, 50 and 10 Mbit/s: runs 0 and 2 tie and keep that order in both
  // directions, so descending is not simply ascending reversed. A missing ping ranks above every
  // number, hence last ascending and first descending.
  struct Case {
    const char* name;
    std::string filter;
    uint8_t transport, column;
    bool desc;
    std::vector<size_t> rows;
  } cases[] = {
      {"newest first", "", 0, 0, true, {0, 1, 2, 3}},
      {"oldest first", "", 0, 0, false, {3, 2, 1, 0}},
      {"quic in capitals with blanks", "  QUIC ", 0, 0, true, {0, 2}},
      {"a link name", "wlan", 0, 0, true, {1}},
      {"the address", "203.0.113", 0, 0, true, {3}},
      {"the bonded label", "https \u00B7 2\u00D72", 0, 0, true, {1}},
      {"the date", "07.03", 0, 0, true, {0, 1, 2, 3}},
      {"nothing matches", "ftp", 0, 0, true, {}},
      {"HTTPS only", "", 2, 0, true, {1, 3}},
      {"QUIC only", "", 1, 0, true, {0, 2}},
      {"equal downloads keep their order", "", 0, 2, true, {1, 0, 2, 3}},
      {"download ascending", "", 0, 2, false, {3, 0, 2, 1}},
      {"no ping is last ascending", "", 0, 4, false, {3, 0, 2, 1}},
      {"no ping is first descending", "", 0, 4, true, {1, 2, 0, 3}},
      {"by transport text", "", 0, 1, false, {1, 3, 0, 2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(speedtest_history_rows(h, c.filter, c.transport, c.column, c.desc), c.rows) << c.name;
}

TEST(SpeedtestScreen, HeaderClicksAndTransportToggles) {
  ToolsState t;
  // The state starts sorted by column 0, descending, so a click on that same header turns the
  // direction round. A click on another header changes the column and starts descending again.
  speedtest_sort_by(t, 0);
  EXPECT_FALSE(t.sort_desc) << "the sort column flips";
  speedtest_sort_by(t, 3);
  EXPECT_EQ(t.sort_column, 3);
  EXPECT_TRUE(t.sort_desc) << "another column sorts descending";
  speedtest_filter_transport(t, 2);
  EXPECT_EQ(t.transport_filter, 2);
  speedtest_filter_transport(t, 1);
  EXPECT_EQ(t.transport_filter, 1);
  // The transport buttons switch: choosing the active one a second time returns to 0, no filter.
  speedtest_filter_transport(t, 1);
  EXPECT_EQ(t.transport_filter, 0) << "the chosen one again shows all";
}

TEST(SpeedtestScreen, MeasurementCardFollowsPhaseSelectionAndFailure) {
  AppFixture f;
  ToolsState& t = f.app->tools;
  // Sets what a running measurement would report, under the mutex that guards it. Leaving out the
  // error clears the one from an earlier call, so no step inherits a failure text.
  auto set = [&](speedtest::SpeedtestPhase phase, std::optional<std::string> error = std::nullopt) {
    std::lock_guard lk(t.live->m);
    t.live->phase = phase;
    t.live->error = std::move(error);
  };
  {
    // The block ends the lock before speedtest_update runs; the update must not be called with
    // this mutex still held here.
    std::lock_guard lk(t.history->m);
    t.history->reports = {report(kT0 + 1000, 50e6, 9.0, false), report(kT0, 10e6, 4.0, true)};
  }
  speedtest_update(*f.app);
  EXPECT_EQ(speedtest_result_card(t), SpeedtestResultCard::None) << "idle shows nothing";
  set(speedtest::SpeedtestPhase::Done);
  speedtest_update(*f.app);
  EXPECT_EQ(t.shown, std::optional<size_t>(0)) << "a finished run shows the newest";
  t.selected_row = 1;
  speedtest_update(*f.app);
  EXPECT_EQ(t.shown, std::optional<size_t>(1));
  // The list has two entries, so row 7 does not exist and the newest run is shown instead of an
  // index past the end.
  t.selected_row = 7;
  speedtest_update(*f.app);
  EXPECT_EQ(t.shown, std::optional<size_t>(0)) << "a row outside the list is not shown";
  set(speedtest::SpeedtestPhase::Upload);
  // The number of repaint requests so far, so that the check below counts just the one made by the
  // next update. While a run is active the update asks for another frame after 120 ms, and no old
  // result is shown.
  const size_t delays = f.repaint->delays.size();
  speedtest_update(*f.app);
  EXPECT_EQ(speedtest_result_card(t), SpeedtestResultCard::Running);
  EXPECT_FALSE(t.shown);
  EXPECT_EQ(f.repaint->delays.size(), delays + 1);
  EXPECT_EQ(f.repaint->delays.back(), std::chrono::milliseconds(120));
  // A valid selection on purpose: it shows that the failure has priority and not merely that
  // nothing was selected.
  t.selected_row = 1;
  set(speedtest::SpeedtestPhase::Failed, "connect: refused");
  speedtest_update(*f.app);
  EXPECT_EQ(speedtest_result_card(t), SpeedtestResultCard::Failure) << "the failure wins over a selected row";
  set(speedtest::SpeedtestPhase::Failed);
  speedtest_update(*f.app);
  EXPECT_EQ(speedtest_result_card(t), SpeedtestResultCard::None) << "a failure without text: an empty card";
  set(speedtest::SpeedtestPhase::Idle);
  speedtest_update(*f.app);
  // Idle showed nothing at the top of the test, when no row was selected. With a selection, the
  // same phase shows that row.
  EXPECT_EQ(t.shown, std::optional<size_t>(1)) << "idle after a cancel shows the selected row";
}

TEST(SpeedtestScreen, ServerBoxAndUrlField) {
  ToolsState t;
  const std::string builtin(kSpeedtestServers[0].url);
  EXPECT_EQ(speedtest_server_text(builtin), std::string(kSpeedtestServers[0].label));
  // An address that is not in the built-in list has no label and is shown as it is.
  EXPECT_EQ(speedtest_server_text("http://127.0.0.1:9"), "http://127.0.0.1:9");
  EXPECT_FALSE(speedtest_url_field_shown(t, builtin));
  EXPECT_TRUE(speedtest_url_field_shown(t, ""));
  // The comparison with the built-in address is exact, so one added slash already makes it a
  // custom one.
  EXPECT_TRUE(speedtest_url_field_shown(t, builtin + "/"));
  t.custom_url = true;
  EXPECT_TRUE(speedtest_url_field_shown(t, builtin)) << "the custom line shows the field with the built-in URL";
}

TEST(SpeedtestScreen, InterfacePickerTicksAndUnticks) {
  const std::vector<std::string> all = {"192.168.1.20", "10.0.0.5", "172.16.0.9"};
  // An empty selection stands for all addresses, not for none. The steps below depend on that
  // double meaning.
  std::vector<std::string> sel;
  for (const auto& a : all) EXPECT_TRUE(speedtest_iface_ticked(sel, a)) << "none picked: all ticked";
  // Unticking from the empty state has to write out the others first: three addresses less one
  // leaves two in the selection.
  speedtest_iface_toggle(sel, all, "10.0.0.5", false);
  EXPECT_EQ(sel, (std::vector<std::string>{"192.168.1.20", "172.16.0.9"}));
  EXPECT_FALSE(speedtest_iface_ticked(sel, "10.0.0.5"));
  // A box ticked again goes to the end, so the selection keeps the order of the clicks and not
  // that of the full list.
  speedtest_iface_toggle(sel, all, "10.0.0.5", true);
  EXPECT_EQ(sel, (std::vector<std::string>{"192.168.1.20", "172.16.0.9", "10.0.0.5"}));
  speedtest_iface_toggle(sel, all, "192.168.1.20", false);
  speedtest_iface_toggle(sel, all, "172.16.0.9", false);
  // Removing the last entry empties the selection, which again reads as all ticked. The picker can
  // therefore not reach a state with no interface.
  speedtest_iface_toggle(sel, all, "10.0.0.5", false);
  EXPECT_TRUE(sel.empty()) << "the last one unticked: every box ticked again";
  for (const auto& a : all) EXPECT_TRUE(speedtest_iface_ticked(sel, a));
}

// Four entries that touch every cell rule of the two exports.
std::vector<SpeedtestReport> export_fixture() {
  std::vector<SpeedtestReport> h;
  // The first entry is the plain QUIC run; its server text holds quotes, an ampersand and angle
  // brackets, characters that need care in HTML or CSV.
  SpeedtestReport a = report(kT0, 125'000'000, 12.4, false);
  a.server = "https://st.example/\"q\"&<x>";
  a.my_ip = "203.0.113.7";
  h.push_back(a);
  // A run without a ping, so the exports have to deal with an empty value. One link name contains
  // angle brackets.
  SpeedtestReport b = report(kT0 - 60'000, 10'000'625, std::nullopt, true, 4);
  b.links = {{"eth0", 5'000'000, 2'500'000}, {"wl<an>", 5'000'625, 2'500'000}};  // links, no Vizezaradare flag
  h.push_back(b);
  // A bonded run with both links listed. One name begins with an equals sign, which spreadsheet
  // programs take for a formula, and the address is IPv6.
  SpeedtestReport c = report(kT0 - 120'000, 1'000'000, 0.5, false, 8);
  c.vizezaradare = true;
  c.links = {{"=cmd", 500'000, 250'000}, {"wlan0", 500'000, 250'000}};
  c.my_ip = "2001:db8::1";
  h.push_back(c);
  // The reverse of the second entry: the flag is set but no links are listed. Its speed is zero.
  SpeedtestReport d = report(kT0 - 180'000, 0, 1.5, true, 1);
  d.vizezaradare = true;
  h.push_back(d);
  return h;
}

TEST(SpeedtestScreen, HtmlExportEqualsItsGoldenFile) {
  // Time zone and language are both fixed, and the time of export is passed in, since the page
  // must match the stored file byte for byte.
  testsupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  set_language("en");
  const std::string html = speedtest_history_html(export_fixture(), kT0 + 5000);
  const std::string golden = read_all(std::filesystem::path(VORNA_APP_I18N_DIR) / ".." / "tests" / "golden" /
                                      "speedtest-history.html");
  // A golden file that is missing reads as empty; this check reports that directly instead of as a
  // large difference.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(html, golden);
  // Ampersand and angle brackets are replaced, while double quotes stay as they are.
  EXPECT_EQ(escape_html("a&b <c> \"d\""), "a&amp;b &lt;c&gt; \"d\"");
}

TEST(SpeedtestScreen, ExportWritesEveryEntryOrReportsTheSystemError) {
  AppFixture f;
  testsupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  f.app->tools.history_copy = export_fixture();
  f.app->tools.filter_text = "https";  // the filter does not narrow the export
  const auto csv_path = f.dir.path() / "runs.csv";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the export opens the same file. Being left over after the export would show up in the
  // comparison below.
  std::ofstream(csv_path) << "old content that is longer than nothing\n";
  speedtest_export_to(*f.app, false, csv_path.string());
  // The expected text comes from the same CSV function, so this checks what is written to the
  // file, not the format itself.
  EXPECT_EQ(read_all(csv_path), speedtest::speedtest_history_csv(export_fixture())) << "replaced whole";
  ASSERT_TRUE(f.app->flash_text);
  EXPECT_EQ(f.app->flash_text->text, "History exported");
  const std::string csv = read_all(csv_path);
  // One line more than the four entries, although the filter text is set.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);

  // A folder that does not exist: the system's error text reaches the user, and the export does
  // not create the folder to make the write succeed.
  speedtest_export_to(*f.app, true, (f.dir.path() / "no-such-folder" / "x.html").string());
  ASSERT_TRUE(f.app->flash_text);
  EXPECT_NE(f.app->flash_text->text.find("No such file or directory (os error 2)"), std::string::npos)
      << f.app->flash_text->text;
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "no-such-folder"));
}

TEST(SpeedtestScreen, ExportWithoutSaveDialogOpensThePathField) {
  AppFixture f;
  f.app->settings.out_dir = "/srv/in";
  // Asks for an HTML export with no save dialog to use. The form then proposes a file in the
  // receive folder, with the ending of the chosen format, and nothing is written until it is
  // confirmed.
  speedtest_export(*f.app, true);
  ASSERT_TRUE(f.app->tools.export_form);
  EXPECT_TRUE(f.app->tools.export_form->html);
  EXPECT_EQ(f.app->tools.export_form->path, "/srv/in/vorna-speedtest.html");
  EXPECT_FALSE(f.app->flash_text) << "nothing written yet";
}

// The arguments set the sequential disk speeds, the hash and the cipher. The random-access figures
// are fixed, so a test that wants everything at zero has to clear them itself.
settings::BenchReport bench(double write, double read, double hash, double crypto) {
  settings::BenchReport r;
  r.disk.write_bps = write;
  r.disk.read_bps = read;
  r.disk.rand_read_bps = 300e6;
  r.disk.rand_read_iops = 4577.6;
  r.disk.rand_write_bps = 200e6;
  r.disk.rand_write_iops = 3051.5;
  r.hash_bps = hash;
  r.crypto_bps = crypto;
  return r;
}

// Reduces the rows to their labels, enough to compare an order.
std::vector<std::string> labels(const std::vector<BenchRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

TEST(BenchScreen, RowsCeilingsAndOrders) {
  set_language("en");
  // The send ceiling is the slowest of disk read, hash and cipher: min(500e6, 3e9, 1.5e9) = 500e6.
  // The receive ceiling uses disk write instead of read: min(2e9, 3e9, 1.5e9) = 1.5e9.
  const auto r = bench(2e9, 500e6, 3e9, 1.5e9);
  auto rows = bench_rows(r, 0);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].label, "Disk (sequential) \u00B7 write");
  // The operations per second are rounded for display, 4577.6 to 4578.
  EXPECT_EQ(rows[2].value, format_rate(300e6) + " (4578 IOPS)");
  EXPECT_EQ(rows[6].bar, 500e6) << "a slow read lowers the send ceiling";
  EXPECT_EQ(rows[7].bar, 1.5e9) << "the receive ceiling: the cipher is the slowest";
  EXPECT_TRUE(rows[6].ceiling && rows[7].ceiling && !rows[5].ceiling);
  EXPECT_EQ(rows[6].value, "\u2248 " + format_rate(500e6));
  // The bars are scaled to the fastest figure, here the hash.
  EXPECT_EQ(bench_bar_scale(r), 3e9);
  // Order 2 sorts by label, which mixes the two ceilings in among the measured rows.
  EXPECT_EQ(labels(bench_rows(r, 2)),
            (std::vector<std::string>{"BLAKE3", "Disk (random 64K) \u00B7 read", "Disk (random 64K) \u00B7 write",
                                      "Disk (sequential) \u00B7 read", "Disk (sequential) \u00B7 write", "Receive ceiling",
                                      "Send ceiling", "Wire crypto (AEAD)"}));
  // By speed, ties in their default order: write and the receive ceiling are both 1.5 GB/s here.
  const auto tie = bench(1.5e9, 500e6, 3e9, 1.5e9);
  // The values run 3e9, then three at 1.5e9 (write, cipher, receive ceiling), two at 500e6 (read,
  // send ceiling), then 300e6 and 200e6. A sort that is not stable could swap rows inside the two
  // groups.
  EXPECT_EQ(labels(bench_rows(tie, 1)),
            (std::vector<std::string>{"BLAKE3", "Disk (sequential) \u00B7 write", "Wire crypto (AEAD)", "Receive ceiling",
                                      "Disk (sequential) \u00B7 read", "Send ceiling", "Disk (random 64K) \u00B7 read",
                                      "Disk (random 64K) \u00B7 write"}));
  const auto zero = bench(0, 0, 0, 0);
  settings::BenchReport z = zero;
  z.disk.rand_read_bps = z.disk.rand_write_bps = 0;
  // With nothing measured the scale is 1 and not 0, so a bar's share of it remains a finite
  // number.
  EXPECT_EQ(bench_bar_scale(z), 1.0);
  EXPECT_EQ(bench_rows(z, 0)[6].value, "\u2248 " + format_rate(0));
  settings::BenchReport n = r;
  // NaN compares false with everything and could stick in a minimum or maximum depending on the
  // order. Here it is left out of both: the send ceiling stays at the read speed and the scale
  // falls to the write speed, 2e9.
  n.hash_bps = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(bench_rows(n, 0)[6].bar, 500e6) << "NaN skipped";
  EXPECT_EQ(bench_bar_scale(n), 2e9);
}

TEST(BenchScreen, DroopWarning) {
  // The droop is the loss from head to tail in percent of the head: from 2e9 to 1.2e9 is 40. A
  // loss of 25 percent gives no warning, while 30.5 gives one and is rounded to 31. A head of zero
  // or less has no meaningful percentage, and a tail faster than the head is no loss; neither
  // warns.
  struct Case {
    double head, tail;
    std::optional<int> pct;
  } cases[] = {{2e9, 1.2e9, 40}, {2e9, 1.5e9, std::nullopt}, {0, 1e9, std::nullopt}, {-1, 0, std::nullopt},
               {1e9, 0.75e9, std::nullopt}, {1e9, 0.695e9, 31}, {1e9, 2e9, std::nullopt}};
  for (const Case& c : cases) {
    settings::DiskBench d;
    d.write_head_bps = c.head;
    d.write_tail_bps = c.tail;
    EXPECT_EQ(bench_droop_percent(d), c.pct) << c.head << " " << c.tail;
  }
}

}  // namespace
}  // namespace vorna::app
