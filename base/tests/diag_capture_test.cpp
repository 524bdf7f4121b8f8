/*
 * Checks that a DiagCapture collects lines while it lives, can be nested, and can wait for text
 * from another thread. The first test installs a sink of its own beneath the captures to see which
 * lines get past them.
 */
#include "vorna/testsupport/diag_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorna {
namespace {

using testsupport::DiagCapture;

TEST(DiagCapture, TakesTheLinesWhileItLivesAndPutsTheOldSinkBack) {
  std::vector<std::string> outer;
  auto before = diag::set_sink([&](std::string_view l) { outer.emplace_back(l); });
  {
    DiagCapture cap;
    diag::line("[test] one");
    diag::linef("[test] %s", "two");
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[test] one", "[test] two"}));
    EXPECT_EQ(cap.text(), "[test] one\n[test] two\n");
    cap.clear();
    EXPECT_EQ(cap.text(), "");
    {
      DiagCapture inner;
      diag::line("[test] inner");
      EXPECT_EQ(inner.text(), "[test] inner\n");
    }
    // `inner` has ended and put back the sink of `cap`, so this line lands in `cap` again.
    diag::line("[test] three");
    EXPECT_EQ(cap.text(), "[test] three\n");
  }
  diag::line("[test] after");
  diag::set_sink(std::move(before));
  // Lines taken by a capture are not passed on; only the one sent after it ended arrives.
  EXPECT_EQ(outer, (std::vector<std::string>{"[test] after"}));
}

TEST(DiagCapture, WaitForSeesALineFromAnotherThread) {
  DiagCapture cap;
  std::thread writer([] {
    for (int i = 0; i < 50; ++i) diag::linef("[test] line %d", i);
  });
  // The newline makes the match a whole line, and waiting before the join lets the text arrive
  // during the call.
  EXPECT_TRUE(cap.wait_for("[test] line 49\n"));
  writer.join();
  EXPECT_EQ(cap.lines().size(), 50u);
  EXPECT_FALSE(cap.wait_for("[test] line 50", std::chrono::milliseconds(20)));  // never written
  EXPECT_FALSE(cap.wait_for("[test] line 4\n[test] line 6", std::chrono::milliseconds(1)));
  EXPECT_TRUE(cap.wait_for("[test] line 4\n[test] line 5\n", std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace vorna
