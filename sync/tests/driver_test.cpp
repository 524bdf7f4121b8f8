// The sync driver over links to the real send session (the in-memory connection stands in for
// establishment, whose failures the test scripts): the run's certificate and post-quantum hold,
// retries and their pauses, the security code asked once, reconnects to the same peer, the
// mobile-peer policy, the usage report's end and the outcome.
#include "vorna/sync/driver.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/session/reconnect.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transfer/abort_text.hpp"

namespace vorna::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }
rt::Task<void> no_sleep(std::chrono::milliseconds) { co_return; }

std::tm fixed_time() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 15;
  t.tm_sec = 2;
  return t;
}

// One scripted connection attempt: an establishment failure, or a link to a send session.
struct Attempt {
  std::string fail;          // non-empty: connect fails with this text
  bool mobile = false;
  uint8_t transport = session::kLinkQuic;
  bool relayed = false;
  std::optional<size_t> break_at;  // the session's per-file receive loses the link at this file
};

Attempt failing(std::string error) {
  Attempt a;
  a.fail = std::move(error);
  return a;
}

// A link whose session loses it at file `at` (counted over the run), when given.
Attempt link_to(bool mobile = false, std::optional<size_t> at = std::nullopt) {
  Attempt a;
  a.mobile = mobile;
  a.break_at = at;
  return a;
}

struct SyncRun {
  rt::Runtime rt{4, 4};
  testsupport::TempDir src, dst;
  catalog::CatalogHandle catalog = catalog::catalog_new();
  std::vector<Attempt> script;
  bool sas_answer = true;
  core::PqModeContext published;
  session::SecurityPolicy policy{core::pq::kNotSet, published};
  std::function<Result<session::TlsIdentity>()> identity;  // empty: the driver's own

  // Observed.
  std::mutex m;
  std::vector<SyncRunEvent> events;
  std::vector<std::optional<session::LastPathHint>> hints;
  std::vector<std::optional<std::chrono::milliseconds>> waits;
  std::vector<std::optional<std::string>> pins;
  std::vector<std::chrono::milliseconds> sleeps;
  int prompts = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> reports_ended;      // one per connection
  std::vector<std::shared_ptr<std::atomic<bool>>> reports_signalled;  // its finish signal came
  std::vector<rt::OneshotSender<void>> report_holds;  // a broken connection's report never ends
  std::vector<bool> report_ended_before_next_connect;
  std::vector<session::TlsIdentity> identities;  // handed to each attempt
  std::vector<uint64_t> pq_held;                 // the policy's live holds at each attempt
  std::vector<std::shared_ptr<testsupport::MemoryConn>> listeners;
  std::vector<rt::JoinHandle<Result<void>>> senders;
  size_t files_started = 0;

  void add(const std::string& rel, size_t size, uint64_t seed) {
    const auto p = src.path() / rel;
    fs::create_directories(p.parent_path());
    testsupport::write_bytes(p, testsupport::pattern_bytes(size, seed));
    const uint64_t idx = catalog::catalog_add_pending(*catalog, p, rel, size);
    EXPECT_TRUE(catalog::hash_catalog_file(catalog, idx, p).has_value());
  }

  SyncDriverEnv env() {
    SyncDriverEnv e;
    e.connect = [this](session::TlsIdentity identity, std::optional<session::LastPathHint> hint,
                       std::optional<std::string> pin,
                       std::optional<std::chrono::milliseconds> wait) -> rt::Task<Result<session::SessionLink>> {
      Attempt a;
      {
        std::lock_guard lk(m);
        identities.push_back(identity);
        const auto live = policy.live_counters();
        pq_held.push_back(live[0] + live[1] + live[2]);
        hints.push_back(hint);
        pins.push_back(pin);
        waits.push_back(wait);
        if (!reports_ended.empty()) report_ended_before_next_connect.push_back(reports_ended.back()->load());
        const size_t n = hints.size() - 1;
        if (n >= script.size()) co_return fail("script ended");
        a = script[n];
      }
      if (!a.fail.empty()) co_return fail(a.fail);
      auto [dialler, listener] = testsupport::memory_conn_pair();
      send::SendSessionOptions options;
      options.confirm_sas = [] { return confirmed(); };
      options.poll_period = 10ms;
      auto sender_progress = transfer::TransferProgress::create();
      send::SelectionConfig sc;
      sc.catalog = catalog;
      sc.progress = sender_progress;
      sc.conn = dialler;
      options.on_select = send::make_selection_handler(sc);
      auto ex = co_await boost::asio::this_coro::executor;
      {
        std::lock_guard lk(m);
        senders.push_back(rt::spawn(ex, send::run_send_session(dialler, catalog, sender_progress, options)));
        listeners.push_back(listener);
      }
      session::SessionLink link;
      link.conn = listener;
      link.peer_fingerprint = std::string(64, 'f');
      link.sas = "87654321";
      link.role = session::kRoleReceiver;
      link.transport = a.transport;
      link.relayed = a.relayed;
      link.peer_mobile = a.mobile;
      co_return link;
    };
    e.confirm = [this](session::SasPrompt p) -> rt::Task<bool> {
      EXPECT_EQ(p.sas, "87654321");
      EXPECT_EQ(p.role, session::kRoleReceiver);
      ++prompts;
      co_return sas_answer;
    };
    e.sleep = [this](std::chrono::milliseconds d) -> rt::Task<void> {
      sleeps.push_back(d);
      return no_sleep(d);
    };
    e.random = [] { return uint64_t(0x1234567); };
    e.policy = &policy;
    e.identity = identity;
    // A report of a connection that breaks never gets its final message out.
    e.usage_report = [this](const session::SessionLink&, transfer::ProgressHandle) -> std::optional<diag::UsageReportHandle> {
      auto ended = std::make_shared<std::atomic<bool>>(false);
      auto signalled = std::make_shared<std::atomic<bool>>(false);
      auto [hold_tx, hold_rx] = rt::oneshot<void>();
      {
        std::lock_guard lk(m);
        if (script[hints.size() - 1].break_at) report_holds.push_back(std::move(hold_tx));
        else hold_tx = {};
        reports_ended.push_back(ended);
        reports_signalled.push_back(signalled);
      }
      auto [done_tx, done_rx] = rt::oneshot<void>();
      auto task = [](rt::OneshotReceiver<void> done, rt::OneshotReceiver<void> hold, std::shared_ptr<std::atomic<bool>> signalled,
                     std::shared_ptr<std::atomic<bool>> ended) -> rt::Task<void> {
        (void)co_await done.recv();
        signalled->store(true);
        (void)co_await hold.recv();  // its final message
        ended->store(true);
      };
      return diag::UsageReportHandle(std::move(done_tx), rt::spawn(rt.executor(), task(std::move(done_rx), std::move(hold_rx),
                                                                                       signalled, ended)));
    };
    // The links break inside the per-file receive, so every file takes that road.
    e.pipeline = false;
    auto real = real_file_receivers();
    e.receivers = [this, real](const FileReceiveSetup& s) {
      FileReceivers r = real(s);
      std::optional<size_t> break_at;
      {
        std::lock_guard lk(m);
        break_at = script[hints.size() - 1].break_at;
      }
      auto inner = r.receive_file;
      auto conn = s.conn;
      r.receive_file = [this, inner, break_at, conn](recv::FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
        size_t n;
        {
          std::lock_guard lk(m);
          n = files_started++;
        }
        if (break_at && n >= *break_at) {
          conn->close(0, "link cut");
          co_return fail(ErrorKind::ConnectionAborted, "connection lost");
        }
        co_return co_await inner(std::move(a));
      };
      return r;
    };
    return e;
  }

  SyncOutcome run(session::ReconnectPolicy policy = session::kDefaultReconnectPolicy,
                  SyncJobHandle* job = nullptr) {
    SyncEventHook hook = answering_hook(rt.executor(), [](const auto&) { return true; });
    SyncRunInputs in;
    in.destination = dst.path();
    in.code = "7-apple-river";
    in.policy = policy;
    in.progress = transfer::TransferProgress::create();
    in.events = &hook;
    in.on_event = [this](const SyncRunEvent& e) {
      std::lock_guard lk(m);
      events.push_back(e);
    };
    in.local_time = fixed_time();
    in.identity_error = "Identität: {error}";
    auto out = rt.block_on(run_sync_session(std::move(in), env(), job));
    rt.block_on([this]() -> rt::Task<void> {
      for (auto& l : listeners) l->close(0, "end");
      for (auto& s : senders) (void)co_await rt::with_timeout(testsupport::kHangBound, s.join());
    }());
    hook.events = {};
    return out;
  }

  std::vector<SyncRetrying> retries() {
    std::vector<SyncRetrying> out;
    for (const auto& e : events)
      if (auto* r = std::get_if<SyncRetrying>(&e)) out.push_back(*r);
    return out;
  }
  std::vector<SyncConnected> connected() {
    std::vector<SyncConnected> out;
    for (const auto& e : events)
      if (auto* c = std::get_if<SyncConnected>(&e)) out.push_back(*c);
    return out;
  }
};

TEST(SyncDriver, OldVersionsStamp) { EXPECT_EQ(old_versions_stamp(fixed_time(), 0x0a3f), "2024-03-07_091502_0a3f"); }

// A certificate that cannot be made ends the run before any attempt, with the given text.
TEST(SyncDriver, CertificateFailureEndsTheRunBeforeConnecting) {
  SyncRun r;
  r.add("one.bin", 1000, 1);
  r.identity = []() -> Result<session::TlsIdentity> { return fail("no key for the certificate"); };
  r.script = {Attempt{}};
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Identität: no key for the certificate");
  EXPECT_TRUE(r.events.empty()) << "no Connecting event";
  EXPECT_TRUE(r.hints.empty()) << "no connection attempted";
  EXPECT_EQ(r.policy.live_counters(), (std::array<uint64_t, 3>{0, 0, 0}));
}

// Which failures are retried, and the pause before the next attempt.
TEST(SyncDriver, TransientFailuresAreRetriedOthersEndTheRun) {
  struct Case {
    std::string error;
    bool retried;
  } cases[] = {{"connection lost", true},
               {"signaling: connect: timed out", true},
               {"hash mismatch", false},
               {session::fingerprint_changed_text(std::string(64, 'a'), std::string(64, 'b')), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SyncRun r;
    r.add("one.bin", 70'000, 1);
    r.script = {failing(c.error), Attempt{}};
    auto out = r.run();
    if (!c.retried) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text, c.error);
      EXPECT_TRUE(r.retries().empty());
      EXPECT_EQ(r.hints.size(), 1u);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->files, std::vector<std::string>{(r.dst.path() / "one.bin").string()});
    ASSERT_EQ(r.retries().size(), 1u);
    EXPECT_EQ(r.retries()[0].reason, c.error);
    EXPECT_EQ(r.retries()[0].attempt, 1u);
    EXPECT_GE(r.retries()[0].delay, 500ms);
    EXPECT_LE(r.retries()[0].delay, 1000ms);
    EXPECT_EQ(r.sleeps, std::vector<std::chrono::milliseconds>{r.retries()[0].delay});
    ASSERT_GE(r.events.size(), 4u);
    EXPECT_EQ(std::get<SyncConnecting>(r.events[0]).attempt, 1u);
    EXPECT_EQ(std::get<SyncConnecting>(r.events[2]).attempt, 2u);
    EXPECT_EQ(r.hints[1], std::nullopt) << "a failed attempt leaves no hint";
    EXPECT_EQ(r.prompts, 1);
  }
}

TEST(SyncDriver, TwelfthTransientFailureEndsTheRun) {
  SyncRun r;
  r.add("one.bin", 1000, 1);
  for (int i = 1; i <= 13; ++i) r.script.push_back(failing("connection lost #" + std::to_string(i)));
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "connection lost #12");
  EXPECT_EQ(r.hints.size(), 12u);
  const auto retries = r.retries();
  ASSERT_EQ(retries.size(), 11u);
  const std::pair<int, int> ranges[] = {{500, 1000}, {1000, 2000},  {2000, 4000},  {4000, 8000},
                                        {8000, 16000}, {10000, 20000}, {10000, 20000}};
  for (size_t i = 0; i < retries.size(); ++i) {
    const auto [lo, hi] = ranges[std::min<size_t>(i, 6)];
    EXPECT_EQ(retries[i].attempt, i + 1);
    EXPECT_GE(retries[i].delay.count(), lo) << i;
    EXPECT_LE(retries[i].delay.count(), hi) << i;
  }
}

// A link that breaks after 2 MiB arrived: the attempt count starts again, the reconnect goes to
// the same peer without a second prompt, asks only for the missing file, and the report of
// each connection ended before the next one began.
TEST(SyncDriver, ReconnectAfterProgressContinuesTheJob) {
  SyncRun r;
  r.add("a-first.bin", 2'200'000, 1);
  r.add("b-second.bin", 300'000, 2);
  testsupport::write_bytes(r.dst.path() / "b-second.bin", testsupport::pattern_bytes(300'000, 77));
  r.script = {failing("connection lost"), link_to(false, 1), Attempt{}};
  SyncJobHandle job;
  auto out = r.run(session::kDefaultReconnectPolicy, &job);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->files, (std::vector<std::string>{(r.dst.path() / "a-first.bin").string(),
                                                  (r.dst.path() / "b-second.bin").string()}));
  for (const char* f : {"a-first.bin", "b-second.bin"})
    EXPECT_EQ(testsupport::b3sum(r.dst.path() / f), testsupport::b3sum(r.src.path() / f));
  // The replaced b-second.bin was kept under this run's folder.
  ASSERT_EQ(out->kept_old_versions.size(), 1u);
  EXPECT_EQ(out->old_versions_folder, r.dst.path() / ".vorna-old" / old_versions_stamp(fixed_time(), 0x4567));
  // The transfer's progress record counts it too, for the window's stopped-run summary.
  EXPECT_EQ(job->progress->old_versions(), std::make_pair(uint64_t{1}, std::optional(out->old_versions_folder->string())));

  const auto retries = r.retries();
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].attempt, 1u);
  EXPECT_EQ(retries[1].attempt, 1u) << "2 MiB arrived before the break";
  EXPECT_LE(retries[1].delay, 1000ms);
  EXPECT_EQ(r.prompts, 1);
  const auto conns = r.connected();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_FALSE(conns[0].reconnected);
  EXPECT_TRUE(conns[1].reconnected);
  EXPECT_EQ(job->progress->reconnects.load(), 1u);
  EXPECT_EQ(r.pins[1], std::nullopt);
  EXPECT_EQ(r.pins[2], std::string(64, 'f'));
  ASSERT_TRUE(r.hints[2].has_value()) << "the reconnect prefers the last path";
  EXPECT_EQ(r.hints[2]->transport, session::kLinkQuic);
  // The broken connection's report was let go, not waited for; the last one was awaited.
  EXPECT_EQ(r.report_ended_before_next_connect, std::vector<bool>{false});
  ASSERT_EQ(r.reports_ended.size(), 2u);
  EXPECT_TRUE(testsupport::eventually([&] { return r.reports_signalled[0]->load(); }));
  EXPECT_TRUE(r.reports_ended[1]->load()) << "the last report was awaited";
  // One certificate for every attempt, and one post-quantum hold for the loop, let go at the end.
  ASSERT_EQ(r.identities.size(), 3u);
  EXPECT_TRUE(r.identities[0]);
  EXPECT_EQ(r.identities[1], r.identities[0]);
  EXPECT_EQ(r.identities[2], r.identities[0]);
  EXPECT_EQ(r.pq_held, (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(r.policy.live_counters(), (std::array<uint64_t, 3>{0, 0, 0}));
  EXPECT_EQ(r.files_started, 3u) << "the first file was not asked for again";
}

// After a connection to a mobile peer the run allows far more attempts, and waits longer for
// the peer in the room.
TEST(SyncDriver, MobilePeerGetsTheLongPolicy) {
  SyncRun r;
  r.add("one.bin", 1000, 1);
  r.script.push_back(link_to(true, 0));
  for (int i = 0; i < 14; ++i) r.script.push_back(failing("connection lost"));
  r.script.push_back(link_to(true));
  auto out = r.run();
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ(r.waits.size(), 16u);
  EXPECT_EQ(r.waits[0], std::optional(30'000ms));
  EXPECT_EQ(r.waits[1], std::optional(900'000ms));
  EXPECT_EQ(r.prompts, 1);
}

TEST(SyncDriver, RefusedCodeEndsTheRunWithoutRetry) {
  SyncRun r;
  r.add("one.bin", 1000, 1);
  r.sas_answer = false;
  r.script = {Attempt{}, Attempt{}};
  auto out = r.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, transfer::aborted_text(true, session::SasGate::process().has_handler()));
  EXPECT_EQ(r.hints.size(), 1u);
  EXPECT_TRUE(r.retries().empty());
  ASSERT_EQ(r.listeners.size(), 1u);
  EXPECT_TRUE(fs::is_empty(r.dst.path()));
}

}  // namespace
}  // namespace vorna::sync
