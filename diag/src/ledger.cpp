/*
 * Collects ledger rows in a mutex-guarded queue and builds them from a connection's facts and a
 * receive's figures. Both record functions follow one path: a lock-free look at the switch, a
 * ConnSummary read from the link, a row made from it with the time and the network pseudonym, then
 * append, which decides under the lock. A flush takes the rows out with take_all and returns them
 * through put_back if it could not write. The epoch ties those two calls together, so rows taken
 * before a switch-off or a clear cannot come back.
 */
#include "vorna/diag/ledger.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "vorna/diag/pseudonym.hpp"

namespace vorna::diag {

// ---------------------------------------------------------------- buffer

LedgerBuffer& LedgerBuffer::process() {
  static LedgerBuffer b;
  return b;
}

void LedgerBuffer::set_enabled(bool on) {
  std::lock_guard lk(m_);
  enabled_.store(on, std::memory_order_relaxed);
  if (!on) {
    rows_.clear();
    ++epoch_;
  }
}

bool LedgerBuffer::append(Row row) {
  std::lock_guard lk(m_);
  // Tested again under the lock set_enabled holds while it clears, so no row can slip in behind a
  // switch-off.
  if (!enabled_.load(std::memory_order_relaxed)) return false;
  while (rows_.size() >= kLedgerRowLimit) rows_.pop_front();
  rows_.push_back(std::move(row));
  return true;
}

size_t LedgerBuffer::pending_count() const {
  std::lock_guard lk(m_);
  return rows_.size();
}

std::vector<Row> LedgerBuffer::pending() const {
  std::lock_guard lk(m_);
  return {rows_.begin(), rows_.end()};
}

LedgerBuffer::Taken LedgerBuffer::take_all() {
  std::lock_guard lk(m_);
  // The epoch is read under the same lock as the rows, so it tells exactly which clears they have
  // outlived.
  Taken t{{std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end())}, epoch_};
  rows_.clear();
  return t;
}

void LedgerBuffer::put_back(Taken taken) {
  std::lock_guard lk(m_);
  // The switch alone is not enough: after off and on again it reads true, but the epoch has moved,
  // say from 3 to 4, and the old rows are dropped.
  if (taken.epoch != epoch_ || !enabled_.load(std::memory_order_relaxed)) return;
  // Returned rows are older than those appended since, so they go in front to keep the queue
  // oldest first. With 2000 returned and 100 newer rows, the trim below drops the 52 oldest
  // returned ones.
  rows_.insert(rows_.begin(), std::make_move_iterator(taken.rows.begin()), std::make_move_iterator(taken.rows.end()));
  while (rows_.size() > kLedgerRowLimit) rows_.pop_front();
}

void LedgerBuffer::clear() {
  std::lock_guard lk(m_);
  rows_.clear();
  ++epoch_;
}

void set_ledger_enabled(bool on) { LedgerBuffer::process().set_enabled(on); }
bool ledger_append(Row row) { return LedgerBuffer::process().append(std::move(row)); }
size_t ledger_pending_count() { return LedgerBuffer::process().pending_count(); }

// ---------------------------------------------------------------- summary

std::string transport_label(bool relayed, TransportKind kind, bool turn, bool ipv6) {
  if (relayed) {
    // A relayed HTTPS link is named before turn is looked at, and no relayed label carries the
    // "-v6" ending.
    if (kind == TransportKind::Https) return "https-relay";
    return turn ? "quic-turn" : "ws-relay";
  }
  std::string s = kind == TransportKind::Https ? "https-direct" : "quic-direct";
  if (ipv6) s += "-v6";
  return s;
}

ConnSummary ledger_connect_row(const ConnFacts& link) {
  ConnSummary s;
  s.transport = transport_label(link.relayed, link.transport, link.turn, link.ipv6);
  s.rungs = link.rungs;
  // Without a connection the link list stays empty and subflows keeps its default of 1; the max
  // gives the same floor when the connection reports no lanes.
  if (link.conn) {
    for (const auto& stat : link.conn->link_stats()) s.link_bytes.push_back(stat.bytes);
    s.subflows = std::max<uint64_t>(1, link.conn->lane_count());
  }
  s.is_sender = link.is_sender;
  s.relayed = link.relayed;
  s.turn = link.turn;
  s.relay_limited = link.relay_limited && link.relay_limited->load(std::memory_order_relaxed) != 0;
  s.vizezaradare = link.vizezaradare;
  return s;
}

// ---------------------------------------------------------------- rows

std::string_view bottleneck_name(Bottleneck b) {
  switch (b) {
    case Bottleneck::ReceiverCpu: return "receiver-cpu";
    case Bottleneck::DestDisk: return "dest-disk";
    case Bottleneck::SenderOrNetwork: return "sender-or-network";
  }
  return "sender-or-network";
}

ConnectRow connect_row_from(const ConnSummary& s, uint64_t ts, std::string net) {
  ConnectRow c;
  c.ts = ts;
  c.role = s.is_sender ? "sender" : "receiver";
  c.transport = s.transport;
  c.relayed = s.relayed;
  c.turn = s.turn;
  c.vizezaradare = s.vizezaradare;
  c.subflows = s.subflows;
  c.rungs = s.rungs;
  c.net = std::move(net);
  return c;
}

std::optional<double> stage_rate(int64_t bytes, int64_t busy_ns) {
  // Both limits are strict: exactly 8 MiB or exactly 50 ms gives none. This also keeps zero and
  // negative busy times out of the division. For example, 100,000,000 bytes in 500,000,000 ns give
  // 200,000,000 bytes per second.
  if (bytes <= kStageRateMinBytes || busy_ns <= kStageRateMinBusyNs) return std::nullopt;
  return double(bytes) / (double(busy_ns) / 1e9);
}

TransferRow transfer_row_from(const ConnSummary& s, const TransferFigures& f, std::optional<HwCeilings> hw,
                              uint64_t ts, std::string net) {
  TransferRow t;
  t.ts = ts;
  t.role = s.is_sender ? "sender" : "receiver";
  t.transport = s.transport;
  t.relayed = s.relayed;
  t.turn = s.turn;
  t.relay_limited = s.relay_limited;
  t.vizezaradare = s.vizezaradare;
  t.subflows = s.subflows;
  for (size_t i = 0; i < s.link_bytes.size(); ++i) t.links.push_back(LinkRow{i, s.link_bytes[i], std::nullopt});
  if (f.bottleneck) t.bottleneck = std::string(bottleneck_name(*f.bottleneck));

  // Can fall to zero or below when the excluded time reaches the elapsed time; the rate and
  // wall_ms then become 0. With 10 s elapsed, 2 s excluded and 800,000,000 bytes moved, wall is 8
  // s, the rate 100,000,000 and wall_ms 8000.
  const double wall = f.elapsed_secs - double(f.excluded_ns) / 1e9;
  // The counts are unsigned, so a count below its starting value must give 0 rather than wrap to a
  // huge number.
  t.bytes = f.transferred > f.transferred_at_start ? f.transferred - f.transferred_at_start : 0;
  t.achieved_bps = wall > 0 ? double(t.bytes) / wall : 0;
  const double ms = std::max(wall, 0.0) * 1000;
  // Converting a double of 2^64 or more to uint64_t is undefined, so such values are capped first.
  t.wall_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(ms);

  t.read_bps = stage_rate(f.read_bytes, f.read_busy_ns);
  // Hashing has no byte count of its own and is rated over the bytes read; verifying is likewise
  // rated over the bytes written.
  t.hash_bps = stage_rate(f.read_bytes, f.hash_busy_ns);
  t.codec_bps = stage_rate(f.codec_bytes, f.codec_busy_ns);
  t.net_bps = stage_rate(f.net_bytes, f.net_busy_ns);
  t.verify_bps = stage_rate(f.written_bytes, f.verify_busy_ns);
  t.write_bps = stage_rate(f.written_bytes, f.write_busy_ns);
  t.chunk_size = f.chunk_size;
  t.streams = f.streams;
  t.hw = hw;
  t.net = std::move(net);
  return t;
}

uint64_t unix_seconds_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? uint64_t(s) : 0;
}

void record_connect_row(const ConnFacts& link, LedgerBuffer& buffer) {
  // Spares the link reads and the pseudonym, which may touch the salt file, while the ledger is
  // off.
  if (!buffer.enabled_hint()) return;
  const ConnSummary s = ledger_connect_row(link);
  buffer.append(Row(connect_row_from(s, unix_seconds_now(), network_pseudonym())));
}

bool record_transfer_row(const ConnFacts& link, const TransferFigures& figures, std::optional<HwCeilings> hw,
                         LedgerBuffer& buffer) {
  if (!buffer.enabled_hint()) return false;
  const ConnSummary s = ledger_connect_row(link);
  return buffer.append(Row(transfer_row_from(s, figures, hw, unix_seconds_now(), network_pseudonym())));
}

}  // namespace vorna::diag
