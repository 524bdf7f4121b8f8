#pragma once
// Heartbeat of a multi-link send: every few seconds one "[mc-debug] hb ..." line on standard
// error with the sender's queue counters and per-link rates. The logger runs on an OS thread
// of its own and only ever tries the sender's locks, so it never slows the sender.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorna::transport {

// A value behind a mutex that remembers a holder failing while it held the lock (an
// exception leaving the guard's scope); a poisoned value is treated as unavailable by
// try_lock.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* g) : owner_(g), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  // Blocking acquisition, for the owner of the data (poisoned or not).
  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  // Never waits: nullopt when another holder has the lock or the value is poisoned.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// The sender's record of one link.
struct LinkRecord {
  double rate = 0;    // bytes per second
  int64_t u = 0;      // the sender's per-link counter
  bool resc = false;  // the sender's per-link flag
};

// Link records in link-index order. record(i) grows the list with zero-filled records when
// link i is first used.
class LinkRecords : public Guarded<std::vector<LinkRecord>> {
 public:
  static LinkRecord& record(std::vector<LinkRecord>& list, size_t link) {
    if (link >= list.size()) list.resize(link + 1);
    return list[link];
  }
};

// What the logger prints of a link row; a sender with rows of its own gives an overload of
// link_record for them.
inline LinkRecord link_record(const LinkRecord& r) { return r; }

// The shared handles a multi-link send hands to the logger. Queue and InFlight are the
// sender's collections; the logger only asks them for size(). Links is a Guarded list of rows
// that link_record reads.
template <class Queue, class InFlight, class Links = LinkRecords>
struct LinkStatsHandles {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Links> links = std::make_shared<Links>();
  std::shared_ptr<Guarded<Queue>> queue = std::make_shared<Guarded<Queue>>();
  std::shared_ptr<std::atomic<int64_t>> remaining = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Guarded<InFlight>> inflight = std::make_shared<Guarded<InFlight>>();
};

struct LinkStatsOptions {
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
  std::FILE* out = nullptr;  // none: the diagnostics line sink
};

// "L0:r=2K,u=5,resc=false L1:..." (empty with no records).
std::string link_stats_links_text(const std::vector<LinkRecord>& records);
// The same of a guarded list, or "links=WEDGED" when its lock is busy or poisoned.
template <class Row>
std::string link_stats_links_text(Guarded<std::vector<Row>>& links) {
  std::vector<LinkRecord> records;
  {
    auto g = links.try_lock();
    if (!g) return "links=WEDGED";
    records.reserve((*g)->size());
    for (const Row& r : **g) records.push_back(link_record(r));
  }
  return link_stats_links_text(records);
}
// "[mc-debug] hb q={q} rem={rem} inflight={inflight} {links}" without the line break; an
// absent count reads "WEDGED".
std::string link_stats_line(std::optional<size_t> queue, int64_t remaining, std::optional<size_t> inflight,
                            const std::string& links);

namespace detail {
// The loop: stop check, sleep, stop check, tick() for the line, write it (to opts.out, or the
// diagnostics sink). Ends on the stop flag or when the write fails.
void link_stats_loop(const std::atomic<bool>& stop, const LinkStatsOptions& opts,
                     std::string (*tick)(void* ctx), void* ctx);
}  // namespace detail

// The body of the logger thread; returns once it sees the stop flag set (checked before and
// after every sleep) or when a line cannot be written (to opts.out, or to standard error
// through the diagnostics sink).
template <class Queue, class InFlight, class Links = LinkRecords>
void link_stats_logger(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Links> links,
                       std::shared_ptr<Guarded<Queue>> queue, std::shared_ptr<std::atomic<int64_t>> remaining,
                       std::shared_ptr<Guarded<InFlight>> inflight, LinkStatsOptions opts = {}) {
  struct Ctx {
    Links& links;
    Guarded<Queue>& queue;
    std::atomic<int64_t>& remaining;
    Guarded<InFlight>& inflight;
  } ctx{*links, *queue, *remaining, *inflight};
  auto tick = [](void* p) -> std::string {
    auto& c = *static_cast<Ctx*>(p);
    std::string l = link_stats_links_text(c.links);
    std::optional<size_t> q, f;
    if (auto g = c.queue.try_lock()) q = (*g)->size();
    if (auto g = c.inflight.try_lock()) f = (*g)->size();
    return link_stats_line(q, c.remaining.load(), f, l);
  };
  detail::link_stats_loop(*stop, opts, tick, &ctx);
}

template <class Queue, class InFlight, class Links>
void link_stats_logger(const LinkStatsHandles<Queue, InFlight, Links>& h, LinkStatsOptions opts = {}) {
  link_stats_logger<Queue, InFlight, Links>(h.stop, h.links, h.queue, h.remaining, h.inflight, opts);
}

}  // namespace vorna::transport
