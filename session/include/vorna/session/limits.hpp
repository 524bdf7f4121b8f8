#pragma once
// Every fixed time limit and count of session establishment in one record, so tests shorten
// them without changing the code. The defaults are the product's values.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vorna/session/https_limits.hpp"
#include "vorna/session/quic_config.hpp"

namespace vorna::session {

using std::chrono::milliseconds;

// Waiting for the peer in the room, and the room keeper.
struct RoomLimits {
  milliseconds peer_wait{20000};        // when SessionOptions::peer_wait is absent
  uint32_t max_assignments = 2;         // sub-room assignments followed; the next one fails
  milliseconds retry_pause{250};        // "already in use": every receiver retry, a sender's first ones
  uint32_t short_retries = 8;           // a sender's retries at retry_pause
  milliseconds long_retry_pause{1000};  // a sender's later retries
  milliseconds keeper_pause{500};       // room keeper, before joining again
};

// The phase walk of both sides.
struct WalkLimits {
  milliseconds announce_wait{45000};  // receiver: the sender's announcement, per join
  milliseconds rung_pause{2000};      // before every rung but the first; receiver after a failure
  size_t held_back_events = 256;      // receiver: events kept while waiting for the announcement
  size_t retained_outcomes = 8;       // RungOutcome records kept per walk
};

// Choosing the road.
struct EstablishLimits {
  milliseconds lan_peer_wait{30000};     // LAN discovery when SessionOptions::peer_wait is absent
  milliseconds auto_https_budget{8000};  // VORNA_AUTO_HTTPS_BUDGET_MS unset or unusable
  milliseconds https_budget{5000};       // each phase of the explicit HTTPS transport
};

struct SessionLimits {
  RoomLimits room;
  WalkLimits walk;
  EstablishLimits establish;
  QuicIceLimits quic;    // the QUIC-over-ICE and relay attempts
  HttpsLimits https;     // the TLS-over-TCP attempts
};

}  // namespace vorna::session
