// The Sync page's logic: the form's rules, the phases a job's events move the page through,
// the review's figures and decision, the summaries of a finished and a stopped job, and the
// ".vorna-old" folder measured and deleted on a real file system.
#include "vorna/app/screens/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/rt/oneshot.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using sync::PlanKind;
using sync::SyncPlanEntry;
using Kind = OldVersionsState::Kind;

// Exactly 26 characters, the shortest code the form accepts, so cutting one off is enough to be
// refused.
const std::string kCode26 = "ABCDEFGHJKMNPQRSTVWXYZ2345";

// The plan is shared and constant, so a test can hand it to an event and later check that the run
// holds the very same object.
SharedPlan plan_of(std::vector<SyncPlanEntry> entries) {
  return std::make_shared<const SyncPlanEntries>(std::move(entries));
}

SyncPlanEntry entry(std::string name, PlanKind kind, uint64_t size = 10) {
  SyncPlanEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.size = size;
  return e;
}

// A tab in the middle of a job, without Runners behind it. Messages must carry the id given here,
// 7 by default, to be applied. The box starts ticked so that a test can see the end of the job
// untick it.
SyncTab tab_with_run(SyncPhase phase, uint64_t id = 7) {
  SyncTab tab;
  tab.spawn = [](std::function<void()> body) {
    body();
    return true;
  };
  SyncRun run;
  run.job_id = id;
  run.phase = phase;
  run.destination = "/nowhere/dest";
  run.progress = transfer::TransferProgress::create();
  tab.run = std::move(run);
  tab.consent = true;
  return tab;
}

TEST(SyncForm, RulesInOrderAndTheCodeField) {
  // The order of the rules shows where a case breaks two of them: with neither folder nor tick,
  // the folder message wins. Spaces at the ends do not count towards the code's length, so 25
  // characters plus three spaces are still too short, and a folder of blanks counts as none.
  struct Case {
    const char* what;
    std::string code, folder;
    bool consent;
    std::optional<std::string> message;
  } cases[] = {
      {"25 characters and spaces", kCode26.substr(0, 25) + "   ", "/d", true,
       "Enter the sender's code (at least 26 characters)."},
      {"no folder, box ticked", kCode26, "  ", true, "Choose the folder to update."},
      {"no folder, box unticked", kCode26, "", false, "Choose the folder to update."},
      {"box unticked", kCode26, "/d", false, "Tick the box above to allow the comparison."},
      {"spaces around a full code", "  " + kCode26 + " ", "/d", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncTab tab;
    tab.code = c.code;
    tab.folder = c.folder;
    tab.consent = c.consent;
    EXPECT_EQ(sync_form_message(tab), c.message);
  }

  SyncTab tab;
  tab.code = "ABC D\u00a0E\tF";
  typed_sync_code(tab);
  EXPECT_EQ(tab.code, "ABCDEF");
  // Pasting trims the ends but leaves the space after the tenth character, unlike an edit, which
  // strips inner spaces too.
  paste_sync_code(tab, "  " + kCode26.substr(0, 10) + " " + kCode26.substr(10) + "\n");
  EXPECT_EQ(tab.code, kCode26.substr(0, 10) + " " + kCode26.substr(10));  // inner space kept until an edit

  // The default fills an empty field; the second call finds a folder there and must leave it
  // alone.
  default_sync_folder(tab, "/home/u/Downloads");
  EXPECT_EQ(tab.folder, "/home/u/Downloads");
  default_sync_folder(tab, "/elsewhere");
  EXPECT_EQ(tab.folder, "/home/u/Downloads");
}

TEST(SyncEvents, EachPhaseAgainstEachEvent) {
  const SharedPlan plan = plan_of({entry("a", PlanKind::New)});
  // A lost connection keeps the phase, clears the route and records a reason. A new attempt sends
  // Comparing back to Connecting, but a transfer keeps its phase. During the review, phase and
  // route stay as they are, and the old reason is dropped by attempt 1 but kept by attempt 3. A
  // connection clears the reason and sets the route.
  struct Case {
    const char* what;
    SyncPhase before;
    bool reason_before;
    SyncEvent event;
    SyncPhase after;
    bool reason_after;
    bool route_after;
  } cases[] = {
      {"connected while connecting", SyncPhase::Connecting, true, SyncConnectedEvent{"123"}, SyncPhase::Comparing,
       false, true},
      {"connected while comparing", SyncPhase::Comparing, false, SyncConnectedEvent{"123"}, SyncPhase::Comparing,
       false, true},
      {"reconnect attempt while comparing", SyncPhase::Comparing, false, SyncConnectingEvent{2},
       SyncPhase::Connecting, false, false},
      {"attempt 3 while transferring", SyncPhase::Transferring, true, SyncConnectingEvent{3},
       SyncPhase::Transferring, true, false},
      {"connected while transferring", SyncPhase::Transferring, true, SyncConnectedEvent{"9"},
       SyncPhase::Transferring, false, true},
      {"attempt 1 during the review", SyncPhase::Review, true, SyncConnectingEvent{1}, SyncPhase::Review, false,
       true},
      {"attempt 3 during the review", SyncPhase::Review, true, SyncConnectingEvent{3}, SyncPhase::Review, true, true},
      {"lost while transferring", SyncPhase::Transferring, false, SyncReconnectingEvent{"peer gone"},
       SyncPhase::Transferring, true, false},
      {"lost while comparing", SyncPhase::Comparing, false, SyncReconnectingEvent{"peer gone"}, SyncPhase::Comparing,
       true, false},
      {"review while comparing", SyncPhase::Comparing, false, SyncReviewEvent{plan}, SyncPhase::Review, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncTab tab = tab_with_run(c.before);
    // Set in advance for each case, so an empty route afterwards means that the event cleared it,
    // not that there was none.
    tab.run->route = SyncConnectedEvent{"old"};
    if (c.reason_before) tab.run->reconnect_reason = "was lost";
    apply_sync_message(tab, SyncMessage{7, c.event}, nullptr);
    ASSERT_TRUE(tab.run);
    EXPECT_EQ(tab.run->phase, c.after);
    EXPECT_EQ(tab.run->reconnect_reason.has_value(), c.reason_after);
    EXPECT_EQ(tab.run->route.has_value(), c.route_after);
    if (std::holds_alternative<SyncReconnectingEvent>(c.event)) {
      EXPECT_EQ(*tab.run->reconnect_reason, "peer gone");
      // Losing the connection also marks the rate state for a resume, besides storing the peer's
      // reason.
      EXPECT_TRUE(tab.run->rate_state.resume_mark);
    }
    if (std::holds_alternative<SyncReviewEvent>(c.event)) {
      // Compares the pointers: the run keeps the plan it was sent rather than a copy.
      // decision_pending is what lets decide_sync_review act later.
      EXPECT_EQ(tab.run->plan, plan);
      EXPECT_TRUE(tab.run->decision_pending);
    }
  }
}

TEST(SyncEvents, AnotherJobsMessagesChangeNothing) {
  // The run has id 8 while the messages below carry 7, as events of an earlier job would. Even a
  // finish with an error must not end the newer run.
  SyncTab tab = tab_with_run(SyncPhase::Comparing, 8);
  for (SyncEvent e : std::vector<SyncEvent>{SyncConnectingEvent{2}, SyncReconnectingEvent{"x"},
                                            SyncReviewEvent{plan_of({})}, SyncFinishedEvent{std::string("boom")}}) {
    apply_sync_message(tab, SyncMessage{7, e}, nullptr);
    ASSERT_TRUE(tab.run);
    EXPECT_EQ(tab.run->phase, SyncPhase::Comparing);
    EXPECT_FALSE(tab.run->reconnect_reason);
  }
  // With no run at all, an error must not bring up the failed screen: the outcome stays on the
  // form.
  SyncTab idle;
  apply_sync_message(idle, SyncMessage{1, SyncFinishedEvent{std::string("boom")}}, nullptr);
  EXPECT_TRUE(std::holds_alternative<SyncOutcomeSetup>(idle.outcome));
}

TEST(SyncEvents, TheEndOfAJob) {
  // An error: the failed screen with exactly that text, the box unticked, no measurement.
  {
    SyncTab tab = tab_with_run(SyncPhase::Comparing);
    int spawned = 0;
    // Counts the start and reports success without running the body, so the count shows whether a
    // measurement was asked for and no folder is touched.
    tab.spawn = [&](std::function<void()>) { return ++spawned, true; };
    apply_sync_message(tab, SyncMessage{7, SyncFinishedEvent{std::string("identity: no key")}}, nullptr);
    EXPECT_FALSE(tab.run);
    ASSERT_TRUE(std::holds_alternative<SyncOutcomeFailed>(tab.outcome));
    EXPECT_EQ(std::get<SyncOutcomeFailed>(tab.outcome).error, "identity: no key");
    EXPECT_FALSE(tab.consent);
    EXPECT_EQ(spawned, 0);
  }
  // Applied: the summary from the end, the plan and the progress record; the measurement starts.
  {
    SyncTab tab = tab_with_run(SyncPhase::Transferring);
    int spawned = 0;
    tab.spawn = [&](std::function<void()>) { return ++spawned, true; };
    auto& p = *tab.run->progress;
    // Resumed bytes are part of bytes_done, so the summary splits them: 5000 - 1200 = 3800
    // transferred and 1200 kept.
    p.bytes_done = 5000;
    p.bytes_resumed = 1200;
    // The last value of a notice says whose side left the file out: 0 ends up as by_receiver
    // false, 1 as true.
    p.add_notices({{"x.bin", "the sender skipped it", 0}, {"bad:name", "its name cannot be used", 1}});
    tab.run->rate.average = 2.5e6;
    SyncFinish f;
    f.applied = true;
    // Replaced files are a part of the updated ones: 5 updated with 2 replaced gives 3 new and 2
    // changed. These figures come from the finish, while the unchanged count comes from the plan,
    // where b and c make 2 and the blocked d is not counted.
    f.updated_files = 5;
    f.replaced_files = 2;
    f.old_versions_dir = "/nowhere/dest/.vorna-old/stamp";
    f.plan = plan_of({entry("a", PlanKind::New), entry("b", PlanKind::Unchanged), entry("c", PlanKind::Unchanged),
                      entry("d", PlanKind::Blocked)});
    apply_sync_message(tab, SyncMessage{7, SyncFinishedEvent{f}}, nullptr);
    ASSERT_TRUE(std::holds_alternative<SyncOutcomeDone>(tab.outcome));
    const SyncSummary& s = std::get<SyncOutcomeDone>(tab.outcome).summary;
    EXPECT_EQ(s.folder, "/nowhere/dest");
    EXPECT_EQ(s.updated_files, 5u);
    EXPECT_EQ(s.new_files, 3u);
    EXPECT_EQ(s.changed_files, 2u);
    EXPECT_EQ(s.replaced_files, 2u);
    EXPECT_EQ(s.unchanged_files, 2u);
    EXPECT_EQ(s.transferred_bytes, 3800u);
    EXPECT_EQ(s.kept_bytes, 1200u);
    EXPECT_DOUBLE_EQ(s.average_rate, 2.5e6);
    EXPECT_EQ(s.old_versions_dir, f.old_versions_dir);
    ASSERT_EQ(s.left_out.size(), 2u);
    EXPECT_FALSE(s.left_out[0].by_receiver);
    EXPECT_TRUE(s.left_out[1].by_receiver);
    EXPECT_TRUE(s.applied);
    EXPECT_FALSE(s.stopped);
    // The job was applied and not stopped, yet the two notices are enough to turn the title from
    // Done into Partial.
    EXPECT_EQ(result_title(s), ResultTitle::Partial);
    EXPECT_EQ(spawned, 1);
    EXPECT_FALSE(tab.consent);
  }
  // Cancelled at the review: not applied, nothing measured; more replaced than updated gives no
  // negative count of new files.
  {
    SyncTab tab = tab_with_run(SyncPhase::Review);
    int spawned = 0;
    tab.spawn = [&](std::function<void()>) { return ++spawned, true; };
    SyncFinish f;
    // 1 - 3 would wrap round to a huge number in an unsigned count, so the summary must stop at 0.
    // applied is left at its default, false, which also keeps the measurement from starting.
    f.updated_files = 1;
    f.replaced_files = 3;
    apply_sync_message(tab, SyncMessage{7, SyncFinishedEvent{f}}, nullptr);
    const SyncSummary& s = std::get<SyncOutcomeDone>(tab.outcome).summary;
    EXPECT_FALSE(s.applied);
    EXPECT_EQ(s.new_files, 0u);
    EXPECT_EQ(spawned, 0);
  }
}

TEST(SyncReview, CountsTitlesAndRows) {
  struct Case {
    const char* what;
    std::vector<SyncPlanEntry> plan;
    // The counts are new, changed, unchanged and blocked files, then new and changed bytes. In the
    // case with every kind, 100 + 0 gives 100 new bytes and 7 changed ones; the 9 unchanged and 5
    // blocked bytes are in neither sum.
    PlanCounts counts;
    ReviewTitle title;
    // Rows without and with the unchanged files. Blocked entries are listed either way, so five
    // entries with one unchanged give 4 and 5.
    size_t rows_hidden, rows_all;
  } cases[] = {
      {"only unchanged", {entry("a", PlanKind::Unchanged), entry("b", PlanKind::Unchanged)}, {0, 0, 2, 0, 0, 0},
       ReviewTitle::Nothing, 0, 2},
      {"blocked and unchanged", {entry("a", PlanKind::Unchanged), entry("b", PlanKind::Blocked)}, {0, 0, 1, 1, 0, 0},
       ReviewTitle::Blocked, 1, 2},
      {"every kind",
       {entry("n1", PlanKind::New, 100), entry("n2", PlanKind::New, 0), entry("c", PlanKind::Changed, 7),
        entry("u", PlanKind::Unchanged, 9), entry("b", PlanKind::Blocked, 5)},
       {2, 1, 1, 1, 100, 7},
       ReviewTitle::Ready,
       4,
       5},
      {"nothing at all", {}, {}, ReviewTitle::Nothing, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PlanCounts got = plan_counts(c.plan);
    EXPECT_EQ(got, c.counts);
    // Anything new or changed makes the review Ready, even with blocked files beside it. Without
    // such work, a blocked file gives Blocked, and otherwise the title is Nothing.
    EXPECT_EQ(review_title(got), c.title);
    EXPECT_EQ(review_rows(c.plan, false).size(), c.rows_hidden);
    EXPECT_EQ(review_rows(c.plan, true).size(), c.rows_all);
  }
}

// The hint means that the sender's files would land in project/project. It needs a plan in which
// each entry is new and lies below one top folder, and a destination whose last part has that
// name. Case, slash style and trailing slashes do not matter, and the hint uses the plan's
// spelling. One unchanged entry is enough to drop it, as it shows that the destination already
// matches.
TEST(SyncReview, WrongFolderHint) {
  const std::vector<SyncPlanEntry> inside = {entry("project/a.txt", PlanKind::New),
                                             entry("project/sub/b.txt", PlanKind::New)};
  struct Case {
    const char* what;
    std::vector<SyncPlanEntry> plan;
    std::string destination;
    std::optional<std::string> hint;
  } cases[] = {
      {"trailing backslash, other case", inside, "C:\\Users\\me\\Project\\", "project"},
      {"slashes", inside, "/home/me/project//", "project"},
      {"the parent chosen", inside, "/home/me", std::nullopt},
      {"one unchanged entry",
       {entry("project/a.txt", PlanKind::New), entry("project/b.txt", PlanKind::Unchanged)},
       "/home/me/project",
       std::nullopt},
      {"one entry outside the folder",
       {entry("project/a.txt", PlanKind::New), entry("other.txt", PlanKind::New)},
       "/home/me/project",
       std::nullopt},
      {"a file named like the folder", {entry("project", PlanKind::New)}, "/home/me/project", std::nullopt},
      {"a longer name", inside, "/home/me/projects", std::nullopt},
      {"an empty plan", {}, "/home/me/project", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wrong_folder_hint(c.plan, c.destination), c.hint);
  }
}

// A job whose review waits, as the runners leave it.
struct WaitingReview {
  std::shared_ptr<SyncActivity> activity = std::make_shared<SyncActivity>();
  rt::OneshotReceiver<bool> answer;
  WaitingReview() {
    // The two ends of one answer channel: the sending end goes into the activity, where the page
    // finds it, and the receiving end stays here in place of the job.
    auto [tx, rx] = rt::oneshot<bool>();
    answer = std::move(rx);
    activity->review->with([&](SyncReviewState& st) {
      st.entries = plan_of({entry("a", PlanKind::New)});
      st.reply = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
    });
  }
  // Does not wait: it gives an empty optional when no answer has been sent, so a forgotten reply
  // fails the test instead of hanging it.
  std::optional<bool> sent() { return answer.try_recv(); }
};

TEST(SyncReview, ApplyAndCancelAnswerTheJobOnce) {
  for (bool apply : {true, false}) {
    SCOPED_TRACE(apply);
    WaitingReview job;
    SyncTab tab = tab_with_run(SyncPhase::Comparing);
    // The page reaches the reply through the run's activity, so this has to be set before the
    // decision.
    tab.run->activity = job.activity;
    apply_sync_message(tab, SyncMessage{7, SyncReviewEvent{plan_of({entry("a", PlanKind::New)})}}, nullptr);
    // A rate left over from the comparison. Applying must reset it to 0, so that the transfer's
    // average does not start from it.
    tab.run->rate.average = 99;
    decide_sync_review(tab, apply);
    EXPECT_EQ(job.sent(), std::optional<bool>(apply));
    // Cancelling sends false but stays in Review, since it is the job's own finish message that
    // ends the run. Applying moves on to Transferring at once.
    EXPECT_EQ(tab.run->phase, apply ? SyncPhase::Transferring : SyncPhase::Review);
    EXPECT_FALSE(tab.run->decision_pending);
    if (apply) EXPECT_EQ(tab.run->rate.average, 0);
    // A second click finds no decision waiting.
    decide_sync_review(tab, !apply);
    EXPECT_EQ(tab.run->phase, apply ? SyncPhase::Transferring : SyncPhase::Review);
  }
}

TEST(SyncStop, CancelBeforeTheReviewAndStopDuringTheTransfer) {
  testing::AppFixture f;
  // Waiting for the catalog: back to the form, no result screen, the box unticked.
  f.app->sync_tab = tab_with_run(SyncPhase::Comparing);
  // Before the review nothing has been written, so there is no result to sum up and the run is
  // simply dropped.
  stop_folder_sync(*f.app);
  EXPECT_FALSE(f.app->sync_tab.run);
  EXPECT_TRUE(std::holds_alternative<SyncOutcomeSetup>(f.app->sync_tab.outcome));
  EXPECT_FALSE(f.app->sync_tab.consent);

  // 7 files finished, 3 of them replaced: 7 updated, 4 new, 3 changed; no old-versions panel.
  f.app->sync_tab = tab_with_run(SyncPhase::Transferring);
  // A reference into the tab's optional run, good for filling it in but not to be used once the
  // stop below has been called.
  SyncRun& run = *f.app->sync_tab.run;
  // A stopped job delivers no finish, so its summary is drawn from the progress record:
  // files_finished gives 7 updated, the three noted old versions give 3 changed, and 7 - 3 = 4 are
  // new. The unchanged count comes from the plan.
  run.progress->files_finished = 7;
  for (const char* p : {"/d/.vorna-old/s/a", "/d/.vorna-old/s/b", "/d/.vorna-old/s/c"}) run.progress->note_old_version(p);
  run.plan = plan_of({entry("u1", PlanKind::Unchanged), entry("n", PlanKind::New)});
  stop_folder_sync(*f.app);
  ASSERT_TRUE(std::holds_alternative<SyncOutcomeDone>(f.app->sync_tab.outcome));
  const SyncSummary& s = std::get<SyncOutcomeDone>(f.app->sync_tab.outcome).summary;
  EXPECT_EQ(s.updated_files, 7u);
  EXPECT_EQ(s.new_files, 4u);
  EXPECT_EQ(s.changed_files, 3u);
  EXPECT_EQ(s.unchanged_files, 1u);
  EXPECT_TRUE(s.stopped && s.applied);
  EXPECT_EQ(result_title(s), ResultTitle::Stopped);
  // Even a measurement with 12 files must not bring up the panel after a stop.
  EXPECT_FALSE(old_versions_panel_shows(s, {Kind::Measured, 12, 100, {}}));
  // Messages of the stopped job that still arrive change nothing.
  apply_sync_message(f.app->sync_tab, SyncMessage{7, SyncFinishedEvent{std::string("late")}}, nullptr);
  EXPECT_TRUE(std::holds_alternative<SyncOutcomeDone>(f.app->sync_tab.outcome));
}

TEST(SyncResult, TitlesAndLeftOutOverflow) {
  SyncSummary s;
  // The fields are added one at a time and the earlier ones stay set, which shows the precedence:
  // Stopped wins over Partial, Partial over Done, and Done over Nothing.
  s.applied = true;
  EXPECT_EQ(result_title(s), ResultTitle::Nothing);
  s.updated_files = 2;
  EXPECT_EQ(result_title(s), ResultTitle::Done);
  s.left_out_more = 1;
  EXPECT_EQ(result_title(s), ResultTitle::Partial);
  s.stopped = true;
  EXPECT_EQ(result_title(s), ResultTitle::Stopped);

  // 250 notices kept of 260: the summary carries the list and the overflow as they are.
  SyncTab tab = tab_with_run(SyncPhase::Transferring);
  std::vector<transfer::Notice> many;
  for (int i = 0; i < 250; ++i) many.push_back({"f" + std::to_string(i), "why", 1});
  tab.run->progress->add_notices(many);
  tab.run->progress->notices_dropped = 10;
  // The values are applied, updated files, replaced files, the old versions' folder and the plan.
  // The null plan checks that a summary can be made without one.
  const SyncSummary got = finished_summary(*tab.run, SyncFinish{true, 0, 0, {}, nullptr});
  EXPECT_EQ(got.left_out.size() + got.left_out_more, 260u);
  // The number of entries that do not fit in the visible rows: 250 - 200 listed leaves 50, and the
  // 10 dropped notices make it 60. The min keeps the unsigned subtraction from wrapping when the
  // list is shorter than kLeftOutRows.
  EXPECT_EQ(got.left_out.size() - std::min(got.left_out.size(), kLeftOutRows) + got.left_out_more, 60u);
}

// ---------------------------------------------------------------- ".vorna-old" on disk

struct Destination {
  // The order of the members matters: dest and outside are built from dir, and old from dest.
  // outside is a neighbour of dest whose file must survive whatever is deleted through links.
  testsupport::TempDir dir{"vorna-sync-old"};
  fs::path dest = dir / "dest", old = dest / ".vorna-old", outside = dir / "outside";
  Destination() {
    fs::create_directories(dest);
    fs::create_directories(outside);
    write(outside / "precious.txt", "not yours");
  }
  static void write(const fs::path& p, const std::string& text) {
    // An output stream does not create folders, so the parents are made first and callers can name
    // files in folders that do not exist yet.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // `n` files of 10 bytes under two earlier runs' folders.
  void earlier_runs(int n) {
    // Odd numbers go to the January folder and even ones to the February folder, so four files are
    // split into f1, f3 and f0, f2.
    for (int i = 0; i < n; ++i)
      write(old / (i % 2 ? "2024-01-01_000000_0001" : "2024-02-02_000000_0002") / ("f" + std::to_string(i)),
            "0123456789");
  }
  OldVersionsState measured() {
    // A fresh record for each call, so the result reflects what is on disk and not an earlier
    // measurement.
    auto slot = make_shared_record<OldVersionsState>();
    measure_sync_old_folder(dest, slot, nullptr);
    return slot->copy();
  }
  // The hook is called with a folder's path relative to .vorna-old before that folder is opened,
  // which lets a test change the disk at that very moment.
  OldVersionsState deleted(const platform::BeforeFolderOpen& hook = {}) {
    auto slot = make_shared_record<OldVersionsState>();
    delete_sync_old_folder(dest, slot, nullptr, hook);
    return slot->copy();
  }
};

TEST(SyncOldVersions, MeasuredAndDeletedByWhatIsThere) {
  {
    SCOPED_TRACE("none there");
    Destination d;
    EXPECT_EQ(d.measured().kind, Kind::None);
    // Deleting a folder that is not there counts as success with zero figures, not as a failure.
    EXPECT_EQ(d.deleted(), (OldVersionsState{Kind::Deleted, 0, 0, {}}));
  }
  {
    SCOPED_TRACE("12 files of earlier runs");
    Destination d;
    d.earlier_runs(12);
    EXPECT_EQ(d.measured(), (OldVersionsState{Kind::Measured, 12, 120, {}}));
    EXPECT_EQ(d.deleted(), (OldVersionsState{Kind::Deleted, 12, 120, {}}));
    // symlink_status looks at the entry itself. Plain exists() follows links and would also report
    // a dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.old)));
  }
  {
    SCOPED_TRACE("a link to another folder");
    Destination d;
    d.write(d.outside / "sub" / "also.txt", "0123456789");
    fs::create_directory_symlink(d.outside, d.old);
    // The link's target holds files, but the measurement must not report them as old versions. The
    // delete refuses instead of removing the link, so both the link and its target stay.
    EXPECT_EQ(d.measured().kind, Kind::None);
    const OldVersionsState st = d.deleted();
    EXPECT_EQ(st.kind, Kind::Failed);
    EXPECT_EQ(st.error, ".vorna-old in " + d.dest.string() + " is not a plain folder \u2014 not deleted");
    EXPECT_TRUE(fs::is_symlink(d.old));
    EXPECT_TRUE(fs::exists(d.outside / "sub" / "also.txt"));
  }
  {
    SCOPED_TRACE("a regular file");
    Destination d;
    // A file under the folder's name is treated like the link: nothing to measure, and a delete
    // that fails with the same text and leaves it in place.
    d.write(d.old, "a file");
    EXPECT_EQ(d.measured().kind, Kind::None);
    EXPECT_EQ(d.deleted().error, not_plain_folder_text(d.dest));
    EXPECT_TRUE(fs::is_regular_file(d.old));
  }
}

TEST(SyncOldVersions, LinksPlantedInsideAreNeverFollowed) {
  Destination d;
  d.earlier_runs(4);
  fs::create_directory_symlink(d.outside, d.old / "2024-01-01_000000_0001" / "planted");
  fs::create_symlink(d.outside / "precious.txt", d.old / "planted-file");
  // Neither counted nor followed by the measurement.
  EXPECT_EQ(d.measured(), (OldVersionsState{Kind::Measured, 4, 40, {}}));
  // A run folder swapped for a link to the outside between the look and the opening.
  bool swapped = false;
  const OldVersionsState st = d.deleted([&](std::string_view rel) {
    // The hook is called for other folders too, so the name is checked, and the flag limits the
    // swap to one time: a second rename would take the link itself.
    if (rel != "2024-02-02_000000_0002" || swapped) return;
    swapped = true;
    fs::rename(d.old / rel, d.dir / "taken-away");
    fs::create_directory_symlink(d.outside, d.old / rel);
  });
  EXPECT_TRUE(swapped);
  // The figures still include f0 and f2, which went away with the renamed folder: 4 files of 10
  // bytes were there when the delete began. The link in its place is removed as a link, so
  // precious.txt survives.
  EXPECT_EQ(st, (OldVersionsState{Kind::Deleted, 4, 40, {}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.old)));
  EXPECT_TRUE(fs::exists(d.outside / "precious.txt"));
}

TEST(SyncOldVersions, PanelButtonsThroughTheirStates) {
  Destination d;
  d.earlier_runs(3);
  SyncTab tab;
  std::vector<std::function<void()>> bodies;
  // Stores the body instead of running it, so the test can look at the Deleting state before the
  // work is done.
  tab.spawn = [&](std::function<void()> body) {
    bodies.push_back(std::move(body));
    return true;
  };
  SyncSummary s;
  s.folder = d.dest.string();
  s.applied = true;
  // This folder does not exist on disk; the panel and the button go by the summary's field and the
  // measured state.
  s.old_versions_dir = (d.old / "x").string();
  tab.outcome = SyncOutcomeDone{s};
  // A finished summary is not enough for the panel: until the measurement has stored its figures,
  // it stays hidden.
  EXPECT_FALSE(old_versions_panel_shows(s, tab.old_versions->copy()));
  measure_sync_old_folder(d.dest, tab.old_versions, nullptr);
  ASSERT_EQ(tab.old_versions->copy().kind, Kind::Measured);
  EXPECT_TRUE(old_versions_panel_shows(s, tab.old_versions->copy()));
  EXPECT_TRUE(open_old_shows(s, tab.old_versions->copy()));

  // Delete: the spinner state at once and the button hidden, then the measured figures.
  delete_old_versions(tab, nullptr);
  EXPECT_EQ(tab.old_versions->copy().kind, Kind::Deleting);
  EXPECT_FALSE(open_old_shows(s, tab.old_versions->copy()));
  delete_old_versions(tab, nullptr);  // a second click starts nothing
  ASSERT_EQ(bodies.size(), 1u);
  // Runs the stored delete as the worker thread would, and the record then goes from Deleting to
  // Deleted.
  bodies[0]();
  EXPECT_EQ(tab.old_versions->copy(), (OldVersionsState{Kind::Deleted, 3, 30, {}}));
  EXPECT_FALSE(open_old_shows(s, tab.old_versions->copy()));

  // Keep leaves the folder and the button.
  d.earlier_runs(2);
  // The old record says Deleted, so a new one is put in its place before the folder is measured
  // again.
  tab.old_versions = make_shared_record<OldVersionsState>();
  measure_sync_old_folder(d.dest, tab.old_versions, nullptr);
  keep_old_versions(tab);
  EXPECT_EQ(tab.old_versions->copy().kind, Kind::Kept);
  EXPECT_TRUE(open_old_shows(s, tab.old_versions->copy()));
  EXPECT_TRUE(fs::exists(d.old));

  // No thread for the delete: a failure, never Deleting for good.
  tab.old_versions = make_shared_record<OldVersionsState>();
  measure_sync_old_folder(d.dest, tab.old_versions, nullptr);
  // Returning false tells the page that no thread was started, so no body will come along later to
  // move the record out of Deleting.
  tab.spawn = [](std::function<void()>) { return false; };
  delete_old_versions(tab, nullptr);
  EXPECT_EQ(tab.old_versions->copy().kind, Kind::Failed);
}

}  // namespace
}  // namespace vorna::app
