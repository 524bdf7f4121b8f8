#pragma once
// vorna-signal: its command line, the line it prints for each event, how it words the end of a
// connection, and the run itself. Every text the server or the peer chose is shown cleaned of
// control, bidirectional and zero-width characters.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/signal/inbound.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signaltool {

struct Options {
  bool help = false;
  std::string url, code;
  std::optional<signal::SignalRole> role;
  bool tag = false, fanout = false, offer = false, commit = false, quiet_data = false;
  std::optional<std::string> candidate, token_file;
  uint64_t datagrams = 0, size = 1200, count = 0, seconds = 0;
  uint64_t dial_seconds = 10;  // the dial (and for --tag the server's first "limits") within this
};

// The arguments after the program name; nothing for a usage error.
std::optional<Options> parse_command_line(const std::vector<std::string_view>& args);
std::string usage_text();

// A text of the server's or the peer's as it is shown: cleaned, cut to 256 characters.
std::string shown(std::string_view text);

// The line printed for an event.
std::string describe(const signal::SignalEvent& e);

// What went wrong with a connection whose events have ended, or nothing for a clean end (a
// close frame without an error code, or an end the reader made itself).
std::optional<std::string> end_problem(const std::optional<signal::ReaderEnd>& end, uint64_t undecoded);

// Runs the tool; the process exit status.
int run(const Options& o);

}  // namespace vorna::signaltool
