/*
 * Resets the live display between phases and supplies the upload bytes.
 */
#include "vorna/speedtest/records.hpp"

#include <vector>

#include "vorna/crypto/blake3.hpp"
#include "vorna/speedtest/labels.hpp"

namespace vorna::speedtest {

void set_live_phase(SpeedtestLive& live, SpeedtestPhase phase) {
  // One lock covers both fields, so a reader holding it can't see the old rate under the new
  // phase.
  std::lock_guard lk(live.m);
  live.phase = phase;
  live.live_bps = 0;
}

std::span<const uint8_t> speedtest_payload() {
  // Built once on first use, so the returned span stays valid across calls.
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> p(kPayloadSize);
    crypto::Blake3::derive_key(labels::kUploadPayload).finalize(p);
    return p;
  }();
  return payload;
}

}  // namespace vorna::speedtest
