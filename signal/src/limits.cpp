/*
 * Turns limits and error payloads into records and keeps the latest ones where the rest of the
 * program can ask for them. The read_ functions report why a payload was refused, while the parse_
 * ones reduce a refusal to nullopt. A record then goes through apply_limits or apply_error into a
 * LimitsContext, which files it under the connection's NoticeOwner, and the getters copy out the
 * newest one. Storing or clearing limits also updates the disabled words held by core. The free
 * functions at the end do the same on one context shared by the process.
 */
#include <vorna/signal/limits.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <vorna/core/servercaps.hpp>

#include "record_read.hpp"

namespace vorna::signal {

// --- Records ---------------------------------------------------------------------------------

Result<Limits> read_limits(const Value& payload) {
  // A key's position here is its case number in the switch below, so adding or moving a key means
  // changing the cases with it.
  static constexpr std::string_view kKeys[] = {"plan",      "maxBytes", "minApp",       "latestApp",  "hardAfter",
                                               "updateUrl", "notice",   "disabledCaps", "serverCaps", "reauthSecs"};
  Limits l;
  auto r = detail::read_record(payload, kKeys, 1, [&](size_t i, const Value& v) -> Result<void> {
    std::string_view k = kKeys[i];
    switch (i) {
      case 0: VORNA_SIG_FIELD(l.plan, detail::get_string(k, v)); break;
      case 1: VORNA_SIG_FIELD(l.max_bytes, detail::get_u64(k, v)); break;
      case 2: VORNA_SIG_FIELD(l.min_app, detail::get_string(k, v)); break;
      case 3: VORNA_SIG_FIELD(l.latest_app, detail::get_string(k, v)); break;
      case 4: VORNA_SIG_FIELD(l.hard_after, detail::get_string(k, v)); break;
      case 5: VORNA_SIG_FIELD(l.update_url, detail::get_string(k, v)); break;
      case 6: VORNA_SIG_FIELD(l.notice, detail::get_string(k, v)); break;
      case 7: VORNA_SIG_FIELD(l.disabled_caps, detail::get_string_array(k, v)); break;
      case 8: VORNA_SIG_FIELD(l.server_caps, detail::get_string_array(k, v)); break;
      case 9: VORNA_SIG_FIELD(l.reauth_secs, detail::get_u64(k, v)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return l;
}

// An absent payload and a malformed one both give nullopt; a caller that must tell them apart
// needs read_limits.
std::optional<Limits> parse_limits(const std::optional<Value>& payload) {
  if (!payload) return std::nullopt;
  auto l = read_limits(*payload);
  if (!l) return std::nullopt;
  return std::move(*l);
}

Result<SignalError> read_signal_error(const Value& payload) {
  static constexpr std::string_view kKeys[] = {"message", "code", "minApp", "updateUrl"};
  SignalError e;
  auto r = detail::read_record(payload, kKeys, 1, [&](size_t i, const Value& v) -> Result<void> {
    // Runs parallel to kKeys: index 1 is "code" there and e.code here. The two lists must keep the
    // same order.
    std::string* target[] = {&e.message, &e.code, &e.min_app, &e.update_url};
    VORNA_SIG_FIELD(*target[i], detail::get_string(kKeys[i], v));
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return e;
}

std::optional<SignalError> parse_signal_error(const std::optional<Value>& payload) {
  if (!payload) return std::nullopt;
  auto e = read_signal_error(*payload);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// Judges only the first ten characters, which must read YYYY-MM-DD; text after them, such as a
// time of day, is ignored.
std::optional<CalendarDate> hard_after_date(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  auto num = [&](size_t from, size_t n, unsigned& out) {
    out = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y, m, d;
  // Getting past this line means all three num calls ran and succeeded, so y, m and d are set
  // before they are used below. The size check above covers index 9, the highest one read.
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, m) || s[7] != '-' || !num(8, 2, d)) return std::nullopt;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // For 2023-02-29, 2023 % 4 is 3, so dim stays 28 and the day is refused; for 2024-02-29 dim is
  // 29 and it passes. The month check above keeps m - 1 inside kDays.
  unsigned dim = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > dim) return std::nullopt;
  return CalendarDate{static_cast<int>(y), m, d};
}

// --- Stores ----------------------------------------------------------------------------------
//
// Each limits or upgrade store keeps the latest record of every connection that stored one and
// shows the newest. Records of ended connections stay visible until the next connect drops
// them, and then the newest record of a live connection shows again; a record that is neither
// the newest nor of a live connection can never show again and is dropped at once.

namespace {

// Holds at most one entry per owner, with the shown one at the back. It takes no lock itself:
// callers hold mu, shared for shown() and exclusive for the methods that change entries_.
template <class T>
class OwnedStore {
 public:
  // Replaces the owner's record, which becomes the one shown.
  void put(std::weak_ptr<const int> owner, T value) {
    prune_hidden();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Two weak_ptrs that order neither way share a control block, so they belong to the same
      // owner. This works even after the owner has ended, when lock() would give null for both.
      if (!it->owner.owner_before(owner) && !owner.owner_before(it->owner)) {
        entries_.erase(it);
        break;
      }
    }
    // The owner is moved only here, after the loop has finished comparing against it.
    entries_.push_back(Entry{std::move(owner), std::move(value)});
  }
  // The pointer leads into entries_, so it is good only while the caller holds mu and nothing
  // changes the vector.
  const T* shown() const { return entries_.empty() ? nullptr : &entries_.back().value; }
  void drop_ended() {
    std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
  }
  void clear() { entries_.clear(); }

  std::shared_mutex mu;

 private:
  struct Entry {
    std::weak_ptr<const int> owner;
    T value;
  };
  void prune_hidden() {
    if (entries_.size() < 2) return;
    // The newest entry is set aside because it is the one shown and must survive even if its owner
    // has ended. Putting it back last keeps the oldest-first order.
    Entry newest = std::move(entries_.back());
    entries_.pop_back();
    std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
    entries_.push_back(std::move(newest));
  }
  std::vector<Entry> entries_;  // oldest first
};

// core's copy of the disabled words follows the shown limits record. It is written under the
// store's lock (core's lock is a leaf: taken inside, never the other way round), so two
// sessions storing at once cannot leave the two disagreeing.
void publish_caps(const OwnedStore<Limits>& s, core::ServerCapsContext& caps) {
  const Limits* shown = s.shown();
  // With no record left to show, core gets an empty list, which lifts the words an earlier record
  // had disabled.
  caps.set_disabled(shown ? shown->disabled_caps : std::vector<std::string>{});
}

}  // namespace

// State behind a LimitsContext. The plan and the two stores each have their own mutex, and no
// method here holds two of them at once, so there is no order to keep between them. The caps
// object is only referenced and must outlive this one.
struct detail::LimitsStores {
  explicit LimitsStores(core::ServerCapsContext& c) : caps(c) {}
  core::ServerCapsContext& caps;
  std::shared_mutex plan_mu;
  std::optional<PlanLimit> plan;
  OwnedStore<Limits> limits;
  OwnedStore<SignalError> upgrade;
};

struct NoticeStores {
  static std::weak_ptr<const int> handle(const NoticeOwner& o) { return o.id_; }
};

// The number is never read: the control block tells owners apart, and the stores see an owner as
// ended once the last shared_ptr to it is gone. They hold weak_ptrs so as not to delay that.
NoticeOwner::NoticeOwner() : id_(std::make_shared<const int>(0)) {}

LimitsContext::LimitsContext(core::ServerCapsContext& caps) : s_(std::make_unique<detail::LimitsStores>(caps)) {}
LimitsContext::~LimitsContext() = default;

LimitsContext& LimitsContext::process() {
  // A function-local static is built once, on the first call, even if several threads make that
  // call together.
  static LimitsContext c(core::ServerCapsContext::process());
  return c;
}

void LimitsContext::set_plan(std::string plan, uint64_t max_bytes) {
  // Built before the lock is taken, so only the move into place happens under it.
  PlanLimit p{std::move(plan), max_bytes};
  std::unique_lock lock(s_->plan_mu);
  s_->plan = std::move(p);
}

void LimitsContext::clear_plan() {
  std::unique_lock lock(s_->plan_mu);
  s_->plan.reset();
}

std::optional<PlanLimit> LimitsContext::plan() const {
  std::shared_lock lock(s_->plan_mu);
  return s_->plan;
}

void LimitsContext::store_limits(const NoticeOwner& owner, Limits limits) {
  auto& s = s_->limits;
  std::unique_lock lock(s.mu);
  s.put(NoticeStores::handle(owner), std::move(limits));
  publish_caps(s, s_->caps);
}

void LimitsContext::store_upgrade_notice(const NoticeOwner& owner, SignalError notice) {
  auto& s = s_->upgrade;
  std::unique_lock lock(s.mu);
  s.put(NoticeStores::handle(owner), std::move(notice));
}

std::vector<std::string> LimitsContext::disabled_caps() const {
  auto& s = s_->limits;
  std::shared_lock lock(s.mu);
  const Limits* shown = s.shown();
  return shown ? shown->disabled_caps : std::vector<std::string>{};
}

std::optional<Limits> LimitsContext::last_limits() const {
  auto& s = s_->limits;
  std::shared_lock lock(s.mu);
  const Limits* shown = s.shown();
  // The record is copied while the lock is still held; handing out the pointer would let a later
  // store pull it from under the caller.
  return shown ? std::optional<Limits>(*shown) : std::nullopt;
}

std::optional<SignalError> LimitsContext::upgrade_notice() const {
  auto& s = s_->upgrade;
  std::shared_lock lock(s.mu);
  const SignalError* shown = s.shown();
  return shown ? std::optional<SignalError>(*shown) : std::nullopt;
}

// Drops the records of ended connections, including a shown one, so an older record of a live
// connection may come back into view. The inner block releases the limits lock before the upgrade
// store is locked.
void LimitsContext::clear_stale_notices() {
  {
    auto& s = s_->limits;
    std::unique_lock lock(s.mu);
    s.drop_ended();
    publish_caps(s, s_->caps);
  }
  auto& u = s_->upgrade;
  std::unique_lock lock(u.mu);
  u.drop_ended();
}

void LimitsContext::clear_notices() {
  {
    auto& s = s_->limits;
    std::unique_lock lock(s.mu);
    s.clear();
    publish_caps(s, s_->caps);
  }
  auto& u = s_->upgrade;
  std::unique_lock lock(u.mu);
  u.clear();
}

void LimitsContext::apply_limits(const NoticeOwner& owner, const Limits& limits) {
  // A record without a plan name leaves the current plan and its byte limit alone, but is still
  // stored as the newest limits record.
  if (!limits.plan.empty()) set_plan(limits.plan, limits.max_bytes);
  store_limits(owner, limits);
}

bool LimitsContext::apply_error(const NoticeOwner& owner, const SignalError& error) {
  // Other error codes are not stored, and false tells the caller that the error is still its own
  // to handle.
  if (error.code != kUpgradeRequired) return false;
  store_upgrade_notice(owner, error);
  return true;
}

// --- the process's stores ---

void set_limits_plan(std::string plan, uint64_t max_bytes) { LimitsContext::process().set_plan(std::move(plan), max_bytes); }
void clear_limits_plan() { LimitsContext::process().clear_plan(); }
std::optional<PlanLimit> limits_plan() { return LimitsContext::process().plan(); }
void store_server_limits(const NoticeOwner& owner, Limits limits) {
  LimitsContext::process().store_limits(owner, std::move(limits));
}
void store_upgrade_notice(const NoticeOwner& owner, SignalError notice) {
  LimitsContext::process().store_upgrade_notice(owner, std::move(notice));
}
std::vector<std::string> server_disabled_caps() { return LimitsContext::process().disabled_caps(); }
std::optional<Limits> last_server_limits() { return LimitsContext::process().last_limits(); }
std::optional<SignalError> upgrade_notice() { return LimitsContext::process().upgrade_notice(); }
void clear_stale_server_notices() { LimitsContext::process().clear_stale_notices(); }
void clear_server_notices() { LimitsContext::process().clear_notices(); }
void apply_server_limits(const NoticeOwner& owner, const Limits& limits) {
  LimitsContext::process().apply_limits(owner, limits);
}
bool apply_server_error(const NoticeOwner& owner, const SignalError& error) {
  return LimitsContext::process().apply_error(owner, error);
}

}  // namespace vorna::signal
