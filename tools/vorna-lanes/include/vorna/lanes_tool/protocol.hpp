#pragma once
// The test protocol of vorna-lanes over one lane connection. All integers are big-endian.
//
// Control stream (control frames):
//   dialler  Hello(plan)            listener answers Hello(plan) unchanged
//   ... the data lanes run ...
//   listener Ack(lane report) once per lane, then Done(totals), or ProtoError(text)
//   dialler  Done(totals); then both ends finish the stream
//
// Every data lane carries, in each direction, one LaneFiles frame (lane id, byte count), the
// bytes in chunk frames without the flag byte (chunk index = sequence number, BLAKE3 of the
// chunk), and the end of the stream. Every chunk starts with a 16-byte stamp (lane id,
// direction, sequence number); the rest is pseudo-random bytes both sides derive from the
// plan's seed, so the receiver checks both the hash and every byte.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::lanes_tool {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kStampSize = 16;

// Which way bytes go on a lane.
enum class Direction : uint8_t { Up = 0 /* dialler to listener */, Down = 1 /* listener to dialler */ };

struct TestPlan {
  uint32_t lanes = 1;
  uint64_t bytes = 0;  // per lane, dialler to listener; the same back when reverse
  uint32_t chunk = 1u << 20;
  bool reverse = false;
  uint64_t seed = 0;
  uint64_t bytes_in_direction(Direction d) const { return d == Direction::Up || reverse ? bytes : 0; }
  bool operator==(const TestPlan&) const = default;
};

struct LaneHeader {
  uint32_t lane = 0;
  uint64_t bytes = 0;
  bool operator==(const LaneHeader&) const = default;
};

// What one direction of a lane carried: its byte count and the BLAKE3 over the chunk hashes in
// order.
struct LaneReport {
  uint32_t lane = 0;
  uint64_t bytes = 0;
  crypto::Blake3Hash digest{};
  bool operator==(const LaneReport&) const = default;
};

struct Totals {
  uint64_t bytes_in = 0;   // received by the side that writes the frame
  uint64_t bytes_out = 0;  // sent by it
  bool operator==(const Totals&) const = default;
};

std::vector<uint8_t> encode_plan(const TestPlan& p);
// Refuses another version, 0 or more than 64 lanes, a chunk size outside 1 KiB to 16 MiB and
// any other length.
Result<TestPlan> decode_plan(std::span<const uint8_t> b);
std::vector<uint8_t> encode_lane_header(const LaneHeader& h);
Result<LaneHeader> decode_lane_header(std::span<const uint8_t> b);
std::vector<uint8_t> encode_lane_report(const LaneReport& r);
Result<LaneReport> decode_lane_report(std::span<const uint8_t> b);
std::vector<uint8_t> encode_totals(const Totals& t);
Result<Totals> decode_totals(std::span<const uint8_t> b);

// The chunk-sized pseudo-random block of one lane and direction (the stamp bytes included but
// overwritten per chunk).
std::vector<uint8_t> lane_block(const TestPlan& plan, uint32_t lane, Direction d);

// Sends one direction of a lane: LaneFiles, the chunks, then finishes the stream.
rt::Task<Result<LaneReport>> send_lane(transport::PeerSend& send, const TestPlan& plan, uint32_t lane, Direction d);

// Reads the LaneFiles frame that opens a lane's direction.
rt::Task<Result<LaneHeader>> read_lane_header(rt::AsyncRead& recv);

// Reads the chunks of one direction announced by header and checks each (index, length, hash,
// stamp, bytes), then the end of the stream.
rt::Task<Result<LaneReport>> receive_lane(rt::AsyncRead& recv, const TestPlan& plan, const LaneHeader& header,
                                          Direction d);

}  // namespace vorna::lanes_tool
