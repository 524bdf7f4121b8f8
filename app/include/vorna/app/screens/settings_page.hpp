#pragma once
// What the Settings page keeps between frames beyond the settings record: the local addresses
// the Vizezaradare picker offers, the cached diagnostics summary, the hardware benchmark's
// hand-over slot, and the once-only window fit.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/settings/app_settings.hpp"
#include "vorna/settings/settings_store.hpp"

namespace vorna::app {

// One address of one adapter, as the picker lists it.
struct LocalIface {
  std::string adapter;
  std::string address;  // standard text: IPv6 compressed, no brackets
  bool ipv6 = false;
  bool usable = false;   // not loopback, not link-local
  bool is_virtual = false;  // a container, bridge or virtual-machine adapter
  bool operator==(const LocalIface&) const = default;
};

// The local diagnostics ledger at a glance.
struct DiagnosticsSummary {
  Instant computed_at{};
  std::optional<uint64_t> oldest;  // smallest time of a ledger file name, Unix seconds
  uint64_t file_rows = 0;
  uint64_t file_bytes = 0;  // saturating
  uint64_t pending_rows = 0;
  bool operator==(const DiagnosticsSummary&) const = default;
};

// What a finished hardware benchmark hands the window: its report or its error text.
using BenchOutcome = std::variant<settings::BenchReport, std::string>;
struct BenchSlot {
  std::mutex mu;
  std::optional<BenchOutcome> result;
};

struct SettingsPageState {
  // Where the profile's settings come from at each reload.
  settings::DefaultsPlaces places;
  settings::SettingsBuiltins builtins;
  // Usable entries first and physical before virtual; re-read at most every 2 s.
  std::vector<LocalIface> local_ifaces;
  std::optional<Instant> ifaces_read_at;
  std::optional<DiagnosticsSummary> diagnostics_summary;
  std::shared_ptr<BenchSlot> bench_result = std::make_shared<BenchSlot>();
  std::optional<settings::BenchReport> bench_report;
  std::optional<std::string> bench_error;
  bool window_fitted = false;
};

}  // namespace vorna::app
