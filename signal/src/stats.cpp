/*
 * Builds the stats message from a report. Empty strings, zero numbers and an empty rung list are
 * left out, but bytes is written even when 0.
 */
#include <vorna/signal/stats.hpp>

namespace vorna::signal {

Value stats_payload(const StatsReport& report) {
  Value o = Value::object();
  if (!report.transport.empty()) o["transport"] = report.transport;
  o["bytes"] = report.bytes;
  if (report.files != 0) o["files"] = report.files;
  if (!report.rungs.empty()) {
    Value rungs = Value::array();
    for (const auto& r : report.rungs) {
      Value x = Value::object();
      if (!r.rung.empty()) x["rung"] = r.rung;
      if (r.ms != 0) x["ms"] = r.ms;
      if (!r.err.empty()) x["err"] = r.err;
      // A rung with nothing to report is still added, as an empty object, so the array keeps one
      // entry per rung in the report's order.
      rungs.push_back(std::move(x));
    }
    o["rungs"] = std::move(rungs);
  }
  return o;
}

Envelope stats_envelope(std::string code, std::optional<SignalRole> role, const StatsReport& report) {
  return Envelope{MessageType::Stats, std::move(code), role, stats_payload(report)};
}

}  // namespace vorna::signal
