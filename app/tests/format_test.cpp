/*
 * Checks the app's text formatting and the sort order of speed-test rows, mostly by running tables
 * of inputs against the exact text expected. The rows sit on the edges where a unit, a rounding
 * step or a fallback changes, so a changed threshold shows up as one failing row. The language is
 * process-wide state, so tests that expect translated words set English first. The time zone is
 * process-wide too, and the test that changes it puts the old value back.
 */
#include "vorna/app/format.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vorna/app/i18n.hpp"

namespace vorna::app {
namespace {

// The largest count checks the top unit, which has no cap: 2^63 / 10^12 gives 9223372.0 TB and
// 2^63 / 2^40 = 2^23 gives 8388608.0 TiB.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Format, BytesInEachUnitChoice) {
  struct Case {
    SizeUnit unit;
    int64_t n;
    const char* want;
  };
  // The Gigabytes choice falls back to decimal units below 10,000,000 bytes, so 9,999,999 reads
  // "10.0 MB" and one byte more reads "0.01 GB". Negative counts stay in plain bytes under each
  // choice.
  const Case cases[] = {
      {SizeUnit::Decimal, 0, "0 B"},
      {SizeUnit::Decimal, 999, "999 B"},
      {SizeUnit::Decimal, 1000, "1.0 KB"},
      {SizeUnit::Decimal, 1023, "1.0 KB"},
      {SizeUnit::Decimal, 999'949, "999.9 KB"},
      {SizeUnit::Decimal, 999'950, "1000.0 KB"},  // the unit is chosen before rounding
      {SizeUnit::Decimal, 1'000'000, "1.0 MB"},
      {SizeUnit::Decimal, 123'456'789, "123.5 MB"},
      {SizeUnit::Decimal, kMaxI64, "9223372.0 TB"},
      {SizeUnit::Decimal, -5, "-5 B"},
      {SizeUnit::PowerOfTwo, 1023, "1023 B"},
      {SizeUnit::PowerOfTwo, 1024, "1.0 KiB"},
      {SizeUnit::PowerOfTwo, 1'000'000, "976.6 KiB"},
      {SizeUnit::PowerOfTwo, 1'048'576, "1.0 MiB"},
      {SizeUnit::PowerOfTwo, kMaxI64, "8388608.0 TiB"},
      {SizeUnit::PowerOfTwo, -5, "-5 B"},
      {SizeUnit::Gigabytes, 999, "999 B"},
      {SizeUnit::Gigabytes, 9'999'999, "10.0 MB"},
      {SizeUnit::Gigabytes, 10'000'000, "0.01 GB"},
      {SizeUnit::Gigabytes, 123'456'789, "0.12 GB"},
      {SizeUnit::Gigabytes, -5, "-5 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.n, c.unit), c.want) << c.n << " unit " << int(c.unit);
}

TEST(Format, RatesRoundTiesToEvenAndKeepNaNAndInfinity) {
  struct Case {
    RateUnit unit;
    // Bytes per second for both units; Bits multiplies by eight, so 125,000,000 becomes 1.00 Gbps.
    double r;
    const char* want;
  };
  // NaN fails every threshold comparison and so lands in the smallest unit, while infinity passes
  // them and lands in the largest. The unit is picked before rounding here too: 999,999 stays in
  // KB/s and reads "1000 KB/s". A small negative rate rounds to zero but keeps its sign.
  const Case cases[] = {
      {RateUnit::Bits, 0, "0 Mbps"},
      {RateUnit::Bits, 124'999, "1 Mbps"},
      {RateUnit::Bits, 125'000'000, "1.00 Gbps"},
      {RateUnit::Bits, 1e9, "8.00 Gbps"},
      {RateUnit::Bits, 62'500, "0 Mbps"},  // 0.5 Mbps: the tie goes to even
      {RateUnit::Bits, 187'500, "2 Mbps"},  // 1.5 Mbps
      {RateUnit::Bits, kNaN, "NaN Mbps"},
      {RateUnit::Bits, kInf, "inf Gbps"},
      {RateUnit::Bits, -1000, "-0 Mbps"},
      {RateUnit::Bytes, 0, "0 KB/s"},
      {RateUnit::Bytes, 500, "0 KB/s"},
      {RateUnit::Bytes, 1500, "2 KB/s"},
      {RateUnit::Bytes, 999, "1 KB/s"},
      {RateUnit::Bytes, 999'999, "1000 KB/s"},
      {RateUnit::Bytes, 1e6, "1.0 MB/s"},
      {RateUnit::Bytes, 1e9, "1.00 GB/s"},
      {RateUnit::Bytes, kNaN, "NaN KB/s"},
      {RateUnit::Bytes, kInf, "inf GB/s"},
      {RateUnit::Bytes, -2500, "-2 KB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rate(c.r, c.unit), c.want) << c.r << " unit " << int(c.unit);
}

TEST(Format, RemainingTimeInWords) {
  set_language("en");
  struct Case {
    std::optional<double> s;
    const char* want;
  };
  // Below ten minutes the time is rounded to 5 s steps: 57.6 becomes 60 and reads "1 min 0 s".
  // From there on it is rounded to minutes: 3570 s is 59.5 min, which becomes 60 and reads "1 h 0
  // min". Halves go up, unlike in the rates: 22.5 s is 4.5 steps and gives 25 s.
  const Case cases[] = {
      {std::nullopt, "\u2014"}, {kNaN, "\u2014"},        {kInf, "\u2014"},        {-1, "\u2014"},
      {-0.0, "0 s"},            {0, "0 s"},               {20.4, "20 s"},          {20.6, "20 s"},
      {57.6, "1 min 0 s"},      {63, "1 min 5 s"},        {597.6, "10 min"},       {599.4, "10 min"},
      {600, "10 min"},          {3569, "59 min"},         {3570, "1 h 0 min"},     {5430, "1 h 31 min"},
      {22.4, "20 s"},           {22.5, "25 s"},
      {1e30, "307445734561825860 h 15 min"},  // saturated at the largest unsigned count
  };
  // An absent time is printed as -999 in a failure message, since there is no value to show.
  for (const Case& c : cases) EXPECT_EQ(format_eta(c.s), c.want) << (c.s ? *c.s : -999);
}

TEST(Format, DurationClockTexts) {
  set_language("en");
  struct Case {
    int64_t ms;
    const char* clock;
    const char* eta;
  };
  // Milliseconds are cut off, not rounded: 59,999 stays at 0:59. The ETA text is empty for zero or
  // less, but 1 ms already gives one although its clock reads 0:00.
  const Case cases[] = {
      {0, "0:00", ""},
      {-5, "0:00", ""},
      {1, "0:00", " \u00B7 ETA 0:00"},
      {59'999, "0:59", " \u00B7 ETA 0:59"},
      {61'000, "1:01", " \u00B7 ETA 1:01"},
      {125'000, "2:05", " \u00B7 ETA 2:05"},
      {3'600'000, "1:00:00", " \u00B7 ETA 1:00:00"},
      {3'725'000, "1:02:05", " \u00B7 ETA 1:02:05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_text(c.ms), c.clock) << c.ms;
    EXPECT_EQ(format_eta_clock(c.ms), c.eta) << c.ms;
  }
}

TEST(Format, LocalTimeUsesTheZoneAndTheEarlierSecondBeforeTheEpoch) {
  const char* saved = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_local_time(0), "01.01 00:00");
  // One millisecond before the epoch belongs to second -1, which is 23:59:59 on the day before.
  // Dividing towards zero would give second 0 and the wrong day.
  EXPECT_EQ(format_local_time(-1), "31.12 23:59");
  EXPECT_EQ(format_local_time(1'709'251'199'999), "29.02 23:59");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(format_local_time(0), "01.01 01:00");
  EXPECT_EQ(format_local_time(1'719'792'000'000), "01.07 02:00") << "summer time";
  // Unset and empty are different settings for TZ, so a variable that was absent is removed again
  // and not set to "".
  if (saved) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Format, EllipsizeCountsCharacters) {
  // The limit includes the ellipsis itself, so 4 leaves room for three letters. The cases below
  // count characters and not bytes: the ten Cyrillic letters take 20 bytes and still fit a limit
  // of 10.
  EXPECT_EQ(ellipsize("abcdef", 4), "abc\u2026");
  EXPECT_EQ(ellipsize("abcd", 4), "abcd");
  EXPECT_EQ(ellipsize("äöüßé", 3), "äö\u2026");
  EXPECT_EQ(ellipsize("Українська", 10), "Українська");
  EXPECT_EQ(ellipsize("ab", 1), "\u2026");
  std::string thirty(30, 'n');
  EXPECT_EQ(ellipsize(thirty, 22), std::string(21, 'n') + "\u2026");
}

TEST(Format, PlanCodes) {
  struct Case {
    const char* code;
    PlanKind kind;
  };
  // Codes are trimmed and compared without regard to case, but must match as a whole. Whatever is
  // not recognised counts as Free.
  const Case cases[] = {{"  Premium ", PlanKind::Premium}, {"basic", PlanKind::Basic}, {"MAX", PlanKind::Max},
                        {"pro", PlanKind::Free},            {"", PlanKind::Free},       {"free", PlanKind::Free},
                        {"premium plus", PlanKind::Free}};
  for (const Case& c : cases) EXPECT_EQ(plan_display_name(c.code), c.kind) << c.code;
  EXPECT_EQ(plan_code(PlanKind::Premium), "premium");
}

TEST(Format, SpeedtestLabelAndHistoryOrder) {
  SpeedtestHistoryEntry quic{.streams = 8};
  SpeedtestHistoryEntry bonded{.streams = 8, .links = 2, .multi_link = true};
  // The streams are shared out over the links, so 8 over 2 reads 2×4 above. Zero links counts as
  // one, which also avoids a division by zero.
  SpeedtestHistoryEntry odd{.streams = 1, .links = 0, .https = true, .multi_link = true};
  EXPECT_EQ(speedtest_transport_label(quic), "QUIC \u00D78");
  EXPECT_EQ(speedtest_transport_label(bonded), "QUIC \u00B7 2\u00D74");
  EXPECT_EQ(speedtest_transport_label(odd), "HTTPS \u00B7 1\u00D71");

  std::vector<SpeedtestHistoryEntry> rows = {
      {.time_ms = 3, .download = 10, .rtt_ms = std::nullopt},
      {.time_ms = 1, .download = 30, .rtt_ms = 5.0},
      {.time_ms = 2, .download = kNaN, .rtt_ms = 9.0},
      {.time_ms = 4, .download = 20, .rtt_ms = 1.0},
  };
  // Sorts a copy, so each call starts from the same row order, and returns the time stamps as row
  // names.
  auto order = [&](uint8_t column, bool desc) {
    auto v = rows;
    std::stable_sort(v.begin(), v.end(), [&](auto& a, auto& b) { return speedtest_history_less(a, b, column, desc); });
    std::vector<uint64_t> t;
    for (auto& e : v) t.push_back(e.time_ms);
    return t;
  };
  EXPECT_EQ(order(0, false), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(order(9, true), (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(order(4, false), (std::vector<uint64_t>{4, 1, 2, 3})) << "no round-trip time sorts last";
  EXPECT_FALSE(speedtest_history_less(rows[2], rows[0], 2, false)) << "NaN makes the pair equal";
  // Together with the line above this shows equality: neither row comes before the other.
  EXPECT_FALSE(speedtest_history_less(rows[0], rows[2], 2, false));
}

}  // namespace
}  // namespace vorna::app
