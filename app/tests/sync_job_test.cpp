// The Sync page's start, event polling and results against a real sender: a send started by a
// second Runners and met through the test signaling server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

// Takes the waiting requests out of the shared list inside with() and calls the responders after
// it has returned, so no responder runs while the list is being accessed. Because the list is left
// empty, a request is not answered a second time when the next polling pass comes here again.
void confirm_all(const Shared<std::vector<SasRequest>>& prompts) {
  auto waiting = prompts->with([](std::vector<SasRequest>& q) { return std::exchange(q, {}); });
  for (auto& p : waiting)
    if (p.responder) p.responder(true);
}

TEST(SyncJob, FromTheFormThroughTheReviewToThePreviousVersions) {
  testsupport::TempDir files("vorna-sync-job");
  testsupport::ScopedEnv stun("VORNA_STUN_URL", "stun:127.0.0.1:9");
  testsupport::ScopedEnv turn("VORNA_TURN_URL", nullptr);
  testsupport::ChildProcess signal({"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs", "0"},
                                   testsupport::output_files(files.path(), "signal"));
  ASSERT_TRUE(signal.wait_out("\n"));
  // "listening " is 10 characters long, so substr(10) starts at the port number, and std::stoul
  // stops at the line end after it.
  const std::string line = signal.out();
  ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
  const std::string url = "ws://127.0.0.1:" + std::to_string(std::stoul(line.substr(10))) + "/ws";

  // Both versions are 2 * 1024 * 1024 + 5 = 2,097,157 bytes long, so their sizes cannot tell them
  // apart. The one changed file expected in the plan has to be found some other way.
  const std::vector<uint8_t> now = testsupport::pattern_bytes(2 * 1024 * 1024 + 5, 9);
  const std::vector<uint8_t> before = testsupport::pattern_bytes(2 * 1024 * 1024 + 5, 4);
  const fs::path source = testsupport::write_bytes(files.path() / "out" / "report.bin", now);
  const fs::path dest = files.path() / "dest";
  testsupport::write_bytes(dest / "report.bin", before);

  rt::Runtime runtime{2, 2};
  // Builds a separate RunnersDeps per call, so the two ends share the runtime's executor and the
  // signaling address but not their prompts. The settings callback holds its own copy of url.
  auto deps = [&] {
    RunnersDeps d;
    d.executor = runtime.executor();
    d.settings = [url] {
      settings::SettingsState st;
      st.signal = url;
      st.transport = settings::TransportChoice::Quic;
      return st;
    };
    return d;
  };
  RunnersDeps sending = deps(), receiving = deps();
  // The prompt lists are copied out before the deps are moved into the two Runners, since the
  // polling below has to answer both ends.
  const auto sender_prompts = sending.prompts, receiver_prompts = receiving.prompts;
  Runners sender(std::move(sending));
  auto cat = catalog::catalog_new();
  const uint64_t index = catalog::catalog_add_pending(*cat, source, "", fs::file_size(source));
  ASSERT_TRUE(catalog::hash_catalog_file(cat, index, source));
  const std::string code = "SYNCPAGE-" + std::to_string(::getpid()) + "-ABCDEFGHJKMNPQ";
  ASSERT_TRUE(sender.start_send(code, cat));

  testing::AppFixture f;
  f.app->runners = std::make_shared<Runners>(std::move(receiving));
  SyncTab& tab = f.app->sync_tab;
  // Runs the body in place, so the measurement and the delete have finished when the calls that
  // start them return. The checks on old_versions below rely on that and do not wait.
  tab.spawn = [](std::function<void()> body) {
    body();
    return true;
  };
  tab.code = code;
  tab.folder = dest.string();
  start_folder_sync(*f.app);
  EXPECT_FALSE(tab.run) << "without the box ticked nothing starts";
  tab.consent = true;
  start_folder_sync(*f.app);
  ASSERT_TRUE(tab.run) << tab.start_error.value_or("");
  EXPECT_EQ(tab.run->phase, SyncPhase::Connecting);
  // Kept now because tab.run is empty once the job has ended, and the late message at the end
  // needs this id.
  const uint64_t id = tab.run->job_id;

  // One pass stands for one frame: answer both ends' prompts, hand the job's events to the page,
  // then test the condition. Prompts are answered on each pass because they can turn up at any
  // point of the wait.
  auto frames_until = [&](auto pred) {
    return eventually([&] {
      confirm_all(sender_prompts);
      confirm_all(receiver_prompts);
      poll_sync_run(*f.app);
      return pred();
    });
  };
  // Comparing can come and go between two passes, so seeing it is not required: a recorded route
  // also proves that the connection was reported.
  bool saw_comparing = false;
  ASSERT_TRUE(frames_until([&] {
    saw_comparing |= tab.run && tab.run->phase == SyncPhase::Comparing;
    return tab.run && tab.run->phase == SyncPhase::Review;
  }));
  EXPECT_TRUE(saw_comparing || tab.run->route) << "the connection was reported before the review";
  ASSERT_TRUE(tab.run->plan);
  // The figures are new, changed, unchanged and blocked files, then new and changed bytes: one
  // changed file with the size of the incoming version.
  EXPECT_EQ(plan_counts(*tab.run->plan), (PlanCounts{0, 1, 0, 0, 0, now.size()}));
  ASSERT_TRUE(f.app->sync_run);
  EXPECT_EQ(f.app->sync_run->phase, 2);

  decide_sync_review(tab, true);
  EXPECT_EQ(tab.run->phase, SyncPhase::Transferring);
  // The end of the job empties tab.run, which is what this waits for. The failure text below is
  // built when the assertion fails, so std::get does not throw after a good run.
  ASSERT_TRUE(frames_until([&] { return !tab.run; }));
  ASSERT_TRUE(std::holds_alternative<SyncOutcomeDone>(tab.outcome))
      << std::get<SyncOutcomeFailed>(tab.outcome).error;
  // A reference into tab.outcome, so the outcome must not be replaced before the last use of s.
  const SyncSummary& s = std::get<SyncOutcomeDone>(tab.outcome).summary;
  EXPECT_TRUE(s.applied);
  EXPECT_EQ(s.updated_files, 1u);
  EXPECT_EQ(s.changed_files, 1u);
  EXPECT_EQ(s.new_files, 0u);
  ASSERT_TRUE(s.old_versions_dir);
  EXPECT_FALSE(tab.consent);
  EXPECT_FALSE(f.app->sync_run);
  EXPECT_EQ(testsupport::read_text(dest / "report.bin"), std::string(now.begin(), now.end()));
  // The replaced version was kept and measured.
  EXPECT_EQ(tab.old_versions->copy(), (OldVersionsState{OldVersionsState::Kind::Measured, 1, before.size(), {}}));
  ASSERT_TRUE(fs::exists(*s.old_versions_dir));

  delete_old_versions(tab, nullptr);
  EXPECT_EQ(tab.old_versions->copy(), (OldVersionsState{OldVersionsState::Kind::Deleted, 1, before.size(), {}}));
  EXPECT_FALSE(fs::exists(dest / ".vorna-old"));
  EXPECT_TRUE(fs::exists(dest / "report.bin"));

  // A late message of the ended job changes nothing; the next start gets a new id.
  apply_sync_message(tab, SyncMessage{id, SyncFinishedEvent{std::string("late")}}, nullptr);
  // The message carries an id but the tab has no run to match it, so the Done outcome is not
  // overwritten by the "late" error.
  EXPECT_TRUE(std::holds_alternative<SyncOutcomeDone>(tab.outcome));
  EXPECT_EQ(tab.next_job_id, id + 1);
  sender.stop(ActivityKind::Send);
}

}  // namespace
}  // namespace vorna::app
