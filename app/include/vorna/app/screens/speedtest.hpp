#pragma once
// The Speed test overlay's state.
#include <atomic>
#include <cstdint>
#include <memory>

namespace vorna::app {

struct ToolsState {
  uint8_t selected_tab = 0;  // 0 network, 1 hardware
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vorna::app
