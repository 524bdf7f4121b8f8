#pragma once
// The usage report of a connected session: over a signaling connection of its own, in a
// throw-away room "live-" + 16 hex digits, a "stats" message at once (carrying the tried rungs
// when diagnostics may be shared), one every 2 seconds with the bytes moved since the last, a
// final one when the session lets go of the handle, then "bye"; 80 ms later the connection
// closes. No file names, addresses or codes are sent. Failures end the report silently.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/signal/message.hpp"
#include "vorna/signal/stats.hpp"

namespace vorna::diag {

inline constexpr size_t kUsageMaxRungs = 8;
inline constexpr size_t kUsageTextMax = 24;  // bytes of a rung name or error class
inline constexpr uint64_t kUsageMaxMs = 4294967295u;

// One tried connection rung as the session hands it over.
struct UsageRung {
  std::string rung;
  std::string err;  // the class of its failure; empty when it worked
  uint64_t ms = 0;
};

// What the report reads of the session's progress record, without locks.
class UsageSource {
 public:
  virtual ~UsageSource() = default;
  virtual uint64_t transferred_bytes() const = 0;
  // An in-session speed test is running (the report then says "speedtest" as transport).
  virtual bool speedtest_running() const = 0;
};

// The two share switches of the settings as they stand when a report would start (both on
// unless the user turned them off).
struct UsageSharing {
  bool usage = true;
  bool diagnostics = true;
};

struct UsageTiming {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds close_pause{80};
};

// Held by the session. Finishing it (or dropping it) makes the report send its final message
// and "bye" and close; the task runs on to that end on its own.
class UsageReportHandle {
 public:
  UsageReportHandle(rt::OneshotSender<void> done, rt::JoinHandle<void> task)
      : done_(std::move(done)), task_(std::move(task)) {}
  UsageReportHandle(UsageReportHandle&&) noexcept = default;
  UsageReportHandle& operator=(UsageReportHandle&&) noexcept = default;
  ~UsageReportHandle();

  // Lets the report end and waits for its task.
  rt::Task<void> finish();
  bool task_finished() const { return task_.is_finished(); }

 private:
  rt::OneshotSender<void> done_;
  rt::JoinHandle<void> task_;
};

// At most 24 bytes, cut back to the last character boundary at or before byte 24.
std::string clip_usage_text(std::string_view text);
// The rung list as the first message carries it: the first 8, texts clipped, ms capped.
std::vector<signal::RungOutcome> usage_rungs(const std::vector<UsageRung>& rungs);
// "live-" and 16 lowercase hexadecimal digits of v.
std::string usage_room_code(uint64_t v);

// Called on the runtime right after the session connected to its peer; returns at once. None
// (and nothing happens) while usage may not be shared. transport: the session's label
// ("quic-direct", "https-direct-v6", "quic-turn", "ws-relay", "https-relay").
std::optional<UsageReportHandle> spawn_usage_report(const boost::asio::any_io_executor& ex, std::string signal_url,
                                                    signal::SignalRole role, std::string transport,
                                                    std::shared_ptr<const UsageSource> progress,
                                                    std::vector<UsageRung> rungs, UsageTiming timing,
                                                    UsageSharing sharing);

}  // namespace vorna::diag
