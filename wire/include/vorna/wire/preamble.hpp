#pragma once
// The two preambles of the TLS-over-TCP transport. Both carry the 32-byte session token of
// one pairing attempt; multi-byte fields are big-endian.
//
// Lane preamble, 40 bytes, the first application data inside the TLS session of every lane:
//   "VRNT" | version 1 | kind (0 bidirectional, any other value send-only) | lane index u16 | token
// For kind 0, index 0 is the control connection and 1..65535 a data lane; for send-only lanes
// the index is the dialling side's own count and is not examined.
//
// Relay preamble, 38 bytes, plain text on the TCP connection to the rendezvous relay before any
// TLS byte:
//   "VRNR" | version 1 | role (0 dialling side, 1 listening side parked at the relay) | token
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::wire {

inline constexpr size_t kSessionTokenSize = 32;
using SessionToken = std::array<uint8_t, kSessionTokenSize>;

// ---------------------------------------------------------------- lane preamble

inline constexpr size_t kLanePreambleSize = 40;
inline constexpr std::string_view kLanePreambleMagic = "VRNT";
inline constexpr uint8_t kLanePreambleVersion = 1;
inline constexpr uint8_t kLaneKindBidi = 0;
inline constexpr uint8_t kLaneKindSendOnly = 1;

// The validation failures, checked in this order.
inline constexpr std::string_view kBadPreambleMagic = "bad preamble magic";
inline constexpr std::string_view kUnsupportedPreambleVersion = "unsupported preamble version";
inline constexpr std::string_view kPreambleTokenMismatch = "preamble token mismatch";

// What a lane is to the listener.
enum class LaneRole : uint8_t { Control, DataLane, SendOnly };

struct LanePreamble {
  uint8_t kind = kLaneKindBidi;
  uint16_t lane_index = 0;
  SessionToken token{};

  // Kind 0 index 0: the control connection; kind 0 otherwise: a data lane; any other kind:
  // a send-only lane.
  LaneRole role() const {
    if (kind != kLaneKindBidi) return LaneRole::SendOnly;
    return lane_index == 0 ? LaneRole::Control : LaneRole::DataLane;
  }
  bool operator==(const LanePreamble&) const = default;
};

using LanePreambleBytes = std::array<uint8_t, kLanePreambleSize>;

LanePreambleBytes encode_lane_preamble(const LanePreamble& p);

// Checks the magic, the version and then the token against the expected one (every byte,
// in constant time), stopping at the first failure: kBadPreambleMagic, kUnsupportedPreambleVersion
// (kind Unsupported) or kPreambleTokenMismatch.
Result<LanePreamble> check_lane_preamble(std::span<const uint8_t, kLanePreambleSize> bytes,
                                         const SessionToken& expected);

// ---------------------------------------------------------------- relay preamble

inline constexpr size_t kRelayPreambleSize = 38;
inline constexpr std::string_view kRelayPreambleMagic = "VRNR";
inline constexpr uint8_t kRelayPreambleVersion = 1;

enum class RelayRole : uint8_t { Dialler = 0, Listener = 1 };

struct RelayPreamble {
  RelayRole role = RelayRole::Dialler;
  SessionToken token{};
  bool operator==(const RelayPreamble&) const = default;
};

using RelayPreambleBytes = std::array<uint8_t, kRelayPreambleSize>;

RelayPreambleBytes encode_relay_preamble(const RelayPreamble& p);

// The relay's reading: the length, then magic, version and role in that order; the error
// names the first fault ("relay preamble of {n} bytes, expected 38", "bad relay preamble
// magic", "unsupported relay preamble version" (kind Unsupported), "bad relay role").
Result<RelayPreamble> parse_relay_preamble(std::span<const uint8_t> bytes);

}  // namespace vorna::wire
