#pragma once
// The back-off of a driver that reconnects to the same peer after a transient failure: which
// failures are retried, when to give up, the randomised pause, the policy for a mobile peer,
// and the path hint carried from one connection to the next.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorna/session/records.hpp"

namespace vorna::session {

struct ReconnectPolicy {
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{20000};
  std::chrono::milliseconds give_up_after{0};  // 0: no time limit
  uint32_t max_attempts = 12;                  // 0: no limit; the first attempt counts
  bool operator==(const ReconnectPolicy&) const = default;
};

inline constexpr ReconnectPolicy kDefaultReconnectPolicy{};
inline constexpr ReconnectPolicy kMobileReconnectPolicy{std::chrono::milliseconds(1000), std::chrono::milliseconds(20000),
                                                        std::chrono::milliseconds(900000), 200};
// How long a driver waits for the peer in the room when nothing else is given.
inline constexpr std::chrono::milliseconds kDefaultPeerWait{30000};

// True for the failure kinds worth another connection: a lost, closed or reset connection,
// time-outs, QUIC, peer errors, a peer gone, an incomplete transfer, the control stream,
// signaling, end of stream and rate limits.
// A signaling error is not retried once the server has refused this program's version.
bool retryable_failure(std::string_view error_text);

// The failure is the server's refusal of this program's version (its text, or a signaling
// error while the server's upgrade notice is held): no later connect can succeed.
bool version_refused(std::string_view error_text);

// The policy in force after a connection: the mobile policy when the peer is mobile and the
// runner kept the default one, otherwise the runner's.
ReconnectPolicy live_policy(const ReconnectPolicy& runner, bool peer_mobile);
// The peer wait after a connection: raised to the live policy's time limit for a mobile peer
// when it is shorter or unset.
std::optional<std::chrono::milliseconds> live_peer_wait(std::optional<std::chrono::milliseconds> wait,
                                                        const ReconnectPolicy& live, bool peer_mobile);

// Whether attempt `attempt` (counted from 1) may be followed by another: attempts remain and
// the time since the first failure is within the limit.
bool may_retry(const ReconnectPolicy& p, uint32_t attempt, std::chrono::steady_clock::duration since_first_failure);

// The pause after failed attempt `attempt`: d = min(max_delay, base_delay × 2^min(attempt − 1, 20)),
// then d/2 + random mod (d/2 + 1) milliseconds.
std::chrono::milliseconds backoff_pause(const ReconnectPolicy& p, uint32_t attempt, uint64_t random);

// The hint the next attempt gets: none when this connection landed where the hint pointed,
// otherwise the path it landed on.
std::optional<LastPathHint> next_path_hint(const std::optional<LastPathHint>& used, const LastPathHint& landed);

}  // namespace vorna::session
