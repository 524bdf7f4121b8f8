#include "vorna/app/screens/speedtest.hpp"

namespace vorna::app {

SpeedtestResultCard speedtest_result_card(const ToolsState& tools) {
  if (tools.test_running) return SpeedtestResultCard::Running;
  if (tools.test_phase == 6 && tools.test_failure) return SpeedtestResultCard::Failure;
  if (tools.test_result) return SpeedtestResultCard::Results;
  return SpeedtestResultCard::None;
}

}  // namespace vorna::app
