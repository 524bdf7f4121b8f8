#include "vorna/session/retry.hpp"

#include <algorithm>
#include <limits>

#include "vorna/core/classify.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::session {

using std::chrono::milliseconds;

bool version_refused(std::string_view error_text) {
  const auto kind = core::classify_error_text(error_text);
  return kind == core::FailureKind::VersionMismatch ||
         (kind == core::FailureKind::Signal && signal::upgrade_notice().has_value());
}

bool retryable_failure(std::string_view error_text) {
  using K = core::FailureKind;
  switch (core::classify_error_text(error_text)) {
    case K::Signal: return !version_refused(error_text);
    case K::ConnectionLost:
    case K::Timeout:
    case K::Quic:
    case K::PeerError:
    case K::PeerGone:
    case K::IncompleteTransfer:
    case K::ControlStream:
    case K::Eof:
    case K::RateLimited:
      return true;
    default:
      return false;
  }
}

ReconnectPolicy live_policy(const ReconnectPolicy& runner, bool peer_mobile) {
  return peer_mobile && runner == kDefaultReconnectPolicy ? kMobileReconnectPolicy : runner;
}

std::optional<milliseconds> live_peer_wait(std::optional<milliseconds> wait, const ReconnectPolicy& live,
                                           bool peer_mobile) {
  if (peer_mobile && live.give_up_after.count() > 0 && (!wait || *wait < live.give_up_after)) return live.give_up_after;
  return wait;
}

bool may_retry(const ReconnectPolicy& p, uint32_t attempt, std::chrono::steady_clock::duration since_first_failure) {
  if (p.max_attempts != 0 && attempt >= p.max_attempts) return false;
  return p.give_up_after.count() == 0 || since_first_failure < p.give_up_after;
}

milliseconds backoff_pause(const ReconnectPolicy& p, uint32_t attempt, uint64_t random) {
  const uint32_t exponent = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  const uint64_t base = uint64_t(std::max<int64_t>(p.base_delay.count(), 0));
  const uint64_t cap = uint64_t(std::max<int64_t>(p.max_delay.count(), 0));
  const uint64_t scale = uint64_t{1} << exponent;
  const uint64_t grown = base > std::numeric_limits<uint64_t>::max() / scale ? std::numeric_limits<uint64_t>::max()
                                                                             : base * scale;
  const uint64_t d = std::min(cap, grown);
  if (d == 0) return milliseconds(0);
  const uint64_t half = d / 2;
  return milliseconds(int64_t(half + random % (half + 1)));
}

std::optional<LastPathHint> next_path_hint(const std::optional<LastPathHint>& used, const LastPathHint& landed) {
  if (used && used->transport == landed.transport && used->relayed == landed.relayed) return std::nullopt;
  return landed;
}

}  // namespace vorna::session
