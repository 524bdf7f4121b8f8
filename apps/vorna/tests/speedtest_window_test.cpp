// The Speed test overlay of the real window against vorna-speedtest-server, driven through
// xdotool: runs on both planes with the public address from the server's echo, a run stopped
// in its upload, the history's filter, both exports through the path field (the CSV read back
// by Python's csv module), and the hardware tab's benchmark reaching the cipher rates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The speed-test server as a child process and its HTTP base.
struct SpeedServer {
  std::unique_ptr<ChildProcess> proc;
  std::string base;
  SpeedServer(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {VORNA_SPEEDTEST_SERVER, "--listen", "127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<ChildProcess>(argv, ChildOptions(dir / (name + ".out"), dir / (name + ".err")));
    if (!proc->wait_out("\n")) throw std::runtime_error("speed-test server did not start: " + proc->transcript());
    std::istringstream in(first_line(proc->out()));
    std::string word;
    while (in >> word)
      if (word.rfind("http=", 0) == 0) base = "http://127.0.0.1:" + word.substr(5);
    if (base.empty()) throw std::runtime_error("speed-test server: " + proc->out());
  }
};

// One window and the means to click its widgets by id.
struct Driven : DrivenWindow {
  using DrivenWindow::DrivenWindow;
  // The widget's rect of the latest frame stays the same over two later frames.
  bool settled(const std::string& id) {
    return eventually([&] {
      const nlohmann::json s0 = state();
      const nlohmann::json* before = widget(s0, id);
      const int f0 = s0.value("frames", 0);
      run(d, {"xdotool", "mousemove_relative", "--sync", "0", "1"});
      if (!v->until([&](auto& j) { return j.value("frames", 0) > f0; })) return false;
      const nlohmann::json s1 = state();
      const nlohmann::json* after = widget(s1, id);
      return before && after && (*after)["rect"] == (*before)["rect"];
    });
  }
  bool click(const std::string& id) {
    if (!shows(id) || !settled(id)) return false;
    auto c = v->centre(id);
    auto g = x.geometry(w);
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + c->first), std::to_string(g.y + c->second), "click",
            "1"});
    return true;
  }
  // A click `dx` pixels from the widget's left edge, on its middle line.
  bool click_at(const std::string& id, int dx) {
    if (!shows(id)) return false;
    const nlohmann::json now = state();
    const nlohmann::json* e = widget(now, id);
    if (!e) return false;
    auto r = (*e)["rect"];
    auto g = x.geometry(w);
    const int px = g.x + int(r[0].get<double>()) + dx, py = g.y + int((r[1].get<double>() + r[3].get<double>()) / 2);
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(px), std::to_string(py), "click", "1"});
    return true;
  }
  bool type_into(const std::string& id, const std::string& text) { return DrivenWindow::type_into(id, text, 1, true); }
  int phase() const { return state()["speedtest"].value("phase", -1); }
  size_t history() const { return state()["speedtest"].value("history", size_t(0)); }
  // Start, then the finished run's result card.
  bool run_test(size_t expect_history) {
    if (!click("speedtest.start")) return false;
    return v->until([&](auto& j) {
      return j["speedtest"].value("history", size_t(0)) == expect_history && widget(j, "speedtest.card.results");
    });
  }
};

std::string settings_json(const std::string& lang, const std::string& server, const fs::path& out_dir, int secs) {
  nlohmann::json s = {{"security_profile", "standard"}, {"language", lang},        {"show_start_page", false},
                      {"speedtest_server", server},     {"speedtest_secs", secs},     {"speedtest_transport", "quic"},
                      {"speedtest_streams", 2},         {"out_dir", out_dir.string()}};
  return s.dump();
}

// Python's csv module reads the export back: the header's twelve names, then per row the
// transport, the address and whether the rates are positive numbers.
std::string csv_read_back(const fs::path& dir, const fs::path& csv) {
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
      "print(len(rows[0]),rows[0][0],rows[0][-1])\n"
      "for r in rows[1:]: print(r[2],r[3],r[4],r[7],float(r[9])>0,float(r[10])>0,len(r))\n";
  std::ofstream(dir / "read.py") << script;
  ChildProcess p({"python3", (dir / "read.py").string(), csv.string()}, ChildOptions(dir / "py.out", dir / "py.err"));
  p.wait_exit();
  return p.out();
}

TEST(WindowSpeedtest, RunsOnBothPlanesStopExportsAndHistory) {
  Desktop d{false, "1600x1000x24"};
  XConnection x(d.display);
  SpeedServer server(d.dir.path(), "speed", {"--client-city", "Graz", "--client-country", "Austria", "--server-location",
                                      "Falkenstein"});
  const fs::path out_dir = d.dir.path() / "exports";
  fs::create_directories(out_dir);
  setenv("VORNA_IP_ECHO_URL", (server.base + "/").c_str(), 1);
  setenv("VORNA_GUI_PICKER", "/nonexistent/zenity", 1);
  Driven a(d, x, settings_json("en", server.base, out_dir, 20), "speedtest", "vorna");
  ASSERT_TRUE(a.v->until([](auto& j) { return j.value("speedtest_open", false); }));
  EXPECT_EQ(label(a.state(), "speedtest.server"), server.base);
  EXPECT_EQ(widget(a.state(), "speedtest.streams"), nullptr) << "QUIC: no streams slider";
  EXPECT_FALSE(a.shows("speedtest.export", true)) << "an empty history: export disabled";
  a.shot("speedtest-en-1-idle");

  // Stop during a 20 s download: idle, no failure, no entry.
  ASSERT_TRUE(a.click("speedtest.start"));
  ASSERT_TRUE(a.v->until([](auto& j) { return label(j, "speedtest.card.running") == "Downloading\u2026"; }))
      << a.state().dump();
  EXPECT_TRUE(a.shows("speedtest.card.options", false)) << "the form is disabled while running";
  a.shot("speedtest-en-2-running");
  ASSERT_TRUE(a.click("speedtest.stop"));
  ASSERT_TRUE(a.v->until([](auto& j) { return j["speedtest"].value("phase", -1) == 0; })) << a.state().dump();
  EXPECT_EQ(a.state()["speedtest"].value("failure", "?"), "");
  EXPECT_EQ(a.history(), 0u);
  EXPECT_EQ(widget(a.state(), "speedtest.card.failure"), nullptr);
  EXPECT_EQ(widget(a.state(), "speedtest.card.results"), nullptr);

  // The seconds slider's left end: 1 s.
  ASSERT_TRUE(a.click_at("speedtest.secs", 3));
  ASSERT_TRUE(a.v->until([](auto& j) { return label(j, "speedtest.secs") == "1"; })) << a.state().dump();

  // QUIC: the result with the echo's address and the server's places.
  ASSERT_TRUE(a.run_test(1)) << a.state().dump();
  const std::string head = label(a.state(), "speedtest.card.results");
  EXPECT_EQ(head.rfind("vorna test server \u00B7 QUIC \u00D71 \u00B7 1 s \u00B7 ", 0), 0u) << head;
  EXPECT_NE(head.find(" \u00B7 IP 127.0.0.1"), std::string::npos) << head;
  EXPECT_EQ(label(a.state(), "speedtest.result.places"), "Graz, Austria \u2192 Falkenstein");
  EXPECT_EQ(label(a.state(), "speedtest.row.0.transport"), "QUIC \u00D71 \u00B7 1 s");
  a.shot("speedtest-en-3-quic-result");

  // HTTPS: the streams slider shows and the run uses the TLS plane.
  ASSERT_TRUE(a.click("speedtest.https"));
  ASSERT_TRUE(a.shows("speedtest.streams"));
  ASSERT_TRUE(a.run_test(2)) << a.state().dump();
  EXPECT_EQ(label(a.state(), "speedtest.row.0.transport"), "HTTPS \u00D72 \u00B7 1 s");
  EXPECT_EQ(label(a.state(), "speedtest.row.1.transport"), "QUIC \u00D71 \u00B7 1 s");
  a.shot("speedtest-en-4-https-result");

  // The transport filter: HTTPS alone, then all again.
  ASSERT_TRUE(a.click("speedtest.filter_https"));
  ASSERT_TRUE(a.v->until([](auto& j) { return label(j, "speedtest.history.rows") == "1"; }));
  ASSERT_TRUE(a.click("speedtest.filter_https"));
  ASSERT_TRUE(a.v->until([](auto& j) { return label(j, "speedtest.history.rows") == "2"; }));

  // Both exports through the path field (no save dialog here).
  const fs::path csv = out_dir / "runs.csv", html = out_dir / "runs.html";
  ASSERT_TRUE(a.click("speedtest.export"));
  ASSERT_TRUE(a.shows("speedtest.save_path"));
  EXPECT_EQ(label(a.state(), "speedtest.save_path"), (out_dir / "vorna-speedtest.csv").string());
  a.shot("speedtest-en-5-save-path");
  ASSERT_TRUE(a.type_into("speedtest.save_path", csv.string()));
  ASSERT_TRUE(a.click("speedtest.save"));
  ASSERT_TRUE(a.v->until([](auto& j) { return j.value("last_flash", "") == "History exported"; }));
  EXPECT_EQ(csv_read_back(d.dir.path(), csv),
            "12 date_time per_link_mbps\n"
            "HTTPS 2 1 127.0.0.1 True True 12\n"
            "QUIC 1 1 127.0.0.1 True True 12\n");
  ASSERT_TRUE(a.click("speedtest.export_html"));
  ASSERT_TRUE(a.type_into("speedtest.save_path", html.string()));
  ASSERT_TRUE(a.click("speedtest.save"));
  ASSERT_TRUE(a.v->until([&](auto&) { return fs::exists(html); }));
  ASSERT_TRUE(a.v->until([](auto& j) { return widget(j, "speedtest.save_path") == nullptr; }));
  const std::string page = read_text(html);
  EXPECT_EQ(page.rfind("<!doctype html><html><head><meta charset=\"utf-8\"><title>vorna \u2014 Previous runs</title>", 0), 0u);
  EXPECT_NE(page.find("<td>HTTPS \u00D72</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>QUIC \u00D71</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>127.0.0.1</td>"), std::string::npos);

  // A row clicked shows its result.
  ASSERT_TRUE(a.click("speedtest.row.1"));
  ASSERT_TRUE(a.v->until([](auto& j) { return label(j, "speedtest.card.results").find("QUIC") != std::string::npos; }));
  a.shot("speedtest-en-6-history-row");
  EXPECT_EQ(a.state().value("missing_glyphs", -1), 0);
}

TEST(WindowSpeedtest, GermanRunAndHardwareBenchmarkReachTheCipherRates) {
  Desktop d{false, "1600x1000x24"};
  XConnection x(d.display);
  SpeedServer server(d.dir.path(), "speed", {"--client-ip", "198.51.100.4"});
  const fs::path out_dir = d.dir.path() / "downloads";
  fs::create_directories(out_dir);
  setenv("VORNA_IP_ECHO_URL", (server.base + "/").c_str(), 1);
  setenv("VORNA_BENCH_MIB", "64", 1);
  Driven a(d, x, settings_json("de", server.base, out_dir, 1), "speedtest", "vorna");
  ASSERT_TRUE(a.v->until([](auto& j) { return j.value("speedtest_open", false); }));
  a.shot("speedtest-de-1-idle");
  ASSERT_TRUE(a.run_test(1)) << a.state().dump();
  EXPECT_NE(label(a.state(), "speedtest.card.results").find(" \u00B7 IP 198.51.100.4"), std::string::npos)
      << "the address the server saw";
  a.shot("speedtest-de-2-result");

  ASSERT_TRUE(a.click("speedtest.tab_hardware"));
  ASSERT_TRUE(a.click("bench.run"));
  ASSERT_TRUE(a.v->until([](auto& j) { return widget(j, "bench.row.7") != nullptr; })) << a.state().dump();
  ASSERT_TRUE(a.v->until([](auto& j) { return !j["speedtest"].value("bench_running", true); }));
  EXPECT_EQ(widget(a.state(), "bench.error"), nullptr) << label(a.state(), "bench.error");
  const auto rates = a.state()["speedtest"]["bench_rates"];
  EXPECT_GT(rates[0].get<double>(), 0) << "the AES rate reached the cipher choice";
  EXPECT_GT(rates[1].get<double>(), 0) << "the ChaCha20 rate reached the cipher choice";
  EXPECT_EQ(label(a.state(), "bench.row.4").rfind("BLAKE3: ", 0), 0u);
  a.shot("speedtest-de-3-hardware");
  // The report is saved with the settings, the benchmark file removed.
  ASSERT_TRUE(a.v->until([&](auto&) {
    auto s = nlohmann::json::parse(read_text(a.v->home / "cfg" / "gui_settings.json"), nullptr, false);
    return s.is_object() && s.contains("hw_bench") && s["hw_bench"].value("mib", 0) == 64;
  }));
  for (const auto& e : fs::directory_iterator(out_dir)) ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_EQ(a.state().value("missing_glyphs", -1), 0);
}

}  // namespace
}  // namespace vorna::windowtest
