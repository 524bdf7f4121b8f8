// What the transfer pages show of a running transfer: the elapsed clock, the finished-file
// statistics, the live rate, the progress panel's lines, and the receive rows with their asks
// against a real receive activity.
#include "vorna/app/screens/transfer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "unanswered_receive.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ElapsedClock, MinutesBelowAnHourThenHours) {
  struct Case {
    double s;
    const char* want;
  } cases[] = {{-3, "0:00"}, {0, "0:00"}, {59.9, "0:59"}, {245, "4:05"}, {3599, "59:59"}, {3600, "1:00:00"},
               {3725, "1:02:05"}, {36000 + 61, "10:01:01"}};
  for (const auto& c : cases) EXPECT_EQ(elapsed_clock(c.s), c.want) << c.s;
}

transfer::FinishedFile finished(std::string name, uint64_t size, uint64_t ms, int64_t end, bool sent = false,
                                uint64_t resumed = 0) {
  transfer::FinishedFile f;
  f.name = std::move(name);
  f.size = size;
  f.resumed = resumed;
  f.transferred = size - resumed;
  f.elapsed_ms = ms;
  f.finished_at = end;
  f.sent = sent ? 1 : 0;
  return f;
}

TEST(TransferStats, CountsEveryFileOnceAndKeepsTheNewestRows) {
  TransferStats st;
  // Two files side by side over the same 10 s, then one after a pause, then one without an end.
  merge_records(st, {finished("a", 1000, 10'000, 20'000), finished("b", 3000, 10'000, 20'000)}, 2);
  EXPECT_EQ(st.busy_ms, 10'000) << "files in parallel are not counted twice";
  merge_records(st, {finished("c", 500, 2'000, 30'000, false, 100)}, 3);
  EXPECT_EQ(st.busy_ms, 12'000);
  merge_records(st, {finished("d", 10, 700, 0)}, 4);
  EXPECT_EQ(st.busy_ms, 12'700) << "an unknown end counts the whole duration";
  EXPECT_EQ(st.files, 4u);
  EXPECT_EQ(st.bytes, 4510);
  EXPECT_EQ(st.moved, 4410);
  EXPECT_EQ(st.seen, 4u);
  EXPECT_EQ(st.received.size(), 4u);
  EXPECT_TRUE(st.delivered.empty());
  EXPECT_NEAR(st.average(), 4410 / 12.7, 1e-6);

  // 250 files: the summary counts all of them, the rows keep the newest 200.
  TransferStats many;
  std::vector<transfer::FinishedFile> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(finished("f" + std::to_string(i), 1, 1, 1000 + i, true));
  merge_records(many, batch, 250);
  EXPECT_EQ(many.files, 250u);
  ASSERT_EQ(many.rows.size(), kStatsRows);
  EXPECT_EQ(many.rows.front().key, "f50");
  EXPECT_EQ(many.rows.back().key, "f249");
  EXPECT_EQ(many.delivered.size(), 250u);
}

TEST(TransferStats, AFullKeySetStartsAgainAndTheLogIsReadFromTheCursor) {
  TransferStats st;
  std::vector<transfer::FinishedFile> batch;
  for (size_t i = 0; i < kStatsKeys; ++i) batch.push_back(finished("k" + std::to_string(i), 1, 0, 0));
  merge_records(st, batch, batch.size());
  EXPECT_EQ(st.received.size(), kStatsKeys);
  merge_records(st, {finished("k0", 2, 0, 0)}, batch.size() + 1);
  EXPECT_EQ(st.received.size(), kStatsKeys) << "a key already held only replaces its record";
  EXPECT_EQ(st.received["k0"].size, 2);
  merge_records(st, {finished("new", 1, 0, 0)}, batch.size() + 2);
  EXPECT_EQ(st.received.size(), 1u) << "a full set is emptied before a new key goes in";

  // From a real progress record: only what came since the last merge.
  auto p = transfer::TransferProgress::create();
  TransferStats live;
  for (const char* n : {"x", "y"}) p->file_update(p->file_entry(n, 0, std::nullopt), n, 10, false, "", 0);
  merge_finished(live, *p);
  merge_finished(live, *p);
  EXPECT_EQ(live.files, 2u);
  p->file_update(p->file_entry("z", 0, std::nullopt), "z", 10, false, "", 0);
  merge_finished(live, *p);
  EXPECT_EQ(live.files, 3u);
  EXPECT_EQ(live.rows.back().key, "z");
}

TEST(LiveRate, FollowsTheBytesWhileConnectedAndStopsOtherwise) {
  auto p = transfer::TransferProgress::create();
  p->bytes_total = 100 << 20;
  LiveRate lr;
  auto t = std::chrono::steady_clock::time_point(10s);
  sample_live_rate(lr, 2, p, t);
  EXPECT_TRUE(lr.active);
  // 10 MB/s for 8 s, sampled every 150 ms as the window draws.
  for (int i = 1; i <= 53; ++i) {
    p->note_bytes_moved(1'500'000);
    p->bytes_done += 1'500'000;
    sample_live_rate(lr, 2, p, t + std::chrono::milliseconds(150 * i));
  }
  EXPECT_NEAR(lr.rate, 10e6, 1e6);
  EXPECT_GT(lr.latest.active, 7.0);
  sample_live_rate(lr, 1, p, t + 9s);
  EXPECT_EQ(lr.rate, 0);
  EXPECT_TRUE(lr.active) << "a reconnect restarts the window but keeps the estimator";
  sample_live_rate(lr, 3, p, t + 10s);
  EXPECT_FALSE(lr.active);
  EXPECT_EQ(lr.rate, 0);
  // Connected but nothing to move yet: no estimate.
  sample_live_rate(lr, 2, transfer::TransferProgress::create(), t + 11s);
  EXPECT_FALSE(lr.active);
}

// Once no session runs, an @tag room code is not left in the code box: a fresh code on the
// Send page, none elsewhere; and frames keep coming every 200 ms for 3 s after a session ends.
TEST(TransferBookkeeping, TheEndedSessionsCodeAndItsLastFrames) {
  testing::AppFixture f;
  AppState& app = *f.app;
  struct Case {
    Page page;
    uint8_t phase;
    const char* code;
    size_t want_size;  // the code's length afterwards; 0: empty
    bool same;
  } cases[] = {
      {Page::Receive, 0, "t#ROOM", 0, false}, {Page::Send, 3, "t#ROOM", 30, false},
      {Page::Receive, 2, "t#ROOM", 6, true},  {Page::Receive, 0, "PLAINCODE", 9, true},
  };
  for (const auto& c : cases) {
    app.page = c.page;
    f.set_phase(c.phase);
    app.code = c.code;
    transfer_bookkeeping(app);
    EXPECT_EQ(app.code.size(), c.want_size) << c.code << " phase " << int(c.phase);
    EXPECT_EQ(app.code == c.code, c.same) << c.code;
    EXPECT_FALSE(app.code.starts_with("t#") && c.phase != 2);
  }

  auto asked_after = [&] {
    std::lock_guard lk(f.repaint->mu);
    return std::exchange(f.repaint->delays, {});
  };
  f.set_phase(2);
  transfer_bookkeeping(app);
  asked_after();
  f.set_phase(3);
  transfer_bookkeeping(app);
  EXPECT_EQ(asked_after(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)});
  f.time->advance(std::chrono::milliseconds(2900));
  transfer_bookkeeping(app);
  EXPECT_EQ(asked_after().size(), 1u) << "still within the 3 s";
  f.time->advance(std::chrono::milliseconds(200));
  transfer_bookkeeping(app);
  transfer_bookkeeping(app);
  EXPECT_TRUE(asked_after().empty()) << "the window rests again";
}

class ProgressPanelTest : public ::testing::Test {
 protected:
  ProgressPanelInputs connected() {
    ProgressPanelInputs in;
    in.session.phase = 2;
    in.session.kx = {1, 4588};
    in.snap.has_total = true;
    in.snap.total_bytes = 1000;
    in.snap.done_bytes = 250;
    in.rate.rate = 1e6;
    in.rate.active = 65;
    return in;
  }
  testing::AppFixture fx;  // English texts
};

TEST_F(ProgressPanelTest, DrawsByPhaseAndPicksOneLineUnderTheBar) {
  for (uint8_t phase : {0, 1, 3}) {
    auto in = connected();
    in.session.phase = phase;
    const auto v = progress_panel_view(in);
    EXPECT_FALSE(v.fraction || v.pq_warning || !v.failure.empty()) << int(phase);
  }
  auto v = progress_panel_view(connected());
  ASSERT_TRUE(v.fraction);
  EXPECT_FLOAT_EQ(*v.fraction, 0.25f);
  EXPECT_EQ(v.bar_text, "25%");
  EXPECT_FALSE(v.pq_warning) << "a hybrid group is post-quantum";
  EXPECT_EQ(v.rate_kind, RateLine::Rate);
  EXPECT_NE(v.rate_line.find("elapsed 1:05"), std::string::npos) << v.rate_line;

  auto in = connected();
  in.snap.batch_files = 5;
  in.snap.batch_done_files = 5;
  in.session.kx = {0, 29};
  in.snap.waiting = true;
  in.snap.aux_total = 200;
  in.snap.aux_done = 50;
  in.rate.stalled = true;
  v = progress_panel_view(in);
  EXPECT_EQ(v.bytes_line.rfind("File 5 of 5", 0), 0u) << v.bytes_line;
  EXPECT_EQ(v.rate_kind, RateLine::Verifying) << "verifying wins over a stall";
  EXPECT_NE(v.rate_line.find("25%"), std::string::npos) << v.rate_line;
  ASSERT_TRUE(v.pq_warning);
  in.snap.waiting = false;
  in.snap.idle_known = false;
  v = progress_panel_view(in);
  EXPECT_EQ(v.rate_kind, RateLine::Stalled);
  EXPECT_EQ(v.rate_line.rfind("No data for 0 s", 0), 0u) << v.rate_line;

  // Links under 1 B/s are left out.
  in = connected();
  in.session.links = {{"eth0", 2e6}, {"wlan0", 0.5}};
  v = progress_panel_view(in);
  ASSERT_EQ(v.links.size(), 1u);
  EXPECT_EQ(v.links[0].first, "eth0");

  // No total: no bar and no lines, the warning still.
  in = connected();
  in.snap.has_total = false;
  in.session.kx = {};
  v = progress_panel_view(in);
  EXPECT_FALSE(v.fraction);
  EXPECT_TRUE(v.pq_warning);
  // A sender with fan-out marks each receiver instead.
  in.sending = in.fanout = true;
  EXPECT_FALSE(progress_panel_view(in).pq_warning);
}

TEST_F(ProgressPanelTest, TheVerifyingLineOnBothSidesAndTheRelayCap) {
  struct Case {
    bool sending;
    int64_t done, total;
    const char* line;
  };
  for (const Case& c : {Case{true, 0, 0, "The receiver is verifying the checksum…"},
                        Case{false, 0, 0, "Verifying checksum…"},
                        Case{false, 30, 120, "Verifying checksum… 25%"},
                        Case{true, 500, 100, "Verifying checksum… 100%"}}) {
    auto in = connected();
    in.sending = c.sending;
    in.snap.waiting = true;  // every byte is in, the size to check may not be known yet
    in.snap.aux_done = c.done;
    in.snap.aux_total = c.total;
    const auto v = progress_panel_view(in);
    EXPECT_EQ(v.rate_kind, RateLine::Verifying) << c.line;
    EXPECT_EQ(v.rate_line, c.line);
  }
  auto in = connected();
  auto cap = std::make_shared<std::atomic<uint64_t>>(0);
  in.session.relay_limited = cap;
  EXPECT_FALSE(progress_panel_view(in).relay_limited);
  cap->store(3);
  EXPECT_TRUE(progress_panel_view(in).relay_limited);
  in.session.phase = 1;
  EXPECT_FALSE(progress_panel_view(in).relay_limited) << "only while connected";
}

TEST_F(ProgressPanelTest, TheBottleneckWaitsForEnoughBytesPerFile) {
  struct Case {
    int64_t done, resumed, files;
    bool asked;
  } cases[] = {{64 << 20, 0, 1, true}, {(64 << 20) - 1, 0, 0, false}, {100'000'000, 0, 1000, false},
               {(64 << 20) + 5, 10, 0, false}, {(64 << 20) + 5, 5, 0, true}};
  for (const auto& c : cases) {
    auto in = connected();
    in.bytes_done = c.done;
    in.bytes_resumed = c.resumed;
    in.files_finished = c.files;
    // The disk writes at about the rate: it is the busy stage.
    in.stages.write_bytes = static_cast<uint64_t>(c.done);
    in.stages.write_ns = static_cast<uint64_t>(c.done) * 1000;
    const auto v = progress_panel_view(in);
    EXPECT_EQ(!v.bottleneck_line.empty(), c.asked) << c.done << " " << c.files << ": " << v.bottleneck_line;
  }
}

TEST_F(ProgressPanelTest, AFailureShowsOnlyItsText) {
  auto in = connected();
  in.session.phase = 4;
  in.session.status_text = "connect: refused";
  auto v = progress_panel_view(in);
  EXPECT_EQ(v.failure, "connect: refused");
  EXPECT_FALSE(v.fraction || v.pq_warning);
  in.session.status_text = "handshake: Post-Quantum MISMATCH with peer";
  v = progress_panel_view(in);
  EXPECT_EQ(v.failure, tr("error.pq_required_there"));
  EXPECT_EQ(v.failure_tip, in.session.status_text);
  in.pq_required_here = true;
  EXPECT_EQ(progress_panel_view(in).failure, tr("error.pq_required_here"));
  in.session.status_text.clear();
  EXPECT_TRUE(progress_panel_view(in).failure.empty());
}

TEST_F(ProgressPanelTest, ARefusedReceiverIsNotedOnlyForAPostQuantumMismatch) {
  EXPECT_FALSE(refused_receiver_note("", false));
  EXPECT_FALSE(refused_receiver_note("connect: timed out", false));
  auto note = refused_receiver_note("tls: post-quantum mismatch (peer has it off)", true);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->body, tr("error.pq_required_here"));
  EXPECT_EQ(note->reason, "tls: post-quantum mismatch (peer has it off)");
  EXPECT_EQ(refused_receiver_note("Post-Quantum Mismatch", false)->body, tr("error.pq_required_there"));
}

// The receive rows over a real receive activity whose records the test fills as a session
// would; nobody listens at the signaling address, so the activity keeps connecting.
class ReceiveRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiving.emplace(fx);
    ASSERT_EQ(fx.app->last_kind, kKindReceive);
    activity = fx.app->runners->receive();
    ASSERT_TRUE(activity);
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"}) list->rows.push_back({testing::receive_entry(n, 10), 10});
    list->rows[3].pending = true;
  }
  std::vector<RowAction> actions() {
    std::vector<RowAction> out;
    for (const auto& r : receive_list_view(*fx.app).rows) out.push_back(r.action);
    return out;
  }
  testing::AppFixture fx;
  std::optional<testing::UnansweredReceive> receiving;
  std::shared_ptr<const ReceiveActivity> activity;
};

// The session's request channel holds 64 lists; with all of them waiting, an ask is refused
// and marks nothing.
TEST_F(ReceiveRowsTest, AFullRequestChannelRefusesTheAskAndMarksNothing) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(request_row(*fx.app, 0)) << "ask " << i;
  EXPECT_FALSE(request_row(*fx.app, 2));
  EXPECT_FALSE(receive_list_view(*fx.app).rows[2].queued);
  EXPECT_EQ(actions()[2], RowAction::Download);
}

TEST_F(ReceiveRowsTest, DownloadAllAsksForWhatIsNotHashingSavedOrQueued) {
  using A = RowAction;
  EXPECT_EQ(actions(), (std::vector<A>{A::Download, A::Download, A::Download, A::None}));
  // b was saved here already.
  merge_records(fx.app->stats, {finished("dir/b.txt", 10, 1, 1)}, 1);
  {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[1].saved = true;
  }
  ASSERT_TRUE(request_row(*fx.app, 0));
  EXPECT_EQ(actions(), (std::vector<A>{A::None, A::None, A::Download, A::None}));
  EXPECT_TRUE(receive_list_view(*fx.app).rows[0].queued);
  ASSERT_TRUE(download_all(*fx.app));
  EXPECT_FALSE(receive_list_view(*fx.app).can_request);
  EXPECT_TRUE(download_all(*fx.app)) << "nothing left to ask for is no failure";

  // The session took none of them: after 3 s without a new ask the queued marks go.
  fx.time->advance(2s);
  EXPECT_TRUE(receive_list_view(*fx.app).rows[2].queued);
  fx.time->advance(1500ms);
  EXPECT_EQ(actions(), (std::vector<A>{A::Download, A::None, A::Download, A::None}));
  // One the session still holds stays queued.
  activity->progress->set_selection(std::nullopt, {2});
  EXPECT_TRUE(receive_list_view(*fx.app).rows[2].queued);
  EXPECT_TRUE(a_file_marked_requested(*fx.app)) << "the peer speed test waits";
  activity->progress->set_selection(std::nullopt, {});
  fx.time->advance(3500ms);
  (void)receive_list_view(*fx.app);
  EXPECT_FALSE(a_file_marked_requested(*fx.app));
}

TEST_F(ReceiveRowsTest, ARangeCopiesOnlyItsRowsWhileDownloadAllSeesThemAll) {
  {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[1].saved = list->rows[2].saved = true;
  }
  struct Case {
    RowRange range;
    std::vector<size_t> indices;
  } cases[] = {
      {{1, 2}, {1, 2}},
      {{3, 10}, {3}},
      {{0, 0}, {}},
      {{9, 1}, {}},
      {{}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    const ReceiveListView v = receive_list_view(*fx.app, c.range);
    std::vector<size_t> got;
    for (const auto& r : v.rows) got.push_back(r.index);
    EXPECT_EQ(got, c.indices) << c.range.first << "+" << c.range.count;
    EXPECT_EQ(v.total, 4u);
    EXPECT_TRUE(v.can_request) << "row 0 can still be asked for";
  }
  const ReceiveListView v = receive_list_view(*fx.app, {1, 2});
  EXPECT_EQ(v.first, 1u);
  EXPECT_EQ(v.rows[0].name, "b.txt");
  EXPECT_EQ(v.rows[1].status, tr("client.saved"));
  // Row 0 asked for: nothing is left for Download all, seen from a range without it.
  ASSERT_TRUE(request_row(*fx.app, 0));
  EXPECT_FALSE(receive_list_view(*fx.app, {1, 3}).can_request);
}

// A saved row reads "saved" even while the session's current index still points at it.
TEST_F(ReceiveRowsTest, ASavedFileIsSavedBeforeItIsTheCurrentOne) {
  activity->progress->set_selection(1, {});
  {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[1].saved = true;
  }
  const auto rows = receive_list_view(*fx.app).rows;
  EXPECT_TRUE(rows[1].saved);
  EXPECT_FALSE(rows[1].current);
  EXPECT_EQ(rows[1].action, RowAction::None) << "nothing to pause";
  EXPECT_EQ(rows[1].status, tr("client.saved"));
  EXPECT_TRUE(rows[1].green);
}

TEST_F(ReceiveRowsTest, OnlyTheFileBeingReceivedPausesAndOnlyAPauseThatWentShowsPaused) {
  activity->progress->set_selection(1, {});
  auto rows = receive_list_view(*fx.app).rows;
  EXPECT_EQ(rows[1].action, RowAction::Pause);
  EXPECT_FALSE(pause_row(*fx.app, 0)) << "row 0 is not the file being received";
  EXPECT_FALSE(receive_list_view(*fx.app).rows[0].paused);
  ASSERT_TRUE(pause_row(*fx.app, 1));
  activity->progress->set_selection(2, {});
  rows = receive_list_view(*fx.app).rows;
  EXPECT_TRUE(rows[1].paused);
  EXPECT_EQ(rows[1].action, RowAction::Resume);
  // Resume asks for it again.
  ASSERT_TRUE(request_row(*fx.app, 1));
  EXPECT_TRUE(receive_list_view(*fx.app).rows[1].queued);
  // Once the session has ended a pause cannot go, and nothing shows paused.
  fx.app->runners->stop(ActivityKind::Receive);
  ASSERT_TRUE(testsupport::eventually([&] { return !activity->pause(); }));
  EXPECT_FALSE(pause_row(*fx.app, 2));
  EXPECT_FALSE(receive_list_view(*fx.app).rows[2].paused);
}

// The names a "Resume now" asks for again are requested only where nothing was asked for yet:
// a paused file stays paused.
TEST_F(ReceiveRowsTest, ResumeNowAsksOnlyForRowsNotAskedForYet) {
  activity->progress->set_selection(1, {});
  ASSERT_TRUE(pause_row(*fx.app, 1));
  activity->progress->set_selection(2, {});
  ASSERT_TRUE(receive_list_view(*fx.app).rows[1].paused);
  fx.app->unfinished.auto_request = {"dir/a.txt", "dir/b.txt"};
  transfer_bookkeeping(*fx.app);
  const auto rows = receive_list_view(*fx.app).rows;
  EXPECT_TRUE(rows[0].queued) << "never asked for: asked for now";
  EXPECT_TRUE(rows[1].paused);
  EXPECT_FALSE(rows[1].queued) << "the paused file is not asked for again";
  EXPECT_TRUE(fx.app->unfinished.auto_request.empty());
}

// Stop says "stopping…" at once and "disconnected" (phase 3 and the notice) only once the
// stopped session has ended.
TEST_F(ReceiveRowsTest, StopSaysDisconnectedOnceTheSessionHasEnded) {
  ASSERT_TRUE(fx.app->runners->active(ActivityKind::Receive));
  stop_transfer(*fx.app);
  const std::string disconnected = tr("status.disconnected_msg");
  auto said = [&] { return std::count(fx.app->notices.begin(), fx.app->notices.end(), disconnected); };
  if (fx.app->runners->stopping()) {
    const SessionShared s = fx.app->session->copy();
    EXPECT_EQ(s.phase, 1);
    EXPECT_EQ(s.status_text, tr("status.stopping"));
    EXPECT_EQ(said(), 0) << "not yet: the session may still be moving data";
  }
  ASSERT_TRUE(testsupport::eventually([&] {
    transfer_bookkeeping(*fx.app);
    return said() == 1;
  }));
  EXPECT_FALSE(fx.app->runners->stopping());
  EXPECT_EQ(fx.app->session->copy().phase, 3);
  EXPECT_EQ(fx.app->session->copy().status_text, disconnected);
  transfer_bookkeeping(*fx.app);
  EXPECT_EQ(said(), 1) << "said once";
}

// A receive needs a whole code and a folder; every send start shows a code of its own, made
// of words when the setting asks for them.
TEST_F(ReceiveRowsTest, CodesForTheStartButtons) {
  fx.app->runners->stop(ActivityKind::Receive);
  ASSERT_TRUE(testsupport::eventually([&] { return !fx.app->runners->stopping(); }));
  struct Case {
    size_t length;
    bool folder, can;
  } cases[] = {{25, true, false}, {26, true, true}, {26, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    fx.app->code = std::string(c.length, 'K');
    fx.app->settings.out_dir = c.folder ? (fx.dir.path() / "in").string() : "";
    EXPECT_EQ(can_start_receive(*fx.app), c.can) << c.length << " " << c.folder;
  }

  // Typing and pasting drop white space of any kind wherever it stands: a pasted code broken
  // over lines would otherwise name another room.
  fx.app->code = " ABCD EFGH\u00a0IJ\tKL\u3000";
  typed_receive_code(*fx.app);
  EXPECT_EQ(fx.app->code, "ABCDEFGHIJKL");
  paste_receive_code(*fx.app, "  AB\nCD \n");
  EXPECT_EQ(fx.app->code, "ABCD");

  // The code box: nine units a character, 1 to 4 rows; read-only, broken where a row ends.
  EXPECT_EQ(code_box_rows(std::string(30, 'A'), 200), 2) << "270 / 200 rounded up";
  EXPECT_EQ(code_box_rows("", 200), 1);
  EXPECT_EQ(code_box_rows(std::string(22, 'A'), 200), 1);
  EXPECT_EQ(code_box_rows(std::string(400, 'A'), 200), 4) << "never more than four";
  std::string wide;
  for (int i = 0; i < 22; ++i) wide += "\u00e4";
  EXPECT_EQ(code_box_rows(wide, 200), 1) << "22 characters in 44 bytes: counted as characters";
  EXPECT_EQ(code_box_lines("ABCDEFGHIJ", 45), "ABCDE\nFGHIJ");
  EXPECT_EQ(code_box_lines("ABC", 900), "ABC");
  EXPECT_EQ(code_box_lines("\u00e4\u00f6\u00fc", 18), "\u00e4\u00f6\n\u00fc") << "characters stay whole";

  const fs::path file = fx.dir.path() / "a.txt";
  std::ofstream(file) << "abc";
  add_send_paths(*fx.app, {file.string()});
  fx.app->page = Page::Send;
  fx.app->code = "OLD";
  EXPECT_FALSE(send_code_shown(*fx.app)) << "no send started yet";
  ASSERT_TRUE(start_send(*fx.app));
  EXPECT_TRUE(send_code_shown(*fx.app));
  const std::string first = fx.app->code;
  EXPECT_EQ(first.size(), 30u);
  EXPECT_NE(first, "OLD");
  fx.app->session->with([](SessionShared& s) { s.phase = 3; });
  EXPECT_FALSE(send_code_shown(*fx.app)) << "an ended send shows no code";
  fx.app->runners->stop(ActivityKind::Send);
  fx.app->session->with([](SessionShared& s) { s.phase = 0; });
  fx.app->settings.gen_words = true;
  ASSERT_TRUE(start_send(*fx.app));
  EXPECT_NE(fx.app->code, first);
  EXPECT_NE(fx.app->code.find('-'), std::string::npos) << fx.app->code;
}

// The @tag peer of one session never names the next: a start while one runs is refused with
// the notice and changes nothing; Stop forgets the peer, and so does a start with a plain code,
// so the security code shows instead of "Verified @peer".
TEST_F(ReceiveRowsTest, APlainCodeStartOrAStopForgetsTheTagPeer) {
  auto tag_peer = [&] { return fx.app->session_pending->copy().tag; };
  const std::string running = tr("conflict.already_running");
  auto refusals = [&] { return std::count(fx.app->notices.begin(), fx.app->notices.end(), running); };
  fx.app->session_pending->with([](SessionPending& p) { p = SessionPending{"kite", true}; });
  start_receive(*fx.app);
  EXPECT_EQ(refusals(), 1) << "a receive runs already";
  EXPECT_EQ(tag_peer(), "kite") << "a refused start changes nothing";

  stop_transfer(*fx.app);
  EXPECT_FALSE(tag_peer()) << "Stop forgets the peer";
  ASSERT_TRUE(testsupport::eventually([&] {
    transfer_bookkeeping(*fx.app);
    return !fx.app->runners->stopping();
  }));

  const fs::path file = fx.dir.path() / "a.txt";
  std::ofstream(file) << "abc";
  add_send_paths(*fx.app, {file.string()});
  fx.app->page = Page::Send;
  fx.app->session_pending->with([](SessionPending& p) { p = SessionPending{"kite", true}; });
  ASSERT_TRUE(start_send(*fx.app));
  EXPECT_FALSE(tag_peer()) << "a send under a fresh code has no @tag peer";
  EXPECT_FALSE(start_send(*fx.app));
  EXPECT_EQ(refusals(), 2);
  stop_transfer(*fx.app);
  ASSERT_TRUE(testsupport::eventually([&] {
    transfer_bookkeeping(*fx.app);
    return !fx.app->runners->stopping();
  }));

  fx.app->page = Page::Receive;
  fx.app->session_pending->with([](SessionPending& p) { p = SessionPending{"kite", true}; });
  start_receive(*fx.app);
  ASSERT_TRUE(fx.app->runners->active(ActivityKind::Receive));
  EXPECT_FALSE(tag_peer()) << "a typed code has no @tag peer";
}

}  // namespace
}  // namespace vorna::app
