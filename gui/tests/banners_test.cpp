// The page banners, the other page's session panel and the unfinished-downloads dialog drawn
// headless: sizes, which buttons show, and what their clicks change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui_fixture.hpp"
#include "vorna/app/screens/conflicts.hpp"
#include "vorna/app/screens/unfinished.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::gui {
namespace {

namespace fs = std::filesystem;
using app::Page;
using testing::Window;

// Writes n pairs of real files into dir, since Replace works on the disk: for i = 2, "f2.txt"
// holding "old" and "f2 (1).txt" holding "new". The rows come back in the same order, so row i of
// the banner belongs to pair i. Calling it again with the same dir rewrites the same names.
std::vector<app::CopyConflict> copies(const fs::path& dir, int n) {
  std::vector<app::CopyConflict> out;
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(dir / name) << "old";
    std::ofstream(dir / ("f" + std::to_string(i) + " (1).txt")) << "new";
    out.push_back({name, (dir / name).string(), (dir / ("f" + std::to_string(i) + " (1).txt")).string()});
  }
  return out;
}

// A widget that was not drawn gives -1, which no expected height equals, so the check fails with a
// number instead of reading through a null pointer.
float height_of(const WidgetRecord* r) { return r ? r->max.y - r->min.y : -1; }

TEST(Banners, NothingWithoutDataAndTheCopyListShowsAtMostSixRows) {
  app::set_language("en");
  Window w;
  w.app().page = Page::Receive;
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("conflict.rows"), nullptr);
  EXPECT_EQ(w.ui.widget("notices.dismiss"), nullptr);
  EXPECT_EQ(w.ui.widget("update.required_action"), nullptr);
  // The page's position with no banner above it, kept to show that banners push the page down and
  // that it returns to exactly this place.
  const float code_y = w.ui.widget("receive.code")->min.y;

  const fs::path dir = w.fx.dir.path() / "dl";
  struct Case {
    int rows;
    float height;
    bool last_drawn;
  } cases[] = {{1, 26, true}, {6, 146, true}, {8, 146, false}, {10, 146, false}};
  // The heights fit 24 points a row plus 2: one row is 26 and six are 146. Eight rows would need
  // 194 but stay at 146, so the list scrolls and the Replace button of row 7 is not drawn.
  for (const auto& c : cases) {
    // Every round uses the same folder and more rows than the one before, so after the last round
    // all ten pairs are on disk for the check at the end.
    w.app().conflicts.copies = copies(dir, c.rows);
    w.ui.frame();
    EXPECT_FLOAT_EQ(height_of(w.ui.widget("conflict.rows")), c.height) << c.rows;
    EXPECT_EQ(w.ui.widget("conflict.row." + std::to_string(c.rows - 1) + ".replace") != nullptr, c.last_drawn) << c.rows;
    EXPECT_GT(w.ui.widget("receive.code")->min.y, code_y) << "the banner stands above the page";
  }
  // Keep all: the panel is gone and no file changed.
  ASSERT_TRUE(w.ui.click("conflict.keep_all"));
  // The click empties the list at once; the panel and the space it took go with the next frame.
  EXPECT_TRUE(w.app().conflicts.copies.empty());
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("conflict.rows"), nullptr);
  EXPECT_FLOAT_EQ(w.ui.widget("receive.code")->min.y, code_y);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(dir / ("f" + std::to_string(i) + " (1).txt")));
}

// The row's line is the copy line piece: one line after the buttons, cut at the row's end.
TEST(Banners, ACopyRowLongerThanTheDialogIsCutAfterItsButtons) {
  app::set_language("en");
  Window w;
  w.app().page = Page::Receive;
  const fs::path dir = w.fx.dir.path() / "dl";
  auto rows = copies(dir, 1);
  // Only the shown name is made long. The paths still point at the short files, so no file with a
  // 404-character name has to exist.
  rows[0].name = std::string(400, 'n') + ".bin";
  w.app().conflicts.copies = rows;
  w.ui.frame();
  const WidgetRecord* line = w.ui.widget("conflict.copy_row");
  const WidgetRecord* keep = w.ui.widget("conflict.row.0.keep_both");
  const WidgetRecord* replace = w.ui.widget("conflict.row.0.replace");
  const WidgetRecord* list = w.ui.widget("conflict.rows");
  // All four records come from the same frame, so their positions can be compared with one
  // another.
  ASSERT_TRUE(line && keep && replace && list);
  EXPECT_TRUE(line->label.ends_with("\u2026")) << line->label;
  EXPECT_LT(keep->max.x, replace->min.x) << "Keep both, then Replace";
  EXPECT_GT(line->min.x, replace->max.x) << "the text after the buttons";
  EXPECT_LE(line->max.x, list->max.x) << "cut within the row";
  EXPECT_FLOAT_EQ(line->max.y - line->min.y, ImGui::GetTextLineHeight()) << "one line";
  // The title row, right to left: Keep all at the far right, Replace all before it.
  const WidgetRecord* keep_all = w.ui.widget("conflict.keep_all");
  const WidgetRecord* replace_all = w.ui.widget("conflict.replace_all");
  ASSERT_TRUE(keep_all && replace_all);
  EXPECT_LT(replace_all->max.x, keep_all->min.x);
  // The list's right edge stands for the panel's content edge, with one point allowed for
  // rounding.
  EXPECT_NEAR(keep_all->max.x, list->max.x, 1.0f);
  EXPECT_FLOAT_EQ(keep_all->min.y, replace_all->min.y);
}

TEST(Banners, ReplaceOnTheThirdOfFiveReplacesThatOneOnly) {
  app::set_language("en");
  Window w;
  w.app().page = Page::Send;
  const fs::path dir = w.fx.dir.path() / "dl";
  // The rows are kept in a second variable because the click takes one out of the app's list; the
  // checks below still need its path.
  const auto five = copies(dir, 5);
  w.app().conflicts.copies = five;
  // Row ids count from 0, so row 2 is the third.
  ASSERT_TRUE(w.ui.click("conflict.row.2.replace"));
  EXPECT_EQ(w.app().conflicts.copies, (std::vector<app::CopyConflict>{five[0], five[1], five[3], five[4]}));
  // The row leaves the list with the click, but the files change in their own time, so the test
  // polls for the copy's disappearance. Checking right after the click could fail by chance.
  ASSERT_TRUE(testsupport::eventually([&] { return !fs::exists(five[2].copy); }));
  // The replaced file is not lost: it is kept under its own name in .vorna-old beside the others.
  EXPECT_TRUE(fs::exists(dir / ".vorna-old" / "f2.txt"));
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(fs::exists(five[static_cast<size_t>(i)].copy));
}

TEST(Banners, DismissEmptiesTheMessages) {
  app::set_language("en");
  Window w;
  // Fifty lines, so that one click is shown to clear the whole list and not just one message.
  for (int i = 0; i < 50; ++i) w.app().notices.push_back("line " + std::to_string(i));
  w.ui.frame();
  ASSERT_TRUE(w.ui.click("notices.dismiss"));
  EXPECT_TRUE(w.app().notices.empty());
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("notices.dismiss"), nullptr);
}

// On the Cloud and Request pages the banners sit in an area as high as they are, up to 200
// points, with the page below it.
TEST(Banners, TheCloudAndRequestPagesHoldThemInAnAreaOfAtMost200Points) {
  app::set_language("en");
  struct Case {
    Page page;
    const char* area;
    const char* first;  // the page's first widget
  } cases[] = {{Page::Cloud, "cloud-banners", "cloud.tab_files"}, {Page::Request, "request-banners", "request.tab_portals"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    Window w;
    app::set_page(w.app(), c.page);
    w.ui.frame();
    EXPECT_EQ(w.ui.widget(c.area), nullptr) << "no banner, no area";
    // One line stays under the limit and fifty go past it, so both results of the min below are
    // met. The long case comes second, in the same window, which also shows that the area grows.
    for (int lines : {1, 50}) {
      w.app().notices.assign(static_cast<size_t>(lines), "a line");
      // Two frames, so that the area is measured after it has had a frame to take in the new
      // number of lines.
      w.ui.frame();
      w.ui.frame();
      const WidgetRecord* area = w.ui.widget(c.area);
      ASSERT_NE(area, nullptr) << lines;
      // The area's record carries the full height of its content as its label. stof throws on text
      // that is not a number, so a changed label fails the test here.
      const float content = std::stof(area->label);
      // With content 30 high the area is 30 high; with content 900 high it is 200, and the rest is
      // reached by scrolling.
      EXPECT_FLOAT_EQ(height_of(area), std::min(content, 200.0f)) << lines;
      if (lines == 1) EXPECT_LT(content, 200);
      else EXPECT_GT(content, 200);
      ASSERT_NE(w.ui.widget(c.first), nullptr);
      EXPECT_GE(w.ui.widget(c.first)->min.y, area->max.y) << "the page starts below the area";
    }
    // Dismiss must remain reachable even with fifty lines above the limit, and with no message
    // left the area itself goes, not just its content.
    ASSERT_TRUE(w.ui.click("notices.dismiss"));
    w.ui.frame();
    EXPECT_EQ(w.ui.widget(c.area), nullptr);
  }
}

// The Storages and Sync pages show the transfer's banners above themselves too.
TEST(Banners, TheStoragesAndSyncPagesShowThemAboveThePage) {
  app::set_language("en");
  for (const Page page : {Page::Storages, Page::Sync}) {
    SCOPED_TRACE(static_cast<int>(page));
    // A new window for each page, so that messages dismissed on the first cannot affect the
    // second.
    Window w;
    w.app().page = page;
    w.app().notices.push_back("a line");
    // Both kinds of banner are present together, so one being drawn must not keep the other away.
    w.app().conflicts.copies = copies(w.fx.dir.path() / "dl", 1);
    w.ui.frame();
    ASSERT_NE(w.ui.widget("notices.dismiss"), nullptr);
    EXPECT_NE(w.ui.widget("conflict.keep_all"), nullptr);
    ASSERT_TRUE(w.ui.click("notices.dismiss"));
    EXPECT_TRUE(w.app().notices.empty());
  }
}

TEST(SessionConflictPanel, KeepShowsTheStripFromTheNextFrame) {
  app::set_language("en");
  Window w;
  // The last session was a send and the phase below makes it a running one, so Receive is the page
  // that has to ask.
  w.app().last_kind = app::kKindSend;
  w.fx.set_phase(2);
  w.app().page = Page::Receive;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("conflict.disconnect"), nullptr);
  EXPECT_EQ(w.ui.widget("receive.code"), nullptr) << "the page waits for a choice";
  ASSERT_TRUE(w.ui.click("conflict.keep"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("conflict.disconnect"), nullptr);
  ASSERT_NE(w.ui.widget("conflict.strip"), nullptr);
  EXPECT_EQ(w.ui.widget("conflict.strip")->label, "Send session running");
  EXPECT_EQ(w.ui.widget("receive.code"), nullptr) << "only the strip: the page waits for its session to end";
  const WidgetRecord* open = w.ui.widget("conflict.strip_activity");
  ASSERT_NE(open, nullptr);
  // Equal to the bare line height, so a button with the usual frame padding would fail.
  EXPECT_FLOAT_EQ(open->max.y - open->min.y, ImGui::GetTextLineHeight()) << "the small button: no vertical padding";
  EXPECT_NEAR(open->centre().y, w.ui.widget("conflict.strip")->centre().y, 3) << "on the strip's row";
  // The send ends: the page is itself again, and a later send asks again.
  w.fx.set_phase(3);
  w.ui.frame();
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("conflict.strip"), nullptr);
  // Keep lasted for that one session: the same phase now brings back the full panel with
  // Disconnect, not the strip.
  w.fx.set_phase(2);
  w.ui.frame();
  EXPECT_NE(w.ui.widget("conflict.disconnect"), nullptr);
  ASSERT_TRUE(w.ui.click("conflict.activity"));
  EXPECT_EQ(w.app().overlay, app::Overlay::Activity);
}

TEST(UnfinishedDialog, EscapeKeepsAndResumeIsAbsentWhileASessionRuns) {
  app::set_language("en");
  Window w;
  const fs::path dir = w.fx.dir.path() / "dl";
  fs::create_directories(dir);
  // "part" is four bytes, the same as the 4 in the row below.
  std::ofstream(dir / "a.bin.vorna") << "part";
  w.app().unfinished.prompt = std::vector<app::UnfinishedRow>{
      {"a.bin", (dir / "a.bin.vorna").string(), (dir / "a.bin.vorna-resume").string(), 4, 10}};
  // Without a session running, this target goes with a visible Resume button.
  w.app().unfinished.resume_target = app::ResumeTarget{std::string(30, 'C')};
  w.ui.frame();
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kUnfinishedDialog));
  const auto layers = w.ui.full_window_layers();
  EXPECT_NE(std::find(layers.begin(), layers.end(), 170), layers.end());
  EXPECT_NE(w.ui.widget("partial.resume"), nullptr);
  // A session starts while the dialog is already open. Resume goes, but Keep stays, so the dialog
  // can still be answered.
  w.fx.set_phase(2);
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("partial.resume"), nullptr);
  EXPECT_NE(w.ui.widget("partial.keep"), nullptr);
  // The key press clears the prompt at once; the window itself is gone one frame later. Escape
  // counts as Keep, so the partial file must still be there at the end.
  w.ui.press(app::testing::plain(app::Key::Escape));
  EXPECT_FALSE(w.app().unfinished.prompt);
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kUnfinishedDialog));
  EXPECT_TRUE(fs::exists(dir / "a.bin.vorna"));
}

}  // namespace
}  // namespace vorna::gui
