#pragma once
// Helpers of the send-session tests: waiting on the runtime for a condition, and a burst of
// control frames written by hand, as a receiver flooding its control stream would.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send::test {

// Waits on the runtime, one millisecond at a time, until pred() holds; false only at a bound
// that a hang reaches.
template <class Pred>
rt::Task<bool> until(Pred pred) {
  for (int i = 0; i < 60'000 && !pred(); ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return pred();
}

// n frames of one type and payload, back to back.
inline std::vector<uint8_t> repeated_frames(wire::FrameType type, std::string_view json, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n * (wire::kFrameHeaderSize + json.size()));
  for (size_t i = 0; i < n; ++i) {
    out.push_back(uint8_t(type));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(json.size() >> shift));
    out.insert(out.end(), json.begin(), json.end());
  }
  return out;
}

}  // namespace vorna::send::test
