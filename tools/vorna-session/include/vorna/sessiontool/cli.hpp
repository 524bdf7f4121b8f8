#pragma once
// What the session-running tools share on their command line: the flags for the transport, the
// route policy, bonded addresses, LAN mode, the peer wait and the security level, and the end of
// a run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/session/records.hpp>
#include <vorna/session/sas_gate.hpp>

namespace vorna::sessiontool {

// Takes `flag` (reading its value through `value` when it has one) into `s` or `level`: true when
// it was one of these flags, false when not, an error for a bad value.
Result<bool> take_road_flag(std::string_view flag, const std::function<Result<std::string_view>()>& value,
                            session::SessionOptions& s, uint8_t& level);

// The next line of stdin, none at its end. The read runs on a thread of its own: a wait given
// up (the peer left while a question was open) leaves no read behind that holds the run's end,
// and the next caller takes over the read still open. A line that comes while nobody waits
// answered a question no longer asked and is dropped.
rt::Task<std::optional<std::string>> read_stdin_line();

// The code check on stdin: prints "sas-confirm DIGITS" and takes a "yes" line as a match.
rt::Task<bool> ask_sas_on_stdin(session::SasPrompt prompt);

// The exit code of a run: 0, or 1 after "TOOL: TEXT" (the error's text cleaned) on stderr.
int exit_code_of(std::string_view tool, const Result<void>& r);

}  // namespace vorna::sessiontool
