#pragma once
// The text formatters every screen uses for sizes, rates, remaining times, durations and dates,
// the two process-wide unit choices behind them, the plan-code reader, the shortening of long
// texts, and the speed-test history order with its transport label.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::app {

enum class RateUnit : uint8_t { Bits = 0, Bytes = 1 };
enum class SizeUnit : uint8_t { Decimal = 0, Gigabytes = 1, PowerOfTwo = 2 };

// The process's unit choices (written when settings are applied, read while drawing).
struct UnitChoices {
  std::atomic<RateUnit> rate{RateUnit::Bits};
  std::atomic<SizeUnit> size{SizeUnit::Decimal};
  static UnitChoices& process();
};
// "mbs" selects bytes, anything else bits; "gb" gigabytes, "mib" power-of-two, anything else
// decimal.
RateUnit rate_unit_from_setting(std::string_view speed_units);
SizeUnit size_unit_from_setting(std::string_view storage_units);

// Fixed decimals from the exact float, ties to even; "NaN", "inf" and "-inf" for the others.
std::string fixed(double v, int decimals);

std::string format_bytes(int64_t n, SizeUnit unit);
std::string format_bytes(int64_t n);
// Unsigned counts are clamped to the largest signed 64-bit value first.
std::string format_bytes_u(uint64_t n);
std::string format_rate(double bytes_per_second, RateUnit unit);
std::string format_rate(double bytes_per_second);

// Remaining time in words through the xfer.eta_* texts; "—" for none, NaN, infinities and
// negative values.
std::string format_eta(std::optional<double> seconds);
// " · ETA m:ss" (or h:mm:ss); empty for 0 and below.
std::string format_eta_clock(int64_t ms);
// Whole seconds of a duration: "m:ss" below an hour, else "h:mm:ss"; negative counts as 0.
std::string clock_text(int64_t ms);
// "%d.%m %H:%M" in the local time zone; empty outside the representable range.
std::string format_local_time(int64_t ms_since_epoch);
// The text, or its first max − 1 characters and "…" when it has more than max characters.
std::string ellipsize(std::string_view text, size_t max);

// The lower-case host of a "wss://" or "ws://" URL (user information, brackets and port
// dropped); none for any other text.
std::optional<std::string> ws_url_host(std::string_view url);

// The percentage of an unfinished download: received / total · 100, clamped to 0..100 and
// truncated; 0 for a total below 1.
int partial_percent(int64_t received, int64_t total);

enum class PlanKind : uint8_t { Free = 0, Basic = 1, Premium = 2, Max = 3 };
PlanKind plan_display_name(std::string_view code);
std::string_view plan_code(PlanKind kind);

// One finished speed test as the history table sees it.
struct SpeedtestHistoryEntry {
  uint64_t time_ms = 0;
  double download = 0;  // bytes per second
  double upload = 0;
  std::optional<double> rtt_ms = std::nullopt;
  uint64_t streams = 0;
  uint64_t links = 0;
  bool https = false;
  bool multi_link = false;
};
// "QUIC ×8", "HTTPS · 2×4".
std::string speedtest_transport_label(const SpeedtestHistoryEntry& e);
// Column 1 label, 2 download, 3 upload, 4 round-trip time, anything else the time.
bool speedtest_history_less(const SpeedtestHistoryEntry& a, const SpeedtestHistoryEntry& b, uint8_t column,
                            bool descending);
// The text without the white space at its ends.
std::string trimmed(std::string_view text);
// An outsider's text as it may be drawn or notified: controls, direction and zero-width marks
// dropped, at most 256 characters.
std::string clean_outside_text(std::string_view text);
// A duration to come in its largest whole unit: "45s", "12m", "3h", "2d" (below 0: "0s").
std::string format_remaining(int64_t seconds);
// A Unix time as "YYYY-MM-DD HH:MM" in UTC, for any 64-bit value.
std::string format_date_time(int64_t unix_seconds);

}  // namespace vorna::app
