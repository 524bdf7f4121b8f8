// Start at login and the menu entry: the Exec quoting, the files checked by desktop-file-validate
// and started by gio launch from a path full of characters the quoting must carry, and the
// Windows registry plan against a scripted reg.exe.
#include "vorna/platform/desktop_entry.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildOptions;
using testsupport::ChildProcess;

// A file that cannot be opened reads as an empty string here, so a missing file shows up as a
// failed comparison in the test that asked for it.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two layers of escaping meet in an Exec argument. Quoting puts a backslash before a double quote,
// backtick, dollar or backslash, and the string-value rule then doubles each backslash. So one
// quote is written as two backslashes and a quote, and one backslash becomes four. A percent sign
// is doubled because a single one starts a field code, while a single quote, semicolon or
// ampersand needs nothing inside double quotes.
TEST(DesktopEntry, ExecArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* written;
  } cases[] = {
      {"/usr/bin/vorna", R"("/usr/bin/vorna")"},
      {"/opt/my apps/vorna", R"("/opt/my apps/vorna")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a'b;c&d", R"("/a'b;c&d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.arg), c.written) << c.arg;
  // A plain string value gets just the second layer: backslashes are doubled, and a newline or tab
  // becomes a two-character escape so that the value stays on one line.
  EXPECT_EQ(desktop_string_value("a\\b\nc\td"), "a\\\\b\\nc\\td");
}

// A program under a hostile folder that writes its argv, one per line, to a file.
struct HostileInstall {
  // Declared first because the initialisers of the members below build their paths from it.
  testsupport::TempDir dir{"vorna-desktop"};
  // The folder name holds a space, double quotes, a dollar, backticks, a backslash and a percent
  // sign. If a shell or a field-code expansion touched the path, $HOME, `id` or the percent sign
  // would change it and the program would not be found.
  fs::path exe = dir.path() / "opt" / "my \"odd\" $HOME `id` \\ 100% apps" / "vorna";
  fs::path argv_file = dir.path() / "argv.txt";
  // The last member is a list of machine-wide data folders. Nothing is created below it here, so
  // the menu starts out absent.
  XdgPlaces places{dir.path() / "config", dir.path() / "data", {dir.path() / "machine"}};
  HostileInstall() {
    fs::create_directories(exe.parent_path());
    // The script writes $0 first and then its arguments, each ended by a newline, so a test can
    // compare path and arguments in one string. The single quotes around the output path rely on
    // the temporary folder's name having no single quote. The stream is a temporary that closes at
    // the end of the statement, so the script is complete before it is run.
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << argv_file.string() << "'\n";
    // A file made by a stream has no execute bits, and without them the entry could not start it.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  }
  // desktop-file-validate's findings; empty when the file passes.
  std::string validate(const fs::path& file) {
    ChildProcess p({"desktop-file-validate", file.string()}, ChildOptions(dir.path() / "validate.out"));
    const auto rc = p.wait_exit();
    // Output is returned even on exit 0, so a file that passes with warnings still differs from
    // the empty string the tests expect.
    return rc == 0 ? p.out() : "exit " + std::to_string(rc) + ": " + p.out();
  }
  // The argv the program got when gio started the entry with these files.
  std::string launch(const fs::path& file, std::vector<std::string> files = {}) {
    // The file from an earlier launch has to go first, or the wait below would be met at once by
    // old text.
    fs::remove(argv_file);
    std::vector<std::string> argv = {"gio", "launch", file.string()};
    argv.insert(argv.end(), files.begin(), files.end());
    ChildProcess p(argv, ChildOptions(dir.path() / "gio.out"));
    // A zero exit from gio does not mean the started program has finished writing, hence the wait
    // that follows. Its result is dropped on purpose: if the program never ran, the read returns
    // an empty string and the caller's comparison fails.
    if (p.wait_exit() != 0) return "gio failed: " + p.out();
    (void)testsupport::eventually([&] { return fs::exists(argv_file) && read_all(argv_file).ends_with("\n"); });
    return read_all(argv_file);
  }
};

TEST(DesktopEntry, FilesValidateAndStartTheProgramFromAHostilePath) {
  HostileInstall h;
  // The title has its own quotes, backslash and percent sign, to show that names and commands are
  // escaped by different rules.
  auto d = xdg_integration(h.places, h.exe, "Send with \"Vorna\" \\ 100%");
  EXPECT_FALSE(d->autostart_present());
  EXPECT_FALSE(d->menu_present());

  ASSERT_TRUE(d->set_autostart(true));
  const fs::path autostart = h.dir.path() / "config" / "autostart" / "vorna.desktop";
  EXPECT_TRUE(d->autostart_present());
  EXPECT_EQ(h.validate(autostart), "");
  // One line of output means the autostart entry passes no arguments, just the program's own path.
  EXPECT_EQ(h.launch(autostart), h.exe.string() + "\n");

  ASSERT_TRUE(d->set_menu(true));
  const fs::path menu = h.dir.path() / "data" / "applications" / "vorna-send.desktop";
  EXPECT_TRUE(d->menu_present());
  EXPECT_FALSE(d->menu_machine_wide());
  EXPECT_EQ(h.validate(menu), "");
  const fs::path picked = h.dir.path() / "a file $x `y` \"z\" 5%.txt";
  std::ofstream(picked) << "x";
  // A file and a folder go in together. The script overwrites its output on each start, so both
  // lines can be there only if one start received both paths; one start per path would leave the
  // last alone.
  EXPECT_EQ(h.launch(menu, {picked.string(), h.dir.path().string()}),
            h.exe.string() + "\n" + picked.string() + "\n" + h.dir.path().string() + "\n");
  // In the Name the backslash is doubled, but the quotes and the percent sign stay as they are,
  // since a name is a string value and not a command line.
  EXPECT_NE(read_all(menu).find("[Desktop Action send]\nName=Send with \"Vorna\" \\\\ 100%\n"), std::string::npos);

  // Off removes both; off again, with nothing there, is no error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(d->set_autostart(false));
    EXPECT_TRUE(d->set_menu(false));
    EXPECT_FALSE(d->autostart_present());
    EXPECT_FALSE(d->menu_present());
  }
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(menu));
}

TEST(DesktopEntry, MachineCopyStaysAndFailuresAreReported) {
  HostileInstall h;
  auto d = xdg_integration(h.places, h.exe);
  fs::create_directories(h.dir.path() / "machine" / "applications");
  // Written by hand into the machine folder, as a package would do, because set_menu works on the
  // user's copy.
  std::ofstream(h.dir.path() / "machine" / "applications" / "vorna-send.desktop") << menu_entry_text(h.exe, "Send");
  EXPECT_TRUE(d->menu_present());
  EXPECT_TRUE(d->menu_machine_wide());
  // There is no user copy to remove, which counts as success; the machine copy keeps the menu
  // present afterwards.
  EXPECT_TRUE(d->set_menu(false));
  EXPECT_TRUE(d->menu_present());

  // A file where the autostart folder should be: the write fails with the reason.
  fs::create_directories(h.dir.path() / "config");
  std::ofstream(h.dir.path() / "config" / "autostart") << "x";
  auto r = d->set_autostart(true);
  ASSERT_FALSE(r);
  // Just the folder's name is looked for, so the rest of the message may change freely.
  EXPECT_NE(r.error().text.find("autostart"), std::string::npos) << r.error().text;
  EXPECT_FALSE(d->autostart_present());
}

TEST(DesktopEntry, XdgPlacesFromTheEnvironment) {
  auto env_of = [](std::map<std::string, std::string> m) {
    // The map is captured by value because the returned lookup outlives the parameter it came
    // from.
    return [m](const char* name) -> std::optional<std::string> {
      auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  auto p = xdg_places(env_of({{"HOME", "/h"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->config_home, "/h/.config");
  EXPECT_EQ(p->data_home, "/h/.local/share");
  EXPECT_EQ(p->data_dirs, (std::vector<fs::path>{"/usr/local/share/", "/usr/share/"}));
  // Relative paths are ignored: XDG_DATA_HOME set to "rel" falls back to the default below HOME,
  // and "/m1::rel:/m2" loses its empty and its relative part, leaving two folders.
  p = xdg_places(env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "rel"}, {"XDG_DATA_DIRS", "/m1::rel:/m2"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->config_home, "/c");
  EXPECT_EQ(p->data_home, "/h/.local/share");
  EXPECT_EQ(p->data_dirs, (std::vector<fs::path>{"/m1", "/m2"}));
  // Without HOME there is nothing to derive the defaults from, so no places are returned.
  EXPECT_FALSE(xdg_places(env_of({})));
}

// A registry as reg.exe shows it: keys with their values, and runs that fail on request.
struct FakeReg {
  std::map<std::string, std::map<std::string, std::string>> keys;  // "" is the default value
  std::vector<std::vector<std::string>> runs;
  std::optional<std::string> missing;          // reg.exe is not there
  std::set<size_t> failing;                    // these runs (0-based) exit 1
  std::set<std::string> undeletable;           // deletes of these keys exit 1, the key stays
  // The returned function keeps a pointer to this object, so the FakeReg must outlive the
  // integration that uses it and must stay where it is.
  RegRunner runner() {
    return [this](const std::vector<std::string>& a) {
      // Recorded before any outcome is chosen, so failed runs count too and runs.size() - 1 is the
      // index of the current run, which is what failing refers to.
      runs.push_back(a);
      RegRun r;
      if (missing) {
        r.start_error = *missing;
        return r;
      }
      // The run fails before it touches keys. The leading blanks and the line end are there to be
      // trimmed: the menu test expects the bare message.
      if (failing.count(runs.size() - 1)) return RegRun{std::nullopt, 1, "  ERROR: Access is denied.\r\n"};
      // No result means the command is about the whole key, while an empty name means its default
      // value. The search starts at 2, after the verb and the key.
      auto value_name = [&]() -> std::optional<std::string> {
        for (size_t i = 2; i < a.size(); ++i) {
          if (a[i] == "/ve") return "";
          if (a[i] == "/v") return a[i + 1];
        }
        return std::nullopt;
      };
      auto data = [&] {
        for (size_t i = 2; i + 1 < a.size(); ++i)
          if (a[i] == "/d") return a[i + 1];
        return std::string();
      };
      const std::string& key = a[1];
      const auto v = value_name();
      if (a[0] == "query") {
        auto it = keys.find(key);
        const bool found = it != keys.end() && (!v || it->second.count(*v));
        return found ? RegRun{} : RegRun{std::nullopt, 1, "ERROR: The system was unable to find the specified registry key or value."};
      }
      if (a[0] == "add") {
        // Adding creates the key when it is new, and an existing value is overwritten.
        keys[key][v.value_or("")] = data();
        return RegRun{};
      }
      if (a[0] == "delete") {
        if (undeletable.count(key)) return RegRun{std::nullopt, 1, "ERROR: Access is denied."};
        auto it = keys.find(key);
        if (it == keys.end() || (v && !it->second.count(*v))) return RegRun{std::nullopt, 1, "ERROR: not found"};
        // Deleting a value keeps its key, even if that is now empty. Deleting a key takes its
        // subkeys along; the backslash added to the prefix makes K match K\command but not a
        // sibling such as K2.
        if (v) it->second.erase(*v);
        else
          for (auto k = keys.begin(); k != keys.end();)
            k = k->first == key || k->first.rfind(key + "\\", 0) == 0 ? keys.erase(k) : std::next(k);
        return RegRun{};
      }
      return RegRun{std::nullopt, 1, "bad verb"};
    };
  }
};

TEST(DesktopEntry, WindowsStartAtLoginPlan) {
  FakeReg reg;
  auto d = registry_integration(reg.runner(), "C:\\Program Files\\Vorna\\vorna.exe");
  EXPECT_FALSE(d->autostart_present());
  ASSERT_TRUE(d->set_autostart(true));
  // The path is stored inside double quotes because it contains a space, and /f keeps reg.exe from
  // asking before it overwrites.
  EXPECT_EQ(reg.runs.back(), (std::vector<std::string>{"add", std::string(kRunKey), "/v", "Vorna", "/t", "REG_SZ", "/d",
                                                       "\"C:\\Program Files\\Vorna\\vorna.exe\"", "/f"}));
  EXPECT_TRUE(d->autostart_present());
  EXPECT_EQ(reg.runs.back(), (std::vector<std::string>{"query", std::string(kRunKey), "/v", "Vorna"}));
  ASSERT_TRUE(d->set_autostart(false));
  EXPECT_EQ(reg.runs.back(), (std::vector<std::string>{"delete", std::string(kRunKey), "/v", "Vorna", "/f"}));
  EXPECT_FALSE(d->autostart_present());
  // Removing a value that is gone reports reg's text; the value stays gone.
  auto r = d->set_autostart(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ERROR: not found");
  // reg.exe missing: its start error.
  reg.missing = "reg.exe not found in System32";
  r = d->set_autostart(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "reg.exe not found in System32");
  // A query that cannot even start reads as "off" rather than as an error.
  EXPECT_FALSE(d->autostart_present());
}

TEST(DesktopEntry, WindowsMenuPlan) {
  const std::string exe = "C:\\Users\\A B\\vorna.exe";
  {
    FakeReg reg;
    auto d = registry_integration(reg.runner(), exe);
    ASSERT_TRUE(d->set_menu(true));
    // Four writes for each of two classes: runs 0 to 3 for "*", runs 4 to 7 for "Directory".
    ASSERT_EQ(reg.runs.size(), 8u);
    const std::string star = user_verb_key("*");
    EXPECT_EQ(star, "HKCU\\Software\\Classes\\*\\shell\\VornaSend");
    EXPECT_EQ(reg.runs[0], (std::vector<std::string>{"add", star, "/ve", "/t", "REG_SZ", "/d", "Send with Vorna", "/f"}));
    EXPECT_EQ(reg.runs[1], (std::vector<std::string>{"add", star, "/v", "Icon", "/t", "REG_SZ", "/d", exe + ",0", "/f"}));
    EXPECT_EQ(reg.runs[2], (std::vector<std::string>{"add", star, "/v", "MultiSelectModel", "/t", "REG_SZ", "/d", "Player", "/f"}));
    // Both the program and %1 are quoted, so a path with spaces arrives as one argument.
    EXPECT_EQ(reg.runs[3], (std::vector<std::string>{"add", star + "\\command", "/ve", "/t", "REG_SZ", "/d",
                                                     "\"" + exe + "\" \"%1\"", "/f"}));
    EXPECT_EQ(reg.runs[4][1], user_verb_key("Directory"));
    EXPECT_TRUE(d->menu_present());
    ASSERT_TRUE(d->set_menu(false));
    EXPECT_FALSE(d->menu_present());
  }
  {
    // The second class's first write fails: the "*" entry stays, the failure is the result.
    FakeReg reg;
    // Index 4 is the fifth run, the first one for "Directory".
    reg.failing = {4};
    auto d = registry_integration(reg.runner(), exe);
    auto r = d->set_menu(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ERROR: Access is denied.");
    // The plan stops at the failed write, so the remaining three are not tried, and nothing is
    // rolled back.
    EXPECT_EQ(reg.runs.size(), 5u);
    EXPECT_TRUE(reg.keys.count(user_verb_key("*") + "\\command"));
  }
  {
    // Only "Directory" present: off, as only "*" is looked at. A machine entry: on, and stays.
    FakeReg reg;
    // Set directly in the map, so no run is recorded and the integration has had no part in it.
    reg.keys[user_verb_key("Directory")][""] = "Send with Vorna";
    auto d = registry_integration(reg.runner(), exe);
    EXPECT_FALSE(d->menu_present());
    reg.keys[std::string(kMachineVerbKey)][""] = "Send with Vorna";
    EXPECT_TRUE(d->menu_present());
    // The user has no "*" key here, and turning the menu off still succeeds, unlike autostart,
    // where a missing value is reported.
    EXPECT_TRUE(d->set_menu(false));
    EXPECT_TRUE(d->menu_present());
    EXPECT_TRUE(d->menu_machine_wide());
  }
}

}  // namespace
}  // namespace vorna::platform
