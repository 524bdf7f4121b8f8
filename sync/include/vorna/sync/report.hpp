#pragma once
// The lines a successful folder sync leaves for the user: the likely bottleneck, judged from
// the receiver's stage counters, and a hint that several network interfaces could be bonded.
// Both only for transfers large enough to tell something.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/diag/ledger.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::sync {

inline constexpr int64_t kReportMinBytes = 67'108'864;     // moved, for either line
inline constexpr int64_t kReportMinPerFile = 1'048'576;    // moved per finished file
inline constexpr double kBottleneckMinSeconds = 5.0;
inline constexpr uint64_t kBusyCountsNs = 50'000'000;      // a busy time above this counts
inline constexpr uint64_t kBytesCountBytes = 8'388'608;    // a byte count above this counts

// The measures of one run, shared with the ledger row.
struct RunMeasures {
  double elapsed = 0;       // seconds since the run start (0 when the clock reads earlier)
  double t = 0;             // elapsed without the per-file set-up time
  int64_t moved = 0;        // bytes done less bytes resumed
  uint64_t moved_plus = 0;  // max(moved, 0)
  double rate = 0;          // moved_plus / t, bytes per second
  int64_t files_finished = 0;
};
RunMeasures run_measures(const transfer::TransferProgress& p, std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now);
// Enough moved, and enough per finished file.
bool report_volume_ok(const RunMeasures& m);

// The likely bottleneck (the ledger's classes), none when the run cannot tell.
using Bottleneck = std::optional<diag::Bottleneck>;
Bottleneck classify_bottleneck(const RunMeasures& m, const transfer::StageValues& s);
// "likely bottleneck: … — this transfer averaged … MB/s".
std::string bottleneck_text(diag::Bottleneck b, double rate);
// Adds the bottleneck line to the progress record when there is one; the class either way.
Bottleneck sync_bottleneck_line(transfer::TransferProgress& p, const RunMeasures& m);

// The ledger's figures of a successful sync receive.
diag::TransferFigures sync_transfer_figures(const transfer::TransferProgress& p, const RunMeasures& m, Bottleneck b,
                                            int64_t chunk_size, int64_t streams);
// Appends the transfer row with the benchmark's ceilings (nothing while the ledger is off)
// and, when the process's buffer took it, starts the ledger write on the blocking pool of the
// runtime behind ex; true when taken.
bool append_sync_transfer_row(const diag::ConnFacts& link, const diag::TransferFigures& figures,
                              std::optional<diag::HwCeilings> hw, const boost::asio::any_io_executor& ex,
                              diag::LedgerBuffer& buffer = diag::LedgerBuffer::process());

// What the interface hint needs of the link.
struct HintLink {
  bool bonded = false;
  bool relayed = false;
  bool receiver = true;
  bool https_setting = false;  // the transport setting is "https"
  size_t lanes = 1;
};
// "Two network interfaces detected (…) — …"; none with fewer than two names left after the
// usable, virtual and VPN filters.
std::optional<std::string> nic_hint_text(const std::vector<nat::RankedAddr>& addrs);
// VORNA_NIC_HINT trimmed is not exactly "0".
bool parse_nic_hint_on(std::optional<std::string_view> value);
// Adds the hint once per process (`shown` is the process's flag) when the link, the volume and
// the switch allow it. `addrs` is read only when everything else allows.
void nic_hint_line(transfer::TransferProgress& p, const RunMeasures& m, const HintLink& link,
                   const std::function<std::vector<nat::RankedAddr>()>& addrs, std::atomic<bool>& shown);
// The process's flag.
std::atomic<bool>& nic_hint_shown();

}  // namespace vorna::sync
