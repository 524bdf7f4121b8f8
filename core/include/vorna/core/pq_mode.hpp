#pragma once
// The process-wide post-quantum policy byte: session establishment stores the effective policy,
// the peer TLS configurations and the signaling offer read it.
#include <cstdint>

namespace vorna::core {

namespace pq {
inline constexpr uint8_t kPrefer = 0;
inline constexpr uint8_t kRequire = 1;
inline constexpr uint8_t kOff = 2;
inline constexpr uint8_t kNotSet = 255;
}  // namespace pq

// The effective policy byte (initially 255, not set). Read without a lock.
uint8_t pq_mode();
// Stores the effective policy; session establishment computes it and calls this.
void set_pq_mode(uint8_t mode);

}  // namespace vorna::core
