// The Nubra page drawn headless: a folder of 1,000 entries draws only the rows in view, a row
// click selects, the columns and the Advanced header line up, the banners carry their tint, and
// every dialog draws its glyphs and its buttons.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <imgui_internal.h>

#include "gui_fixture.hpp"
#include "pages/nubra_parts.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/settings/process_settings.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::gui {
namespace {

// Drives the page in a headless window with hand-made state, then checks the recorded widgets, the
// draw data and the state itself. NubraWindow signs in, fills the listing and draws two frames, so
// a test starts from a page that is already laid out. Tests change the live state through st() or
// app(), draw again so that the change reaches the screen, and look widgets up by id. Table-driven
// tests run their cases in one window, so a case has to set or clear whatever the one before it
// left behind. The language belongs to the process and not to the window, so tests that switch it
// put English back at the end.
struct NubraWindow : testing::Window {
  // Nothing leaves the machine: a closed loopback port and no token.
  testsupport::ScopedEnv base{"VORNA_CLOUD_URL", std::string("http://127.0.0.1:9/storage")};
  app::CloudPageState& st() { return app().cloud_tab; }
  NubraWindow() {
    app::set_language("en");
    // The token coroutine fails at once, so work that asks for a token gets an error. The lambda
    // captures nothing, so the coroutine has no captures that could outlive it.
    st().client_options.token = []() -> rt::Task<Result<std::string>> { co_return fail("no token here"); };
    app().account->with([](app::AccountState& a) { a.user = "alice"; });
    st().status_loaded = true;
    // An entry's number is also its index in the listing, which later tests rely on: listing[0] is
    // folder-0, listing[1] is photo-1 and listing[10] is folder-10. Sizes and times rise with the
    // index too, so photo-1 has size 1000.
    for (int i = 0; i < 1000; ++i)
      st().listing.push_back(app::CloudEntry{(i % 10 == 0 ? "folder-" : "photo-") + std::to_string(i), uint64_t(i) * 1000,
                                             1'700'000'000 + i, i % 10 == 0});
    app::set_page(app(), app::Page::Cloud);
    ui.frame();
    ui.frame();
  }
  size_t rows_drawn() {
    size_t n = 0;
    // Adds 1 for a matching id and 0 otherwise. The final dot matters: it keeps out ids such as
    // cloud.row_open.folder-0, which would count a folder's row twice.
    for (const auto& w : widget_registry().items()) n += w.id.starts_with("cloud.row.");
    return n;
  }
};

TEST(NubraPage, ALargeFolderDrawsOnlyTheRowsInViewAndAClickSelects) {
  NubraWindow w;
  // The bounds are loose on purpose, as the number of rows in view depends on the window and row
  // height. Too few would mean that the list is missing, and 80 is still far below the 1,000
  // entries.
  EXPECT_GT(w.rows_drawn(), 3u);
  EXPECT_LT(w.rows_drawn(), 80u) << "rows out of view are not drawn";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.ui.click("cloud.row.photo-1"));
  w.ui.frame();
  // The selection holds listing indices and not names, so clicking photo-1 gives {1}.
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
    // Compares left edges within half a pixel, which allows for rounding but not for a shifted
    // column.
    EXPECT_NEAR(head->min.x, cell->min.x, 0.5f) << c.header << " over " << c.cell;
  }
}

// Whether the last frame filled anything in exactly this colour.
bool filled_with(const ImDrawData* dd, ImU32 col) {
  // One vertex of the exact packed colour is enough. Anti-aliased edges fade to zero alpha and so
  // do not match, but the inner vertices of a filled shape keep the full value.
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.col == col) return true;
  return false;
}

TEST(NubraPage, ErrorAndNoticeBannersCarryTheirTint) {
  NubraWindow w;
  // The theme's error colour and the notice's green, at 8 %.
  const app::Rgba e = visuals().error;
  // The conversion must round as ImGui does, since the colours are compared bit for bit: an alpha
  // of 0.08 becomes 0.08 * 255 + 0.5 = 20.9, cut to 20.
  const ImU32 red = ImGui::ColorConvertFloat4ToU32(ImVec4(e.r / 255.0f, e.g / 255.0f, e.b / 255.0f, 0.08f));
  const ImU32 green = ImGui::ColorConvertFloat4ToU32(ImVec4(70 / 255.0f, 165 / 255.0f, 95 / 255.0f, 0.08f));
  struct Case {
    const char* what;
    std::optional<std::string> error, notice;
    // Both tints are stated for each case. With an error and a notice together the error wins and
    // no green may appear, and the last case shows that neither colour comes from elsewhere on the
    // page.
    bool red, green;
  } cases[] = {{"error", "the server is gone", std::nullopt, true, false},
               {"notice", std::nullopt, "Uploaded photo-1", false, true},
               {"error over notice", "the server is gone", "Uploaded photo-1", true, false},
               {"neither", std::nullopt, std::nullopt, false, false}};
  for (const auto& c : cases) {
    // Both lines are assigned each time, also to nullopt, so no banner carries over from the case
    // before.
    w.st().error_line = c.error;
    w.st().notice_line = c.notice;
    w.ui.frame();
    EXPECT_EQ(filled_with(w.ui.draw_data(), red), c.red) << c.what;
    EXPECT_EQ(filled_with(w.ui.draw_data(), green), c.green) << c.what;
  }
}

// A long error wraps short of its buttons, which stay inside the banner whatever the labels' widths.
TEST(NubraPage, ErrorBannerButtonsStayInsideTheBanner) {
  NubraWindow w;
  w.st().error_line = "upload part 2: the reply broke off: transfer closed with 1 bytes remaining to read, and then some more "
                      "words so that the line has to wrap before the buttons";
  for (const char* lang : {"en", "de", "uk"}) {
    app::set_language(lang);
    w.ui.frame();
    w.ui.frame();
    const WidgetRecord* retry = w.ui.widget("cloud.retry");
    const WidgetRecord* dismiss = w.ui.widget("cloud.dismiss");
    const WidgetRecord* across = w.ui.widget("cloud.advanced");  // as wide as the page's cards
    ASSERT_TRUE(retry && dismiss && across) << lang;
    // Labels differ in width between languages, so the order and the gap are checked and not fixed
    // positions.
    EXPECT_LT(retry->max.x, dismiss->min.x) << lang;
    EXPECT_LE(dismiss->max.x, across->max.x - 6) << lang << ": inside the banner's margin";
  }
  app::set_language("en");
}

// VORNA_GUI_ADVANCED keeps the Advanced group open whatever the user clicks; without it the
// header opens and closes the group.
TEST(NubraPage, TheAdvancedFlagKeepsTheGroupOpen) {
  NubraWindow w;
  EXPECT_EQ(w.app().gui_advanced, settings::gui_advanced_enabled()) << "the window takes the process's flag";
  // Draws a frame before looking, so the answer reflects the last click or flag change. The HTTP
  // mode widget stands for the whole group: it is recorded when the group's contents are drawn.
  const auto open = [&] {
    w.ui.frame();
    return w.ui.widget("cloud.http_mode") != nullptr;
  };
  // Cleared by hand so that the first half tests the header alone, whatever the process's
  // environment says.
  w.app().gui_advanced = false;
  ASSERT_FALSE(open()) << "closed at first";
  ASSERT_TRUE(w.ui.click("cloud.advanced"));
  EXPECT_TRUE(open());
  ASSERT_TRUE(w.ui.click("cloud.advanced"));
  EXPECT_FALSE(open()) << "the user closes it again";
  w.app().gui_advanced = true;
  EXPECT_TRUE(open()) << "the flag opens it";
  ASSERT_TRUE(w.ui.click("cloud.advanced"));
  EXPECT_TRUE(open()) << "and keeps it open";
}

// The collapsing header's arrow (a plain triangle in the label's colour) and where the label's
// glyphs start.
TEST(NubraPage, AdvancedHeaderTextFollowsItsArrow) {
  NubraWindow w;
  const WidgetRecord* h = w.ui.widget("cloud.advanced");
  ASSERT_NE(h, nullptr);
  // ImGui draws solid shapes with the texture coordinates of one white pixel and letters with
  // those of their glyphs. That is how the arrow is told from the label, as both have the same
  // colour.
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  // The starting values are impossible positions, so the asserts after the loop can tell that
  // nothing was found from a real measurement.
  float arrow_right = -1, text_left = 1e9f, arrow_left = 1e9f;
  const ImDrawData* dd = w.ui.draw_data();
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
      // Keeps vertices within the header's rectangle, edges included, since other text on the page
      // can share the colour.
      if (v.pos.x < h->min.x || v.pos.x > h->max.x || v.pos.y < h->min.y || v.pos.y > h->max.y) continue;
      if (v.col != text) continue;
      // Exact float comparison works here because the white pixel's coordinates are copied into
      // the vertices unchanged.
      const bool plain = v.uv.x == white.x && v.uv.y == white.y;
      if (plain) {
        arrow_right = std::max(arrow_right, v.pos.x);
        arrow_left = std::min(arrow_left, v.pos.x);
      } else {
        text_left = std::min(text_left, v.pos.x);
      }
    }
  ASSERT_GT(arrow_right, 0) << "the arrow is drawn";
  ASSERT_LT(text_left, 1e9f) << "the label is drawn";
  EXPECT_GE(arrow_left - h->min.x, 6.0f) << "the arrow keeps off the frame's edge";
  // The gap runs from the arrow's rightmost vertex to the leftmost glyph vertex. With the arrow
  // ending at x = 30, a label may start from 34 to 38.
  EXPECT_GE(text_left - arrow_right, 4.0f);
  EXPECT_LE(text_left - arrow_right, 8.0f) << "the label follows its arrow";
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
  // View 1 is the Shared links tab, and 0 is the Files view.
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
  // Header cells 24 high over the separator; Access is 120 wide, or wider where its text needs
  // it (English "Anyone with the link" does), never cut.
  const WidgetRecord *item = w.ui.widget("shares.head.0"), *access = w.ui.widget("shares.head.1"),
                     *downloads = w.ui.widget("shares.head.2");
  ASSERT_TRUE(item && access && downloads);
  EXPECT_NEAR(access->max.y - access->min.y, 24, 0.5f);
  // A column's width is taken as the distance between its header's left edge and the next one's,
  // so the cell padding is included. The half point allows for rounding.
  EXPECT_GE(downloads->min.x - access->min.x, 120 - 0.5f);
  EXPECT_GE(downloads->min.x - access->min.x, ImGui::CalcTextSize(app::share_access_text(s).c_str()).x);
  const WidgetRecord* copy = w.ui.widget("shares.copy.sh1");
  EXPECT_GE(copy->min.y, access->max.y + 6) << "the rows start under the separator";
  ASSERT_TRUE(w.ui.click("shares.copy.sh1"));
  w.ui.frame();
  EXPECT_EQ(w.ui.clipboard(), s.url);
  // In other languages the Access and Expiry texts fit their columns too, and the table the page.
  s.expires_at = app::unix_now(w.app()) + 3 * 86400 + 60;
  // The list holds its own copy of the share, so the new expiry has to be stored again.
  w.app().shares.shares = {s};
  for (const char* lang : {"de", "ru", "uk"}) {
    SCOPED_TRACE(lang);
    app::set_language(lang);
    w.ui.frame();
    w.ui.frame();
    const WidgetRecord *acc = w.ui.widget("shares.head.1"), *dl = w.ui.widget("shares.head.2"),
                       *exp = w.ui.widget("shares.head.3"), *gap = w.ui.widget("shares.head.4");
    ASSERT_TRUE(acc && dl && exp && gap);
    // The text is fetched after the language switch, so the column is measured against the words
    // it shows now.
    EXPECT_GE(dl->min.x - acc->min.x, ImGui::CalcTextSize(app::share_access_text(s).c_str()).x);
    // Header 4 serves as the right edge of the Expiry column.
    EXPECT_GE(gap->min.x - exp->min.x, ImGui::CalcTextSize(app::share_expiry_text(s, app::unix_now(w.app())).c_str()).x);
    const WidgetRecord* m = w.ui.widget("shares.menu.sh1");
    ASSERT_NE(m, nullptr);
    EXPECT_LE(m->max.x, ImGui::GetIO().DisplaySize.x);
  }
  app::set_language("en");
}

// While a share, edit-link or revoke dialog is open the page behind it is inert: the Files
// view's keys (Delete, F2, Ctrl+V, Return) act on nothing there.
TEST(NubraPage, FilesKeysDoNothingBehindAShareDialog) {
  NubraWindow w;
  // Ignores the address it is given and builds a client for the closed loopback port, so the
  // shares side stays on this machine too.
  w.app().shares.client_factory = [](const std::string&) { return cloud::cloud_client_new("http://127.0.0.1:9/storage"); };
  app::ShareInfo s;
  s.token = "sh1";
  s.url = "https://nubra.test/s/sh1";
  s.path = "photo-1";
  struct Case {
    const char* what;
    std::function<void(app::SharesState&)> open;
  } cases[] = {
      {"share dialog with its link",
       [](auto& sh) {
         app::ShareForm f;
         f.path = f.item_name = "photo-1";
         f.created = cloud::ShareCreated{"sh1", "https://nubra.test/s/sh1"};
         sh.form = f;
       }},
      {"edit dialog", [&](auto& sh) { sh.edit = app::EditShareForm{s}; }},
      {"revoke question", [](auto& sh) { sh.pending_revoke = "sh1"; }},
  };
  for (const auto& c : cases) {
    app::SharesState& sh = w.app().shares;
    // The three dialogs are separate optionals, so clearing them first leaves just the one this
    // case opens.
    sh.form.reset();
    sh.edit.reset();
    sh.pending_revoke.reset();
    sh.shares = {s};
    c.open(sh);
    w.st().current_folder.clear();
    // Gives Ctrl+V something to paste. With an empty clipboard the check on transfers would pass
    // even if the key got through.
    w.st().clipboard = {app::ClipItem{"photo-2", "photo-2", false}};
    w.st().selection = {1};
    w.ui.frame();
    w.ui.frame();
    // Guards the checks below: if no dialog were open, keys that did nothing would prove nothing
    // about blocking.
    ASSERT_TRUE(app::share_dialog_open(sh)) << c.what;
    w.ui.press(app::KeyPress{app::Key::Delete});
    w.ui.press(app::KeyPress{app::Key::F2});
    w.ui.press(app::KeyPress{app::Key::V, true});
    // Return is tried on folder-0, because opening a folder changes current_folder, which is what
    // the last check watches.
    w.st().selection = {0};
    w.ui.press(app::KeyPress{app::Key::Enter});
    EXPECT_FALSE(w.st().pending_delete) << c.what;
    EXPECT_FALSE(w.st().renaming) << c.what;
    EXPECT_TRUE(w.st().transfers.empty()) << c.what << ": nothing pasted";
    EXPECT_EQ(w.st().current_folder, "") << c.what << ": the folder stays closed";
  }
}

// The speed-test window, titled "Speed test", shows over the Files view only; on the shares
// view or another page it waits, still open, and blocks nothing there.
TEST(NubraPage, TheSpeedTestWindowShowsOverTheFilesViewOnly) {
  NubraWindow w;
  // Set once, before the loop. The last case therefore shows that the window comes back by itself
  // after two views that hid it.
  w.app().cloud_speedtest.open = true;
  struct Case {
    const char* what;
    app::Page page;
    uint8_t view;
    bool shown;
  } cases[] = {{"files view", app::Page::Cloud, 0, true},
               {"shared links", app::Page::Cloud, 1, false},
               {"another page", app::Page::Send, 0, false},
               {"back to the files", app::Page::Cloud, 0, true}};
  for (const auto& c : cases) {
    app::set_page(w.app(), c.page);
    w.st().view = c.view;
    w.ui.frame();
    w.ui.frame();
    // ImGui takes a window's identity from the part after ###, so this finds it whatever title
    // stands in front.
    EXPECT_EQ(w.ui.window_shown("###cloud_speedtest"), c.shown) << c.what;
    EXPECT_EQ(app::modal_open(w.app()), c.shown) << c.what;
    EXPECT_TRUE(w.app().cloud_speedtest.open) << c.what;
    if (c.shown) {
      const ImGuiWindow* win = ImGui::FindWindowByName("###cloud_speedtest");
      ASSERT_NE(win, nullptr);
      // The stored name still has the visible title before the ###, so the title can be read from
      // there.
      EXPECT_TRUE(std::string(win->Name).starts_with("Speed test###")) << win->Name;
    }
  }
}

// Without links the loading hint and the empty card's column are centred on the page.
TEST(NubraPage, TheSharesViewCentresItsHintAndItsEmptyCard) {
  NubraWindow w;
  w.st().view = 1;
  // With the list loaded and empty, the busy flag alone decides between the loading hint and the
  // empty card.
  w.app().shares.loaded = true;
  struct Case {
    const char* what;
    bool busy;
    std::vector<std::pair<const char*, float>> centred;  // id, points drawn left of it in its row
  } cases[] = {{"loading", true, {{"cloud.shares_loading", 30}}},
               {"no links", false, {{"cloud.shares_none", 0}, {"cloud.shares_empty_body", 0}, {"cloud.browse_files", 0}}}};
  for (const auto& c : cases) {
    w.app().shares.busy = c.busy;
    w.ui.frame();
    w.ui.frame();
    const WidgetRecord *left = w.ui.widget("cloud.tab_files"), *right = w.ui.widget("shares.show_revoked");
    ASSERT_TRUE(left && right) << c.what;
    // The middle of the page's content, from the first tab's left edge to the right edge of the
    // widget at the far end of the same toolbar.
    const float mid = (left->min.x + right->max.x) / 2;
    for (const auto& [id, before] : c.centred) {
      const WidgetRecord* r = w.ui.widget(id);
      ASSERT_NE(r, nullptr) << c.what << " " << id;
      // Widens the widget to the left by what is drawn before it. A hint from x = 500 to 600 with
      // 30 points in front is centred at (470 + 600) / 2 = 535, not at 550.
      EXPECT_NEAR((r->min.x - before + r->max.x) / 2, mid, 2.0f) << c.what << " " << id;
    }
  }
}

TEST(NubraPage, EveryDialogDrawsItsGlyphsAndButtons) {
  NubraWindow w;
  const app::ClipItem file{"photo-1", "photo-1", false}, folder{"folder-0", "folder-0", true};
  struct Case {
    const char* what;
    std::function<void(app::CloudPageState&)> open;
    // The id of the button that must be there once the dialog is drawn.
    const char* button;
  } cases[] = {
      {"delete", [](auto& s) { s.pending_delete = app::PendingDelete{{s.listing[0], s.listing[1]}}; }, "cloud.delete_confirm"},
      {"picker",
       [&](auto& s) {
         app::FolderPicker p;
         p.items = {file};
         p.move = true;
         p.expanded = {""};
         // The subfolders are filled in by hand, so the picker has rows to draw without a listing
         // from the server.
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
    // The dialogs are independent optionals, and one left open could supply glyphs or buttons that
    // the next case should draw itself.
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

// Return right after a question opens, while its main button holds the keyboard focus, answers
// with that button.
TEST(NubraPage, ReturnAnswersEachQuestionWithItsFocusedButton) {
  NubraWindow w;
  const app::ClipItem file{"photo-1", "photo-1", false};
  struct Case {
    const char* what;
    std::function<void(app::CloudPageState&)> open;
    // Tells whether the question is still open. That alone would not do, as Cancel closes it too,
    // so the next predicate looks for the main button's effect.
    std::function<bool(const app::CloudPageState&)> pending;
    std::function<bool(const app::CloudPageState&)> answered;  // what the main button does, not Cancel
  } cases[] = {
      {"delete",
       [](auto& s) {
         s.pending_delete = app::PendingDelete{{s.listing[1]}};
         s.focus_request = app::CloudFocus::Delete;
       },
       [](auto& s) { return s.pending_delete.has_value(); }, [](auto& s) { return s.mutation_busy; }},
      {"move picker",
       [&](auto& s) {
         app::FolderPicker p;
         p.items = {file};
         p.move = true;
         // A move needs a target, and folder-0 is a different place from where photo-1 lies, so
         // confirming has real work to start.
         p.destination = "folder-0";
         p.expanded = {""};
         p.children[""] = std::vector<std::string>{"folder-0"};
         s.picker = p;
         s.focus_request = app::CloudFocus::PickerConfirm;
       },
       [](auto& s) { return s.picker.has_value(); }, [](auto& s) { return !s.transfers.empty(); }},
      {"paste conflict",
       [&](auto& s) {
         cloud::PasteJob job;
         job.items = {file};
         // Unlike the other cases this one makes no focus request, so it checks that the dialog
         // focuses its main button unasked.
         s.paste_conflict = app::ParkedConflict{job, false};
       },
       [](auto& s) { return s.paste_conflict.has_value(); }, [](auto& s) { return !s.transfers.empty(); }},
      {"overwrite",
       [](auto& s) {
         // The local path lies under a directory that should not exist, so the transfer started by
         // the answer finds no file to upload.
         s.upload_conflict = app::UploadConflict{"", {app::UploadItem{"/nonexistent/photo-1", false}}, {s.listing[1]}};
         s.focus_request = app::CloudFocus::Overwrite;
       },
       [](auto& s) { return s.upload_conflict.has_value(); }, [](auto& s) { return !s.transfers.empty(); }},
      {"download conflict",
       [](auto& s) {
         s.download_conflict = app::DownloadConflict{s.listing[1], "/nonexistent/photo-1", false};
         s.focus_request = app::CloudFocus::KeepBoth;
       },
       [](auto& s) { return s.download_conflict.has_value(); }, [](auto& s) { return !s.transfers.empty(); }},
  };
  for (const auto& c : cases) {
    // Stops the previous case's tasks before dropping them. The list must be empty here, or a
    // leftover transfer would make the next case look answered.
    for (auto& t : w.st().transfers) t.task.abort();
    w.st().transfers.clear();
    // The delete case is recognised by this flag, so it too has to start out false.
    w.st().mutation_busy = false;
    c.open(w.st());
    // One frame more than elsewhere, since the button must hold the focus, and not just be drawn,
    // before Return is pressed.
    for (int i = 0; i < 3; ++i) w.ui.frame();
    ASSERT_TRUE(c.pending(w.st())) << c.what;
    w.ui.press(app::KeyPress{app::Key::Enter});
    EXPECT_FALSE(c.pending(w.st())) << c.what << ": Return answers";
    EXPECT_TRUE(c.answered(w.st())) << c.what << ": with the main button";
  }
  // The last case's transfers have no next round to stop them, so they are aborted here, before
  // the window is destroyed.
  for (auto& t : w.st().transfers) t.task.abort();
}

}  // namespace
}  // namespace vorna::gui
