#pragma once
// The vorna-session program: its command line and its run.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/session/records.hpp>

namespace vorna::sessiontool {

struct Options {
  std::string signal_url;
  std::string code;
  uint8_t role = session::kRoleSender;
  session::SessionOptions session;
  uint8_t level = 1;       // security level for the code check
  bool ask_sas = false;    // ask on stdin whether the codes match (also when the level would not)
  uint64_t bytes = 1 << 20;
  bool reconnect = false;  // after the stream, connect again to the same peer and repeat it
  bool timing = false;     // print when each connect began and ended
  std::chrono::seconds timeout{120};
  bool help = false;
};

Result<Options> parse_command_line(std::span<const std::string_view> args);
std::string usage_text();

// "quic-direct", "https-direct" (with "-v6" on native IPv6), "https-relay", "quic-turn",
// "ws-relay".
std::string route_label(const session::SessionLink& link);
// "ice:Timeout,https:ok"; "-" for none.
std::string rungs_text(const std::vector<session::RungOutcome>& rungs);

// When a connect began and when it had its link.
struct Span {
  std::chrono::system_clock::time_point start, end;
};
// "timing START END ice=3012 https=140": the span in microseconds since 1970, then each
// phase tried with its milliseconds.
std::string timing_text(const Span& span, const std::vector<session::RungOutcome>& rungs);

int run(const Options& o);

}  // namespace vorna::sessiontool
