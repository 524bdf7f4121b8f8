/*
 * Turns speed test reports into CSV text, a header line and then one row per report in the order
 * given. Free text goes through a quoting helper and rates are converted from bytes per second to
 * megabits. An empty history yields the header alone.
 */
#include "vorna/speedtest/history_csv.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vorna::speedtest {

// Quotes inside the text are doubled, and a leading =, +, - or @ gets an apostrophe so that a
// spreadsheet doesn't run the cell as a formula: =a"b becomes "'=a""b".
std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string fixed_decimals(double v, int decimals) {
  // NaN and infinity would otherwise print as words in a numeric column.
  if (!std::isfinite(v)) return "0";
  char buf[64];
  // printf rounds the exact binary value to nearest, ties to even.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string format_timestamp(uint64_t unix_ms) {
  const std::time_t t = std::time_t(unix_ms / 1000);
  std::tm tm{};
  // The time is local, and a failed conversion leaves the cell empty.
  if (!::localtime_r(&t, &tm)) return {};
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return {};
  return buf;
}

namespace {

// The input is in bytes per second: 12500000 * 8 / 1000000 gives 100.00.
std::string mbps(double bps, int decimals) { return fixed_decimals(bps * 8 / 1'000'000, decimals); }

}  // namespace

std::string speedtest_history_csv(const std::vector<SpeedtestReport>& history) {
  std::string out(kHistoryCsvHeader);
  out += '\n';
  for (const auto& r : history) {
    std::string names, per_link;
    for (size_t i = 0; i < r.links.size(); ++i) {
      if (i) {
        names += "+";
        per_link += " | ";
      }
      names += r.links[i].label;
      per_link += r.links[i].label + " down " + mbps(r.links[i].download_bps, 2) + " up " + mbps(r.links[i].upload_bps, 2);
    }
    // Text that isn't an IP address leaves the cell empty, so this value needs no quoting.
    const std::optional<std::string> ip = r.my_ip ? canonical_ip_text(*r.my_ip) : std::nullopt;
    out += format_timestamp(r.finished_at) + ",";
    out += csv_quoted(r.server) + ",";
    out += std::string(r.tls_plane ? "HTTPS" : "QUIC") + ",";
    out += std::to_string(r.streams) + ",";
    out += std::to_string(r.secs) + ",";
    out += std::string(r.vizezaradare ? "true" : "false") + ",";
    out += csv_quoted(names) + ",";
    out += ip.value_or("") + ",";
    out += (r.ping_ms ? fixed_decimals(*r.ping_ms, 1) : std::string()) + ",";
    out += mbps(r.download_bps, 2) + ",";
    out += mbps(r.upload_bps, 2) + ",";
    out += csv_quoted(per_link) + "\n";
  }
  return out;
}

}  // namespace vorna::speedtest
