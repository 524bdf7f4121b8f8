#pragma once
// Server limits and notices: the "limits" record and the "error" record, and the process-wide
// stores that the inbound loops of the signaling sessions write and the screens read.
//
// Stores, each behind its own reader-writer lock, all empty at start:
//   plan:     plan name and maxBytes of the last limits that named a plan; cleared at sign-out.
//   limits:   the last Limits received; its "disabledCaps" also feed
//             core::set_server_disabled_caps, so core::server_disabled_caps() always agrees.
//   upgrade:  the last "upgradeRequired" SignalError.
// The limits and upgrade stores keep the latest record of each connection (NoticeOwner) that
// stored one and show the newest. A connect drops only the records of connections that have
// ended, after which the newest record of a live connection shows again; so one session's
// connect (a usage report, a room keeper, a fan-out receiver) never wipes what a live session
// was told. With several sessions open the last message received wins. Sign-out clears all.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/core/servercaps.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

struct Limits {
  std::string plan;                        // "plan", required
  uint64_t max_bytes = 0;                  // "maxBytes"; 0 means no per-file limit
  std::string min_app;                     // "minApp"
  std::string latest_app;                  // "latestApp"
  std::string hard_after;                  // "hardAfter", a date in its first ten characters
  std::string update_url;                  // "updateUrl"
  std::string notice;                      // "notice"
  std::vector<std::string> disabled_caps;  // "disabledCaps"
  std::vector<std::string> server_caps;    // "serverCaps"
  uint64_t reauth_secs = 0;                // "reauthSecs"; 0 means never
  bool operator==(const Limits&) const = default;
};

struct SignalError {
  std::string message;     // "message", required
  std::string code;        // "code"
  std::string min_app;     // "minApp"
  std::string update_url;  // "updateUrl"
  bool operator==(const SignalError&) const = default;
};

inline constexpr std::string_view kUpgradeRequired = "upgradeRequired";

// Strict readers (object or array form, see records.hpp). The Result forms give the reason;
// the optional forms give nothing for an absent or unreadable payload.
Result<Limits> read_limits(const Value& payload);
std::optional<Limits> parse_limits(const std::optional<Value>& payload);
Result<SignalError> read_signal_error(const Value& payload);
std::optional<SignalError> parse_signal_error(const std::optional<Value>& payload);

// The date in the first ten characters of "hardAfter" (YYYY-MM-DD), when it reads.
struct CalendarDate {
  int year = 0;
  unsigned month = 0, day = 0;
  bool operator==(const CalendarDate&) const = default;
};
std::optional<CalendarDate> hard_after_date(std::string_view hard_after);

// --- Plan store --------------------------------------------------------------------------------

struct PlanLimit {
  std::string plan;
  uint64_t max_bytes = 0;
  bool operator==(const PlanLimit&) const = default;
};
void set_limits_plan(std::string plan, uint64_t max_bytes);
void clear_limits_plan();
std::optional<PlanLimit> limits_plan();

// --- Limits and upgrade-notice stores ------------------------------------------------------------

// Identifies one signaling connection as the writer of a store. Copies share one identity;
// the connection counts as ended once the last copy is gone.
class NoticeOwner {
 public:
  NoticeOwner();
  bool operator==(const NoticeOwner& o) const { return id_ == o.id_; }

 private:
  friend struct NoticeStores;
  std::shared_ptr<const int> id_;
};

void store_server_limits(const NoticeOwner& owner, Limits limits);
void store_upgrade_notice(const NoticeOwner& owner, SignalError notice);

// A copy of "disabledCaps" of the stored limits; empty when none are stored.
std::vector<std::string> server_disabled_caps();
std::optional<Limits> last_server_limits();
std::optional<SignalError> upgrade_notice();

// At every connect of a signaling session, before it dials: drops the records of connections
// that have ended.
void clear_stale_server_notices();
// Sign-out: clears the limits record, then the upgrade notice, whoever stored them.
void clear_server_notices();

// What one received "limits" record changes in the process-wide stores: the plan when the
// record names one, then the limits store. (The session's own slot and re-authentication
// interval are the session's business.)
void apply_server_limits(const NoticeOwner& owner, const Limits& limits);
// What one received "error" record changes: the upgrade notice when its code is exactly
// "upgradeRequired". True when it was stored.
bool apply_server_error(const NoticeOwner& owner, const SignalError& error);

namespace detail {
struct LimitsStores;
}

// The three stores. The process has one (publishing to core's process caps), which the free
// functions above use; a test may make its own over a caps context of its own.
class LimitsContext {
 public:
  explicit LimitsContext(core::ServerCapsContext& caps);
  ~LimitsContext();
  LimitsContext(const LimitsContext&) = delete;
  LimitsContext& operator=(const LimitsContext&) = delete;
  static LimitsContext& process();

  void set_plan(std::string plan, uint64_t max_bytes);
  void clear_plan();
  std::optional<PlanLimit> plan() const;

  void store_limits(const NoticeOwner& owner, Limits limits);
  void store_upgrade_notice(const NoticeOwner& owner, SignalError notice);
  std::vector<std::string> disabled_caps() const;
  std::optional<Limits> last_limits() const;
  std::optional<SignalError> upgrade_notice() const;
  void clear_stale_notices();
  void clear_notices();

  void apply_limits(const NoticeOwner& owner, const Limits& limits);
  bool apply_error(const NoticeOwner& owner, const SignalError& error);

 private:
  std::unique_ptr<detail::LimitsStores> s_;
};

}  // namespace vorna::signal
