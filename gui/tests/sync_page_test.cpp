// The Sync page drawn headless: which widgets each state shows, the review's buttons by plan,
// the parent-folder hint, and the old-versions panel and buttons after a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_fixture.hpp"
#include "vorna/app/screens/sync.hpp"

namespace vorna::gui {
namespace {

using app::Page;
using sync::PlanKind;
using testing::Window;
using Kind = app::OldVersionsState::Kind;

// Puts the Sync tab into one state at a time and checks which widgets the next frame shows. Small
// helpers build plan entries and a run that waits for a decision, so neither a sender nor a real
// comparison is needed. The tests follow the page's own course: the form, the review of a plan,
// and the old-versions panel once a run is over. Table-driven cases build a new window each, so no
// state carries over between them.
sync::SyncPlanEntry entry(std::string name, PlanKind kind) {
  sync::SyncPlanEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.size = 100;
  return e;
}

// Leaves the tab as a job would when it has a plan and waits for an answer: phase Review with
// decision_pending set. The plan is moved into a shared, read-only list. The default destination
// ends in "me", which matches no entry name used here, so the parent-folder hint stays away unless
// a test passes another folder.
void in_review(app::AppState& app, std::vector<sync::SyncPlanEntry> plan, std::string dest = "/home/me") {
  app::SyncRun run;
  run.job_id = 1;
  run.phase = app::SyncPhase::Review;
  run.destination = std::move(dest);
  run.plan = std::make_shared<const app::SyncPlanEntries>(std::move(plan));
  run.decision_pending = true;
  run.progress = transfer::TransferProgress::create();
  app.sync_tab.run = std::move(run);
}

// Tells only whether the last frame drew the widget; a disabled one counts as shown.
bool shown(const Window& w, const char* id) { return w.ui.widget(id) != nullptr; }

TEST(SyncPage, TheFormAndItsMessage) {
  Window w;
  app::set_page(w.app(), Page::Sync);
  w.ui.frame();
  ASSERT_TRUE(shown(w, "sync.compare"));
  EXPECT_FALSE(w.ui.widget("sync.compare")->enabled);
  EXPECT_EQ(w.ui.widget("sync.form_message")->label, "Enter the sender's code (at least 26 characters).");
  // The folder field starts as the Receive page's folder.
  EXPECT_EQ(w.ui.widget("sync.folder")->label, w.app().settings.out_dir);
  // Exactly the 26 characters the message asks for, so this tests the lower limit. The message
  // then moves on to the next thing in the way, the consent box.
  w.app().sync_tab.code = std::string(26, 'A');
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("sync.form_message")->label, "Tick the box above to allow the comparison.");
  ASSERT_TRUE(w.ui.click("sync.consent"));
  w.ui.frame();
  EXPECT_TRUE(w.app().sync_tab.consent);
  EXPECT_TRUE(w.ui.widget("sync.compare")->enabled);
  // The message goes once nothing blocks the comparison, in the same frame that enables the
  // button.
  EXPECT_FALSE(shown(w, "sync.form_message"));
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
}

TEST(SyncPage, ReviewButtonsByPlan) {
  struct Case {
    const char* what;
    // New and changed entries call for a real sync, with a Cancel button. With only unchanged or
    // blocked entries there is nothing to fetch, so the one answer is Finish.
    std::vector<sync::SyncPlanEntry> plan;
    const char* apply_label;
    bool cancel, show_unchanged;
  } cases[] = {
      {"only unchanged", {entry("a", PlanKind::Unchanged)}, "Finish", false, true},
      {"blocked and unchanged", {entry("a", PlanKind::Unchanged), entry("b", PlanKind::Blocked)}, "Finish", false, true},
      {"something to fetch", {entry("a", PlanKind::New), entry("b", PlanKind::Changed)}, "Sync now", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    app::set_page(w.app(), Page::Sync);
    in_review(w.app(), c.plan);
    w.ui.frame();
    ASSERT_TRUE(shown(w, "sync.apply"));
    EXPECT_EQ(w.ui.widget("sync.apply")->label, c.apply_label);
    EXPECT_EQ(shown(w, "sync.review_cancel"), c.cancel);
    EXPECT_EQ(shown(w, "sync.show_unchanged"), c.show_unchanged);
    EXPECT_FALSE(shown(w, "sync.parent_hint"));
    // Cancel answers the review and the phase stays until the job ends.
    if (c.cancel) {
      ASSERT_TRUE(w.ui.click("sync.review_cancel"));
      w.ui.frame();
      ASSERT_TRUE(w.app().sync_tab.run);
      // The answer is given, so the review no longer waits, but the run itself must stay in place.
      EXPECT_FALSE(w.app().sync_tab.run->decision_pending);
      EXPECT_EQ(w.app().sync_tab.run->phase, app::SyncPhase::Review);
    }
  }
}

TEST(SyncPage, ParentFolderHintNamesTheTopFolder) {
  Window w;
  app::set_page(w.app(), Page::Sync);
  // The folder's last part is "project" once the trailing slash is dropped, and both entries start
  // with "Project". They match although the case differs, and the hint keeps the spelling from the
  // plan.
  in_review(w.app(), {entry("Project/a.txt", PlanKind::New), entry("Project/b/c.txt", PlanKind::New)},
            "/home/me/project/");
  w.ui.frame();
  ASSERT_TRUE(shown(w, "sync.parent_hint"));
  EXPECT_EQ(w.ui.widget("sync.parent_hint")->label, "Project");
}

TEST(SyncPage, OldVersionsPanelAndButtonsAfterARun) {
  struct Case {
    const char* what;
    app::OldVersionsState state;
    bool stopped;
    // Ids that must be drawn and ids that must not. A widget in neither list is left unchecked, so
    // "failed" says nothing about the delete button.
    std::vector<const char*> present, absent;
  } cases[] = {
      {"nothing measured", {}, false, {"sync.again", "sync.open_folder", "sync.open_old"}, {"sync.old_delete"}},
      {"measured", {Kind::Measured, 12, 1200, {}}, false, {"sync.old_ask", "sync.old_delete", "sync.old_keep", "sync.open_old"}, {}},
      {"deleting", {Kind::Deleting, 0, 0, {}}, false, {"sync.again"}, {"sync.open_old", "sync.old_delete"}},
      {"deleted", {Kind::Deleted, 12, 1200, {}}, false, {"sync.old_deleted"}, {"sync.open_old"}},
      {"failed", {Kind::Failed, 0, 0, "no"}, false, {"sync.old_failed", "sync.open_old"}, {}},
      {"stopped", {Kind::Measured, 12, 1200, {}}, true, {"sync.again", "sync.open_old"}, {"sync.old_ask", "sync.old_delete"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window w;
    app::set_page(w.app(), Page::Sync);
    app::SyncSummary s;
    s.folder = "/home/me/dest";
    s.applied = true;
    // A stopped run hides the question and the delete button even with the same 12 measured files,
    // while the folder can still be opened.
    s.stopped = c.stopped;
    s.updated_files = 3;
    s.old_versions_dir = "/home/me/dest/.vorna-old/x";
    w.app().sync_tab.outcome = app::SyncOutcomeDone{s};
    // The state sits behind with() and copy(), so it is replaced inside the callback and read back
    // as a copy.
    w.app().sync_tab.old_versions->with([&](app::OldVersionsState& st) { st = c.state; });
    w.ui.frame();
    for (const char* id : c.present) EXPECT_TRUE(shown(w, id)) << id;
    for (const char* id : c.absent) EXPECT_FALSE(shown(w, id)) << id;
    EXPECT_EQ(w.ui.missing_glyphs(), 0);
  }
  // Keep changes the panel and leaves the folder button.
  Window w;
  app::set_page(w.app(), Page::Sync);
  app::SyncSummary s;
  s.folder = "/home/me/dest";
  s.applied = true;
  s.old_versions_dir = "/home/me/dest/.vorna-old/x";
  w.app().sync_tab.outcome = app::SyncOutcomeDone{s};
  w.app().sync_tab.old_versions->with([](app::OldVersionsState& st) { st = {Kind::Measured, 2, 20, {}}; });
  w.ui.frame();
  ASSERT_TRUE(w.ui.click("sync.old_keep"));
  w.ui.frame();
  // Keeping is recorded as a state of its own, and the folder can still be opened from it.
  EXPECT_EQ(w.app().sync_tab.old_versions->copy().kind, Kind::Kept);
  EXPECT_TRUE(shown(w, "sync.open_old"));
}

}  // namespace
}  // namespace vorna::gui
