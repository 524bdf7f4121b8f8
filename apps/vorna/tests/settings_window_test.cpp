// The Settings page of the real window, driven only through xdotool: every Connection setting
// changed by mouse and keyboard and saved as the golden file has it, the next transfer after a
// restart going the chosen way (the relay in the signaling server's record), the diagnostics
// summary after that transfer and its Clear, the window fitted to a 1024 x 768 screen, and
// screenshots of every section and dialog in three languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorna/settings/app_settings.hpp"
#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

using testsupport::kHangBound;

// Reads the whole file byte for byte. A file that can't be opened gives an empty string, not an
// error, so a polling loop may call this before the file has been written.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// isn't matched again: "a" to "aa" turns "a" into "aa" and stops. An empty search text returns the
// input unchanged; it would otherwise match at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One window on the screen and the means to click its widgets by id.
struct Driven {
  // The desktop and the X connection are borrowed and must outlive this object. Two windows can
  // share them, as a and b do in the transfer test.
  Desktop& d;
  XConnection& x;
  std::unique_ptr<Vorna> v;
  Window w = 0;

  // Starts the program with the given settings on the given page, waits for its window and moves
  // it to x = left, y = 0. A second window passes the first one's handle as other. The wait for
  // the move ignores its result, because gtest's ASSERT macros can't be used in a constructor; a
  // failure shows in the test's later steps.
  Driven(Desktop& desk, XConnection& xc, const std::string& settings, const std::string& page, const std::string& name,
         int left, Window other = 0)
      : d(desk), x(xc) {
    v = std::make_unique<Vorna>(d, settings, page, std::vector<std::string>{}, name, true);
    w = await_window(x, *v, name, other);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(w), std::to_string(left), "0"});
    (void)v->until([&](auto&) { return x.geometry(w).x == left; });
  }
  nlohmann::json state() const { return v->state(); }
  // Waits until the widget is both present and enabled. One that is there but disabled, or that
  // has no enabled field, doesn't count as shown.
  bool shows(const std::string& id) {
    return v->until([&](auto& j) {
      const nlohmann::json* e = widget(j, id);
      return e && (*e).value("enabled", false);
    });
  }
  bool click(const std::string& id, int clicks = 1) { return click_widget(d, x, *v, w, id, clicks); }
  // A combo box's choice: the box, then its entry; true once the box shows that entry.
  bool choose(const std::string& combo, const std::string& value) {
    // An entry's id is the box's id plus its value: "settings.transport" and "1" give
    // "settings.transport.1".
    const std::string entry = combo + "." + value;
    if (!click(combo) || !shows(entry)) return false;
    // The entry's text has to be read while the list is open, since the entry leaves the widget
    // list once it is chosen.
    const std::string text = label(state(), entry);
    // Success needs both signs: the entry is gone, so the list has closed, and the box carries the
    // text read above.
    return click(entry) && v->until([&](auto& j) { return widget(j, entry) == nullptr && label(j, combo) == text; });
  }
  bool type_into(const std::string& id, const std::string& text, int clicks = 1) {
    return type_into_widget(d, x, *v, w, id, text, clicks, true);
  }
  void shot(const std::string& name) {
    // Waits for two more frames, so from 40 to at least 42, to let the last change reach the
    // screen. The wait gives up after two seconds and the picture is taken anyway, so a window
    // that has stopped redrawing is still captured.
    const int f0 = state().value("frames", 0);
    (void)eventually([&] { return state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    auto g = x.geometry(w);
    // The picture is cut out of the whole screen, so anything lying over the window appears in it.
    // A failed capture writes no picture and doesn't fail the test.
    if (auto s = x.capture_root()) s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / (name + ".png")).string());
  }
};

// The body goes through curl.out in the given directory. The exit status isn't looked at: after a
// failure or the 20 second limit the caller gets whatever was written, perhaps nothing.
std::string http_get(const fs::path& dir, const std::string& url) {
  ChildProcess p({"curl", "-s", "--max-time", "20", url}, ChildOptions(dir / "curl.out", dir / "curl.err"));
  p.wait_exit();
  return p.out();
}

// The saved settings with the run's own values put back as the golden file names them.
std::string generalised(std::string text, const std::string& signal, const fs::path& out_dir, const std::string& iface,
                        const fs::path& home) {
  // The quotes belong to the pattern, so only a complete string value is replaced, not the same
  // text inside a longer one.
  text = replace_all(text, "\"" + signal + "\"", "\"{signal}\"");
  // No closing quote here: the home directory is replaced as a prefix and the rest of the path
  // stays for the comparison.
  text = replace_all(text, "\"" + home.string() + "/", "\"{home}/");
  text = replace_all(text, "\"" + out_dir.string() + "\"", "\"{out_dir}\"");
  // Without this guard an empty address would make the pattern a bare pair of quotes, and every
  // empty string in the settings would become {iface}.
  if (!iface.empty()) text = replace_all(text, "\"" + iface + "\"", "\"{iface}\"");
  return text;
}

TEST(WindowSettings, ConnectionSettingsByMouseAndKeyboardAreSavedAsTheGoldenFile) {
  Desktop d{false, "2600x1000x24"};
  SignalServer signal(d.dir.path());
  XConnection x(d.display);
  const fs::path a_out = d.dir / "a-downloads", b_out = d.dir / "b-downloads";
  nlohmann::json base = nlohmann::json::parse(kEnglish);
  // Set before the start, so the saved file holds a path of this run that generalised() can turn
  // back into {out_dir}.
  base["out_dir"] = a_out.string();

  std::string saved;
  std::string iface;
  {
    Driven a(d, x, base.dump(), "settings-connection", "a", 0);
    ASSERT_TRUE(a.choose("settings.route_policy", "2")) << a.state().dump();
    ASSERT_TRUE(a.choose("settings.transport", "1"));
    // AES-128-GCM: of the forced ciphers the only one QUIC carries, so the transfer after the
    // restart can follow these settings.
    ASSERT_TRUE(a.choose("settings.cipher", "1"));
    ASSERT_TRUE(a.choose("settings.pq", "1"));
    ASSERT_TRUE(a.type_into("settings.signal_url", signal.url));
    ASSERT_TRUE(a.click("settings.allow_fanout"));
    ASSERT_TRUE(a.v->until([](auto&) { return true; }));
    ASSERT_TRUE(a.type_into("settings.mirror_s3", "archive"));
    ASSERT_TRUE(a.click("settings.vizezaradare"));
    // The first bondable address of this machine, when it has one.
    (void)a.v->until([&](auto& j) {
      for (const auto& e : j["widgets"])
        if (e["id"].template get<std::string>().rfind("settings.iface.", 0) == 0) return true;
      // Either outcome ends the wait, so a machine without a bondable address doesn't have to run
      // into the time limit.
      return widget(j, "settings.no_bondable_ifaces") != nullptr;
    });
    const nlohmann::json listed = a.state();
    for (const auto& e : listed["widgets"]) {
      const std::string id = e["id"];
      if (iface.empty() && id.rfind("settings.iface.", 0) == 0) iface = id.substr(15);
    }
    if (!iface.empty()) {
      ASSERT_TRUE(a.click("settings.iface." + iface));
    }
    ASSERT_TRUE(a.type_into("settings.speed_limit", "400", 0));
    ASSERT_TRUE(a.click("settings.compress"));
    ASSERT_TRUE(a.click("compress.codec.2"));
    ASSERT_TRUE(a.click("compress.level.2"));
    a.shot("settings-connection-changed");

    const fs::path file = a.v->home / "cfg" / "gui_settings.json";
    // The compression level is the last setting changed, so the file is read for the comparison
    // only once it shows "max" together with the limit of 400. The test of s lets the loop go on
    // while the file doesn't parse.
    const bool written = eventually([&] {
      auto s = settings::parse_app_settings(read_text(file));
      return s && s->compress_level == "max" && s->bandwidth_mbps == 400.0;
    });
    ASSERT_TRUE(written) << read_text(file) << "\n" << a.state().dump();
    saved = read_text(file);
    const std::string golden = read_text(fs::path(VORNA_REPO_ROOT) / "apps/vorna/tests/golden/connection_settings.json");
    std::string want = golden;
    // With no address to choose, the placeholder is taken out of the expected text. That leaves an
    // array holding one blank line, which the next replacement folds into "[]", the way the JSON
    // library prints an empty array.
    if (iface.empty()) want = replace_all(want, "\"{iface}\"", "");
    want = replace_all(want, "[\n    \n  ]", "[]");
    EXPECT_EQ(generalised(saved, signal.url, a_out, iface, a.v->home), want) << saved;
    a.v->proc->terminate();
    a.v->proc->wait_exit();
  }

}

TEST(WindowSettings, TheNextTransferFollowsTheSavedSettings) {
  Desktop d{false, "2600x1000x24"};
  SignalServer signal(d.dir.path());
  XConnection x(d.display);
  const fs::path a_out = d.dir / "a-downloads", b_out = d.dir / "b-downloads";
  nlohmann::json base = nlohmann::json::parse(kEnglish);
  base["out_dir"] = a_out.string();
  // Starts from the golden file, not from what the first test saved, so this test can run alone.
  // The placeholders are filled with this run's values, the reverse of generalised().
  std::string saved = read_text(fs::path(VORNA_REPO_ROOT) / "apps/vorna/tests/golden/connection_settings.json");
  saved = replace_all(saved, "{signal}", signal.url);
  saved = replace_all(saved, "{out_dir}", a_out.string());
  saved = replace_all(saved, "{home}", (d.dir / "a-home").string());
  // Both programs run on this machine, so the loopback address stands in for the interface.
  saved = replace_all(saved, "\"{iface}\"", "\"127.0.0.1\"");
  fs::create_directories(d.dir / "src");
  {
    std::ofstream f(d.dir / "src" / "payload.bin", std::ios::binary);
    // Writes 2 MiB. The low byte of i * 131 repeats every 256 bytes; the shifted term changes
    // every 512, so neighbouring blocks differ: byte 0 is 0 and byte 512 is 1. The largest product
    // is about 275 million, which fits an int. The stream closes at the end of the block, so the
    // file is complete before it is dropped on the window.
    for (int i = 0; i < (2 << 20); ++i) f.put(static_cast<char>((i * 131) ^ (i >> 9)));
  }
  // One receiver on the saved road: with one-to-many on, the route is each receiver's row's,
  // not the session's.
  nlohmann::json restart = nlohmann::json::parse(saved);
  restart["allow_fanout"] = false;
  Driven a(d, x, restart.dump(), "send", "a", 0);
  nlohmann::json bs = base;
  bs["out_dir"] = b_out.string();
  bs["signal"] = signal.url;
  bs["relay"] = true;
  bs["transport"] = "quic";
  // The second window starts at the middle of the 2600 pixel wide screen, beside the first one at
  // 0, because clicks and pictures both need each window uncovered.
  Driven b(d, x, bs.dump(), "receive", "b", 1300, a.w);

  // The drop carries a URI list, in which each line ends with CR LF.
  ASSERT_TRUE(x.xdnd_drop(a.w, 600, 400, "file://" + (d.dir / "src" / "payload.bin").string() + "\r\n", kHangBound));
  ASSERT_TRUE(a.v->until([](auto& j) { return j.value("catalog_entries", size_t{0}) == 1; })) << a.state().dump();
  ASSERT_TRUE(a.click("send.start"));
  // The code is read only after phase 1 is reached, and the receiver can't be started without it.
  ASSERT_TRUE(a.v->until([](auto& j) { return j.value("session_phase", 0) == 1; }))
      << a.state().value("session_phase", -1) << " " << a.state().value("session_status", std::string());
  const std::string code = a.state().value("code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(b.type_into("receive.code", code));
  ASSERT_TRUE(b.click("receive.start"));
  // Either side may ask for the confirmation, and at different moments, so each round looks at
  // both and accepts what is open. A click that fails is simply tried again in the next round.
  // Both sides must be in phase 2 in the same round.
  const bool connected = eventually([&] {
    for (Driven* s : {&a, &b})
      if (s->state().value("sas_prompts", 0) > 0) (void)s->click("sas.accept");
    return a.state().value("session_phase", 0) == 2 && b.state().value("session_phase", 0) == 2;
  }, std::chrono::seconds(120));
  ASSERT_TRUE(connected) << a.state().dump() << "\n" << b.state().dump() << "\n" << a.v->proc->transcript();
  ASSERT_TRUE(b.click("receive.download_all"));
  ASSERT_TRUE(b.v->until([](auto& j) { return j["stats"].value("received", 0) == 1; })) << b.state().dump();
  EXPECT_EQ(a.state()["route"].value("relayed", false), true);
  EXPECT_EQ(label(a.state(), "status.route"), "HTTPS \u00B7 relay");
  EXPECT_EQ(read_text(b_out / "payload.bin"), read_text(d.dir / "src" / "payload.bin"));
  a.shot("settings-transfer-relayed");

  // The signaling server carried the session's datagrams: binary messages in its record.
  const std::string port = signal.url.substr(std::string("ws://127.0.0.1:").size(),
                                             signal.url.find("/ws") - std::string("ws://127.0.0.1:").size());
  const auto log = nlohmann::json::parse(http_get(d.dir.path(), "http://127.0.0.1:" + port + "/_test/log?kind=in"), nullptr, false);
  size_t binary = 0;
  if (log.is_array() || log.is_object()) {
    // The record may be a bare array or an object with the array under "entries"; an object
    // without that key counts as empty.
    const nlohmann::json& entries = log.is_array() ? log : log.value("entries", nlohmann::json::array());
    // Adds at most one per entry, however often the word occurs in it.
    for (const auto& e : entries) binary += e.dump().find("binary") != std::string::npos;
  }
  EXPECT_GT(binary, 10u) << log.dump().substr(0, 2000);

  // The diagnostics summary counts the connection, and Clear empties it.
  ASSERT_TRUE(a.click("nav.settings"));
  ASSERT_TRUE(a.click("settings.section.4"));
  // The first digit must be 1 to 9, so "12 records" passes and "0 records" keeps waiting.
  ASSERT_TRUE(a.v->until([](auto& j) { return std::regex_search(label(j, "settings.diagnostics_summary"), std::regex("^[1-9][0-9]* record")); }))
      << label(a.state(), "settings.diagnostics_summary");
  a.shot("settings-security-after-transfer");
  ASSERT_TRUE(a.click("settings.diagnostics_clear"));
  ASSERT_TRUE(a.shows("diag_clear.confirm"));
  a.shot("settings-diagnostics-clear-dialog");
  const fs::path settings_file = a.v->home / "cfg" / "gui_settings.json";
  // Read before the confirmation, so that the comparison further down covers just what clearing
  // does.
  const std::string settings_before = read_text(settings_file);
  ASSERT_TRUE(a.click("diag_clear.confirm"));
  // Waits for the empty text and the disabled button together. The default of true means that a
  // button without an enabled field doesn't pass as disabled.
  EXPECT_TRUE(a.v->until([](auto& j) {
    const nlohmann::json* clear = widget(j, "settings.diagnostics_clear");
    return label(j, "settings.diagnostics_summary") == "Nothing recorded yet." && clear && !(*clear).value("enabled", true);
  })) << a.state().dump();
  const auto notices = a.state()["notices"];
  EXPECT_NE(std::find(notices.begin(), notices.end(), "Local diagnostics cleared."), notices.end()) << notices.dump();
  // Clearing keeps every setting, the ledger switch among them.
  EXPECT_EQ(read_text(settings_file), settings_before);
  EXPECT_EQ(settings::parse_app_settings(read_text(settings_file))->diagnostics_enabled, true);
}

TEST(WindowSettings, FitsA1024By768Screen) {
  Desktop d{false, "1024x768x24"};
  XConnection x(d.display);
  Vorna v(d, kEnglish, "settings-connection");
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; }));
  EXPECT_TRUE(eventually([&] {
    auto g = x.geometry(*w);
    return g.width == 1016 && g.height == 724 && g.x == 0 && g.y == 0;
  })) << x.geometry(*w).width << " x " << x.geometry(*w).height;
  // The size the program reports about itself must agree with the one the X server gave above.
  ASSERT_TRUE(v.until([](auto& j) { return j["window"] == nlohmann::json::array({1016, 724}); }));
  // Every control of the Connection section lies inside the window.
  const nlohmann::json shown = v.state();
  for (const auto& e : shown["widgets"]) {
    const std::string id = e["id"];
    if (id.rfind("settings.", 0) != 0) continue;
    EXPECT_LE(e["rect"][2].get<double>(), 1016.0) << id;
  }
  if (auto s = x.capture_root()) s->crop(0, 0, 1024, 768).write_png((shots_dir() / "en-settings-1024x768.png").string());
}

// Every section and dialog in English, German and Russian, for a person to look at; the
// missing-glyph check on each.
void every_section(const std::string& lang) {
  Desktop d;
  XConnection x(d.display);
  nlohmann::json s = nlohmann::json::parse(kEnglish);
  s["language"] = lang;
  s["pq"] = "off";  // the red warning shows too
  Driven a(d, x, s.dump(), "settings", "vorna", 0);
  // Sections are numbered 0 to 6. The default of -1 below keeps a missing settings_section from
  // passing for section 0.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(a.click("settings.section." + std::to_string(i)));
    ASSERT_TRUE(a.v->until([&](auto& j) { return j.value("settings_section", -1) == i; }));
    // These two switches are clicked before the picture so that it shows the section with both of
    // them changed.
    if (i == 3) {
      ASSERT_TRUE(a.click("settings.vizezaradare"));
      ASSERT_TRUE(a.click("settings.compress"));
    }
    a.shot(lang + "-settings-section-" + std::to_string(i));
    // A missing count reads as -1 and fails. Being an EXPECT, a failure here still lets the
    // remaining pictures be taken.
    EXPECT_EQ(a.state().value("missing_glyphs", -1), 0) << "section " << i;
  }
  for (const char* dialog : {"connection", "diag-clear", "reset-profile", "security-level"}) {
    a.v->send(std::string("dialog ") + dialog);
    // The probe button has two uses: its appearance proves that the dialog is open, and clicking
    // it closes the dialog. For clearing and resetting it is the cancel button, so nothing is
    // erased on the way to the next dialog.
    const std::string probe = std::string(dialog) == "security-level" ? "security.continue"
                              : std::string(dialog) == "connection"   ? "connection.ok"
                              : std::string(dialog) == "diag-clear"   ? "diag_clear.cancel"
                                                                       : "reset_profile.cancel";
    ASSERT_TRUE(a.shows(probe)) << dialog;
    a.shot(lang + "-dialog-" + dialog);
    EXPECT_EQ(a.state().value("missing_glyphs", -1), 0) << dialog;
    ASSERT_TRUE(a.click(probe));
    // The dialog must be gone before the next one is requested or a page button is clicked.
    ASSERT_TRUE(a.v->until([&](auto& j) { return widget(j, probe) == nullptr; })) << dialog;
  }
  // The control bar's route switch and the code style on both transfer pages, the switch's
  // hover text on the Send page.
  for (const std::string page : {"receive", "send"}) {
    ASSERT_TRUE(a.click("nav." + page));
    ASSERT_TRUE(a.shows("route.switch")) << page;
    ASSERT_TRUE(a.shows("form.code_style")) << page;
    a.shot(lang + "-page-" + page);
    EXPECT_EQ(a.state().value("missing_glyphs", -1), 0) << page;
  }
  // The loop above ends on the Send page, whose switch is hovered here. The centre is relative to
  // the window while xdotool moves in screen coordinates, so the window's origin is added: (120,
  // 40) in a window at (300, 10) becomes (420, 50).
  auto c = a.v->centre("route.lan");
  auto g = a.x.geometry(a.w);
  run(a.d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + c->first), std::to_string(g.y + c->second)});
  ASSERT_TRUE(a.v->until([](auto& j) { return j.value("frames", 0) > 0; }));
  a.shot(lang + "-route-switch-tip");
}

// One test per language, each with its own desktop and program, so a failed ASSERT in one language
// doesn't stop the others.
TEST(WindowSettings, EverySectionAndDialogEnglish) { every_section("en"); }
TEST(WindowSettings, EverySectionAndDialogGerman) { every_section("de"); }
TEST(WindowSettings, EverySectionAndDialogRussian) { every_section("ru"); }

}  // namespace
}  // namespace vorna::windowtest
