/*
 * Checks the text of the link statistics, and runs the heartbeat logger on a thread to see what it
 * writes and when it ends. A test fills the shared records, queue, in-flight map and remaining
 * count, and the logger reads them once a period and writes a line to a pipe or to the diagnostics
 * sink. Copied handles still point to the same state, which is how the stop flag reaches the
 * thread. The thread must be joined before its output file is closed.
 */
#include "vorna/transport/linkstats.hpp"

#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/full_stderr.hpp"
#include "vorna/testsupport/wait.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using Handles = LinkStatsHandles<std::deque<int>, std::map<uint64_t, int>>;

// The logger's output end of a pipe, and the test's reading end.
struct Pipe {
  Pipe() {
    int fds[2];
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::pipe(fds), 0);
    rd = fds[0];
    out = ::fdopen(fds[1], "w");
  }
  ~Pipe() {
    close_writer();
    ::close(rd);
  }
  void close_writer() {
    if (out) std::fclose(out);
    // Cleared so that the destructor does not close the file again after an early close_writer.
    out = nullptr;
  }
  // Blocks until a whole line arrived (or the writer closed).
  std::string line() {
    std::string s;
    char c;
    // One byte at a time, so nothing after the newline is consumed and the next call starts at the
    // next line.
    while (::read(rd, &c, 1) == 1) {
      s += c;
      if (c == '\n') break;
    }
    return s;
  }
  // Reads to end of file, so close_writer has to come first or this blocks for good.
  std::string rest() {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(rd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
  }
  int rd = -1;
  std::FILE* out = nullptr;
};

std::thread start(const Handles& h, std::FILE* out, std::chrono::milliseconds period) {
  return std::thread([h, out, period] { link_stats_logger(h, LinkStatsOptions{period, out}); });
}

TEST(LinkStats, LinksText) {
  struct Case {
    std::vector<LinkRecord> records;
    std::string text;
  };
  // Rates are divided by 1024 and rounded, not cut off: 1536 is 1.5 and prints as 2K, while 100
  // prints as 0K.
  const Case cases[] = {
      {{}, ""},
      {{{2048, 5, false}}, "L0:r=2K,u=5,resc=false"},
      {{{1024, -3, true}, {100, 0, false}}, "L0:r=1K,u=-3,resc=true L1:r=0K,u=0,resc=false"},
      {{{1536, INT64_MIN, false}, {3.0 * 1024 * 1024, INT64_MAX, true}},
       "L0:r=2K,u=-9223372036854775808,resc=false L1:r=3072K,u=9223372036854775807,resc=true"},
  };
  for (const auto& c : cases) {
    LinkRecords links;
    *links.lock() = c.records;
    EXPECT_EQ(link_stats_links_text(links), c.text);
  }
}

TEST(LinkStats, RecordsGrowZeroFilled) {
  LinkRecords links;
  {
    auto g = links.lock();
    // Asking for index 2 of an empty list adds records 0 to 2. Asking for index 0 later finds it
    // there and adds nothing.
    LinkRecords::record(*g, 2).rate = 4096;
    ASSERT_EQ(g->size(), 3u);
    EXPECT_EQ((*g)[0].rate, 0);
    EXPECT_EQ((*g)[1].u, 0);
    EXPECT_FALSE((*g)[1].resc);
    LinkRecords::record(*g, 0).resc = true;
    EXPECT_EQ(g->size(), 3u);
  }
  EXPECT_EQ(link_stats_links_text(links), "L0:r=0K,u=0,resc=true L1:r=0K,u=0,resc=false L2:r=4K,u=0,resc=false");
}

TEST(LinkStats, HeartbeatLines) {
  struct Case {
    const char* name;
    bool hold_links, hold_queue, hold_inflight, poison_links;
    std::string line;
  };
  // A lock that cannot be taken replaces its own field with WEDGED and leaves the others readable.
  // Poisoned links read the same as held ones.
  const Case cases[] = {
      {"free", false, false, false, false, "[mc-debug] hb q=3 rem=-4 inflight=2 L0:r=2K,u=7,resc=true\n"},
      {"links held", true, false, false, false, "[mc-debug] hb q=3 rem=-4 inflight=2 links=WEDGED\n"},
      {"links poisoned", false, false, false, true, "[mc-debug] hb q=3 rem=-4 inflight=2 links=WEDGED\n"},
      {"queue held", false, true, false, false, "[mc-debug] hb q=WEDGED rem=-4 inflight=2 L0:r=2K,u=7,resc=true\n"},
      {"inflight held", false, false, true, false,
       "[mc-debug] hb q=3 rem=-4 inflight=WEDGED L0:r=2K,u=7,resc=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handles h;
    *h.links->lock() = {{2048, 7, true}};
    *h.queue->lock() = {1, 2, 3};
    *h.inflight->lock() = {{1, 1}, {2, 2}};
    h.remaining->store(-4);
    if (c.poison_links) {
      try {
        auto g = h.links->lock();
        // Leaving the scope by an exception while the guard is alive is what poisons the lock.
        throw std::runtime_error("sender failed");
      } catch (const std::runtime_error&) {
      }
      ASSERT_TRUE(h.links->poisoned());
    }
    // Optional, so that a row takes only the locks it names and keeps them until after the join.
    // Declared after h, they are released before the handles go.
    std::optional<LinkRecords::Guard> gl;
    std::optional<Guarded<std::deque<int>>::Guard> gq;
    std::optional<Guarded<std::map<uint64_t, int>>::Guard> gf;
    if (c.hold_links) gl.emplace(h.links->lock());
    if (c.hold_queue) gq.emplace(h.queue->lock());
    if (c.hold_inflight) gf.emplace(h.inflight->lock());

    Pipe p;
    auto t = start(h, p.out, 10ms);
    EXPECT_EQ(p.line(), c.line);
    EXPECT_EQ(p.line(), c.line);  // the held lock did not stop the thread
    h.stop->store(true);
    t.join();
  }
}

TEST(LinkStats, NoRecordsEndsWithASpace) {
  Handles h;
  *h.inflight->lock() = {{9, 9}};
  Pipe p;
  auto t = start(h, p.out, 10ms);
  // The space before the links text is written even when that text is empty.
  EXPECT_EQ(p.line(), "[mc-debug] hb q=0 rem=0 inflight=1 \n");
  h.stop->store(true);
  t.join();
}

// A stop flag set during the sleep ends the thread after the sleep, without another line.
TEST(LinkStats, StopDuringSleepPrintsNothing) {
  Handles h;
  Pipe p;
  // A sleep long enough that the stop comes during it however late this thread wakes.
  auto t0 = std::chrono::steady_clock::now();
  auto t = start(h, p.out, 3s);
  std::this_thread::sleep_for(50ms);
  h.stop->store(true);
  t.join();
  // The stop flag does not cut the sleep short, so the join takes the full period. The empty
  // output also shows that the logger sleeps before its first line.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  p.close_writer();
  EXPECT_EQ(p.rest(), "");
}

TEST(LinkStats, WriteFailureEndsTheThread) {
  Handles h;
  std::FILE* ro = std::fopen("/dev/null", "r");  // every write fails
  ASSERT_NE(ro, nullptr);
  auto t = start(h, ro, 10ms);
  t.join();  // returns although the stop flag was never set
  EXPECT_FALSE(h.stop->load());
  std::fclose(ro);
}

// Through the diagnostics sink too: once standard error cannot take a line, the thread ends.
TEST(LinkStats, StandardErrorFailingEndsTheThread) {
  Handles h;
  bool ended = false;
  {
    testsupport::FullStderr full;
    ASSERT_TRUE(full.ok());
    // The future's destructor waits for the logger, so the stop flag must be set before this scope
    // ends or a logger still running would hang the test.
    auto logger = std::async(std::launch::async, [h] { link_stats_logger(h, LinkStatsOptions{1ms}); });
    ended = logger.wait_for(testsupport::kHangBound) == std::future_status::ready;
    h.stop->store(true);  // lets a logger that went on go
  }
  EXPECT_TRUE(ended) << "the logger went on writing to a standard error that fails";
}

// By default a line every 5 s, through the diagnostics line sink.
TEST(LinkStats, DefaultsAreFiveSecondsAndTheDiagnosticsSink) {
  // The 5 s default is checked as a value only, and the logger below runs with 10 ms to keep the
  // test short.
  EXPECT_EQ(LinkStatsOptions{}.period, std::chrono::seconds(5));
  testsupport::DiagCapture diag;
  Handles h;
  std::thread t([h] { link_stats_logger(h, LinkStatsOptions{10ms}); });
  EXPECT_TRUE(diag.wait_for("[mc-debug] hb q=0 rem=0 inflight=0 \n")) << diag.text();
  h.stop->store(true);
  t.join();
}

}  // namespace
}  // namespace vorna::transport
