#pragma once
// Command-line flags every session-running tool takes: the transport, the route policy, bonded
// addresses, LAN mode, the peer wait and the security level.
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

}  // namespace vorna::sessiontool
