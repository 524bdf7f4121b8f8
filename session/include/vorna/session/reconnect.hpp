#pragma once
// Reconnecting to the same peer: the whole establishment again with the first connection's
// parameters and the hint of the last path, refusing a link whose peer certificate differs
// from the one seen before.
#include <optional>
#include <string>

#include "vorna/session/establish.hpp"

namespace vorna::session {

// "peer fingerprint changed on reconnect (expected {}, got {}) — aborting for safety"
std::string fingerprint_changed_text(std::string_view expected, std::string_view got);

rt::Task<Result<SessionLink>> reconnect_session(EstablishEnv env, SessionParams params,
                                                std::optional<LastPathHint> hint,
                                                std::optional<std::string> expected_fingerprint);

// The hint a link leaves for the next reconnect.
LastPathHint last_path_of(const SessionLink& link);

}  // namespace vorna::session
