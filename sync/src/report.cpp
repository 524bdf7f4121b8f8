/*
 * Turns a transfer's counters into what the user and the ledger are told. run_measures works out
 * net time, bytes and rate, and the later steps take that result; the bottleneck verdict and the
 * network hint share its minimum-volume test. The verdict goes both into a progress line and into
 * the ledger figures, so the two agree. nic_hint_shown holds the process-wide flag that stops the
 * hint from being repeated.
 */
#include "vorna/sync/report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/diag/ledger_files.hpp"

namespace vorna::sync {

namespace {

bool busy_counts(uint64_t ns) { return ns > kBusyCountsNs; }
bool bytes_count(uint64_t b) { return b > kBytesCountBytes; }
// With ns at zero this gives infinity or NaN, so the result counts only once busy_counts has
// passed.
double rate_of(uint64_t bytes, uint64_t ns) { return double(bytes) / (double(ns) / 1e9); }

constexpr std::array<std::string_view, 11> kVpnWords = {"tailscale", "wireguard", "wintun",     "nordlynx",
                                                        "zerotier",  "openvpn",   "vpn",        "warp",
                                                        "hamachi",   "virtualbox", "parallels"};
constexpr std::array<std::string_view, 8> kVpnPrefixes = {"tun", "tap", "utun", "wg", "zt", "ppp", "ipsec", "bridge"};

// Words match anywhere in the name and prefixes only at its start: "my-vpn" is caught by a word,
// "wg0" by a prefix. Both lists must stay lower case.
bool vpn_like(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (auto w : kVpnWords)
    if (lower.find(w) != std::string::npos) return true;
  for (auto p : kVpnPrefixes)
    if (lower.starts_with(p)) return true;
  return false;
}

}  // namespace

// Example: 12 s elapsed with 2 s of set-up, and 600 MB done of which 100 MB were resumed, gives t
// = 10 s and a rate of 50 MB/s.
RunMeasures run_measures(const transfer::TransferProgress& p, std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
  RunMeasures m;
  m.elapsed = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
  // Can be zero or negative when set-up filled the whole run, so a user of rate must check t
  // first, as classify_bottleneck does.
  m.t = m.elapsed - double(p.setup_ns.load()) / 1e9;
  m.moved = p.bytes_done.load() - p.bytes_resumed.load();
  m.moved_plus = m.moved > 0 ? uint64_t(m.moved) : 0;
  m.rate = double(m.moved_plus) / m.t;
  m.files_finished = p.files_finished.load();
  return m;
}

bool report_volume_ok(const RunMeasures& m) {
  if (m.moved < kReportMinBytes) return false;
  // With no finished file the average is not tested, which also keeps the division away from zero.
  return m.files_finished < 1 || int64_t(m.moved_plus / uint64_t(m.files_finished)) >= kReportMinPerFile;
}

Bottleneck classify_bottleneck(const RunMeasures& m, const transfer::StageValues& s) {
  // The comparisons are negated so that a NaN time or rate also ends here.
  if (!(m.t >= kBottleneckMinSeconds) || !report_volume_ok(m) || !(m.rate > 1.0)) return std::nullopt;
  const uint64_t b = s.write_bytes, tw = s.write_ns, tv = s.verify_ns;
  const bool w_ok = busy_counts(tw) && bytes_count(b);
  const bool v_ok = busy_counts(tv) && bytes_count(b);
  const double wr = rate_of(b, tw), vr = rate_of(b, tv), r = m.rate;
  // A stage is blamed when its own rate is within 1.3 times the overall rate and the other stage
  // is not within 2 times. At r = 100 MB/s, writing at 120 and verifying at 500 blames the disk;
  // verifying at 150 instead gives no verdict.
  if (w_ok && wr <= 1.3 * r && !(busy_counts(tv) && vr <= 2 * r)) return diag::Bottleneck::DestDisk;
  if (v_ok) {
    if (vr <= 1.3 * r && !(busy_counts(tw) && wr <= 2 * r)) return diag::Bottleneck::ReceiverCpu;
    if (vr > 2 * r && (!w_ok || wr > 2 * r)) return diag::Bottleneck::SenderOrNetwork;
    return std::nullopt;
  }
  return w_ok && wr > 2 * r ? Bottleneck(diag::Bottleneck::SenderOrNetwork) : std::nullopt;
}

std::string bottleneck_text(diag::Bottleneck b, double rate) {
  std::string_view what = "network or the sender side";
  if (b == diag::Bottleneck::DestDisk) what = "destination disk (write)";
  if (b == diag::Bottleneck::ReceiverCpu) what = "receiver CPU (verify)";
  const double mb = rate / 1e6;
  char num[64];
  // Switching at 9.95 avoids printing "10.0": 9.94 becomes 9.9 and 9.96 becomes 10.
  std::snprintf(num, sizeof num, mb < 9.95 ? "%.1f" : "%.0f", mb);
  return "likely bottleneck: " + std::string(what) + " \u2014 this transfer averaged " + num + " MB/s";
}

Bottleneck sync_bottleneck_line(transfer::TransferProgress& p, const RunMeasures& m) {
  const Bottleneck b = classify_bottleneck(m, p.stage_values());
  if (b) p.add_names({bottleneck_text(*b, m.rate)});
  return b;
}

diag::TransferFigures sync_transfer_figures(const transfer::TransferProgress& p, const RunMeasures& m, Bottleneck b,
                                            int64_t chunk_size, int64_t streams) {
  const auto s = p.stage_values();
  diag::TransferFigures f;
  f.elapsed_secs = m.elapsed;
  f.excluded_ns = uint64_t(std::max<int64_t>(p.setup_ns.load(), 0));
  f.transferred = m.moved_plus;
  // Zero because moved_plus already leaves the resumed bytes out.
  f.transferred_at_start = 0;
  f.read_busy_ns = int64_t(s.read_ns), f.read_bytes = int64_t(s.read_bytes);
  f.hash_busy_ns = int64_t(s.hash_ns);
  f.codec_busy_ns = int64_t(s.compress_ns), f.codec_bytes = int64_t(s.cpu_bytes);
  f.net_busy_ns = int64_t(s.net_ns), f.net_bytes = int64_t(s.net_bytes);
  f.verify_busy_ns = int64_t(s.verify_ns);
  f.write_busy_ns = int64_t(s.write_ns), f.written_bytes = int64_t(s.write_bytes);
  f.bottleneck = b;
  f.chunk_size = chunk_size;
  f.streams = streams;
  return f;
}

bool append_sync_transfer_row(const diag::ConnFacts& link, const diag::TransferFigures& figures,
                              std::optional<diag::HwCeilings> hw, const boost::asio::any_io_executor& ex,
                              diag::LedgerBuffer& buffer) {
  if (!diag::record_transfer_row(link, figures, hw, buffer)) return false;
  if (&buffer == &diag::LedgerBuffer::process()) diag::flush_ledger(ex);
  return true;
}

std::optional<std::string> nic_hint_text(const std::vector<nat::RankedAddr>& addrs) {
  std::vector<std::string> names;
  for (const auto& a : addrs) {
    if (!a.usable || a.is_virtual || vpn_like(a.name)) continue;
    // An interface can have several addresses, so names are counted once: eth0 twice plus wlan0
    // makes two.
    if (std::find(names.begin(), names.end(), a.name) == names.end()) names.push_back(a.name);
  }
  if (names.size() < 2) return std::nullopt;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  const std::string count = names.size() == 2 ? "Two" : std::to_string(names.size());
  return count + " network interfaces detected (" + list +
         ") \u2014 Vizezaradare can bond them for more bandwidth (Settings \u203a Vizezaradare).";
}

bool parse_nic_hint_on(std::optional<std::string_view> value) { return !value || utf8::trim_space(*value) != "0"; }

void nic_hint_line(transfer::TransferProgress& p, const RunMeasures& m, const HintLink& link,
                   const std::function<std::vector<nat::RankedAddr>()>& addrs, std::atomic<bool>& shown) {
  if (link.bonded || link.relayed) return;
  if (link.receiver && (link.https_setting || link.lanes >= 3)) return;
  if (!report_volume_ok(m)) return;
  const auto sw = env_get("VORNA_NIC_HINT");
  if (!parse_nic_hint_on(sw ? std::optional<std::string_view>(*sw) : std::nullopt)) return;
  if (shown.load()) return;
  auto line = nic_hint_text(addrs());
  if (!line) return;
  // The exchange lets just one of several concurrent callers print. The flag is set only once a
  // line exists, so a run that found too few interfaces leaves the hint to a later one.
  if (!shown.exchange(true)) p.add_names({*line});
}

std::atomic<bool>& nic_hint_shown() {
  static std::atomic<bool> shown{false};
  return shown;
}

}  // namespace vorna::sync
