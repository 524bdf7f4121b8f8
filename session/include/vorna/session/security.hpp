#pragma once
// Process-wide policy every session reads: the user's security level (when the security code
// must be confirmed, whether this side asks the peer to confirm too) and the effective
// post-quantum key-exchange policy. The effective policy is the stronger of the base mode
// (level 2 forces require; else VORNA_PQ; else the stored setting) and the strongest mode a
// running session holds, in the order off < prefer < require; it is published in the core
// policy byte that the TLS configurations and the offers read.
//
// Locks: the policy mutex may take the level lock inside it, never the other way round; both
// are held for a few instructions only.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "vorna/core/pq_mode.hpp"

namespace vorna::session {

inline constexpr uint8_t kLevelSimple = 0;
inline constexpr uint8_t kLevelStandard = 1;
inline constexpr uint8_t kLevelParanoid = 2;

// "simple" 0, "standard" 1, "paranoid" 2, compared exactly; none for any other word.
std::optional<uint8_t> security_level_from_word(std::string_view word);

// Trims white space, folds ASCII case: "on"/"auto"/"prefer" 0; "only"/"strict"/"require"/
// "required" 1; "off"/"none"/"classical" 2; anything else 255.
uint8_t parse_pq_mode(std::string_view text);

// Counter slot of a mode (0 to 1, 1 to 2, 2 to 0) and back.
size_t pq_slot_of_mode(uint8_t mode);
uint8_t pq_mode_of_slot(size_t slot);

// The post-quantum state behind the policy mutex: running sessions by the slot of the mode
// they hold, and the user's stored setting.
struct PqPolicyState {
  std::array<uint64_t, 3> live{};
  uint8_t stored = core::pq::kPrefer;
};

class SecurityPolicy {
 public:
  // env_pq: the VORNA_PQ byte (255 when unset); published: where the effective mode goes.
  explicit SecurityPolicy(uint8_t env_pq, core::PqModeContext& published);
  // The process's policy: VORNA_PQ read on first use, the core policy byte published to.
  static SecurityPolicy& process();

  void set_security_level(uint8_t level);
  uint8_t security_level() const;
  void set_enforce_verification(bool on) { enforce_.store(on, std::memory_order_relaxed); }
  bool enforce_verification() const { return enforce_.load(std::memory_order_relaxed); }
  // enforce_verification, or level 2.
  bool strict_security() const;

  void set_pq_setting(uint8_t mode);
  // A settings word for the pq key; one that parses to 255 leaves the setting as it is.
  void apply_pq_setting_word(std::string_view word);
  uint8_t pq_setting() const;

  // Counts a running session under the effective mode and returns that mode.
  uint8_t pq_mode_acquire();
  // Once per acquire, with its mode; a counter at 0 stays 0.
  void pq_mode_release(uint8_t mode);

  // The published byte (255 before the first computation).
  uint8_t current_pq_mode() const { return published_.get(); }
  // What a reader uses: the published mode, or before any computation VORNA_PQ when it is
  // require or off, else prefer.
  uint8_t effective_pq_mode() const;
  std::array<uint64_t, 3> live_counters() const;
  uint8_t env_pq() const { return env_pq_; }

 private:
  // With the policy mutex held: the stronger of the base mode and the strongest mode a running
  // session holds, published and returned.
  uint8_t compute_effective_pq_mode();

  mutable std::shared_mutex level_m_;
  uint8_t level_ = kLevelStandard;
  std::atomic<bool> enforce_{false};
  mutable std::mutex pq_m_;
  PqPolicyState pq_;
  const uint8_t env_pq_;
  core::PqModeContext& published_;
};

// One session's hold on the post-quantum policy: acquired on construction through
// pq_mode_acquire, released exactly once when dropped (also on cancellation) or released early.
class PqHold {
 public:
  PqHold() = default;
  static PqHold acquire(SecurityPolicy& policy = SecurityPolicy::process());
  PqHold(PqHold&& o) noexcept : policy_(o.policy_), mode_(o.mode_) { o.policy_ = nullptr; }
  PqHold& operator=(PqHold&& o) noexcept;
  PqHold(const PqHold&) = delete;
  PqHold& operator=(const PqHold&) = delete;
  ~PqHold() { release(); }

  bool held() const { return policy_ != nullptr; }
  uint8_t mode() const { return mode_; }
  void release();

 private:
  SecurityPolicy* policy_ = nullptr;
  uint8_t mode_ = core::pq::kNotSet;
};

// The process policy's operations.
void set_security_level(uint8_t level);
bool strict_security();
void set_pq_setting(uint8_t mode);
uint8_t pq_mode_acquire();
void pq_mode_release(uint8_t mode);
void set_enforce_verification(bool on);

}  // namespace vorna::session
