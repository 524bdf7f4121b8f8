#pragma once
// The time limits of the TLS-over-TCP roads: the peer's offer and commitment waits, the
// receiver's listen phase, and the candidate probes and dials of the sender. The defaults are
// the real values; tests shorten them.
#include <chrono>
#include <cstddef>

#include "vorna/transport/lanes/lanes.hpp"

namespace vorna::session {

struct HttpsLimits {
  // wait_for_peer_offer: the wait for a first acceptable offer, and the settle window after one.
  std::chrono::milliseconds offer_wait{30'000};
  std::chrono::milliseconds offer_settle{120};
  // The wait for the peer's SAS commitment, and the resend period of the own one.
  std::chrono::milliseconds commit_wait{30'000};
  std::chrono::milliseconds commit_resend{1'000};
  // The receiver's listen phase (direct, through the relay) and its grace after the peer left.
  std::chrono::milliseconds direct_listen{25'000};
  std::chrono::milliseconds relay_listen{30'000};
  std::chrono::milliseconds peer_left_grace{5'000};
  // The sender's candidates: stagger between probe starts, one probe's connect, one lanes dial.
  std::chrono::milliseconds probe_stagger{300};
  std::chrono::milliseconds probe_connect{4'000};
  std::chrono::milliseconds lanes_dial{4'000};
  // The lane transport's own limits, handed to every dial and listener.
  transport::LaneSettings lanes{};
};

// Entries of a peer's address list that are looked at.
inline constexpr size_t kMaxAddressEntries = 8;

}  // namespace vorna::session
