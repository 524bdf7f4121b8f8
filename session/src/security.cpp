#include "vorna/session/security.hpp"

#include "vorna/transport/trust/pq_policy.hpp"

namespace vorna::session {

namespace pq = core::pq;

std::optional<uint8_t> security_level_from_word(std::string_view word) {
  if (word == "simple") return kLevelSimple;
  if (word == "standard") return kLevelStandard;
  if (word == "paranoid") return kLevelParanoid;
  return std::nullopt;
}

uint8_t parse_pq_mode(std::string_view text) { return transport::parse_pq_mode(text); }

size_t pq_slot_of_mode(uint8_t mode) {
  switch (mode) {
    case pq::kPrefer: return 1;
    case pq::kRequire: return 2;
    default: return 0;
  }
}

uint8_t pq_mode_of_slot(size_t slot) {
  switch (slot) {
    case 1: return pq::kPrefer;
    case 2: return pq::kRequire;
    default: return pq::kOff;
  }
}

SecurityPolicy::SecurityPolicy(uint8_t env_pq, core::PqModeContext& published)
    : env_pq_(env_pq), published_(published) {}

SecurityPolicy& SecurityPolicy::process() {
  static SecurityPolicy policy(transport::pq_env_mode(), core::PqModeContext::process());
  return policy;
}

void SecurityPolicy::set_security_level(uint8_t level) {
  {
    std::unique_lock lk(level_m_);
    level_ = level;
  }
  std::lock_guard lk(pq_m_);
  compute_effective_pq_mode();
}

uint8_t SecurityPolicy::security_level() const {
  std::shared_lock lk(level_m_);
  return level_;
}

bool SecurityPolicy::strict_security() const {
  if (enforce_verification()) return true;
  return security_level() == kLevelParanoid;
}

void SecurityPolicy::set_pq_setting(uint8_t mode) {
  std::lock_guard lk(pq_m_);
  pq_.stored = mode;
  compute_effective_pq_mode();
}

void SecurityPolicy::apply_pq_setting_word(std::string_view word) {
  uint8_t mode = parse_pq_mode(word);
  if (mode != pq::kNotSet) set_pq_setting(mode);
}

uint8_t SecurityPolicy::pq_setting() const {
  std::lock_guard lk(pq_m_);
  return pq_.stored;
}

uint8_t SecurityPolicy::pq_mode_acquire() {
  std::lock_guard lk(pq_m_);
  uint8_t mode = compute_effective_pq_mode();
  ++pq_.live[pq_slot_of_mode(mode)];
  return mode;
}

void SecurityPolicy::pq_mode_release(uint8_t mode) {
  std::lock_guard lk(pq_m_);
  uint64_t& c = pq_.live[pq_slot_of_mode(mode)];
  if (c > 0) --c;
  compute_effective_pq_mode();
}

uint8_t SecurityPolicy::effective_pq_mode() const {
  uint8_t m = current_pq_mode();
  if (m == pq::kRequire || m == pq::kOff) return m;
  if (m == pq::kNotSet && (env_pq_ == pq::kRequire || env_pq_ == pq::kOff)) return env_pq_;
  return pq::kPrefer;
}

std::array<uint64_t, 3> SecurityPolicy::live_counters() const {
  std::lock_guard lk(pq_m_);
  return pq_.live;
}

uint8_t SecurityPolicy::compute_effective_pq_mode() {
  uint8_t level = security_level();
  uint8_t base = level == kLevelParanoid ? pq::kRequire : env_pq_ != pq::kNotSet ? env_pq_ : pq_.stored;
  std::optional<size_t> strongest;
  for (size_t slot : {size_t{2}, size_t{1}, size_t{0}}) {
    if (pq_.live[slot] != 0) {
      strongest = slot;
      break;
    }
  }
  uint8_t effective = base;
  if (strongest && base != pq::kRequire) {
    if (base == pq::kPrefer) {
      if (*strongest == 2) effective = pq::kRequire;
    } else if (*strongest == 1 || *strongest == 2) {
      effective = pq_mode_of_slot(*strongest);
    }
  }
  published_.set(effective);
  return effective;
}

PqHold PqHold::acquire(SecurityPolicy& policy) {
  PqHold h;
  h.mode_ = policy.pq_mode_acquire();
  h.policy_ = &policy;
  return h;
}

PqHold& PqHold::operator=(PqHold&& o) noexcept {
  if (this != &o) {
    release();
    policy_ = o.policy_;
    mode_ = o.mode_;
    o.policy_ = nullptr;
  }
  return *this;
}

void PqHold::release() {
  if (policy_ == nullptr) return;
  SecurityPolicy* p = policy_;
  policy_ = nullptr;
  p->pq_mode_release(mode_);
}

void set_security_level(uint8_t level) { SecurityPolicy::process().set_security_level(level); }
bool strict_security() { return SecurityPolicy::process().strict_security(); }
void set_pq_setting(uint8_t mode) { SecurityPolicy::process().set_pq_setting(mode); }
uint8_t pq_mode_acquire() { return SecurityPolicy::process().pq_mode_acquire(); }
void pq_mode_release(uint8_t mode) { SecurityPolicy::process().pq_mode_release(mode); }
void set_enforce_verification(bool on) { SecurityPolicy::process().set_enforce_verification(on); }

}  // namespace vorna::session
