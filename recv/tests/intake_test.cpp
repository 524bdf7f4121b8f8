/*
 * Checks the receiver's intake pieces one at a time: the parsing of two optional settings, the
 * state that concurrent readers share, and the answers written to the control stream when a file
 * fails. The state tests drive a failure slot, a write-once table, chunk claims and a signal
 * through the orders of calls that matter, two of them with real threads. The answer tests write
 * through an in-memory duplex pipe, shut down or drop one end, and compare the exact bytes read at
 * the other with frames built by hand. They also check the local side of a failure: the returned
 * error, the notice and the progress totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sink_util.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::recv {
namespace {

using Opt = std::optional<std::string_view>;

// Accepted is at most one leading plus followed by decimal digits alone. Everything else counts as
// 0, the same as an absent value: spaces, a minus, a second plus, no digits. The last two rows sit
// on the edge of uint64_t: its largest value is kept, and one more gives 0 rather than wrapping or
// sticking at the maximum.
TEST(IntakeSettings, StopAfterChunksCount) {
  struct Case {
    Opt value;
    uint64_t want;
  } cases[] = {
      {std::nullopt, 0}, {"3", 3},  {"+3", 3},          {"three", 0}, {"", 0},
      {"+", 0},          {" 5", 0}, {"5 ", 0},          {"-3", 0},    {"++3", 0},
      {"007", 7},        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
  };
  for (const auto& c : cases) {
    // An empty optional has nothing to dereference, so the message prints a placeholder, which
    // also tells it apart from the row with an empty string.
    EXPECT_EQ(parse_stop_after_chunks(c.value), c.want) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

// Two things turn the pipeline off: a switch that is exactly "0" once surrounding whitespace is
// trimmed, or a stop-after count above zero. The switch is compared as text, so "00" leaves it on.
// The count isn't trimmed, so " 5" reads as 0 and leaves it on too. In the last row the count 2
// wins over a switch of "1".
TEST(IntakeSettings, PipelineSwitch) {
  struct Case {
    Opt pipeline, stop_after;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {" 0 ", std::nullopt, false},
      {"0", std::nullopt, false},
      {"\t0\n", std::nullopt, false},
      {"00", std::nullopt, true},
      {"false", std::nullopt, true},
      {"off", std::nullopt, true},
      {"1", std::nullopt, true},
      {std::nullopt, "+5", false},
      {std::nullopt, "1", false},
      {std::nullopt, "0", true},
      {std::nullopt, "-3", true},
      {std::nullopt, "+-3", true},
      {std::nullopt, " 5", true},
      {std::nullopt, "abc", true},
      {std::nullopt, "", true},
      {std::nullopt, "+", true},
      {std::nullopt, "-", true},
      {std::nullopt, "99999999999999999999", true},
      {"1", "2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pipeline_enabled(c.pipeline, c.stop_after), c.want)
        << (c.pipeline ? std::string(*c.pipeline) : "<unset>") << " / "
        << (c.stop_after ? std::string(*c.stop_after) : "<unset>");
  }
}

TEST(IntakeState, FailureSlotKeepsReaderFailuresOverStalls) {
  rt::Runtime rt(1);
  const core::ProtoError stall{"stalled", "no data"}, reader{"bad_frame", "chunk hash mismatch"},
      later{"io_error", "write failed"};
  rt.block_on([&]() -> rt::Task<void> {
    {
      FailureSlot s;  // stall first, then a reader failure replaces it
      EXPECT_TRUE(co_await s.store_if_empty(stall));
      co_await s.replace(reader);
      EXPECT_EQ(co_await s.peek(), reader);
    }
    {
      FailureSlot s;  // reader failure first: a stall leaves it in place
      co_await s.replace(reader);
      EXPECT_FALSE(co_await s.store_if_empty(stall));
      EXPECT_EQ(co_await s.peek(), reader);
      co_await s.replace(later);
      // Taking empties the slot, unlike peeking, so the next peek finds nothing and a stall can be
      // stored again.
      EXPECT_EQ(co_await s.take(), later);
      EXPECT_EQ(co_await s.peek(), std::nullopt);
      EXPECT_TRUE(co_await s.store_if_empty(stall));
    }
  }());
}

TEST(IntakeState, ArrivalCvsFillOnceAndGiveAllWhenComplete) {
  ArrivalCvs cvs(3);
  core::Hash32 a{}, b{}, c{};
  a[0] = 1, b[0] = 2, c[0] = 3;
  // Filled out of order on purpose: 2, then 0, then 1. The final list must still come in index
  // order, and its first entry must be a, which shows that the refused second write to 0 changed
  // nothing.
  EXPECT_TRUE(cvs.set(2, c));
  EXPECT_TRUE(cvs.set(0, a));
  EXPECT_EQ(cvs.all(), std::nullopt);
  EXPECT_FALSE(cvs.set(0, b));  // written once
  EXPECT_FALSE(cvs.set(3, b));  // out of range
  EXPECT_TRUE(cvs.set(1, b));
  EXPECT_EQ(cvs.all(), (std::vector<core::Hash32>{a, b, c}));
}

TEST(IntakeState, ChunkClaimedByOneWayOnly) {
  testsupport::TempDir dir;
  std::string content(5 * 1024, 'x');
  // 5 KiB in chunks of 1 KiB makes five chunks, so indexes 0 and 1 used below both exist.
  auto m = test::manifest_of("f.bin", content, 1024);
  auto journal = catalog::open_resume_journal_at(dir.path() / "f.bin", m);
  ASSERT_TRUE(journal) << journal.error().text;
  ASSERT_TRUE(catalog::mark_chunk_received(**journal, 1));

  TakenChunks taken;
  EXPECT_FALSE(taken.claim(1, journal->get()));  // already in the journal
  // The claim is kept in a variable because the chunk counts as taken only while its claim is
  // held.
  auto c0 = taken.claim(0, journal->get());
  ASSERT_TRUE(c0);
  EXPECT_TRUE(taken.taken(0));
  EXPECT_FALSE(taken.claim(0, journal->get()));  // still being committed
  c0->release();
  EXPECT_FALSE(taken.taken(0));
  EXPECT_TRUE(taken.claim(0, journal->get()));  // the commit ended without marking it

  // Two ways racing for the same chunks: each chunk goes to exactly one of them.
  constexpr uint64_t kChunks = 2000;
  // A claim without a journal rests on the shared set alone, so this part tests just the race.
  TakenChunks race;
  std::atomic<uint64_t> wins{0};
  // Each thread appends only to its own list, so the lists need no lock. The claims must stay
  // alive until both threads end: a dropped claim frees its chunk, the slower thread could then
  // win it as well, and the total would pass 2,000.
  std::vector<std::vector<ChunkClaim>> held(2);
  std::vector<std::thread> ways;
  for (int w = 0; w < 2; ++w) {
    ways.emplace_back([&, w] {
      for (uint64_t i = 0; i < kChunks; ++i) {
        if (auto c = race.claim(i, nullptr)) {
          held[w].push_back(std::move(*c));
          wins.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ways) t.join();
  EXPECT_EQ(wins.load(), kChunks);
  // Destroying the claims gives the chunks back without a call to release.
  held.clear();
  EXPECT_FALSE(race.taken(7));
}

TEST(IntakeState, SignalWakesAWaiterFromAnotherThread) {
  rt::Runtime rt(2);
  IntakeSignal sig;
  // Read before the other thread starts, so a raise that lands before the wait begins still counts
  // as newer and isn't lost.
  const uint64_t seen = sig.seen();
  std::thread raiser([&] { sig.raise(); });
  auto woke = rt.block_on(sig.wait_after(seen));
  raiser.join();
  ASSERT_TRUE(woke);
  EXPECT_TRUE(sig.raised());
  sig.close();
  // Waits from the count the first wake returned. Nothing is raised after it, so only the close
  // can end this wait, and it does so with an empty result.
  auto after = rt.block_on(sig.wait_after(*woke));
  EXPECT_FALSE(after);
}

// ---- answers on the control stream ----

std::string frame(uint8_t type, std::string_view json) {
  // A frame is one type byte, the JSON's length in four bytes with the highest first, then the
  // JSON. A length of 300 is written as 0, 0, 1, 44.
  std::string out;
  out.push_back(char(type));
  const uint32_t n = uint32_t(json.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((n >> s) & 0xff));
  out += json;
  return out;
}

rt::Task<std::string> drain(rt::PipeStream& s) {
  std::string out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    // End of stream and a read error both end the loop with what has come so far. The writing end
    // has to be shut down first, or this read keeps waiting.
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(FailureAnswers, ProtoErrorFrameAndDeadPeer) {
  rt::Runtime rt(1);
  rt.block_on([&]() -> rt::Task<void> {
    auto [mine, theirs] = rt::duplex_pipe();
    ControlSend control(mine);
    co_await send_proto_error(control, "incomplete", "the receiver is still missing chunks (incomplete transfer)");
    (void)co_await mine.shutdown();
    EXPECT_EQ(co_await drain(theirs),
              frame(5, R"j({"code":"incomplete","message":"the receiver is still missing chunks (incomplete transfer)"})j"));
  }());
  rt.block_on([&]() -> rt::Task<void> {
    auto pair = std::make_unique<std::pair<rt::PipeStream, rt::PipeStream>>(rt::duplex_pipe());
    ControlSend control(pair->first);
    { auto gone = std::move(pair->second); }
    co_await send_proto_error(control, "internal", "verify task failed");  // completes, writes nothing
    // Had the failed send kept the lock, this await would never finish and the test would hang
    // here.
    auto again = co_await control.lock.lock();  // the lock was given back
    EXPECT_TRUE(again.valid());
  }());
}

// One failing step, either skipped so that the transfer goes on or ending it with an error.
struct Row {
  FailureStep step;
  bool skip;
  std::string wire;   // what the sender reads
  std::string error;  // returned text, empty for a skip
  std::string notice; // the file's notice, empty when none
};

TEST(FailureAnswers, AnswersWithAndWithoutSkip) {
  // This detail belongs to the receiver's own texts, the error and the notice. None of the frames
  // expected below contains it; the sender gets a general message instead.
  const std::string sink_err = "too many name collisions in the destination folder";
  const Row rows[] = {
      {FailureStep::Reserve, true,
       frame(13, R"({"index":4,"code":"io_error","message":"the receiver cannot save a file at this path"})"), "",
       sink_err},
      {FailureStep::Reserve, false, "", sink_err, ""},
      {FailureStep::Journal, true,
       frame(13, R"({"index":4,"code":"io_error","message":"the receiver cannot open the destination"})"), "",
       "the resume journal could not be opened (" + sink_err + ")"},
      {FailureStep::Journal, false, frame(5, R"({"code":"io_error","message":"cannot open resume journal"})"),
       "resume load: " + sink_err, ""},
      {FailureStep::Partial, true,
       frame(13, R"({"index":4,"code":"io_error","message":"the receiver cannot open the destination"})"), "",
       "the destination could not be opened (" + sink_err + ")"},
      {FailureStep::Partial, false, frame(5, R"({"code":"io_error","message":"cannot open destination"})"),
       "create partial: " + sink_err, ""},
      {FailureStep::ReadBack, true,
       frame(13, R"({"index":4,"code":"io_error","message":"the receiver could not read the file back to verify it"})"),
       "", "it could not be read back to be verified (" + sink_err + ") \xe2\x80\x94 what arrived is kept"},
      {FailureStep::ReadBack, false,
       frame(5, R"({"code":"io_error","message":"the receiver could not read the file back to verify it"})"),
       "verify: " + sink_err, ""},
      {FailureStep::Publish, true,
       frame(13, R"({"index":4,"code":"io_error","message":"the receiver verified the file but could not save it"})"),
       "", "it arrived and verified, but could not be put in place (" + sink_err + ")"},
      {FailureStep::Publish, false,
       frame(5, R"({"code":"io_error","message":"the receiver verified the file but could not save it"})"),
       "finalize: " + sink_err, ""},
  };
  rt::Runtime rt(1);
  for (const auto& row : rows) {
    // Gives each row its own number: even for a failure without a skip, odd for one with it.
    SCOPED_TRACE(int(row.step) * 2 + row.skip);
    testsupport::DiagCapture diag;
    auto progress = transfer::TransferProgress::create();
    // The answer below is told that the file has 3 chunks and 3,000 bytes. A skip takes them off
    // the totals, leaving 7 and 7,000; a failure without a skip leaves the totals alone.
    progress->chunks_total = 10;
    progress->bytes_total = 10'000;
    rt.block_on([&]() -> rt::Task<void> {
      auto [mine, theirs] = rt::duplex_pipe();
      ControlSend control(mine);
      // The index decides the form of the answer: with 4 the file is skipped and the frame names
      // that index, without one the call returns an error.
      auto r = co_await answer_failure(control, *progress, "docs/a.txt", row.skip ? std::optional<int64_t>(4) : std::nullopt,
                                       row.step, sink_err, 3, 3000);
      (void)co_await mine.shutdown();
      EXPECT_EQ(co_await drain(theirs), row.wire);
      if (row.error.empty()) {
        // The streamed text is evaluated only when the expectation fails, so error() isn't called
        // on a successful result.
        EXPECT_TRUE(r) << r.error().text;
      } else {
        EXPECT_FALSE(r);
        if (!r) EXPECT_EQ(r.error().text, row.error);
      }
    }());
    auto [notices, dropped] = progress->notices();
    if (row.notice.empty()) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(progress->chunks_total.load(), 10);
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].name, "docs/a.txt");
      EXPECT_EQ(notices[0].text, row.notice);
      EXPECT_EQ(progress->chunks_total.load(), 7);
      EXPECT_EQ(progress->bytes_total.load(), 7000);
      EXPECT_TRUE(diag.wait_for("[receiver] docs/a.txt: skipped \xe2\x80\x94 " + row.notice + "\n",
                                std::chrono::seconds(10)));
    }
  }
}

// The skip counts only once its frame is written. With the peer gone there must be no notice, and
// the total must stay at 10 although the file's 10 chunks were passed in.
TEST(FailureAnswers, SkipThatCannotBeWrittenFailsTheFile) {
  rt::Runtime rt(1);
  auto progress = transfer::TransferProgress::create();
  progress->chunks_total = 10;
  rt.block_on([&]() -> rt::Task<void> {
    auto pair = std::make_unique<std::pair<rt::PipeStream, rt::PipeStream>>(rt::duplex_pipe());
    ControlSend control(pair->first);
    { auto gone = std::move(pair->second); }
    auto r = co_await send_skip(control, *progress, "a.txt", 2, "io_error", "the receiver cannot open the destination",
                                "the destination could not be opened (disk full)", 10, 100);
    EXPECT_FALSE(r);
    // An ASSERT macro leaves with a plain return, which a coroutine can't contain, so the early
    // exit is written out.
    if (r) co_return;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The next check requires a cause after the prefix.
    EXPECT_EQ(r.error().text.rfind("control closed: ", 0), 0u) << r.error().text;
    EXPECT_GT(r.error().text.size(), std::string_view("control closed: ").size());
  }());
  EXPECT_TRUE(progress->notices().first.empty());
  EXPECT_EQ(progress->chunks_total.load(), 10);
}

TEST(FailureAnswers, DamagedAndMismatchTexts) {
  auto d = failure_texts(FailureStep::Damaged, "", false, 3, 200);
  EXPECT_EQ(d.code, "hash_mismatch");
  EXPECT_EQ(d.peer_message, "the file did not match its checksum");
  EXPECT_EQ(d.local_reason,
            "it did not match its checksum: 3 of its 200 parts did not read back from this disk as they arrived "
            "\xe2\x80\x94 the rest is kept, and asking for the file again fetches only those");
  EXPECT_EQ(d.error_text, "whole-file root hash mismatch");
  // With the flag set the reason stops after the cause, without the closing words about what is
  // kept that the skipped ReadBack row above expects.
  auto r = failure_texts(FailureStep::ReadBack, "EIO", true);
  EXPECT_EQ(r.local_reason, "it could not be read back to be verified (EIO)");
}

}  // namespace
}  // namespace vorna::recv
