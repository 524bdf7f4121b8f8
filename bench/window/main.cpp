// bench_window [FRAMES]
// Frame time (median and p99 over FRAMES frames, default 3000) of the idle Send page, of the
// Send page with 10,000 files in its list, of the Nubra page scrolling a folder of 1,000 entries, and of the Activity view of a send whose 10,000 files
// were delivered (its running card with the file list, and its finished card): first the update and drawing alone, without a
// screen; then whole frames of a real window (OpenGL through Mesa's software renderer) on a
// virtual X server (Xvfb) that the benchmark starts itself; then the processor time of the real
// program's idle window over 10 s on that server. Goals: p99 under 8 ms with 10,000 rows; the
// idle window below 1 % of one core.
//
// bench_window --hash-cache [--gib G] [--work DIR]
// The time to add one large file on the Send page of the real window until it is hashed, and
// again after the window was closed and started on the same profile (see hash_cache.cpp).
//
// bench_window --transfer [--big-gib G] [--files N] [--rounds R] [--think-ms MS]
//                         [--no-settled-tool] [--work DIR] [--perf DIR]
// One tree, a file of G GiB (default 4) of incompressible bytes and N files (default 10,000) of
// 0 to 64 KiB in nested folders, moved over loopback through the test signaling server by each
// road in turn, R rounds (default 3) with the order turning: `vorna-transfer send` and
// `receive` as they are run (the files start as soon as the session is up); the same with the
// receiver's speed test first (--speed-test), so that the files start on a settled connection
// (left out with --no-settled-tool); and two real windows on an Xvfb of the benchmark's own,
// each its own process with its own profile and runtime folder and software OpenGL, driven as
// a person would: the paths dropped on window A by XDND, Send clicked, the code typed into
// window B, Receive and every security-code prompt accepted, MS (default 3000) spent looking
// at the list, Download all. The windows' progress is read only from their probe files.
// Per road and round: the goodput from the first entry in the destination to the last file
// published there (its ctime), which the goal uses, and whether the connection's extra
// direct-upgrade subflow joined before the files or mid-file (the sender's diagnostics lines;
// it decides which subflows carry the data). Then the medians: that goodput, the goodput from
// handing the paths to the sender until the receiving side reports the last file (the windows'
// with the clicks), each side's CPU time and peak RSS (wait4 for the tool; /proc for the
// windows, from before the drop), and the sending window's frame times (the probe's `frame_ms`
// ring) from Download all to the last file, pooled over the rounds. Every received tree is
// compared with the source by b3sum. Goals: the windows' goodput at least 95 % of the tool's;
// the sending window's frame-time p99 under 16 ms; exit status 1 names what was missed. --perf
// records each side with perf during each transfer. The data goes in DIR, by default /dev/shm
// when it has room for the source and one received copy.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorna/app/frame.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/headless.hpp"
#include <imgui_internal.h>
#include "vorna/gui/shell.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "hash_cache.hpp"
#include "transfer.hpp"

namespace {

using namespace vorna;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Stats {
  double median_ms, p99_ms, max_ms;
};

Stats frame_times(gui::HeadlessDriver& ui, int frames) {
  std::vector<double> ms;
  ms.reserve(frames);
  for (int i = 0; i < 30; ++i) ui.frame();  // windows settle, caches warm
  for (int i = 0; i < frames; ++i) {
    // The pointer wanders over the list, as a person scrolling and hovering would.
    ui.move_mouse(ImVec2(400 + (i % 200), 200 + (i * 7) % 600));
    const auto t0 = Clock::now();
    ui.frame();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

void add_rows(app::AppState& app, int n) {
  for (int i = 0; i < n; ++i)
    catalog::catalog_add_pending(*app.catalog, "/data/set/file-" + std::to_string(i) + ".bin",
                                 "set/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin",
                                 1'000'000 + uint64_t(i) * 997);
}

// The settings every state and window of the benchmark starts with: the level chosen, English,
// no start page.
void write_settings(const fs::path& config_root) {
  fs::create_directories(config_root);
  std::ofstream(config_root / "gui_settings.json")
      << R"({"security_profile":"standard","language":"en","show_start_page":false})";
  setenv("VORNA_CONFIG_ROOT", config_root.c_str(), 1);
}

std::unique_ptr<app::AppState> make_state() {
  app::AppDeps deps;
  deps.runtime_workers = 1;
  return app::app_new(std::move(deps));
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The Activity view of a send whose 10,000 files were all delivered: the running card with
// its file list and statistics (phase 2), or the finished card (phase 3).
void finished_send(app::AppState& app, int files, uint8_t phase) {
  add_rows(app, files);
  std::vector<transfer::FinishedFile> done;
  done.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    transfer::FinishedFile f;
    f.name = "set/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
    f.size = 1'000'000 + uint64_t(i) * 997;
    f.transferred = f.size;
    f.elapsed_ms = 40 + i % 50;
    f.finished_at = 1'700'000'000'000 + i * 10;
    f.rate = 25e6;
    f.peak = 30e6;
    f.sent = 1;
    done.push_back(std::move(f));
  }
  app::merge_records(app.stats, done, static_cast<uint64_t>(files));
  app.last_kind = app::kKindSend;
  app.progress = transfer::TransferProgress::create();
  app.session->with([&](app::SessionShared& s) {
    s.phase = phase;
    s.transport = 1;
    s.connected_at = std::chrono::steady_clock::now();
  });
  app::open_overlay(app, app::Overlay::Activity);
}

// The Nubra page signed in and connected, showing one folder of `n` entries.
void nubra_folder(app::AppState& app, int n) {
  app.account->with([](app::AccountState& a) { a.user = "bench"; });
  app::CloudPageState& st = app.cloud_tab;
  st.status_loaded = true;
  st.status = vorna::cloud::CloudStatus{};
  for (int i = 0; i < n; ++i)
    st.listing.push_back(vorna::cloud::Entry{(i % 10 == 0 ? "folder-" : "photo-") + std::to_string(i) + ".jpg",
                                             uint64_t(i) * 4099, 1'700'000'000 + i * 60, i % 10 == 0});
  app::set_page(app, app::Page::Cloud);
}

// Frames while the wheel scrolls the list down and back up, the pointer over the rows.
Stats scrolling_frame_times(gui::HeadlessDriver& ui, int frames) {
  std::vector<double> ms;
  ms.reserve(frames);
  for (int i = 0; i < 30; ++i) ui.frame();
  for (int i = 0; i < frames; ++i) {
    ui.move_mouse(ImVec2(500 + (i % 100), 420 + (i * 7) % 300));
    ImGui::GetIO().MouseWheel = (i / 400) % 2 == 0 ? -1.0f : 1.0f;
    const auto t0 = Clock::now();
    ui.frame();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

// Whole frames of a real window: the time from one frame's start to the next one's, the
// window asking for the next frame at once.
std::optional<Stats> window_frame_times(int rows, int frames,
                                        const std::function<void(app::AppState&)>& setup = nullptr, bool scroll = false) {
  std::vector<double> ms;
  Clock::time_point last{};
  int seen = 0;
  size_t first_row = 0, deepest_row = 0, row_moves = 0;
  // The X server's wheel: buttons 5 (down) and 4 (up) clicked over the list while it runs.
  std::optional<testsupport::ChildProcess> wheel;
  if (scroll)
    wheel.emplace(std::vector<std::string>{"bash", "-c",
                                           "while :; do xdotool click --repeat 60 --delay 12 5; "
                                           "xdotool click --repeat 60 --delay 12 4; done"},
                  testsupport::ChildOptions(fs::path("/dev/null")));
  gui::WindowOptions options;
  options.before_frame = [&](app::AppState& app, app::WindowHost& host) {
    const auto now = Clock::now();
    if (++seen > 30) ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    if (scroll) {
      // The probe's first visible row of the listing, as the last frame drew it.
      const size_t row = app.cloud_tab.first_row;
      if (row != first_row) ++row_moves;
      first_row = row;
      deepest_row = std::max(deepest_row, row);
    }
    host.repaint()->request();
    return static_cast<int>(ms.size()) < frames;
  };
  auto created = [&](gui::ShellContext& ctx) {
    auto app = make_state();
    app->repaint = ctx.repaint;
    if (setup) setup(*app);
    else add_rows(*app, rows);
    return app;
  };
  if (!gui::run_window(options, created, nullptr) || ms.empty()) return std::nullopt;
  wheel.reset();
  if (scroll) {
    std::printf("  (the listing's first visible row changed %zu times, down to row %zu)\n", row_moves, deepest_row);
    if (row_moves == 0) return std::nullopt;
  }
  std::sort(ms.begin(), ms.end());
  return Stats{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

int idle_window_cpu(testsupport::TempDir& dir, const char* vorna_bin) {
  write_settings(dir / "cfg");
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorna-no-bus", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("VORNA_GUI_PROBE", (dir / "probe.json").c_str(), 1);
  testsupport::ChildProcess vorna({vorna_bin}, testsupport::ChildOptions(dir / "vorna.out", dir / "vorna.err"));
  if (!testsupport::eventually([&] { return fs::exists(dir / "probe.json"); })) {
    std::printf("  idle window: the window did not come up\n%s\n", vorna.transcript().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up frames pass
  const double c0 = cpu_seconds(vorna.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = cpu_seconds(vorna.pid()) - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("  idle window, 10 s:                %6.3f %% of one core (goal < 1 %%)\n", 100.0 * used / wall);
  vorna.terminate();
  return 0;
}

int transfer_mode(int argc, char** argv) {
  windowbench::Options o;
  o.transfer_tool = VORNA_TRANSFER_BIN;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-settled-tool") {
      o.settled_tool = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench_window: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    if (a == "--big-gib") o.big_gib = std::atof(v);
    else if (a == "--files") o.files = std::atoi(v);
    else if (a == "--work") o.work = v;
    else if (a == "--rounds") o.rounds = std::atoi(v);
    else if (a == "--think-ms") o.think_ms = std::atoi(v);
    else if (a == "--perf") o.perf_dir = std::filesystem::absolute(v);
    else {
      std::fprintf(stderr, "usage: bench_window --transfer [--big-gib G] [--files N] [--rounds R] [--think-ms MS]\n"
                   "                              [--no-settled-tool] [--work DIR] [--perf DIR]\n");
      return 2;
    }
  }
  if (!(o.big_gib >= 0) || o.files < 0 || o.rounds < 1 || o.think_ms < 0) {
    std::fprintf(stderr, "bench_window: sizes, file counts and the pause are numbers from 0 up, rounds from 1\n");
    return 2;
  }
  try {
    return windowbench::run_transfer(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_window: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--transfer") return transfer_mode(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--hash-cache") return windowbench::run_hash_cache(argc, argv);
  const int frames = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::printf("bench_window: %d frames each, no screen (update and drawing, no GPU)\n", frames);
  testsupport::TempDir dir("bench-window");
  write_settings(dir / "state-cfg");
  {
    auto app = make_state();
    gui::HeadlessDriver ui(*app);
    Stats s = frame_times(ui, frames);
    std::printf("  idle Send page:                   median %6.3f ms  p99 %6.3f ms  max %6.3f ms\n", s.median_ms, s.p99_ms,
                s.max_ms);
  }
  {
    auto app = make_state();
    add_rows(*app, 10000);
    gui::HeadlessDriver ui(*app);
    Stats s = frame_times(ui, frames);
    std::printf("  Send page, 10,000 rows:           median %6.3f ms  p99 %6.3f ms  max %6.3f ms (goal p99 < 8 ms)\n",
                s.median_ms, s.p99_ms, s.max_ms);
  }
  {
    auto app = make_state();
    nubra_folder(*app, 1000);
    gui::HeadlessDriver ui(*app);
    Stats s = scrolling_frame_times(ui, frames);
    std::printf("  Nubra folder, 1,000 entries, scrolling: median %6.3f ms  p99 %6.3f ms  max %6.3f ms (goal p99 < 8 ms)\n",
                s.median_ms, s.p99_ms, s.max_ms);
  }
  for (uint8_t phase : {uint8_t{2}, uint8_t{3}}) {
    auto app = make_state();
    finished_send(*app, 10000, phase);
    gui::HeadlessDriver ui(*app);
    Stats s = frame_times(ui, frames);
    std::printf("  Activity, 10,000 delivered, %s median %6.3f ms  p99 %6.3f ms  max %6.3f ms (goal p99 < 8 ms)\n",
                phase == 2 ? "running: " : "finished:", s.median_ms, s.p99_ms, s.max_ms);
  }

  testsupport::ChildProcess xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "+extension", "GLX", "-nolisten", "tcp"},
                                 testsupport::ChildOptions(dir / "xvfb.out", dir / "xvfb.err"));
  if (!xvfb.wait_out("\n")) {
    std::printf("  Xvfb did not start: no real-window figures\n");
    return 0;
  }
  setenv("DISPLAY", (":" + xvfb.out().substr(0, xvfb.out().find('\n'))).c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorna-no-bus", 1);
  std::printf("bench_window: whole frames of a real window (Xvfb, Mesa software OpenGL), 1280 x 940\n");
  for (int rows : {0, 10000}) {
    if (auto s = window_frame_times(rows, frames)) {
      std::printf("  %-33s median %6.3f ms  p99 %6.3f ms  max %6.3f ms\n",
                  rows ? "Send page, 10,000 rows:" : "idle Send page:", s->median_ms, s->p99_ms, s->max_ms);
    } else {
      std::printf("  the window did not open\n");
    }
  }
  for (uint8_t phase : {uint8_t{2}, uint8_t{3}}) {
    if (auto s = window_frame_times(0, frames, [phase](app::AppState& a) { finished_send(a, 10000, phase); })) {
      std::printf("  Activity, 10,000 delivered, %s median %6.3f ms  p99 %6.3f ms  max %6.3f ms (goal p99 < 8 ms)\n",
                  phase == 2 ? "running: " : "finished:", s->median_ms, s->p99_ms, s->max_ms);
    } else {
      std::printf("  the window did not open\n");
    }
  }
  // The pointer rests over the listing, where the wheel scrolls it.
  testsupport::ChildProcess move({"xdotool", "mousemove", "700", "560"}, testsupport::ChildOptions(dir / "xdotool.out"));
  move.wait_exit();
  if (auto s = window_frame_times(0, frames, [](app::AppState& a) { nubra_folder(a, 1000); }, true)) {
    std::printf("  Nubra folder, 1,000 entries, wheel: median %6.3f ms  p99 %6.3f ms  max %6.3f ms (goal p99 < 8 ms)\n",
                s->median_ms, s->p99_ms, s->max_ms);
  } else {
    std::printf("  Nubra folder, 1,000 entries, wheel: the list did not scroll\n");
    return 1;
  }
  return idle_window_cpu(dir, VORNA_BIN);
}
