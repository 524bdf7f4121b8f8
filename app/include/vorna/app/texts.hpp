#pragma once
// Texts built from transfer records: the key-exchange group names, the post-quantum tooltip and
// the one-line statistics of a finished file.
#include <cstdint>
#include <optional>
#include <string>

#include "vorna/transport/trust/groups.hpp"

namespace vorna::app {

// One finished file as the statistics lines see it.
struct FinishedFileRecord {
  std::string name = {};
  std::string path = {};
  std::string kx_group = {};
  int64_t size = 0;
  int64_t moved = 0;
  int64_t resumed = 0;       // bytes already present when the file started
  int64_t duration_ms = 0;
  double avg_rate = 0;       // bytes per second
  double peak_rate = 0;
  int64_t extra = 0;
  int64_t end_ms = 0;
  uint32_t attempts = 1;
  bool sent = false;
  bool pq = false;
};

using transport::kx_group_name;
std::string pq_tooltip(std::optional<uint16_t> group);
std::string transfer_stats_line(const FinishedFileRecord& r);
std::string transfer_stats_line_short(const FinishedFileRecord& r);

}  // namespace vorna::app
