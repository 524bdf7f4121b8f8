#pragma once
// What the session-running tools share on their command line: the flags for the transport, the
// route policy, bonded addresses, LAN mode, the peer wait and the security level, and the end of
// a run.
#include <cstdint>
#include <functional>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/session/records.hpp>

namespace vorna::sessiontool {

// Takes `flag` (reading its value through `value` when it has one) into `s` or `level`: true when
// it was one of these flags, false when not, an error for a bad value.
Result<bool> take_road_flag(std::string_view flag, const std::function<Result<std::string_view>()>& value,
                            session::SessionOptions& s, uint8_t& level);

// The exit code of a run: 0, or 1 after "TOOL: TEXT" (the error's text cleaned) on stderr.
int exit_code_of(std::string_view tool, const Result<void>& r);

}  // namespace vorna::sessiontool
