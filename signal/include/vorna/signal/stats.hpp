#pragma once
// The usage statistics message of a session.
//
// Written payload (keys in byte order): "bytes" always, "files" when not 0, "rungs" when the
// list is not empty (one object per rung: "err" when not empty, "ms" when not 0, "rung" when
// not empty), "transport" when not empty.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorna/signal/message.hpp>

namespace vorna::signal {

struct RungOutcome {
  std::string rung;  // the rung's name
  uint64_t ms = 0;   // milliseconds the connection ladder recorded for it
  std::string err;   // the error text recorded for it
  bool operator==(const RungOutcome&) const = default;
};

struct StatsReport {
  std::string transport;
  uint64_t bytes = 0;
  uint32_t files = 0;
  std::vector<RungOutcome> rungs;
  bool operator==(const StatsReport&) const = default;
};

Value stats_payload(const StatsReport& report);
// "stats" envelope with the session's code and role.
Envelope stats_envelope(std::string code, std::optional<SignalRole> role, const StatsReport& report);

}  // namespace vorna::signal
