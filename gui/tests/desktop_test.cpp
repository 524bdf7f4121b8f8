/*
 * Runs LinuxDesktop against a small shell script that takes the place of the file chooser.
 * FakeChooser writes the script and points VORNA_GUI_PICKER at it; the desktop object runs it, and
 * the test compares the parsed answer with the arguments the script recorded. The variable belongs
 * to the whole process, so a chooser lives only in the block that uses it.
 */
#include "vorna/gui/desktop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "gui_fixture.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::gui {
namespace {

// A chooser that answers like zenity: prints the path (or fails for a cancel) and records its
// arguments.
struct FakeChooser {
  testsupport::TempDir dir;
  std::string script;
  // The answer becomes the shell printf's format string, so "\\n" in a test is a newline in the
  // script's output. A percent sign or single quote in an answer would change the script.
  FakeChooser(const std::string& answer, int status) {
    script = dir.write("chooser", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir.file("args") + "\"\nprintf '" + answer +
                                      "'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    setenv("VORNA_GUI_PICKER", script.c_str(), 1);
  }
  ~FakeChooser() { unsetenv("VORNA_GUI_PICKER"); }
  // Gives one argument per line. The script truncates the file on each run, so this is the latest
  // call alone; before a first run the result is empty.
  std::string args() {
    std::ifstream f(dir.file("args"));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
};

TEST(Desktop, NotificationBodiesEscapeMarkup) {
  EXPECT_EQ(notification_body_markup("a <b>&c</b> > d"), "a &lt;b&gt;&amp;c&lt;/b&gt; &gt; d");
  EXPECT_EQ(notification_body_markup("plain"), "plain");
}

TEST(Desktop, FolderChooserAnswersAndCancels) {
  LinuxDesktop desktop("vorna", "app.vorna.Vorna");
  {
    FakeChooser chooser("/home/ana/Pictures\\n", 0);
    EXPECT_EQ(desktop.pick_folder("/home/ana"), "/home/ana/Pictures");
    // The start folder gains a trailing slash: /home/ana is passed as /home/ana/.
    EXPECT_EQ(chooser.args(), "--file-selection\n--directory\n--filename=/home/ana/\n");
  }
  {
    FakeChooser chooser("", 1);
    EXPECT_EQ(desktop.pick_folder("/tmp"), std::nullopt) << "cancelled";
  }
  {
    FakeChooser chooser("/a/one\\n/b/two\\n", 0);
    EXPECT_EQ(desktop.pick_files(), (std::vector<std::string>{"/a/one", "/b/two"}));
  }
  {
    FakeChooser chooser("/home/ana/logo.webp\\n", 0);
    EXPECT_EQ(desktop.pick_file("PNG / JPEG / WebP", {"png", "jpg", "jpeg", "webp"}), "/home/ana/logo.webp");
    // Without a start path there is no --filename argument, and each extension turns into a glob:
    // png gives *.png.
    EXPECT_EQ(chooser.args(), "--file-selection\n--file-filter=PNG / JPEG / WebP | *.png *.jpg *.jpeg *.webp\n");
  }
}

TEST(Desktop, SaveDialogAnswersCancelsAndIsMissing) {
  LinuxDesktop desktop("vorna", "app.vorna.Vorna");
  {
    FakeChooser chooser("/home/ana/runs.csv\\n", 0);
    EXPECT_TRUE(desktop.has_save_dialog());
    EXPECT_EQ(desktop.pick_save_file("vorna-speedtest.csv", "CSV", "csv"), "/home/ana/runs.csv");
    EXPECT_EQ(chooser.args(),
              "--file-selection\n--save\n--confirm-overwrite\n--filename=vorna-speedtest.csv\n--file-filter=CSV | *.csv\n");
  }
  {
    FakeChooser chooser("", 1);
    EXPECT_EQ(desktop.pick_save_file("vorna-speedtest.html", "HTML", "html"), std::nullopt) << "cancelled";
  }
  // A missing absolute path and a bare name found nowhere must both count as no dialog.
  setenv("VORNA_GUI_PICKER", "/nonexistent/zenity", 1);
  EXPECT_FALSE(desktop.has_save_dialog());
  setenv("VORNA_GUI_PICKER", "no-such-chooser-program", 1);
  EXPECT_FALSE(desktop.has_save_dialog());
  unsetenv("VORNA_GUI_PICKER");
  EXPECT_TRUE(program_found("sh"));
}

TEST(Desktop, FolderPickerRowKeepsThePathWhenCancelled) {
  testing::Window w;
  w.app().desktop = std::make_shared<LinuxDesktop>("vorna", "app.vorna.Vorna");
  ASSERT_TRUE(w.ui.click("nav.receive"));
  w.app().settings.out_dir = "/srv/incoming";
  w.ui.frame();
  {
    FakeChooser chooser("", 1);
    ASSERT_TRUE(w.ui.click("receive.out_dir.choose"));
    EXPECT_EQ(w.app().settings.out_dir, "/srv/incoming");
  }
  {
    FakeChooser chooser("/srv/other\\n", 0);
    ASSERT_TRUE(w.ui.click("receive.out_dir.choose"));
    EXPECT_EQ(w.app().settings.out_dir, "/srv/other");
  }
}

TEST(Desktop, OnlyCheckedLinksReachTheOpener) {
  LinuxDesktop desktop("vorna", "app.vorna.Vorna");
  auto refused = desktop.open_url("file:///etc/shadow");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("not https"), std::string::npos);
}

TEST(Desktop, ProgramsRunWithoutAShell) {
  // printf repeats its format for each further argument, so two arguments give two bars. A shell
  // would have expanded $HOME and run true as a second command.
  ProgramOutput r = run_program({"printf", "%s|", "a b", "$HOME;true"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b|$HOME;true|") << "arguments reach the program as they are";
  EXPECT_EQ(run_program({"false"}).status, 1);
  // -1 lies outside the exit statuses 0 to 255, which keeps a program that could not start apart
  // from one that failed.
  EXPECT_EQ(run_program({"/nonexistent/program"}).status, -1);
}

}  // namespace
}  // namespace vorna::gui
