/*
 * Checks how a finished download reaches its target: a temporary name is chosen beside it, the
 * file is renamed over it with retries, and a guard deletes the temporary file unless it is told
 * to keep it. Files are real and live in a TempDir, while clock, pauses and rename can be swapped
 * through RenameHooks. Schedule supplies hooks whose sleep only moves a counter, so a bound of
 * eight seconds is tested without waiting. The last two tests cover the in-flight budget, first as
 * plain text and then through the environment.
 */
#include "vorna/core/download.hpp"
#include "vorna/testsupport/tempdir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace vorna::core {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

using testsupport::TempDir;

// The stream is a temporary, so it is flushed and closed before write returns, and a following
// rename or read sees the whole text. An existing file is truncated.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The suffix adds 8 bytes, so a 247-byte name just reaches 255, while 248 would give 256 and
// switches to the short hidden form. A path without a file name falls back to "download".
TEST(PartialDownloadPath, NamesBesideTheTarget) {
  const std::string n247(247, 'n'), n248(248, 'n');
  EXPECT_EQ(partial_download_path("/d/file.bin"), fs::path("/d/file.bin.partial"));
  EXPECT_EQ(partial_download_path("a.txt"), fs::path("a.txt.partial"));
  EXPECT_EQ(partial_download_path("/d/"), fs::path("/d/download.partial"));
  EXPECT_EQ(partial_download_path(""), fs::path("download.partial"));
  const fs::path p247 = partial_download_path("/d/" + n247);
  EXPECT_EQ(p247, fs::path("/d/" + n247 + ".partial"));
  EXPECT_EQ(p247.filename().string().size(), 255u);

  // The length is tested first (31 characters), so substr(7, 16) covers exactly the digits between
  // the prefix and the suffix.
  auto hidden = [](const std::string& n) {
    if (n.size() != 7 + 16 + 8 || !n.starts_with(".vorna-") || !n.ends_with(".partial")) return false;
    for (char c : n.substr(7, 16))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  // The length limit counts bytes: 124 characters would become only 132 with the suffix, but they
  // are 256 bytes, so this name must take the hidden form too.
  std::string multibyte;
  for (int i = 0; i < 124; ++i) multibyte += "\xc3\xa9";  // 124 characters, 248 bytes
  for (const std::string& name : {n248, std::string(255, 'x'), multibyte}) {
    const fs::path p = partial_download_path("/d/" + name);
    EXPECT_EQ(p.parent_path(), fs::path("/d"));
    EXPECT_TRUE(hidden(p.filename().string())) << p;
  }
  // The hidden form differs from call to call even for one target, so a caller has to hold on to
  // the returned path instead of computing it again.
  EXPECT_NE(partial_download_path("/d/" + n248), partial_download_path("/d/" + n248));
}

TEST(RenameWithRetry, RealMovesAndNotFoundEndsAtOnce) {
  TempDir dir;
  const fs::path src = dir.path() / "a.partial", dst = dir.path() / "a";
  write(src, "new");
  write(dst, "old");

  int attempts = 0;
  RenameHooks counting;
  // Wraps the real rename to count calls. The counter is captured by reference, so one hooks
  // object serves each move below once the counter is reset.
  counting.rename = [&](const fs::path& f, const fs::path& t) {
    ++attempts;
    return rename_file(f, t);
  };
  ASSERT_TRUE(rename_with_retry(src, dst, counting));
  EXPECT_EQ(read(dst), "new");  // an existing target is replaced
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(attempts, 1);

  struct Case {
    fs::path from, to;
  };
  // NotFound covers both a missing source and a missing target folder. Waiting helps neither, so
  // one attempt must be the end of it.
  for (const Case& c : {Case{dir.path() / "gone", dir.path() / "b"},               // source gone
                        Case{dst, dir.path() / "no-such-folder" / "b"}}) {     // target folder missing
    attempts = 0;
    auto r = rename_with_retry(c.from, c.to, counting);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << r.error().text;
    EXPECT_EQ(r.error().text, "No such file or directory");
    EXPECT_EQ(attempts, 1);
  }
  // In the second case dst was the source, so the failed move must have left it in place with its
  // content.
  EXPECT_EQ(read(dst), "new");
}

// Runs rename_with_retry on a virtual clock: the target is "held open" (renames fail with
// PermissionDenied) until `held_ms`, after which the real rename goes through.
struct Schedule {
  // Members are initialised in declaration order, so t0 has to stay above t, which copies it.
  std::chrono::steady_clock::time_point t0{};
  std::chrono::steady_clock::time_point t = t0;
  // Start time of each attempt, in milliseconds since t0; pauses holds the requested length of
  // each sleep.
  std::vector<long> attempts;
  std::vector<long> pauses;

  // The hooks capture this, so the Schedule must outlive them and stay where it is. With held_ms
  // at 0 no attempt is ever refused, because no time is below 0.
  RenameHooks hooks(long held_ms, ErrorKind held_kind = ErrorKind::PermissionDenied) {
    RenameHooks h;
    h.now = [this] { return t; };
    h.sleep = [this](milliseconds d) {
      pauses.push_back(d.count());
      // Moving t is what lets the next now() see the pause as elapsed; without it the time bound
      // would never be reached.
      t += d;
    };
    h.rename = [this, held_ms, held_kind](const fs::path& f, const fs::path& to) -> Result<void> {
      const long at = std::chrono::duration_cast<milliseconds>(t - t0).count();
      attempts.push_back(at);
      // The comparison is strict, so an attempt at exactly held_ms goes through, as in the 6350
      // case. The time was recorded first, so the numbering in the text starts at 1.
      if (at < held_ms) return fail(held_kind, "held open (attempt " + std::to_string(attempts.size()) + ")");
      return rename_file(f, to);
    };
    return h;
  }
};

// Seven pauses from 50 to 3200 ms add up to 6350, the time of the eighth attempt. The next pause
// of 6400 would end at 12750, past the bound, so no ninth attempt is made. A target held for 2000
// ms is still refused at 1550 and is moved at 3150.
TEST(RenameWithRetry, DoublingPausesWithinEightSeconds) {
  struct Case {
    const char* name;
    long held_ms;
    bool ok;
    std::vector<long> attempts;
  };
  const Case cases[] = {
      {"free", 0, true, {0}},
      {"held_2s", 2000, true, {0, 50, 150, 350, 750, 1550, 3150}},
      {"held_until_last", 6350, true, {0, 50, 150, 350, 750, 1550, 3150, 6350}},
      {"held_10s", 10000, false, {0, 50, 150, 350, 750, 1550, 3150, 6350}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write(dir.path() / "f.partial", "data");
    Schedule s;
    auto r = rename_with_retry(dir.path() / "f.partial", dir.path() / "f", s.hooks(c.held_ms));
    EXPECT_EQ(s.attempts, c.attempts);
    EXPECT_EQ(bool(r), c.ok);
    // The shift doubles 50 once per index: pause 0 is 50, pause 3 is 400, pause 6 is 3200.
    for (size_t i = 0; i < s.pauses.size(); ++i) EXPECT_EQ(s.pauses[i], 50L << i);
    if (c.ok) {
      EXPECT_EQ(read(dir.path() / "f"), "data");
    } else {
      // The last error comes back, and the source is untouched.
      EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
      EXPECT_EQ(r.error().text, "held open (attempt 8)");
      EXPECT_EQ(read(dir.path() / "f.partial"), "data");
    }
  }
}

// An error of kind Other is retried, but NotFound ends the loop even when it first shows up in a
// later attempt.
TEST(RenameWithRetry, NotFoundAfterRetriesStopsThere) {
  Schedule s;
  int n = 0;
  RenameHooks h = s.hooks(0);
  // Replaces only the rename; now and sleep still run on the virtual clock of s. Calls 1 and 2
  // report "busy" and call 3 reports "gone".
  h.rename = [&](const fs::path&, const fs::path&) -> Result<void> {
    s.attempts.push_back(0);
    return ++n < 3 ? fail(ErrorKind::Other, "busy") : fail(ErrorKind::NotFound, "gone");
  };
  auto r = rename_with_retry("a", "b", h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "gone");
  EXPECT_EQ(s.attempts.size(), 3u);
}

TEST(RenameWithRetry, SlowAttemptsCountAgainstTheBound) {
  // Each failing attempt takes 1 s: attempts at 0, 1050, 2150, 3350, 4750, 6550 (ms); the next
  // pause (1600) would end after 8 s.
  Schedule s;
  RenameHooks h = s.hooks(0);
  h.rename = [&](const fs::path&, const fs::path&) -> Result<void> {
    s.attempts.push_back(std::chrono::duration_cast<milliseconds>(s.t - s.t0).count());
    // Time passes inside the attempt, so the bound has to be judged by the clock and not by the
    // sum of pauses: after the sixth attempt the pauses total 1550 ms, but the clock stands at
    // 7550.
    s.t += milliseconds(1000);
    return fail(ErrorKind::PermissionDenied, "held");
  };
  EXPECT_FALSE(rename_with_retry("a", "b", h));
  EXPECT_EQ(s.attempts, (std::vector<long>{0, 1050, 2150, 3350, 4750, 6550}));
}

// Leaves now and sleep at their defaults. Two refusals cost pauses of 50 and 100 ms, so the test
// takes about 150 ms of real time.
TEST(RenameWithRetry, RealClockAndSleep) {
  TempDir dir;
  write(dir.path() / "f.partial", "x");
  int failures = 2;
  RenameHooks h;
  h.rename = [&](const fs::path& f, const fs::path& t) -> Result<void> {
    if (failures-- > 0) return fail(ErrorKind::PermissionDenied, "held");
    return rename_file(f, t);
  };
  ASSERT_TRUE(rename_with_retry(dir.path() / "f.partial", dir.path() / "f", h));
  EXPECT_EQ(read(dir.path() / "f"), "x");
}

TEST(TempFileGuard, RemovesUnlessKept) {
  TempDir dir;
  const fs::path p = dir.path() / "t.partial";
  write(p, "x");
  { TempFileGuard g(p); }
  EXPECT_FALSE(fs::exists(p));

  write(p, "x");
  {
    // keep() disarms the guard, so the file outlives the scope.
    TempFileGuard g(p);
    g.keep();
    EXPECT_FALSE(g.delete_on_drop());
  }
  EXPECT_TRUE(fs::exists(p));

  {
    TempFileGuard a(p);
    // Locals are destroyed in reverse order, so b deletes the file first and a, already disarmed
    // by the move, does nothing.
    TempFileGuard b(std::move(a));  // only the new owner removes it
    EXPECT_FALSE(a.delete_on_drop());
  }
  EXPECT_FALSE(fs::exists(p));
  { TempFileGuard g(dir.path() / "never-made"); }  // a missing file is no error
}

TEST(PublishDownload, MovesIntoPlaceAndDisarmsTheGuard) {
  TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  write(target, "old");
  {
    TempFileGuard guard(partial_download_path(target));
    write(guard.path(), "complete");
    ASSERT_TRUE(publish_download(guard, target));
    EXPECT_FALSE(guard.delete_on_drop());
    // path() still names the temporary file after publishing; the file is gone from there because
    // it was renamed, not copied.
    EXPECT_FALSE(fs::exists(guard.path()));
  }
  EXPECT_EQ(read(target), "complete");
}

// A failed move disarms the guard as well. Otherwise leaving the scope would delete a complete
// download that the message tells the user to rename.
TEST(PublishDownload, FailureKeepsTheFileAndNamesBothPaths) {
  TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  const fs::path temp = partial_download_path(target);
  Schedule s;
  {
    TempFileGuard guard(temp);
    write(temp, "complete");
    // Held for 100 s, far beyond the eight-second bound, so all eight attempts are refused and the
    // text of the last one ends up inside the message.
    auto r = publish_download(guard, target, s.hooks(100000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the download is complete and verified, but it could not be moved into place "
                              "(held open (attempt 8)) — it was kept as " + temp.string() +
                                  "; rename it yourself, or free " + target.string() + " and download again");
    EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
  }
  EXPECT_EQ(read(temp), "complete");  // the guard no longer deletes it
  EXPECT_FALSE(fs::exists(target));

  // A temporary file that vanished is reported the same way, without retries.
  TempFileGuard gone(dir.path() / "missing.partial");
  Schedule s2;
  auto r = publish_download(gone, target, s2.hooks(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_NE(r.error().text.find("(No such file or directory)"), std::string::npos) << r.error().text;
  // Allows zero attempts too, so publish_download may notice the missing file before it calls the
  // rename hook.
  EXPECT_TRUE(s2.attempts.size() <= 1);
}

// The text counts units of 2^20 bytes, with blanks around it and a single plus sign allowed. 2^44
// - 1 units still fit in 64 bits, and 2^44 units would be 2^64, so from there the result is capped
// at the maximum. A number that itself exceeds 64 bits is refused, not capped. Zero is a real
// value, distinct from nullopt.
TEST(InflightBudget, ParseTable) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {" 512 ", 536870912},
      {"\t512\n", 536870912},
      {"+1", 1048576},
      {"0", 0},
      {"007", 7 * 1048576},
      {"17592186044415", 17592186044415ull << 20},  // 2^44 - 1: still exact
      {"17592186044416", kMax},
      {"99999999999999999", kMax},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // overflows 64 bits
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+ 1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_inflight_budget_mb(c.text), c.want) << "'" << c.text << "'";
}

// The environment belongs to the whole process, so the variable is cleared first and again at the
// end. Unreadable text gives the same result as an unset variable.
TEST(InflightBudget, ReadsTheEnvironment) {
  ::unsetenv(kInflightBudgetEnv);
  EXPECT_EQ(inflight_budget_bytes(), std::nullopt);
  ::setenv(kInflightBudgetEnv, " 64 ", 1);
  EXPECT_EQ(inflight_budget_bytes(), uint64_t{64} << 20);
  ::setenv(kInflightBudgetEnv, "lots", 1);
  EXPECT_EQ(inflight_budget_bytes(), std::nullopt);
  ::unsetenv(kInflightBudgetEnv);
}

}  // namespace
}  // namespace vorna::core
