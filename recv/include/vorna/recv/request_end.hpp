#pragma once
// The end of a numbered request: after the request's files were handled, the receiver waits
// for the sender's SelectEnd carrying the same number.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "vorna/base/result.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

inline constexpr std::chrono::seconds kRequestEndWait{60};

// The "req" of a SelectEnd payload: an object whose "req" (given once) is an unsigned 64-bit
// number, other keys ignored, or a one-element array; nothing when it does not read.
std::optional<uint64_t> read_select_end_req(std::span<const uint8_t> payload);

// Waits for SelectEnd {req: expected} on the control-frame channel. Frames passed over are
// dropped: another request's SelectEnd or an unreadable one, a ProtoError "paused", anything
// else. Fails with the ProtoError's text for any other ProtoError, with "connection lost: the
// sender went away before the request ended" when the channel closes, and with "connection
// lost: the sender did not close the request" once `wait` has passed since the call began.
rt::Task<Result<void>> await_request_outcome(rt::Receiver<wire::ControlFrame>& frames, uint64_t expected,
                                             std::chrono::milliseconds wait = kRequestEndWait);

}  // namespace vorna::recv
