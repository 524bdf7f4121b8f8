#pragma once
// The window tests' harness: a virtual screen of their own, the real program on it with its
// probe file and test commands, a signaling server, and where the screenshots go.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {

namespace fs = std::filesystem;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::eventually;
using testsupport::read_text;
using testsupport::TempDir;

inline std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// `size` bytes of a seeded generator's output (the same bytes for the same seed), its folder made.
inline void write_noise(const fs::path& p, uint64_t size, uint64_t seed = 11) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 g(seed);
  std::vector<uint64_t> block(1 << 16);
  while (size > 0) {
    for (auto& w : block) w = g();
    const uint64_t n = std::min<uint64_t>(size, block.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Whether the probe lists the widget as enabled.
inline bool enabled(const nlohmann::json& j, const std::string& id) {
  for (auto& e : j["widgets"])
    if (e["id"] == id) return e.value("enabled", false);
  return false;
}

// A virtual screen, and when asked a private session bus with a notification server on it and
// a recorder of the calls made to that server.
struct Desktop {
  TempDir dir{"vorna-window"};
  std::unique_ptr<ChildProcess> xvfb, bus, dunst, monitor;
  std::string display, bus_address = "unix:path=/nonexistent/vorna-no-bus";

  // dunst_config: the notification server's settings (where its popups go), when given.
  explicit Desktop(bool with_bus = false, const char* screen = "1600x1000x24", const std::string& dunst_config = "") {
    xvfb = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "+extension", "GLX", "-nolisten", "tcp"},
        ChildOptions(dir / "xvfb.out", dir / "xvfb.err"));
    if (!xvfb->wait_out("\n")) throw std::runtime_error("Xvfb did not start: " + xvfb->transcript());
    display = ":" + first_line(xvfb->out());
    if (!with_bus) return;
    bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        ChildOptions(dir / "bus.out", dir / "bus.err"));
    if (!bus->wait_out("\n")) throw std::runtime_error("dbus-daemon did not start: " + bus->transcript());
    bus_address = first_line(bus->out());
    setenv("DISPLAY", display.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-monitor", "--address", bus_address, "interface='org.freedesktop.Notifications'"},
        ChildOptions(dir / "monitor.out", dir / "monitor.err"));
    std::vector<std::string> dunst_argv = {"dunst"};
    if (!dunst_config.empty()) {
      std::ofstream(dir / "dunstrc") << dunst_config;
      dunst_argv.insert(dunst_argv.end(), {"-config", (dir / "dunstrc").string()});
    }
    dunst = std::make_unique<ChildProcess>(dunst_argv, ChildOptions(dir / "dunst.out", dir / "dunst.err"));
    const bool owned = eventually([&] {
      ChildProcess q({"dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"},
                     ChildOptions(dir / "q.out"));
      q.wait_exit();
      return q.out().find("boolean true") != std::string::npos;
    });
    if (!owned) throw std::runtime_error("dunst did not take the notification name: " + dunst->transcript());
  }
};

// One run of the program on the desktop, with the probe file and the test commands.
struct Vorna {
  Desktop& desk;
  fs::path home, probe;
  std::unique_ptr<ChildProcess> proc;

  // `settings` is the content of the settings file in the window's configuration root.
  // own_run_dir: a runtime folder of its own, so that a second window may run beside the first.
  // With a lab, the program runs on that lab host and reaches the lab's services only.
  // `program`: the executable started (a link to the program elsewhere, say).
  Vorna(Desktop& d, const std::string& settings, const std::string& page = "", std::vector<std::string> args = {},
        const std::string& name = "vorna", bool own_run_dir = false, const testsupport::NatLab* lab = nullptr,
        const std::string& host = "", const std::string& program = VORNA_BIN)
      : desk(d), home(d.dir / (name + "-home")), probe(d.dir / (name + "-probe.json")) {
    fs::create_directories(home / "cfg");
    std::ofstream(home / "cfg" / "gui_settings.json") << settings;
    const fs::path run_dir = own_run_dir ? home / "run" : d.dir / "run";
    fs::create_directories(run_dir);
    setenv("DISPLAY", d.display.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("VORNA_CONFIG_ROOT", (home / "cfg").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", d.bus_address.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("LP_NUM_THREADS", "2", 1);  // the renderer's threads, not one per core in every window
    setenv("VORNA_GUI_PROBE", probe.c_str(), 1);
    setenv("VORNA_GUI_TEST_COMMANDS", "1", 1);
    if (page.empty()) unsetenv("VORNA_GUI_PAGE");
    else setenv("VORNA_GUI_PAGE", page.c_str(), 1);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto opts = ChildOptions(d.dir / (name + ".out"), d.dir / (name + ".err")).piped_stdin();
    proc = lab ? lab->run(host, argv, opts, lab->client_env()) : std::make_unique<ChildProcess>(argv, opts);
  }
  ~Vorna() {
    if (proc) proc->terminate();
  }

  nlohmann::json state() const {
    std::ifstream f(probe);
    if (!f) return nlohmann::json();
    return nlohmann::json::parse(f, nullptr, false);
  }
  // Waits until the probe satisfies pred (and at least one frame was drawn).
  template <class Pred>
  bool until(Pred&& pred, std::chrono::milliseconds bound = testsupport::kHangBound) const {
    return eventually(
        [&] {
          nlohmann::json j = state();
          return j.is_object() && j.value("frames", 0) > 0 && pred(j);
        },
        bound);
  }
  void send(const std::string& line) { proc->send(line + "\n"); }
  // The centre of a widget of the last frame, in window coordinates.
  std::optional<std::pair<int, int>> centre(const std::string& id) const {
    nlohmann::json j = state();
    if (!j.is_object()) return std::nullopt;
    std::optional<std::pair<int, int>> c;
    for (auto& w : j["widgets"])
      if (w["id"] == id) {
        auto r = w["rect"];
        c = std::pair(int((r[0].get<double>() + r[2].get<double>()) / 2), int((r[1].get<double>() + r[3].get<double>()) / 2));
      }
    return c;
  }
};

// Waits until the window of `v` (other than `besides`) is mapped and has drawn a frame; throws
// with the program's output when it did not.
inline Window await_window(XConnection& x, const Vorna& v, const std::string& who,
                           std::optional<Window> besides = std::nullopt) {
  // A busy machine starting several sanitized programs at once: twice a hang's bound.
  const auto bound = 2 * testsupport::kHangBound;
  const auto found = x.find_window("vorna", bound, besides);
  if (found && v.until([](auto&) { return true; }, bound)) return *found;
  const int status = v.proc->wait_exit(std::chrono::milliseconds(0));
  throw std::runtime_error(who + " did not open (" + (found ? "mapped, no frame" : "not mapped") + ", " +
                           (status == ChildProcess::kRunning ? std::string("running") : "ended " + std::to_string(status)) +
                           ")\n" + v.proc->transcript());
}

inline void run(Desktop& d, std::vector<std::string> argv) {
  setenv("DISPLAY", d.display.c_str(), 1);
  ChildProcess p(std::move(argv), ChildOptions(d.dir / "cmd.out"));
  p.wait_exit();
}

// The rectangle the last frame drew the widget in.
inline std::optional<nlohmann::json> rect_of(const nlohmann::json& j, const std::string& id) {
  if (!j.is_object() || !j.contains("widgets")) return std::nullopt;
  std::optional<nlohmann::json> r;
  for (auto& e : j["widgets"])
    if (e["id"] == id) r = e["rect"];
  return r;
}

// Clicks a widget once it is enabled and two frames drawn one after the other place it alike:
// a click aimed from a frame drawn before a layout change lands beside it. The window draws on
// input, so the pointer is nudged by a pixel to have it draw the next frame.
inline bool click_widget(Desktop& d, XConnection& x, const Vorna& v, Window w, const std::string& id, int clicks = 1) {
  // What enables it may be a transfer's step: slow on a busy machine, so twice a hang's bound.
  if (!v.until([&](auto& j) { return enabled(j, id); }, 2 * testsupport::kHangBound)) return false;
  std::optional<nlohmann::json> at;
  for (int i = 0; i < 20 && !at; ++i) {
    const nlohmann::json s0 = v.state();
    const int f0 = s0.value("frames", 0);
    run(d, {"xdotool", "mousemove_relative", "--sync", "--", i % 2 ? "-1" : "1", "0"});
    (void)eventually([&] { return v.state().value("frames", 0) > f0; }, std::chrono::seconds(5));
    const auto before = rect_of(s0, id), after = rect_of(v.state(), id);
    if (before && after && *before == *after) at = after;
  }
  if (!at) at = rect_of(v.state(), id);
  if (!at) return false;
  const auto& r = *at;
  const int cx = int((r[0].get<double>() + r[2].get<double>()) / 2), cy = int((r[1].get<double>() + r[3].get<double>()) / 2);
  const auto g = x.geometry(w);
  const int released = v.state().value("left_releases", 0);
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + cx), std::to_string(g.y + cy), "click", "--repeat",
          std::to_string(clicks), "--delay", "80", "1"});
  // Until a frame took the release in, the pointer stays: a button is pressed where it is
  // released, and a busy window may take the press and the release in frames far apart. (A
  // click that closes the window ends this wait by its bound.)
  (void)eventually([&] { return v.state().value("left_releases", 0) >= released + clicks; }, std::chrono::seconds(20));
  return true;
}

// The toolkit reads keys as held or not at each frame: a combination is held until two more
// frames were drawn.
inline void hold_keys(Desktop& d, const Vorna& v, const std::string& combo) {
  run(d, {"xdotool", "keydown", combo});
  const int f0 = v.state().value("frames", 0);
  (void)eventually([&] { return v.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(5));
  run(d, {"xdotool", "keyup", combo});
  const int f1 = v.state().value("frames", 0);
  (void)eventually([&] { return v.state().value("frames", 0) >= f1 + 1; }, std::chrono::seconds(5));
}

// The widget the last frame drew under that id (the last one of that id), or nullptr.
inline const nlohmann::json* widget(const nlohmann::json& j, const std::string& id) {
  if (!j.is_object() || !j.contains("widgets")) return nullptr;
  const nlohmann::json* found = nullptr;
  for (const auto& w : j["widgets"])
    if (w["id"] == id) found = &w;
  return found;
}

// The signed-in account's name as the probe gives it, "" when signed out.
inline std::string user_of(const nlohmann::json& j) {
  return j.contains("account") && j["account"]["user"].is_string() ? j["account"]["user"].get<std::string>() : "";
}

inline bool has_widget(const nlohmann::json& j, const std::string& id) { return widget(j, id) != nullptr; }

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The system's file chooser, stood in by a script in `dir` that answers with the next line of
// `picks` (and fails, as a cancelled chooser does, when none is left).
inline void stand_in_file_chooser(const fs::path& dir, const fs::path& picks) {
  const fs::path picker = dir / "picker.sh";
  write_text(picker, "#!/bin/sh\nf=\"" + picks.string() +
                         "\"\nline=$(head -n 1 \"$f\")\ntail -n +2 \"$f\" > \"$f.rest\" && mv \"$f.rest\" \"$f\"\n"
                         "[ -n \"$line\" ] || exit 1\nprintf '%s\\n' \"$line\"\n");
  fs::permissions(picker, fs::perms::owner_all);
  setenv("VORNA_GUI_PICKER", picker.c_str(), 1);
}

// Its label, or "<none>" when the frame drew no such widget.
inline std::string label(const nlohmann::json& j, const std::string& id) {
  const nlohmann::json* w = widget(j, id);
  return w ? w->value("label", "") : "<none>";
}

// Replaces the text of a field by typing, then Return when asked; true once the field shows
// the text. `clicks` focuses fields that take a double click.
// A drag field takes typed text after a click with Ctrl held, which, unlike a double click,
// does not depend on how fast the window draws its frames.
inline bool ctrl_click_widget(Desktop& d, XConnection& x, const Vorna& v, Window w, const std::string& id) {
  run(d, {"xdotool", "keydown", "ctrl"});
  const int f0 = v.state().value("frames", 0);
  (void)eventually([&] { return v.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(5));
  const bool clicked = click_widget(d, x, v, w, id);
  run(d, {"xdotool", "keyup", "ctrl"});
  const int f1 = v.state().value("frames", 0);
  (void)eventually([&] { return v.state().value("frames", 0) >= f1 + 1; }, std::chrono::seconds(5));
  return clicked;
}

// clicks 0: a drag field, opened for typing by a Ctrl click.
inline bool type_into_widget(Desktop& d, XConnection& x, const Vorna& v, Window w, const std::string& id,
                             const std::string& text, int clicks = 1, bool enter = false) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!(clicks == 0 ? ctrl_click_widget(d, x, v, w, id) : click_widget(d, x, v, w, id, clicks))) return false;
    hold_keys(d, v, "ctrl+a");
    hold_keys(d, v, "BackSpace");
    run(d, {"xdotool", "type", "--delay", "15", text});
    if (enter) hold_keys(d, v, "Return");
    if (v.until([&](auto& j) { return label(j, id) == text; })) return true;
  }
  return false;
}

// The desktop's clipboard text, and setting it (xclip keeps serving it from the background).
inline std::string clipboard(Desktop& d) {
  setenv("DISPLAY", d.display.c_str(), 1);
  ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, ChildOptions(d.dir / "clip.out"));
  clip.wait_exit();
  return clip.out();
}
inline void set_clipboard(Desktop& d, const std::string& text) {
  write_text(d.dir / "clip.in", text);
  run(d, {"xclip", "-selection", "clipboard", "-i", (d.dir / "clip.in").string()});
}

inline const char* kEnglish = R"({"security_profile":"standard","language":"en","show_start_page":false})";

inline std::string settings_for(const std::string& lang, const std::string& theme = "dark") {
  return R"({"security_profile":"standard","show_start_page":true,"language":")" + lang + R"(","theme":")" + theme +
         R"("})";
}

// Where the screenshots go for a person to look at.
inline fs::path shots_dir() {
  fs::path p = fs::path(VORNA_BUILD_DIR) / "window-shots";
  fs::create_directories(p);
  return p;
}

// A test signaling server of its own, on a free port.
struct SignalServer {
  fs::path dir;
  std::unique_ptr<ChildProcess> proc;
  std::string url, port;
  // `args`: further options of the server (its fault switches).
  explicit SignalServer(const fs::path& d, std::vector<std::string> args = {}) : dir(d) {
    std::vector<std::string> argv = {"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("0");
    proc = std::make_unique<ChildProcess>(argv, ChildOptions(dir / "signal.out", dir / "signal.err"));
    if (!proc->wait_out("\n")) throw std::runtime_error("signal server did not start: " + proc->transcript());
    const std::string line = first_line(proc->out());
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("signal server: " + line);
    port = line.substr(10);
    url = "ws://127.0.0.1:" + port + "/ws";
  }
  // A control route under /_test/ as JSON (discarded when it does not parse); with a body, POSTed.
  nlohmann::json control(const std::string& route, const std::optional<nlohmann::json>& body = std::nullopt) const {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
    if (body) argv.insert(argv.end(), {"-X", "POST", "-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + port + "/_test/" + route);
    ChildProcess p(argv, ChildOptions(dir / "control.out", dir / "control.err"));
    p.wait_exit();
    return nlohmann::json::parse(p.out(), nullptr, false);
  }
};

// One window of a test, at the top left corner of the screen, and what a person does to it.
struct DrivenWindow {
  Desktop& d;
  XConnection& x;
  std::unique_ptr<Vorna> v;
  Window w = 0;

  DrivenWindow(Desktop& desk, XConnection& xc, const std::string& settings, const std::string& page,
               const std::string& name)
      : d(desk), x(xc) {
    v = std::make_unique<Vorna>(d, settings, page, std::vector<std::string>{}, name, true);
    w = await_window(x, *v, name);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(w), "0", "0"});
    (void)v->until([&](auto&) { return x.geometry(w).x == 0; });
  }
  nlohmann::json state() const { return v->state(); }
  template <class P>
  bool until(P&& p) const {
    return v->until(std::forward<P>(p));
  }
  bool shows(const std::string& id, bool enabled = true) {
    return v->until([&](auto& j) {
      const nlohmann::json* e = widget(j, id);
      return e && (*e).value("enabled", false) == enabled;
    });
  }
  bool click(const std::string& id) { return click_widget(d, x, *v, w, id); }
  void keys(const std::string& combo) { hold_keys(d, *v, combo); }
  bool type_into(const std::string& id, const std::string& text, int clicks = 1, bool enter = false) {
    return type_into_widget(d, x, *v, w, id, text, clicks, enter);
  }
  // The window draws on input: the pointer moved by a pixel in its corner, n more frames drawn.
  bool draw_frames(int n) {
    for (int i = 0; i < n; ++i) {
      const int f0 = state().value("frames", 0);
      run(d, {"xdotool", "mousemove", "--sync", "--window", std::to_string(w), i % 2 ? "3" : "2", "2"});
      if (!until([&](auto& j) { return j.value("frames", 0) > f0; })) return false;
    }
    return true;
  }
  // A picture of the window, the pointer moved aside so that no hover text covers it.
  void shot(const std::string& name) {
    const auto g0 = x.geometry(w);
    const int f0 = state().value("frames", 0);
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(g0.x + 8), std::to_string(g0.y + g0.height - 60)});
    (void)eventually([&] { return state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(5));
    const auto g = x.geometry(w);
    if (auto s = x.capture_root()) s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / (name + ".png")).string());
  }
  std::string clipboard() const { return windowtest::clipboard(d); }
};

}  // namespace vorna::windowtest
