#pragma once
// The speed-test history as the CSV file the screen exports ("vorna-speedtest.csv"): a header
// line, then one line per report in list order (newest first), "\n" line ends.
//
// Texts that come from the server (its name, the link names) are quoted with their double
// quotes doubled; a text that begins with "=", "+", "-" or "@" gets a leading "'" inside the
// quotes, so that no spreadsheet reads it as a formula. my_ip is written only when it is an
// address (the run never stores anything else there).
#include <string>
#include <string_view>
#include <vector>

#include "vorna/speedtest/records.hpp"

namespace vorna::speedtest {

inline constexpr std::string_view kHistoryCsvHeader =
    "date_time,server,transport,streams,seconds,vizezaradare,links,my_ip,ping_ms,download_mbps,upload_mbps,"
    "per_link_mbps";

// A text field as the export quotes it.
std::string csv_quoted(std::string_view text);
// A number rounded to `decimals` (0..2) in fixed-point form, ties to even.
std::string fixed_decimals(double v, int decimals);
// The local date and time "%Y-%m-%d %H:%M:%S" of Unix milliseconds; empty outside the calendar.
std::string format_timestamp(uint64_t unix_ms);

std::string speedtest_history_csv(const std::vector<SpeedtestReport>& history);

}  // namespace vorna::speedtest
