// Start at login and the menu entry from the real window, run from a folder whose name holds a
// space, ", $, a backtick, \ and %: the check boxes write entries that pass desktop-file-validate
// and that gio launch starts the program with (the menu entry with a file, which lands on the
// Send list); unticking removes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {
namespace {

using Json = nlohmann::json;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Places {
  Desktop& d;
  fs::path exe, config, data, machine;
  explicit Places(Desktop& desk) : d(desk) {
    const fs::path dir = d.dir / "opt" / "my \"odd\" $HOME `id` \\ 100% apps";
    fs::create_directories(dir);
    exe = dir / "vorna";
    // A second name of the program itself, so that it runs from this folder.
    fs::create_hard_link(VORNA_BIN, exe);
    config = d.dir / "xdg-config";
    data = d.dir / "desk-home" / "data";  // the harness's XDG_DATA_HOME
    machine = d.dir / "xdg-machine";
    fs::create_directories(machine);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_DIRS", (machine.string() + ":/usr/share").c_str(), 1);
  }
  ~Places() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_DIRS");
  }
  fs::path autostart() const { return config / "autostart" / "vorna.desktop"; }
  fs::path menu() const { return data / "applications" / "vorna-send.desktop"; }
  // desktop-file-validate's findings; empty when the file passes.
  std::string validate(const fs::path& file) const {
    ChildProcess p({"desktop-file-validate", file.string()}, ChildOptions(d.dir / "validate.out"));
    const int rc = p.wait_exit();
    return rc == 0 ? p.out() : "exit " + std::to_string(rc) + ": " + p.out();
  }
};

// The window of the program started by gio: its probe, then its end by its process id.
Json launched(Desktop& d, const fs::path& probe, const fs::path& entry, std::vector<std::string> files) {
  fs::remove(probe);
  std::vector<std::string> argv = {"gio", "launch", entry.string()};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildProcess gio(argv, ChildOptions(d.dir / "gio.out"));
  if (gio.wait_exit() != 0) return Json{{"gio", gio.out()}};
  Json j;
  (void)eventually([&] {
    std::ifstream f(probe);
    j = f ? Json::parse(f, nullptr, false) : Json();
    return j.is_object() && j.value("frames", 0) > 0;
  });
  ChildProcess pid({"xdotool", "search", "--sync", "--name", "^vorna$", "getwindowpid"}, ChildOptions(d.dir / "pid.out"));
  pid.wait_exit();
  const int p = std::atoi(pid.out().c_str());
  if (p > 0) {
    ::kill(p, SIGTERM);
    (void)eventually([&] { return ::kill(p, 0) != 0; });
  }
  return j;
}

TEST(WindowDesktopEntries, CheckBoxesWriteEntriesThatStartTheProgramFromAHostilePath) {
  Desktop d;
  setenv("DISPLAY", d.display.c_str(), 1);
  XConnection x(d.display);
  Places at(d);
  auto open = [&] {
    auto v = std::make_unique<Vorna>(d, kEnglish, "settings", std::vector<std::string>{}, "desk", false, nullptr, "",
                                     at.exe.string());
    auto w = x.find_window("vorna", std::chrono::seconds(60));
    if (!w || !v->until([](auto& j) { return j.value("settings_section", -1) == 0; })) throw std::runtime_error("no window");
    return std::pair(std::move(v), *w);
  };
  // A click waits for the frame that takes its release, so that the next one's pointer move
  // cannot take the release away on a busy machine.
  auto click = [&](Vorna& v, Window w, const std::string& id) { ASSERT_TRUE(click_widget(d, x, v, w, id)) << id; };

  {
    auto [v, w] = open();
    click(*v, w, "settings.autostart");
    ASSERT_TRUE(eventually([&] { return fs::exists(at.autostart()); }));
    click(*v, w, "settings.shell_menu");
    ASSERT_TRUE(eventually([&] { return fs::exists(at.menu()); }));
    EXPECT_EQ(v->state()["notices"], Json::array());
    v->proc->terminate();
    v->proc->wait_exit();
  }
  EXPECT_EQ(at.validate(at.autostart()), "");
  EXPECT_EQ(at.validate(at.menu()), "");
  EXPECT_NE(read_text(at.autostart()).find("Exec=env \"" + (d.dir / "opt").string() +
                                           "/my \\\\\"odd\\\\\" \\\\$HOME \\\\`id\\\\` \\\\\\\\ 100%% apps/vorna\"\n"),
            std::string::npos)
      << read_text(at.autostart());

  // At login: the program starts from its folder.
  Json j = launched(d, d.dir / "desk-probe.json", at.autostart(), {});
  EXPECT_GT(j.value("frames", 0), 0) << j.dump();
  EXPECT_EQ(j["send_list"], Json::array());
  // From the file manager: with the chosen file on the Send list.
  const fs::path picked = d.dir / "a file $x `y` \"z\" 5%.txt";
  std::ofstream(picked) << "hello";
  j = launched(d, d.dir / "desk-probe.json", at.menu(), {picked.string()});
  EXPECT_EQ(j["send_list"], Json::array({picked.string()})) << j.dump();

  // Unticking removes both; the boxes were detected on at start.
  {
    auto [v, w] = open();
    click(*v, w, "settings.autostart");
    click(*v, w, "settings.shell_menu");
    ASSERT_TRUE(eventually([&] { return !fs::exists(at.autostart()) && !fs::exists(at.menu()); }));
    // A copy of the machine's stays, and says so.
    fs::create_directories(at.machine / "applications");
    fs::copy_file(VORNA_REPO_ROOT "/README.md", at.machine / "applications" / "vorna-send.desktop");
    v->proc->terminate();
    v->proc->wait_exit();
  }
  {
    auto [v, w] = open();
    click(*v, w, "settings.shell_menu");
    ASSERT_TRUE(v->until([](auto& s) {
      return s["notices"] == Json::array({"The menu entry was installed for all users, so it stays until it is removed "
                                          "the way it was installed."});
    })) << v->state()["notices"].dump();
  }
}

}  // namespace
}  // namespace vorna::windowtest
