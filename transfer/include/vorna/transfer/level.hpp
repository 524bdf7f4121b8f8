#pragma once
// The zstd level controller of one file's send: every 2 s it compares how fast the pipeline
// compresses, reads and sends, steps the level down when compression holds the transfer back
// and the network could go faster, and up again (never above the setting's level) when
// compression has headroom and the data compresses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::transfer {

int level_step_down(int current);  // next rung below; current itself when none applies
int level_step_up(int current);    // next rung above; current itself at the top

class LevelController {
 public:
  LevelController(int setting, int start_level, bool debug);
  int ceiling() const { return ceiling_; }
  int current() const { return current_; }
  // The first tick only records the counters; later ticks may return a new level.
  std::optional<int> tick(const StageValues& counters, double elapsed_s, uint64_t lanes);

 private:
  int ceiling_, current_;
  uint32_t since_change_ = 2;
  bool first_ = true, debug_;
  StageValues snap_{};
};

struct LevelShared {
  std::atomic<uint8_t> level{1};
  std::atomic<uint64_t> lanes_alive{0};
};

// Runs the controller on `shared` every `period` until cancelled; nothing when `on` is false.
// The caller spawns the task and aborts it at the file's end.
rt::Task<void> zstd_level_controller(ProgressHandle progress, std::shared_ptr<LevelShared> shared, int setting,
                                     std::chrono::milliseconds period = std::chrono::milliseconds(2000));
// With `automatic` set, the controller as a runtime task of its own (aborted when the handle
// is); none otherwise.
std::optional<rt::JoinHandle<void>> start_level_controller(bool automatic, const boost::asio::any_io_executor& ex,
                                                           ProgressHandle progress,
                                                           std::shared_ptr<LevelShared> shared, int setting);

}  // namespace vorna::transfer
