// The send runner's event table: what the shared record shows after each kind of connect
// outcome (a failure, a capitalised "Unauthorized", a session that ended, a refused room before
// and after work was done), seen at the runner's next connect.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/send_runner.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;

struct Fail {
  std::string text;
};
// A receiver that takes the first catalog page and leaves; or one whose code is refused.
struct Serve {
  bool confirmed = true;
};
using Step = std::variant<Fail, Serve>;

struct Shown {
  uint8_t phase;
  std::string status, sas, refused;
  int delivered = 0;  // on_delivered calls so far
};

class SendRunnerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    const auto path = testsupport::write_bytes(dir_.path() / "a.bin", testsupport::pattern_bytes(1000, 1));
    const uint64_t i = catalog::catalog_add_pending(*catalog_, path, "", 1000);
    ASSERT_TRUE(catalog::hash_catalog_file(catalog_, i, path));
  }

  // Runs the script; returns what the record showed at each connect after the first, and at
  // the end.
  std::vector<Shown> run(std::deque<Step> script, transfer::ProgressHandle progress) {
    SendRunnerJob job;
    job.catalog = catalog_;
    job.progress = std::move(progress);
    job.shared = make_shared_record<SessionShared>();
    job.shared->with([](SessionShared& s) { s.phase = 1; });  // as the start leaves it
    job.retry_pause = 1ms;
    job.options.poll_period = 10ms;
    auto shown = std::make_shared<std::vector<Shown>>();
    auto shared = job.shared;
    auto calls = std::make_shared<int>(0);
    auto waits = waits_;
    waits->clear();
    auto delivered = std::make_shared<int>(0);
    job.on_delivered = [delivered] { ++*delivered; };
    auto held = held_;
    *held = 0;
    job.on_connected = [held](const send::ReceiverConnection&) -> std::shared_ptr<void> {
      ++*held;
      return nullptr;
    };
    auto gates = gates_;
    gates->clear();
    auto ex = rt_.executor();
    job.connect = [=, script = std::make_shared<std::deque<Step>>(std::move(script))](std::chrono::milliseconds wait) mutable
        -> rt::Task<Result<send::ReceiverConnection>> {
      waits->push_back(wait);
      if ((*calls)++ > 0) {
        const SessionShared s = shared->copy();
        shown->push_back({s.phase, s.status_text, s.sas_code, s.refused_reason, *delivered});
      }
      if (script->empty()) co_return fail(std::string("room: not authorized"));
      Step step = script->front();
      script->pop_front();
      if (auto* f = std::get_if<Fail>(&step)) co_return fail(f->text);
      const bool confirmed = std::get<Serve>(step).confirmed;
      auto [dialler, listener] = testsupport::memory_conn_pair();
      rt::spawn(ex, [](std::shared_ptr<testsupport::MemoryConn> l) -> rt::Task<void> {
        auto ctl = co_await l->accept_bi();
        if (!ctl) co_return;
        (void)co_await wire::read_frame(*ctl->recv);
        (void)co_await ctl->send->finish();
        while (co_await wire::read_frame(*ctl->recv)) {
        }
      }(listener)).detach();
      shared->with([](SessionShared& s) { s.sas_code = "12345678"; });
      send::ReceiverConnection rc;
      rc.conn = dialler;
      rc.confirm_sas = [=]() -> rt::Task<Result<void>> {
        gates->push_back({shared->copy().phase, *held});
        if (!confirmed) co_return fail(std::string("refused"));
        co_return Result<void>{};
      };
      co_return rc;
    };
    rt_.block_on(send_session_runner(std::move(job)));
    const SessionShared s = shared->copy();
    shown->push_back({s.phase, s.status_text, s.sas_code, s.refused_reason, *delivered});
    return *shown;
  }

  // At each security-code gate: the phase shown and the connection holds made so far.
  std::shared_ptr<std::vector<std::pair<uint8_t, int>>> gates_ = std::make_shared<std::vector<std::pair<uint8_t, int>>>();
  std::shared_ptr<int> held_ = std::make_shared<int>(0);  // on_connected calls
  // How long each connect was to wait for the receiver.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits_ = std::make_shared<std::vector<std::chrono::milliseconds>>();
  testsupport::TempDir dir_{"vorna-runner-events"};
  catalog::CatalogHandle catalog_ = catalog::catalog_new();
  rt::Runtime rt_{2, 2};
};

TEST_F(SendRunnerEvents, EachOutcomeShowsItsPhaseAndText) {
  const auto shown = run({Fail{"ice: no route"}, Fail{"relay: Unauthorized by proxy"},
                          Fail{"tls: post-quantum mismatch"}, Serve{}},
                         transfer::TransferProgress::create());
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].phase, 1);
  EXPECT_EQ(shown[0].status, "reconnecting\u2026 (ice: no route)");
  EXPECT_EQ(shown[1].status, "reconnecting\u2026 (relay: Unauthorized by proxy)") << "a capital U does not end it";
  EXPECT_TRUE(shown[1].refused.empty());
  EXPECT_EQ(shown[2].refused, "tls: post-quantum mismatch") << "the refused receiver's reason is kept";
  EXPECT_EQ(shown[3].phase, 1) << "a send session that ended waits for the receiver again";
  EXPECT_EQ(shown[3].status, "reconnecting\u2026");
  EXPECT_TRUE(shown[3].sas.empty()) << "the ended session's code is gone";
  EXPECT_TRUE(shown[3].refused.empty()) << "a receiver that connected clears it";
  EXPECT_EQ(shown[4].phase, 4) << "refused before any work: failed";
  EXPECT_EQ(shown[4].status, "room: not authorized");
  // Ten minutes for the first receiver, failed tries included; 45 s for one to come back.
  EXPECT_EQ(*waits_, (std::vector<std::chrono::milliseconds>{600s, 600s, 600s, 600s, 45s}));
}

TEST_F(SendRunnerEvents, ASecurityCodeFailureEndsTheSendWithoutAnotherTry) {
  for (const char* text : {"connect: SAS commitment mismatch \u2014 possible man-in-the-middle; aborting",
                           "the security code was not confirmed"}) {
    const auto shown = run({Fail{text}, Serve{}}, transfer::TransferProgress::create());
    ASSERT_EQ(shown.size(), 1u) << text << ": no further connect";
    EXPECT_EQ(shown[0].phase, 4);
    EXPECT_EQ(shown[0].status, text);
  }
}

TEST_F(SendRunnerEvents, ARefusedRoomAfterWorkIsFinished) {
  auto progress = transfer::TransferProgress::create();
  progress->file_update(progress->file_entry("a.bin", 0, std::nullopt), "a.bin", 1000, true, "", 0);
  const auto shown = run({}, progress);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].phase, 3);
  EXPECT_TRUE(shown[0].status.empty());
}

// An @tag offer is completed after each session that ended with work done, before the runner
// waits for the next receiver, not only when the send is stopped.
TEST_F(SendRunnerEvents, EachSessionAfterWorkDoneTellsItWasDelivered) {
  auto idle = run({Serve{}, Fail{"ice: no route"}}, transfer::TransferProgress::create());
  ASSERT_EQ(idle.size(), 3u);
  EXPECT_EQ(idle.back().delivered, 0) << "nothing finished: nothing to tell";
  auto progress = transfer::TransferProgress::create();
  progress->file_update(progress->file_entry("a.bin", 0, std::nullopt), "a.bin", 1000, true, "", 0);
  const auto shown = run({Serve{}, Fail{"ice: no route"}, Serve{}}, progress);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].delivered, 1) << "told as the session ended, before the next connect";
  EXPECT_EQ(shown[1].delivered, 1) << "a failed connect tells nothing";
  EXPECT_EQ(shown[2].delivered, 2);
  EXPECT_EQ(shown[3].delivered, 2) << "the refused room tells nothing more";
}

// Connected, the usage report, the room kept and the address lookup wait for the security
// code: a refused code shows none of them.
TEST_F(SendRunnerEvents, ConnectedOnlyOnceTheCodesAreConfirmed) {
  struct Case {
    bool confirmed;
    uint8_t end_phase;
    int holds;
  } cases[] = {{true, 4, 1}, {false, 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirmed ? "confirmed" : "refused");
    const auto shown = run({Serve{c.confirmed}}, transfer::TransferProgress::create());
    ASSERT_EQ(gates_->size(), 1u);
    EXPECT_EQ((*gates_)[0].first, 1) << "still connecting while the codes are compared";
    EXPECT_EQ((*gates_)[0].second, 0) << "nothing held before the confirmation";
    EXPECT_EQ(*held_, c.holds);
    EXPECT_EQ(shown.back().phase, c.end_phase);
  }
}

TEST(LinkRates, EachLinkSinceItsLastSample) {
  LinkSamples samples;
  const auto t0 = std::chrono::steady_clock::time_point(10s);
  auto r = sample_link_rates(samples, {{"wlan0", 1000}, {"eth0", 5000}}, t0);
  EXPECT_EQ(r, (std::vector<LinkRate>{{"wlan0", 0}, {"eth0", 0}})) << "a link seen first shows 0";
  r = sample_link_rates(samples, {{"eth0", 5000 + 300'000}, {"wlan0", 400}, {"usb0", 10}}, t0 + 300ms);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].name, "eth0") << "in the connection's order";
  EXPECT_DOUBLE_EQ(r[0].rate, 1'000'000);
  EXPECT_EQ(r[1].rate, 0) << "a count that went down shows 0";
  EXPECT_EQ(r[2].rate, 0);
  r = sample_link_rates(samples, {{"wlan0", 400 + 150}}, t0 + 450ms);
  EXPECT_DOUBLE_EQ(r[0].rate, 1000);
}

}  // namespace
}  // namespace vorna::app
