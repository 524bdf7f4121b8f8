/*
 * Runs the stall watchdog against a clock that the test sets by hand, and checks how its time
 * limits are read from text. The watchdog takes its state from the journal and the progress
 * counters and writes heartbeats into one end of a pipe; the test reads the other end. Those
 * heartbeats are also how the test keeps step: it changes the state, waits until heartbeats show
 * that the watchdog has seen it, and only then checks or moves on. A stall shows up in the failure
 * slot and as a raised signal.
 */
#include <gtest/gtest.h>

#include "sink_util.hpp"
#include "vorna/recv/watchdog.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using Opt = std::optional<std::string_view>;

TEST(ReceiveTimeouts, FromEnvironmentTexts) {
  // An empty result means no limit at all, which only a zero asks for, with or without a plus
  // sign. Text that is negative, not a number or too large falls back to 60 s, while blanks around
  // a number are ignored.
  struct StallCase {
    Opt value;
    std::optional<std::chrono::seconds> want;
  } stall[] = {
      {std::nullopt, 60s}, {"0", std::nullopt}, {" 90 ", 90s}, {"-5", 60s}, {"abc", 60s}, {"", 60s},
      {"+30", 30s},        {"+", 60s},          {"+0", std::nullopt},       {"99999999999999999999", 60s},
      {"1 2", 60s},
  };
  for (const auto& c : stall) EXPECT_EQ(parse_stall_timeout(c.value), c.want) << (c.value ? *c.value : "<unset>");
  // This limit cannot be switched off: zero falls back to 90 s like other unusable text. The last
  // value is 2^64, one more than 64 bits can hold.
  struct ChunkCase {
    Opt value;
    std::chrono::seconds want;
  } chunk[] = {
      {std::nullopt, 90s}, {"0", 90s}, {" 45\t", 45s}, {"+7", 7s}, {"+", 90s},
      {"-", 90s},          {"-3", 90s}, {"x1", 90s},   {"18446744073709551616", 90s},
  };
  for (const auto& c : chunk) EXPECT_EQ(parse_chunk_timeout(c.value), c.want) << (c.value ? *c.value : "<unset>");
}

// Spells the payload out by hand and compares it with the real one, so each use also checks the
// field order and the absence of spaces. The index is fixed at the largest 64-bit value.
std::string ack_frame(int64_t hw, int64_t rx) {
  const std::string json =
      "{\"index\":18446744073709551615,\"highWater\":" + std::to_string(hw) + ",\"rx\":" + std::to_string(rx) + "}";
  EXPECT_EQ(heartbeat_ack_json(hw, rx), json);
  return json;
}

// A watchdog over a 16-chunk file (1 KiB chunks), its control stream read by the test, and a
// clock the test moves.
struct Bench {
  testsupport::TempDir dir;
  catalog::ResumeJournalPtr journal;
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  FailureSlot failure;
  IntakeSignal signal;
  rt::Watch<bool> stop{false};
  // Atomic because the watchdog may run on another runtime thread. It is shared because the clock
  // functions below hold their own reference and do not depend on the Bench.
  std::shared_ptr<std::atomic<int64_t>> fake_ms = std::make_shared<std::atomic<int64_t>>(0);
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  int64_t ms_base = 0;

  explicit Bench(int64_t start_ms = 0) : ms_base(start_ms) {
    auto m = test::manifest_of("f.bin", std::string(16 * 1024, 'z'), 1024);
    auto j = catalog::open_resume_journal_at(dir.path() / "f.bin", m);
    EXPECT_TRUE(j);
    journal = *j;
    fake_ms->store(start_ms);
  }
  void set_ms(int64_t ms) { fake_ms->store(ms); }
  // The watchdog gets plain pointers to the control sender and to members of this Bench, so both
  // must outlive its task. This is why the tests join it before leaving the scope.
  WatchdogInputs inputs(ControlSend& control, std::optional<std::chrono::seconds> limit) {
    WatchdogInputs in;
    in.stall_limit = limit;
    in.control = &control;
    in.journal = journal.get();
    in.progress = progress.get();
    in.failure = &failure;
    in.signal = &signal;
    // Ticks pass in real time, while limits and rates are measured on the fake clock. Heartbeats
    // therefore keep coming while the fake time stands still.
    in.tick = 2ms;
    auto ms = fake_ms;
    auto b = base;
    // Both clocks read the same counter, so the watchdog's own instants and the activity stamps in
    // the progress always agree.
    in.clock.now = [ms, b] { return b + std::chrono::milliseconds(ms->load()); };
    in.clock.process_ms = [ms] { return uint64_t(ms->load()); };
    return in;
  }
};

// Reads frames until the stream ends.
rt::Task<void> drain_frames(rt::AsyncRead& r) {
  for (;;) {
    auto f = co_await wire::read_frame(r);
    if (!f) co_return;
  }
}

// Reads heartbeats until `n` of them carry highWater `hw`; each must be a heartbeat whose
// payload matches the journal's counts at some moment.
rt::Task<bool> beats_with(rt::AsyncRead& r, int64_t hw, int n) {
  // Heartbeats with another count are passed over, since older ones may still be in the pipe. The
  // result is false when a read fails or takes too long.
  int seen = 0;
  while (seen < n) {
    auto read = wire::read_frame(r);
    auto f = co_await rt::with_timeout(testsupport::kHangBound, std::move(read));
    if (!f) co_return false;
    EXPECT_EQ(f->type, wire::FrameType::Ack);
    const std::string p(f->payload.begin(), f->payload.end());
    if (p == ack_frame(hw, hw * 1024)) ++seen;
  }
  co_return true;
}

TEST(StallWatchdog, HeartbeatsCarryProgressAndRate) {
  rt::Runtime rt(2);
  Bench b;
  ASSERT_TRUE(catalog::mark_chunk_received(*b.journal, 0));
  rt.block_on([&]() -> rt::Task<void> {
    auto [mine, theirs] = rt::duplex_pipe();
    ControlSend control(mine);
    auto dog = rt::spawn(co_await boost::asio::this_coro::executor,
                         run_stall_watchdog(b.inputs(control, 60s), b.stop.subscribe()));
    // The first heartbeat reports what is present at the start.
    auto first = co_await wire::read_frame(theirs);
    EXPECT_TRUE(first);
    if (first) EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()), ack_frame(1, 1024));
    // A chunk arrives, one second passes: rx grows and the rate is 1 KiB/s.
    EXPECT_TRUE(catalog::mark_chunk_received(*b.journal, 1));
    b.set_ms(1000);
    // The chunk is marked before the clock moves, so the first heartbeat with a count of 2 may
    // come from a tick at the old time. Waiting for three makes sure a tick has seen the full
    // second: 1024 bytes in 1000 ms.
    EXPECT_TRUE(co_await beats_with(theirs, 2, 3));
    EXPECT_EQ(b.progress->live_rate.load(), 1024);
    // Stopping ends the task.
    b.stop.set(true);
    auto done = co_await rt::with_timeout(testsupport::kHangBound, dog.join());
    EXPECT_TRUE(done);
    EXPECT_EQ(co_await b.failure.peek(), std::nullopt);
  }());
}

// Silence counts from the later of the watchdog's start and the last data. Data at 50,000 ms moves
// the stall to 110,000. A stamp of 1 from an old session is older than the start at 1,000,000, so
// the stall comes at 1,060,000.
TEST(StallWatchdog, StallDeclaredOnlyAfterTheLimitOfSilence) {
  struct Case {
    const char* name;
    int64_t start_ms;
    uint64_t activity_ms;  // 0: no data seen yet in the session
    int64_t quiet_at_ms;   // last fake instant at which no stall may be declared
    int64_t fires_at_ms;
    std::optional<core::ProtoError> earlier;  // a reader failure recorded before
  } cases[] = {
      {"no data at all", 0, 0, 59'999, 60'000, std::nullopt},
      {"data 50 s in", 0, 50'000, 109'999, 110'000, std::nullopt},
      {"old session data, fresh watchdog", 1'000'000, 1, 1'059'999, 1'060'000, std::nullopt},
      {"reader failed first", 0, 0, 59'999, 60'000, core::ProtoError{"hash_mismatch", "chunk 3 did not match"}},
  };
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DiagCapture diag;
    Bench b(c.start_ms);
    rt.block_on([&]() -> rt::Task<void> {
      auto [mine, theirs] = rt::duplex_pipe();
      ControlSend control(mine);
      if (c.earlier) co_await b.failure.replace(*c.earlier);
      // Taken before the watchdog starts, so the wait further down cannot miss a signal raised
      // early.
      const uint64_t seen = b.signal.seen();
      auto dog = rt::spawn(co_await boost::asio::this_coro::executor,
                           run_stall_watchdog(b.inputs(control, 60s), b.stop.subscribe()));
      // A first heartbeat: the watchdog has taken its start instant.
      EXPECT_TRUE(co_await beats_with(theirs, 0, 1));
      // Walk the clock up to the quiet instant; three heartbeats after each step prove that a
      // full tick has seen it.
      int64_t hw = 0;
      for (int64_t t : {c.start_ms + 30'000, c.quiet_at_ms}) {
        // The stamp is set before the clock jumps. In the second case a tick at 109,999 without it
        // would count almost 110 s of silence and declare a stall too soon.
        if (c.activity_ms != 0 && t >= int64_t(c.activity_ms) && b.progress->receive_activity_ms.load() == 0)
          b.progress->receive_activity_ms = c.activity_ms;
        b.set_ms(t);
        // Gives each step its own count, so heartbeats from before the clock moved are not
        // mistaken for later ones. It also shows that marking a chunk does not count as data: in
        // the first case the stall still comes at 60,000.
        EXPECT_TRUE(catalog::mark_chunk_received(*b.journal, hw));
        ++hw;
        const bool beat = co_await beats_with(theirs, hw, 3);
        EXPECT_TRUE(beat);
        if (!beat) {  // ended early: no stall may come before the limit
          dog.abort();
          (void)co_await dog.join();
          co_return;
        }
      }
      if (c.activity_ms != 0) b.progress->receive_activity_ms = c.activity_ms;
      EXPECT_FALSE(dog.is_finished());
      EXPECT_EQ(b.signal.seen(), seen);
      EXPECT_EQ(co_await b.failure.peek(), c.earlier);
      auto drain = rt::spawn(co_await boost::asio::this_coro::executor, drain_frames(theirs));
      // One millisecond after the last quiet instant, which makes the silence exactly 60 s.
      b.set_ms(c.fires_at_ms);
      auto woke = co_await rt::with_timeout(testsupport::kHangBound, b.signal.wait_after(seen));
      EXPECT_TRUE(woke);
      auto done = co_await rt::with_timeout(testsupport::kHangBound, dog.join());
      EXPECT_TRUE(done);
      // A failure recorded earlier is kept, since it tells the real cause; the stall still raises
      // the signal and ends the task.
      const core::ProtoError want =
          c.earlier ? *c.earlier : core::ProtoError{"stalled", "connection lost: no data received for 60s"};
      EXPECT_EQ(co_await b.failure.peek(), want);
      (void)co_await mine.shutdown();
      (void)co_await drain.join();
    }());
    // The message is logged in all four cases, even where the earlier failure is the one kept. The
    // escaped bytes are a dash in UTF-8.
    EXPECT_NE(diag.text().find("[recv] no data for 60s with the transfer incomplete \xe2\x80\x94 treating the "
                               "connection as lost\n"),
              std::string::npos);
  }
}

TEST(StallWatchdog, CompleteFileKeepsBeatingAndNeverStalls) {
  rt::Runtime rt(2);
  Bench b;
  for (int64_t i = 0; i < 16; ++i) ASSERT_TRUE(catalog::mark_chunk_received(*b.journal, i));
  rt.block_on([&]() -> rt::Task<void> {
    auto [mine, theirs] = rt::duplex_pipe();
    ControlSend control(mine);
    auto dog = rt::spawn(co_await boost::asio::this_coro::executor,
                         run_stall_watchdog(b.inputs(control, 60s), b.stop.subscribe()));
    EXPECT_TRUE(co_await beats_with(theirs, 16, 1));
    // Far beyond the 60 s limit with no data at all. With the 16 chunks present, silence is no
    // longer a stall.
    b.set_ms(1'000'000);
    const bool beat = co_await beats_with(theirs, 16, 5);
    EXPECT_TRUE(beat);
    if (!beat) {
      dog.abort();
      (void)co_await dog.join();
      co_return;
    }
    EXPECT_FALSE(dog.is_finished());
    EXPECT_EQ(co_await b.failure.peek(), std::nullopt);
    // Closing the watch has to end the task just as setting it to true does.
    b.stop.close();  // the sending end is gone
    auto done = co_await rt::with_timeout(testsupport::kHangBound, dog.join());
    EXPECT_TRUE(done);
  }());
}

// A failed heartbeat ends the watchdog either way. With 3 of 16 chunks present it counts as a lost
// connection; with all 16 the task ends without a failure or a signal.
TEST(StallWatchdog, ControlStreamGone) {
  struct Case {
    bool complete;
    bool fails;
  } cases[] = {{false, true}, {true, false}};
  rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complete);
    Bench b;
    for (int64_t i = 0; i < (c.complete ? 16 : 3); ++i) ASSERT_TRUE(catalog::mark_chunk_received(*b.journal, i));
    rt.block_on([&]() -> rt::Task<void> {
      // The far end is moved into a block that closes at once, so it is gone before the first
      // heartbeat is sent.
      auto pair = std::make_unique<std::pair<rt::PipeStream, rt::PipeStream>>(rt::duplex_pipe());
      { auto gone = std::move(pair->second); }
      ControlSend control(pair->first);
      // No stall limit: only the failed heartbeat can end it.
      auto dog = rt::spawn(co_await boost::asio::this_coro::executor,
                           run_stall_watchdog(b.inputs(control, std::nullopt), b.stop.subscribe()));
      auto done = co_await rt::with_timeout(testsupport::kHangBound, dog.join());
      EXPECT_TRUE(done);
      auto f = co_await b.failure.peek();
      EXPECT_EQ(f.has_value(), c.fails);
      EXPECT_EQ(b.signal.raised(), c.fails);
      if (f) {
        EXPECT_EQ(f->code, "stalled");
        // Only the start of the message is checked, as the text in the brackets depends on the
        // error the pipe reports.
        EXPECT_EQ(f->message.rfind("connection lost: control stream closed (", 0), 0u) << f->message;
      }
    }());
  }
}

}  // namespace
}  // namespace vorna::recv
