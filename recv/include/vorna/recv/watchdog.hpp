#pragma once
// The stall watchdog of one file: a heartbeat Ack every second, the peak receive rate, and the
// verdict "connection lost" when nothing arrived for the stall limit while the file is
// incomplete or when the control stream can no longer be written. Also the receiving timeouts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/catalog/resume.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// VORNA_STALL_TIMEOUT_SECS (trimmed, optional "+", decimal u64): 0 = no limit; anything
// else that does not read gives 60 s.
std::optional<std::chrono::seconds> parse_stall_timeout(std::optional<std::string_view> value);
std::optional<std::chrono::seconds> stall_timeout_from_env();
// VORNA_CHUNK_TIMEOUT_SECS (trimmed, optional "+", decimal u64): 0 or anything that does not
// read gives 90 s.
std::chrono::seconds parse_chunk_timeout(std::optional<std::string_view> value);
std::chrono::seconds chunk_timeout_from_env();

// The JSON of the heartbeat Ack: index 2^64 - 1 (no chunk), highWater, rx.
std::string heartbeat_ack_json(int64_t high_water, int64_t rx);

struct WatchdogClock {
  // The instant used for rates and idle times.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Milliseconds on the scale of the progress record's receive activity time.
  std::function<uint64_t()> process_ms = [] { return transfer::process_now_ms(); };
};

struct WatchdogInputs {
  std::optional<std::chrono::seconds> stall_limit;
  ControlSend* control = nullptr;
  catalog::ResumeJournal* journal = nullptr;
  transfer::TransferProgress* progress = nullptr;
  FailureSlot* failure = nullptr;
  IntakeSignal* signal = nullptr;
  // Bytes of frames being received but not yet written; counted when positive.
  const std::atomic<int64_t>* bytes_in_flight = nullptr;
  // Time between ticks (one second in use).
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  WatchdogClock clock{};
};

// Runs until `stop` is raised or its cell is closed, a heartbeat cannot be written while the
// file is incomplete, or a stall is declared.
rt::Task<void> run_stall_watchdog(WatchdogInputs in, rt::WatchReceiver<bool> stop);

}  // namespace vorna::recv
