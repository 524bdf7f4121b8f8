#pragma once
// The Nubra page's speed test: the window that follows a running cloud speed probe through
// its phases and shows its result, and the texts of the Advanced section's HTTP mode choice and
// stored-measurement line. The probe runs on the page's client; the page holds the HTTP mode,
// the QUIC switch and the stored record.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/app/format.hpp"
#include "vorna/cloud/journal.hpp"
#include "vorna/cloud/speedtest.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::app {

class AppState;

struct PhaseSlot {
  std::mutex m;
  std::string text;
};
void set_speedtest_phase(PhaseSlot& slot, std::string_view phase);
std::string read_speedtest_phase(PhaseSlot& slot);

inline constexpr uint8_t kHttpModeUnset = 255;

struct CloudSpeedtestState {
  CloudSpeedtestState();
  bool open = false, running = false;
  std::optional<cloud::SpeedtestRecord> result;
  std::optional<std::string> error;
  std::shared_ptr<PhaseSlot> phase = std::make_shared<PhaseSlot>();
  rt::AbortHandle task;
  rt::Sender<cloud::CloudResult<cloud::SpeedtestRecord>> results_tx;
  rt::Receiver<cloud::CloudResult<cloud::SpeedtestRecord>> results_rx;
};

// The phase label as the window says it.
std::string speedtest_phase_text(std::string_view phase);
// The common gauge maximum: 1000, 10000, 100000 or 1000000 in the user's units.
float speedtest_axis_max(const cloud::SpeedtestRecord& r, RateUnit unit);
// "earlier", "just now", "{n} h ago" or "{n} days ago".
std::string speedtest_ago_text(int64_t at, int64_t now);
std::string stored_speedtest_text(const std::optional<cloud::SpeedtestRecord>& r, int64_t now);
// The mode the row writes when the user picks `picked`; none when it is the current one.
std::optional<uint8_t> http_mode_change(uint8_t current, uint8_t picked);

// Opens the window and starts the probe on the page's client.
void start_cloud_speedtest(AppState& app);
// The window shows only over the Nubra page's Files view; elsewhere it waits, still open.
bool cloud_speedtest_shown(const AppState& app);
// Closes the window; a test still running is aborted.
void close_cloud_speedtest(AppState& app);
// The finished result taken in; the page then reads its stored record again.
void cloud_speedtest_step(AppState& app);

}  // namespace vorna::app
