#include "vorna/core/pq_mode.hpp"

#include <atomic>

namespace vorna::core {
namespace {

std::atomic<uint8_t> g_pq_mode{pq::kNotSet};

}  // namespace

uint8_t pq_mode() { return g_pq_mode.load(std::memory_order_relaxed); }
void set_pq_mode(uint8_t mode) { g_pq_mode.store(mode, std::memory_order_relaxed); }

}  // namespace vorna::core
