#pragma once
// The process-wide post-quantum policy byte: session establishment stores the effective policy,
// the peer TLS configurations and the signaling offer read it.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace vorna::core {

namespace pq {
inline constexpr uint8_t kPrefer = 0;
inline constexpr uint8_t kRequire = 1;
inline constexpr uint8_t kOff = 2;
inline constexpr uint8_t kNotSet = 255;
}  // namespace pq

// The policy byte a word names, after trimming Unicode white space and lower-casing ASCII:
// "on"/"auto"/"prefer" 0; "only"/"strict"/"require"/"required" 1; "off"/"none"/"classical" 2;
// anything else (the empty text too) 255.
uint8_t parse_pq_word(std::string_view text);

// The effective policy byte. The process has one, which the free functions use; a test may
// make its own.
class PqModeContext {
 public:
  static PqModeContext& process();
  uint8_t get() const { return mode_.load(std::memory_order_relaxed); }
  void set(uint8_t mode) { mode_.store(mode, std::memory_order_relaxed); }

 private:
  std::atomic<uint8_t> mode_{pq::kNotSet};
};

// The effective policy byte (initially 255, not set). Read without a lock.
uint8_t pq_mode();
// Stores the effective policy; session establishment computes it and calls this.
void set_pq_mode(uint8_t mode);

}  // namespace vorna::core
