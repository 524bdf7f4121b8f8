#pragma once
// The cloud speed probe: one stream against several, up and down, stored per server in the
// uploads journal, where it steers later uploads. Its remote scratch folder is named for the
// run, so nothing of the user's is touched.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorna/cloud/download.hpp"

namespace vorna::cloud {

struct SpeedtestOutcome {
  uint64_t mb = 0;
  uint64_t parallel = 0;
  double single_up_bps = 0, parallel_up_bps = 0, single_down_bps = 0, parallel_down_bps = 0;
  std::optional<std::string> protocol{};
  std::optional<double> quic_up_bps{};
};

using PhaseCallback = std::function<void(std::string_view phase)>;

// The payload size after a calibration upload of `bytes` taking `secs`: five seconds' worth,
// within 2..32 MiB.
uint64_t probe_payload_size(uint64_t bytes, double secs);

rt::Task<CloudResult<SpeedtestOutcome>> cloud_speedtest(const CloudClient& client, std::size_t streams, PhaseCallback phase);

}  // namespace vorna::cloud
