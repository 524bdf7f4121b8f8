// The Nubra page drawn headless: a folder of 1,000 entries draws only the rows in view, a row
// click selects, and every dialog draws its glyphs and its buttons.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::gui {
namespace {

struct NubraWindow : testing::Window {
  // Nothing leaves the machine: a closed loopback port and no token.
  testsupport::ScopedEnv base{"VORNA_CLOUD_URL", std::string("http://127.0.0.1:9/storage")};
  app::CloudTabState& st() { return app().cloud_tab; }
  NubraWindow() {
    app::set_language("en");
    st().client_options.token = []() -> rt::Task<Result<std::string>> { co_return fail("no token here"); };
    app().account->with([](app::AccountState& a) { a.user = "alice"; });
    st().status_loaded = true;
    for (int i = 0; i < 1000; ++i)
      st().listing.push_back(app::CloudEntry{(i % 10 == 0 ? "folder-" : "photo-") + std::to_string(i), uint64_t(i) * 1000,
                                             1'700'000'000 + i, i % 10 == 0});
    app::set_page(app(), app::Page::Cloud);
    ui.frame();
    ui.frame();
  }
  size_t rows_drawn() {
    size_t n = 0;
    for (const auto& w : widget_registry().items()) n += w.id.starts_with("cloud.row.");
    return n;
  }
};

TEST(NubraPage, ALargeFolderDrawsOnlyTheRowsInViewAndAClickSelects) {
  NubraWindow w;
  EXPECT_GT(w.rows_drawn(), 3u);
  EXPECT_LT(w.rows_drawn(), 80u) << "rows out of view are not drawn";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.ui.click("cloud.row.photo-1"));
  w.ui.frame();
  EXPECT_EQ(w.st().selection, (std::set<size_t>{1}));
  ASSERT_NE(w.ui.widget("cloud.row_open.folder-0"), nullptr) << "folder rows have their open button";
}

TEST(NubraPage, ColumnValuesStartUnderTheirHeaders) {
  NubraWindow w;
  struct Case {
    const char* header;
    const char* cell;
  } cases[] = {{"cloud.column.size", "cloud.size.photo-1"},
               {"cloud.column.modified", "cloud.modified.photo-1"},
               {"cloud.column.actions", "cloud.row_open.folder-0"}};
  for (const auto& c : cases) {
    const WidgetRecord* head = w.ui.widget(c.header);
    const WidgetRecord* cell = w.ui.widget(c.cell);
    ASSERT_NE(head, nullptr) << c.header;
    ASSERT_NE(cell, nullptr) << c.cell;
    EXPECT_NEAR(head->min.x, cell->min.x, 0.5f) << c.header << " over " << c.cell;
  }
}

// The Shared links tab shows the shares screens' links: the toolbar, a table that fits the page,
// and the tab's count.
TEST(NubraPage, SharedLinksViewDrawsTheSharesTable) {
  NubraWindow w;
  app::ShareInfo s;
  s.token = "sh1";
  s.url = "https://nubra.test/s/sh1";
  s.path = "folder-0";
  s.is_dir = true;
  s.created_at = 1'700'000'000;
  w.app().shares.shares = {s};
  w.app().shares.loaded = true;
  w.st().view = 1;
  w.ui.frame();
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_NE(w.ui.widget("shares.refresh"), nullptr);
  ASSERT_NE(w.ui.widget("shares.copy.sh1"), nullptr);
  const WidgetRecord* menu = w.ui.widget("shares.menu.sh1");
  ASSERT_NE(menu, nullptr);
  EXPECT_LE(menu->max.x, ImGui::GetIO().DisplaySize.x) << "the table fits the page";
  const WidgetRecord* tab = w.ui.widget("cloud.tab_shares");
  ASSERT_NE(tab, nullptr);
  EXPECT_NE(tab->label.find("(1)"), std::string::npos) << tab->label;
  ASSERT_TRUE(w.ui.click("shares.copy.sh1"));
  w.ui.frame();
  EXPECT_EQ(w.ui.clipboard(), s.url);
}

TEST(NubraPage, EveryDialogDrawsItsGlyphsAndButtons) {
  NubraWindow w;
  const app::ClipItem file{"photo-1", "photo-1", false}, folder{"folder-0", "folder-0", true};
  struct Case {
    const char* what;
    std::function<void(app::CloudTabState&)> open;
    const char* button;
  } cases[] = {
      {"delete", [](auto& s) { s.pending_delete = app::PendingDelete{{s.listing[0], s.listing[1]}}; }, "cloud.delete_confirm"},
      {"picker",
       [&](auto& s) {
         app::FolderPicker p;
         p.items = {file};
         p.move = true;
         p.expanded = {""};
         p.children[""] = std::vector<std::string>{"folder-0", "folder-10"};
         s.picker = p;
       },
       "cloud.picker_confirm"},
      {"conflict",
       [&](auto& s) {
         cloud::PasteJob job;
         job.items = {folder, file};
         job.dest = "";
         s.paste_conflict = app::ParkedConflict{job, true};
       },
       "cloud.conflict_keep_both"},
      {"overwrite", [](auto& s) { s.upload_conflict = app::UploadConflict{"", {app::UploadItem{"/tmp/photo-1", false}}, {s.listing[1]}}; },
       "cloud.overwrite_confirm"},
      {"download", [](auto& s) { s.download_conflict = app::DownloadConflict{s.listing[1], "/tmp/photo-1", false}; },
       "cloud.download_keep_both"},
  };
  for (const auto& c : cases) {
    w.st().pending_delete.reset();
    w.st().picker.reset();
    w.st().paste_conflict.reset();
    w.st().upload_conflict.reset();
    w.st().download_conflict.reset();
    c.open(w.st());
    w.ui.frame();
    w.ui.frame();
    EXPECT_EQ(w.ui.missing_glyphs(), 0) << c.what;
    EXPECT_NE(w.ui.widget(c.button), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace vorna::gui
