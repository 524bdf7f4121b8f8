#include "vorna/core/pq_mode.hpp"

namespace vorna::core {

PqModeContext& PqModeContext::process() {
  static PqModeContext c;
  return c;
}

uint8_t pq_mode() { return PqModeContext::process().get(); }
void set_pq_mode(uint8_t mode) { PqModeContext::process().set(mode); }

}  // namespace vorna::core
