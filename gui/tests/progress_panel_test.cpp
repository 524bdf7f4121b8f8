// The Send page's list of receivers of a one-to-many send, drawn headless.
#include <gtest/gtest.h>

#include <cmath>

#include "draw_probe.hpp"
#include "gui_fixture.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/app/format.hpp"

namespace vorna::gui {
namespace {

using testing::Window;

// Puts two receivers straight into the session's shared state, draws the page and reads back the
// recorded widgets: one receiver is partway through a transfer, the other has not started.
TEST(ReceiverRows, OneRowPerReceiverLevelWithItsBar) {
  settings::AppSettings s = app::testing::AppFixture::with_level();
  s.allow_fanout = true;
  Window w(s, "send");
  app::AppState& a = w.app();
  a.page = app::Page::Send;
  a.last_kind = app::kKindSend;
  // 1000 of 4000 bytes done is the 25% that the first row's label must show.
  auto moving = transfer::TransferProgress::create();
  moving->bytes_total = 4000;
  moving->bytes_done = 1000;
  a.session->with([&](app::SessionShared& r) {
    r.phase = 2;
    r.fanout = true;
    r.status_text = "";
    app::ReceiverRow one;
    one.name = "ROOM~3";
    one.sas = "00421337";
    one.progress = moving;
    one.rate = 2.5e6;
    one.kx_group = 29;
    one.relayed = true;
    app::ReceiverRow two;
    two.name = "ROOM~4";
    two.sas = "12345678";
    // This progress keeps its initial values, with no byte counts set, which is the case where the
    // row reads "idle" and has no bar.
    two.progress = transfer::TransferProgress::create();
    r.receivers = {one, two};
  });
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* heading = w.ui.widget("progress.receivers");
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->label, "Receivers (2)");
  const WidgetRecord* first = w.ui.widget("progress.receiver.0");
  const WidgetRecord* second = w.ui.widget("progress.receiver.1");
  ASSERT_TRUE(first && second);
  // The label joins "#", the name, the code, the percentage and the rate with single spaces. The
  // rate goes through the same formatter as the page, so a change of number format does not break
  // this check.
  EXPECT_EQ(first->label, "#ROOM~3 00421337 25% " + app::format_rate(2.5e6)) << "the name has no \"#\": whole";
  EXPECT_EQ(second->label, "#ROOM~4 12345678 idle");
  // The one point of slack lets neighbouring rows touch or overlap by less than a point, while two
  // rows on the same line still fail.
  EXPECT_GT(second->min.y, first->max.y - 1) << "one row under the other";
  EXPECT_FALSE(w.ui.widget("progress.receiver.1.bar")) << "nothing to move yet: no bar";

  const WidgetRecord* bar = w.ui.widget("progress.receiver.0.bar");
  const WidgetRecord* label = w.ui.widget("progress.receiver.0.label");
  ASSERT_TRUE(bar && label);
  EXPECT_FLOAT_EQ(bar->max.x - bar->min.x, 140.0f);
  EXPECT_GT(bar->min.x, label->max.x) << "the bar follows the texts on the row";
  // Centres are compared, not top edges, because the text and the bar may differ in height.
  EXPECT_LT(std::abs(bar->centre().y - label->centre().y), 1.0f) << "the texts sit level with the bar";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  // "SAS:" in plain text, the code in strong monospace.
  const WidgetRecord* sas_short = w.ui.widget("progress.receiver.0.sas_short");
  const WidgetRecord* sas = w.ui.widget("progress.receiver.0.sas");
  ASSERT_TRUE(sas_short && sas);
  const ImDrawData* dd = w.ui.draw_data();
  EXPECT_TRUE(testing::glyph_drawn(dd, *sas_short, fonts().body, 'S', u32(visuals().text)));
  // The same glyph is looked for in the weak colour and must be absent, so a dimmed "SAS:" fails
  // here.
  EXPECT_FALSE(testing::glyph_drawn(dd, *sas_short, fonts().body, 'S', u32(app::weak_text_color(visuals()))));
  // '4' is a digit of the first receiver's code, 00421337, so it has to be among the glyphs drawn
  // there.
  EXPECT_TRUE(testing::glyph_drawn(dd, *sas, fonts().mono, '4', u32(visuals().active.fg)));
  EXPECT_TRUE(testing::glyph_drawn(dd, *heading, fonts().body, 'R', u32(visuals().active.fg))) << "the heading strong";
}

// The statistics: a name is never cut (its column takes the widest), 16 points part the columns,
// and a post-quantum file's cell is plain text.
TEST(StatsTable, FullNamesAndSixteenPointsBetweenColumns) {
  app::set_language("en");
  Window w;
  app::AppState& a = w.app();
  a.page = app::Page::Send;
  a.last_kind = app::kKindSend;
  a.session->with([](app::SessionShared& r) { r.phase = 3; });
  const std::string name = "a rather long file name that no fixed column of 240 points would hold.bin";
  app::FileStat f;
  // The key carries a folder but the cell's expected label is the bare name, so the folder part
  // must not appear in the column.
  f.key = "folder/" + name;
  f.size = 1000;
  f.post_quantum = true;
  a.stats.rows.push_back(f);
  // The totals are set by hand to agree with the single row: one file of 1000 bytes.
  a.stats.files = 1;
  a.stats.bytes = 1000;
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* cell = w.ui.widget("stats.file.0");
  const WidgetRecord* size = w.ui.widget("stats.col_size");
  const WidgetRecord* file = w.ui.widget("stats.col_file");
  ASSERT_TRUE(cell && size && file);
  EXPECT_EQ(cell->label, name);
  EXPECT_GT(cell->max.x - cell->min.x, 240) << "not cut";
  // With a single row this cell is the widest in its column, so its right edge is where the
  // 16-point gap begins.
  EXPECT_NEAR(size->min.x - cell->max.x, 16, 0.5) << "the next column starts 16 points after the widest cell";
  EXPECT_NEAR(file->min.x, cell->min.x, 0.5);
}

}  // namespace
}  // namespace vorna::gui
