#pragma once
// The Speed test overlay's state, and which result card its network tab shows.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorna::app {

// The last finished network test.
struct SpeedtestResultView {
  double download_bps = 0, upload_bps = 0;
  std::optional<double> ping_ms;
  std::string server;
};

struct ToolsState {
  uint8_t selected_tab = 0;  // 0 network, 1 hardware
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The network test: whether one runs, its phase (1 connecting, 2 ping, 3 download, 4 upload,
  // 5 done, 6 failed), the failure and the last result.
  bool test_running = false;
  uint8_t test_phase = 0;
  std::optional<std::string> test_failure;
  std::optional<SpeedtestResultView> test_result;
};

enum class SpeedtestResultCard : uint8_t { None, Running, Failure, Results };
// While a test runs its progress; else a failure with its text; else the results; else none.
SpeedtestResultCard speedtest_result_card(const ToolsState& tools);
// Width of the results card: at least 240, the available width less 60 when that is more.
inline float speedtest_results_width(float available) { return available - 60 > 240 ? available - 60 : 240; }

}  // namespace vorna::app
