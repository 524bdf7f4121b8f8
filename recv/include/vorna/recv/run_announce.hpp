#pragma once
// The announcement of a run of small files (LaneFiles): a strict reader that turns the record
// into the ActiveRun the run receive walks, or into the refusal to send back.
#include <cstdint>
#include <deque>
#include <span>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/proto.hpp"

namespace vorna::recv {

// The run announced last: the catalog indices still to come (front = next), the stream tag
// of the run's data stream, whether LaneDone answers may be packed, and the chunk codec.
struct ActiveRun {
  std::deque<uint64_t> files;
  core::FileNonce tag{};
  bool packed = false;
  uint8_t codec = core::kCodecNone;
  bool operator==(const ActiveRun&) const = default;
};

inline constexpr size_t kMaxRunFiles = 4096;

// Reads a LaneFiles payload, as an object (keys case-sensitive, unknown ones ignored, none
// twice) or as an array in the order version, transferId, fileNonce, codec, files, packed
// (packed may be left off). The refusal is the ProtoError to send, in the order: malformed
// record, version other than 2, unreadable stream tag, not 1 ..= 4096 strictly ascending
// files.
tl::expected<ActiveRun, core::ProtoError> read_run_announcement(std::span<const uint8_t> payload);

}  // namespace vorna::recv
