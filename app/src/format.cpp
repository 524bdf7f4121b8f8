/*
 * Turns counts, rates, durations, dates and setting codes into the short strings the window shows,
 * and holds the small parsers and the comparison that go with them. Sizes and rates come in pairs:
 * one overload takes the unit explicitly, the other reads the process-wide choice and forwards to
 * it. Remaining times pass through one rounding helper before a translated template is filled.
 * Apart from that shared choice, the translations and the local time zone, results depend on the
 * arguments alone, and missing or out-of-range input mostly ends in a fixed fallback instead of an
 * error.
 */
#include "vorna/app/format.hpp"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vorna/app/i18n.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"

namespace vorna::app {

// The one instance behind the overloads without a unit argument. It is built on the first call,
// which the language makes safe against concurrent first callers.
UnitChoices& UnitChoices::process() {
  static UnitChoices u;
  return u;
}

// The match is exact, so "MBS" or an unknown value means bits.
RateUnit rate_unit_from_setting(std::string_view v) { return v == "mbs" ? RateUnit::Bytes : RateUnit::Bits; }

SizeUnit size_unit_from_setting(std::string_view v) {
  if (v == "gb") return SizeUnit::Gigabytes;
  if (v == "mib") return SizeUnit::PowerOfTwo;
  return SizeUnit::Decimal;
}

// Handles NaN and infinities itself, so their spelling does not depend on the C library.
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so 400 bytes leave room for the sign and
  // the few decimals used here.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string format_bytes(int64_t n, SizeUnit unit) {
  double x = n < 0 ? 0.0 : static_cast<double>(n);
  // The gigabyte choice applies from 10,000,000 bytes, shown as "0.01 GB"; smaller sizes fall
  // through to the decimal units, since two decimals of a gigabyte would show little of them.
  if (unit == SizeUnit::Gigabytes && n > 9'999'999) return fixed(x / 1e9, 2) + " GB";
  const bool binary = unit == SizeUnit::PowerOfTwo;
  const double step = binary ? 1024.0 : 1000.0;
  static constexpr const char* kDecimal[] = {"KB", "MB", "GB", "TB"};
  static constexpr const char* kBinary[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < static_cast<int64_t>(step)) return std::to_string(n) + " B";
  // This first division already reaches KB or KiB, which is why index 0 of the tables is not
  // bytes. 1,536 in binary units becomes 1.5 and prints "1.5 KiB". The loop stops at index 3, so
  // larger sizes stay in TB or TiB.
  x /= step;
  int u = 0;
  while (x >= step && u < 3) {
    x /= step;
    ++u;
  }
  return fixed(x, 1) + " " + (binary ? kBinary[u] : kDecimal[u]);
}

std::string format_bytes(int64_t n) { return format_bytes(n, UnitChoices::process().size.load()); }

std::string format_bytes_u(uint64_t n) {
  // Clamped before the cast, because a value above the signed maximum would otherwise turn
  // negative.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return format_bytes(static_cast<int64_t>(n > kMax ? kMax : n));
}

// The input is bytes per second in both units. 12,500,000 gives "12.5 MB/s" as bytes and, times 8,
// "100 Mbps" as bits.
std::string format_rate(double r, RateUnit unit) {
  if (unit == RateUnit::Bytes) {
    if (r >= 1e9) return fixed(r / 1e9, 2) + " GB/s";
    if (r >= 1e6) return fixed(r / 1e6, 1) + " MB/s";
    return fixed(r / 1000.0, 0) + " KB/s";
  }
  double m = r * 8.0 / 1e6;
  if (m >= 1000.0) return fixed(m / 1000.0, 2) + " Gbps";
  return fixed(m, 0) + " Mbps";
}

std::string format_rate(double r) { return format_rate(r, UnitChoices::process().rate.load()); }

namespace {

// Rounds halves away from zero and saturates into the unsigned range.
uint64_t round_u64(double v) {
  double r = std::round(v);
  // Written as a negation so that NaN also ends up as 0.
  if (!(r > 0)) return 0;
  // The literal becomes 2^64 as a double, the first value that no longer fits; casting it or
  // anything larger would be undefined behaviour.
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

std::string eta_h_m(uint64_t minutes) {
  return fill_placeholders(tr("xfer.eta_h_m"), {{"h", std::to_string(minutes / 60)}, {"m", std::to_string(minutes % 60)}});
}
std::string eta_m(uint64_t m) { return fill_placeholders(tr("xfer.eta_m"), {{"m", std::to_string(m)}}); }
std::string eta_m_s(uint64_t m, uint64_t s) {
  return fill_placeholders(tr("xfer.eta_m_s"), {{"m", std::to_string(m)}, {"s", std::to_string(s)}});
}
std::string eta_s(uint64_t s) { return fill_placeholders(tr("xfer.eta_s"), {{"s", std::to_string(s)}}); }

}  // namespace

// Gets coarser as the time grows: single seconds up to 20, steps of five seconds below ten
// minutes, whole minutes below an hour, then hours and minutes. Absent, negative or non-finite
// input gives a dash.
std::string format_eta(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds) || std::isinf(*seconds) || *seconds < 0) return "\u2014";
  const double v = *seconds;
  const uint64_t s = round_u64(v);
  if (s >= 3600) return eta_h_m(round_u64(v / 60.0));
  if (s >= 600) {
    uint64_t minutes = round_u64(v / 60.0);
    // Rounding can reach the next unit: 3,580 s is 59.67 minutes, rounds to 60 and must read as 1
    // h 0 m.
    return minutes > 59 ? eta_h_m(60) : eta_m(minutes);
  }
  if (s >= 21) {
    uint64_t w = round_u64(v / 5.0) * 5;
    if (s >= 60) return w <= 599 ? eta_m_s(w / 60, w % 60) : eta_m(10);
    return w > 59 ? eta_m_s(1, 0) : eta_s(w);
  }
  return eta_s(s);
}

// Drops the part of a second: 65,999 ms is "1:05" and 3,725,000 ms is "1:02:05". Negative input
// gives "0:00".
std::string clock_text(int64_t ms) {
  int64_t s = ms < 0 ? 0 : ms / 1000;
  char buf[64];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return buf;
}

// The text starts with its own separator and is empty when nothing remains, so it can be appended
// to a line as it is.
std::string format_eta_clock(int64_t ms) {
  if (ms <= 0) return {};
  return " \u00B7 " + tr("common.eta") + " " + clock_text(ms);
}

std::string format_local_time(int64_t ms) {
  int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;  // negative milliseconds belong to the earlier second
  time_t t = static_cast<time_t>(secs);
  struct tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%d.%m %H:%M", &tm) == 0) return {};
  return buf;
}

std::string ellipsize(std::string_view text, size_t max) {
  size_t count = 0, cut = 0;
  char32_t cp;
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8::decode(text, i, cp, bad);
    i += n ? n : bad;
    ++count;
    // Remembers the byte offset after character max - 1, so the cut cannot split a sequence and
    // leaves one place for the ellipsis.
    if (max > 0 && count == max - 1) cut = i;
  }
  if (count <= max) return std::string(text);
  return std::string(text.substr(0, max == 0 ? 0 : cut)) + "\u2026";
}

std::optional<std::string> ws_url_host(std::string_view url) {
  std::string_view u = utf8::trim_space(url);
  size_t skip = u.starts_with("wss://") ? 6 : (u.starts_with("ws://") ? 5 : 0);
  if (skip == 0) return std::nullopt;
  u.remove_prefix(skip);
  std::string_view authority = u.substr(0, u.find_first_of("#/?"));
  // User information ends at the last '@' of the authority; the path and query were cut off
  // before, so an '@' in them does not count.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    // The host starts at index 1, so its length is the bracket's index minus one. Without a
    // closing bracket the rest of the authority is taken.
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int partial_percent(int64_t received, int64_t total) {
  if (total < 1) return 0;
  // Divides as doubles, so no product can overflow. The cast truncates: 999 of 1000 gives 99, not
  // 100.
  const double pct = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

PlanKind plan_display_name(std::string_view code) {
  std::string c(utf8::trim_space(code));
  for (char& ch : c)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (c == "basic") return PlanKind::Basic;
  if (c == "premium") return PlanKind::Premium;
  if (c == "max") return PlanKind::Max;
  // Unknown or empty codes count as the free plan.
  return PlanKind::Free;
}

std::string_view plan_code(PlanKind kind) {
  switch (kind) {
    case PlanKind::Basic: return "basic";
    case PlanKind::Premium: return "premium";
    case PlanKind::Max: return "max";
    case PlanKind::Free: break;
  }
  return "free";
}

std::string speedtest_transport_label(const SpeedtestHistoryEntry& e) {
  std::string name = e.https ? "HTTPS" : "QUIC";
  if (!e.multi_link) return name + " \u00D7" + std::to_string(e.streams);
  uint64_t links = e.links == 0 ? 1 : e.links;
  uint64_t per = e.streams / links;
  if (per == 0) per = 1;
  return name + " \u00B7 " + std::to_string(links) + "\u00D7" + std::to_string(per);
}

namespace {

int cmp_num(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Columns 1 to 4 sort by label, download, upload and round-trip time; other numbers sort by time.
bool speedtest_history_less(const SpeedtestHistoryEntry& a, const SpeedtestHistoryEntry& b, uint8_t column,
                            bool descending) {
  int c = 0;
  switch (column) {
    case 1: {
      int r = speedtest_transport_label(a).compare(speedtest_transport_label(b));
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
      break;
    }
    case 2: c = cmp_num(a.download, b.download); break;
    case 3: c = cmp_num(a.upload, b.upload); break;
    case 4: {
      constexpr double kMax = std::numeric_limits<double>::max();
      // A missing round-trip time counts as the largest double, so it comes last ascending and
      // first descending.
      c = cmp_num(a.rtt_ms.value_or(kMax), b.rtt_ms.value_or(kMax));
      break;
    }
    default: c = a.time_ms < b.time_ms ? -1 : (a.time_ms > b.time_ms ? 1 : 0); break;
  }
  // Negates the three-way result instead of the final answer, so equal entries are not less than
  // each other in either direction, as a sort requires.
  if (descending) c = -c;
  return c < 0;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim_space(text)); }

std::string clean_outside_text(std::string_view text) { return core::clean_outside_text(text); }

// Shows the largest whole unit and drops the rest: 119 gives "1m" and 90,000 gives "1d".
std::string format_remaining(int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string format_date_time(int64_t t) {
  // Days to a civil date without a time-zone shift.
  int64_t days = t / 86400, rem = t % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the earlier day: -1 becomes
  // day -1 and second 86,399, which is 23:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, so that a leap day ends its year, and splits them into
  // 400-year eras of 146,097 days. For t = 0: era 4, day 135,080 of the era, year 369 of it, day
  // 306 of that year, month index 10, hence 1 January.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the example's 1969 becomes
  // 1970.
  if (m <= 2) ++y;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64, y, m, d,
                rem / 3600, rem % 3600 / 60);
  return buf;
}

}  // namespace vorna::app
