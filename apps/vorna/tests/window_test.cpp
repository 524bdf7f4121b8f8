// The real window on a virtual X server made for each test: size and icon, every page in
// several languages checked by pixels, the keyboard and the mouse through xdotool, the
// clipboard, a drop through XDND, a notification on a private session bus, the running marker.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorna/app/launch.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::eventually;
using testsupport::TempDir;

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// A virtual screen, and when asked a private session bus with a notification server on it and
// a recorder of the calls made to that server.
struct Desktop {
  TempDir dir{"vorna-window"};
  std::unique_ptr<ChildProcess> xvfb, bus, dunst, monitor;
  std::string display, bus_address = "unix:path=/nonexistent/vorna-no-bus";

  explicit Desktop(bool with_bus = false, const char* screen = "1600x1000x24") {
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
    dunst = std::make_unique<ChildProcess>(std::vector<std::string>{"dunst"}, ChildOptions(dir / "dunst.out", dir / "dunst.err"));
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
  Vorna(Desktop& d, const std::string& settings, const std::string& page = "", std::vector<std::string> args = {},
        const std::string& name = "vorna", bool own_run_dir = false)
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
    setenv("VORNA_GUI_PROBE", probe.c_str(), 1);
    setenv("VORNA_GUI_TEST_COMMANDS", "1", 1);
    if (page.empty()) unsetenv("VORNA_GUI_PAGE");
    else setenv("VORNA_GUI_PAGE", page.c_str(), 1);
    std::vector<std::string> argv = {VORNA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<ChildProcess>(argv, ChildOptions(d.dir / (name + ".out"), d.dir / (name + ".err")).piped_stdin());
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
  bool until(Pred&& pred) const {
    return eventually([&] {
      nlohmann::json j = state();
      return j.is_object() && j.value("frames", 0) > 0 && pred(j);
    });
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

void run(Desktop& d, std::vector<std::string> argv) {
  setenv("DISPLAY", d.display.c_str(), 1);
  ChildProcess p(std::move(argv), ChildOptions(d.dir / "cmd.out"));
  p.wait_exit();
}

const char* kEnglish = R"({"security_profile":"standard","language":"en","show_start_page":false})";

std::string settings_for(const std::string& lang, const std::string& theme = "dark") {
  return R"({"security_profile":"standard","show_start_page":true,"language":")" + lang + R"(","theme":")" + theme +
         R"("})";
}

// Where the screenshots go for a person to look at.
fs::path shots_dir() {
  fs::path p = fs::path(VORNA_BUILD_DIR) / "window-shots";
  fs::create_directories(p);
  return p;
}

TEST(Window, OpensAtItsSizeWithTheIconAndKeepsItsMinimum) {
  Desktop d;
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  ASSERT_TRUE(x.ok());
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w) << v.proc->transcript();
  ASSERT_TRUE(v.until([](auto&) { return true; }));
  auto g = x.geometry(*w);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 940);
  EXPECT_EQ(x.min_size_hint(*w), (std::pair<int, int>{900, 600}));

  // _NET_WM_ICON: width, height, then one ARGB value per pixel.
  auto icon = x.cardinals(*w, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 64 * 64);
  EXPECT_EQ(icon[0], 64u);
  EXPECT_EQ(icon[1], 64u);
  const auto want = app::app_icon_rgba();
  for (int i = 0; i < 64 * 64; ++i) {
    const uint8_t* p = &want[i * 4];
    const unsigned long argb = (unsigned long)p[3] << 24 | (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2];
    ASSERT_EQ(icon[2 + i], argb) << "pixel " << i;
  }

  XResizeWindow(x.display(), *w, 500, 400);
  XSync(x.display(), False);
  EXPECT_TRUE(eventually([&] {
    auto s = x.geometry(*w);
    return s.width == 900 && s.height == 600;
  })) << "shrunk below the minimum, the window comes back to 900 x 600";
}

// Every page value of VORNA_GUI_PAGE in one language: the panel colour of the theme where the
// rail is empty, the status bar's colour, no missing-glyph box in the pixels or the draw data.
void every_page(const std::string& lang) {
  const char* pages[] = {"start", "send", "receive", "cloud", "storages", "request", "sync", "activity", "contacts",
                         "settings", "settings-connection", "settings-security", "speedtest", "speedtest-hardware"};
  Desktop d;
  for (const char* page : pages) {
    SCOPED_TRACE(lang + " " + page);
    Vorna v(d, settings_for(lang), std::string(page) == "start" ? "" : page, {}, std::string("vorna-") + page);
    ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; })) << v.proc->transcript();
    XConnection x(d.display);
    auto img = x.capture_root();
    ASSERT_TRUE(img);
    img->crop(0, 0, 1280, 940).write_png((shots_dir() / (lang + "-" + page + ".png")).string());
    EXPECT_EQ(v.state()["language"], lang);
    EXPECT_EQ(v.state()["missing_glyphs"], 0);
    EXPECT_EQ(img->at(30, 600), (Image::Px{32, 32, 32})) << "the rail's panel, dark";
    EXPECT_EQ(img->at(640, 936), (Image::Px{32, 32, 32})) << "the status bar's panel";
    EXPECT_EQ(img->at(1300, 500), (Image::Px{0, 0, 0})) << "outside the window: the bare screen";
    // A box is a solid block of the text colour about 7 x 10 pixels at the body size.
    EXPECT_TRUE(img->solid_blocks({241, 241, 241}, 5, 8).empty()) << "a missing-glyph box in the picture";
    v.proc->terminate();
    v.proc->wait_exit();
  }
}

TEST(WindowPages, English) { every_page("en"); }
TEST(WindowPages, German) { every_page("de"); }
TEST(WindowPages, Ukrainian) { every_page("uk"); }
TEST(WindowPages, Polish) { every_page("pl"); }

TEST(WindowPages, LightThemeAndTheBoxCheckFindsABox) {
  Desktop d;
  Vorna v(d, settings_for("en", "light"), "send");
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3 && !j.value("dark", true); }));
  XConnection x(d.display);
  auto img = x.capture_root();
  ASSERT_TRUE(img);
  img->crop(0, 0, 1280, 940).write_png((shots_dir() / "en-send-light.png").string());
  EXPECT_EQ(img->at(30, 600), (Image::Px{243, 246, 251})) << "the rail's panel, light";
  EXPECT_TRUE(img->solid_blocks({27, 32, 40}, 5, 8).empty());

  v.send("notify \xe6\x96\x87\xe4\xbb\xb6|x");  // two CJK characters: not baked
  ASSERT_TRUE(v.until([](auto& j) { return j.value("missing_glyphs", 0) == 2; })) << "the draw data sees two boxes";
  img = x.capture_root();
  img->crop(0, 0, 1280, 940).write_png((shots_dir() / "en-send-light-box.png").string());
  EXPECT_FALSE(img->solid_blocks({27, 32, 40}, 5, 8).empty()) << "and so do the pixels";
}

TEST(WindowPages, FirstRunDialogDimsTheWholeWindow) {
  Desktop d;
  Vorna v(d, R"({"language":"de","show_start_page":false})");
  ASSERT_TRUE(v.until([&](auto& j) { return j.value("frames", 0) >= 3 && v.centre("security.continue").has_value(); }));
  XConnection x(d.display);
  auto img = x.capture_root();
  ASSERT_TRUE(img);
  img->crop(0, 0, 1280, 940).write_png((shots_dir() / "de-first-run-dialog.png").string());
  // Black at alpha 180 over the dark panel (32, 32, 32) leaves about 32 · 75 / 255 = 9.4.
  const Image::Px dim = img->at(30, 600);
  EXPECT_NEAR(dim.r, 9, 1);
  EXPECT_EQ(dim.r, dim.g);
  EXPECT_EQ(dim.g, dim.b);
  EXPECT_EQ(v.state()["missing_glyphs"], 0);
  EXPECT_TRUE(img->solid_blocks({241, 241, 241}, 5, 8).empty());
  // Escape leaves it; Continue closes it.
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  run(d, {"xdotool", "key", "Escape"});
  auto c = v.centre("security.continue");
  ASSERT_TRUE(c);
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(c->first), std::to_string(c->second), "click", "1"});
  EXPECT_TRUE(v.until([&](auto&) { return !v.centre("security.continue").has_value(); }));
  EXPECT_TRUE(eventually([&] { return x.capture_root()->at(30, 600) == Image::Px{32, 32, 32}; })) << "the layer is gone";
}

TEST(WindowInput, ShortcutsEscapeAndClicksThroughTheRealKeyboardAndMouse) {
  Desktop d;
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto&) { return true; }));
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  struct Step {
    const char* keys;
    const char* field;
    nlohmann::json want;
  };
  const Step steps[] = {
      {"ctrl+2", "page", 1},           {"ctrl+5", "activity_open", true}, {"Escape", "activity_open", false},
      {"ctrl+comma", "settings_open", true}, {"ctrl+1", "page", 0},       {"ctrl+1", "settings_open", false},
      {"ctrl+3", "page", 2},           {"ctrl+7", "contacts_open", true}, {"Escape", "contacts_open", false},
  };
  for (const Step& s : steps) {
    run(d, {"xdotool", "key", s.keys});
    EXPECT_TRUE(v.until([&](auto& j) { return j[s.field] == s.want; })) << s.keys << " " << s.field;
  }
  // Each click is taken in before the next one is aimed: the speed test's view changes what
  // lies under the pointer.
  struct Click {
    const char* id;
    bool (*done)(const nlohmann::json&);
  };
  const Click clicks[] = {
      {"nav.receive", [](const nlohmann::json& j) { return j["page"] == 1; }},
      {"nav.speedtest", [](const nlohmann::json& j) { return j.value("speedtest_open", false); }},
      {"nav.send", [](const nlohmann::json& j) { return j["page"] == 0 && !j.value("speedtest_open", true); }},
  };
  for (const Click& k : clicks) {
    auto c = v.centre(k.id);
    ASSERT_TRUE(c) << k.id;
    auto g = x.geometry(*w);
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + c->first), std::to_string(g.y + c->second), "click", "1"});
    EXPECT_TRUE(v.until([&](auto& j) { return k.done(j); })) << k.id;
  }
}

TEST(WindowInput, SecurityCodeClickFillsTheClipboard) {
  Desktop d;
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  v.send("session 2 4711 0815");
  ASSERT_TRUE(v.until([&](auto&) { return v.centre("status.sas").has_value(); }));
  auto c = *v.centre("status.sas");
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(c.first), std::to_string(c.second), "click", "1"});
  EXPECT_TRUE(eventually([&] {
    ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, ChildOptions(d.dir / "clip.out"));
    clip.wait_exit();
    return clip.out() == "4711 0815";
  }));
}

TEST(WindowInput, AFileDroppedThroughXdndJoinsTheSendList) {
  Desktop d;
  const fs::path file = d.dir / "with space.txt";
  std::ofstream(file) << "dropped";
  Vorna v(d, kEnglish, "send");
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto&) { return true; }));
  std::string uri = "file://";
  for (char ch : file.string()) uri += ch == ' ' ? std::string("%20") : std::string(1, ch);
  ASSERT_TRUE(x.xdnd_drop(*w, 600, 400, uri + "\r\n", testsupport::kHangBound)) << "the window took the drop";
  EXPECT_TRUE(v.until([&](auto& j) { return j["send_list"].size() == 1 && j["send_list"][0] == file.string(); }))
      << v.state().dump();
}

TEST(WindowNotify, ReachesThePrivateBusOnlyWhileUnfocused) {
  Desktop d(true);
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  ASSERT_TRUE(v.until([](auto& j) { return j.value("focused", false); }));
  v.send("notify Focused title|not for the desktop");
  ASSERT_TRUE(v.until([](auto& j) { return j["toasts"].size() == 1; }));

  x.focus_thief();
  ASSERT_TRUE(v.until([](auto& j) { return !j.value("focused", true); }));
  v.send("notify From Ana\xe2\x80\xae\xe2\x80\x8b|<b>two</b> & more");
  ASSERT_TRUE(eventually([&] { return d.monitor->out().find("From Ana") != std::string::npos; })) << d.monitor->out();
  ASSERT_TRUE(eventually([&] { return d.monitor->out().find("more") != std::string::npos; }));
  const std::string calls = d.monitor->out();
  EXPECT_NE(calls.find("member=Notify"), std::string::npos);
  EXPECT_NE(calls.find("string \"From Ana\""), std::string::npos) << "direction and zero-width marks dropped: " << calls;
  EXPECT_NE(calls.find("&lt;b&gt;two&lt;/b&gt; &amp; more"), std::string::npos) << "markup escaped for dunst";
  EXPECT_NE(calls.find("app.vorna.Vorna"), std::string::npos) << "the desktop entry names the sender";
  EXPECT_EQ(calls.find("Focused title"), std::string::npos) << "nothing while the window had the focus";
}

TEST(WindowMarker, ASecondInstanceIsRefused) {
  Desktop d;
  Vorna first(d, kEnglish, "", {}, "first");
  ASSERT_TRUE(first.until([](auto&) { return true; }));
  Vorna second(d, kEnglish, "", {}, "second");
  auto code = second.proc->wait_exit_code();
  EXPECT_EQ(code, 1);
  EXPECT_NE(second.proc->err().find("Error: another vorna window is already running"), std::string::npos)
      << second.proc->transcript();
}

TEST(WindowIdle, DrawsNoFramesWhileNothingHappens) {
  Desktop d;
  Vorna v(d, kEnglish);
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; }));
  // Let the frames owed after start-up pass, then nothing may draw.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int before = v.state().value("frames", 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(v.state().value("frames", 0), before);
  v.send("notify Wake up|");
  EXPECT_TRUE(v.until([&](auto& j) { return j.value("frames", 0) > before; })) << "a request draws again";
}

TEST(WindowLaunch, AReceiveLinkOpensTheReceivePageWithTheCode) {
  Desktop d;
  const std::string code(30, 'K');
  Vorna v(d, kEnglish, "", {"--ignored", "vorna://r/" + code});
  EXPECT_TRUE(v.until([&](auto& j) { return j["page"] == 1 && j["code"] == code; })) << v.state().dump();
}


// A test signaling server of its own, on a free port.
struct SignalServer {
  std::unique_ptr<ChildProcess> proc;
  std::string url;
  explicit SignalServer(const fs::path& dir) {
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs", "0"},
        ChildOptions(dir / "signal.out", dir / "signal.err"));
    if (!proc->wait_out("\n")) throw std::runtime_error("signal server did not start: " + proc->transcript());
    const std::string line = first_line(proc->out());
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("signal server: " + line);
    url = "ws://127.0.0.1:" + line.substr(10) + "/ws";
  }
};

// Two windows, each with its own profile and runtime folder: one sends a dropped file with
// "Send and copy code", the other pastes the code and presses Receive; both sessions meet
// through the signaling server and show the same security code.
TEST(WindowSession, SendAndReceiveStartedFromTheButtonsMeet) {
  Desktop d(false, "2600x1000x24");
  SignalServer signal(d.dir.path());
  const fs::path file = d.dir / "to send.txt";
  std::ofstream(file) << "from one window to the other";
  auto settings = [&](const std::string& who) {
    nlohmann::json j = nlohmann::json::parse(kEnglish);
    j["signal"] = signal.url;
    j["out_dir"] = (d.dir / (who + "-downloads")).string();
    return j.dump();
  };
  XConnection x(d.display);
  Vorna a(d, settings("a"), "send", {}, "a", true);
  auto wa = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(wa);
  ASSERT_TRUE(a.until([](auto&) { return true; }));
  run(d, {"xdotool", "windowmove", "--sync", std::to_string(*wa), "0", "0"});
  Vorna b(d, settings("b"), "receive", {}, "b", true);
  auto wb = x.find_window("vorna", std::chrono::seconds(60), *wa);
  ASSERT_TRUE(wb);
  ASSERT_TRUE(b.until([](auto&) { return true; }));
  run(d, {"xdotool", "windowmove", "--sync", std::to_string(*wb), "1300", "0"});

  auto click = [&](Vorna& v, Window w, const std::string& id) {
    auto enabled = [&](const nlohmann::json& j) {
      for (auto& e : j["widgets"])
        if (e["id"] == id) return e.value("enabled", false);
      return false;
    };
    if (!v.until(enabled)) return false;
    auto c = v.centre(id);
    auto g = x.geometry(w);
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + c->first), std::to_string(g.y + c->second), "click", "1"});
    return true;
  };

  // The sender's list takes the drop; the Send button is then enabled and starts the session.
  ASSERT_TRUE(x.xdnd_drop(*wa, 600, 400, "file://" + file.string() + "\r\n", testsupport::kHangBound));
  ASSERT_TRUE(a.until([](auto& j) { return j["send_list"].size() == 1; })) << a.state().dump();
  ASSERT_TRUE(click(a, *wa, "send.start")) << a.state().dump();
  ASSERT_TRUE(a.until([](auto& j) { return j.value("session_phase", 0) == 1; })) << a.state().dump();
  const std::string code = a.state().value("code", "");
  ASSERT_FALSE(code.empty());
  // The code went to the clipboard, and the receiving window pastes it from there.
  EXPECT_TRUE(eventually([&] {
    ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, ChildOptions(d.dir / "clip.out"));
    clip.wait_exit();
    return clip.out() == code;
  }));
  ASSERT_TRUE(click(b, *wb, "receive.paste"));
  ASSERT_TRUE(b.until([&](auto& j) { return j.value("code", "") == code; })) << b.state().dump();
  ASSERT_TRUE(click(b, *wb, "receive.start")) << b.state().dump();

  // Either side may be asked to compare the code; each accepts, and both end up connected.
  const bool met = eventually([&] {
    for (auto [v, w] : {std::pair{&a, *wa}, std::pair{&b, *wb}})
      if (v->state().value("sas_prompts", 0) > 0) click(*v, w, "sas.accept");
    return a.state().value("session_phase", 0) == 2 && b.state().value("session_phase", 0) == 2;
  }, std::chrono::seconds(120));
  ASSERT_TRUE(met) << a.state().dump() << "\n" << b.state().dump();
  const std::string sas = a.state().value("sas_code", "");
  EXPECT_EQ(sas.size(), 8u) << sas;
  EXPECT_EQ(b.state().value("sas_code", ""), sas) << "one security code in both windows";
  if (auto shot = x.capture_root()) shot->write_png((shots_dir() / "session-both-windows.png").string());
}

}  // namespace
}  // namespace vorna::windowtest
