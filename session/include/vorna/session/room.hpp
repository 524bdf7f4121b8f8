#pragma once
// Meeting the peer in the signaling room before any transport is tried.
//
// wait_for_peer_join: joining -> waiting for the peer -> (pausing before a retry -> joining)
// -> done. It follows up to two sub-room assignments, and retries the server's "already in
// use" refusal (every time for a receiver; for a sender only when this process held the room
// within the last minute) until the next pause would reach the overall deadline, which is
// fixed when the call starts. The per-event wait restarts after every event it drops.
//
// room_keeper: joining -> holding (reading and dropping events) -> pausing -> joining, until
// dropped; it keeps a receiver's presence in a room.
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/limits.hpp"
#include "vorna/session/records.hpp"
#include "vorna/signal/message.hpp"

namespace vorna::session {

inline constexpr std::string_view kPeerWaitTimedOut = "timed out waiting for peer";
inline constexpr std::string_view kSignalClosedBeforePeer = "signal closed before peer joined";
inline constexpr std::string_view kTooManyReassignments = "signal: too many sub-room reassignments";

signal::SignalRole signal_role(uint8_t role);

// The joined session (registered as this process's room) and the room finally joined.
rt::Task<Result<JoinedRoom>> wait_for_peer_join(std::string url, std::string room, SessionOptions options,
                                                uint8_t role, RoomLimits limits = {});

// Never ends on its own.
rt::Task<void> room_keeper(std::string url, std::string room, RoomLimits limits = {});

}  // namespace vorna::session
