#pragma once
// The process-wide buffer of ledger rows not yet on disk, the ledger's on/off switch, the
// hardware-ceilings slot, and the builders that turn an established connection and a finished
// transfer into rows.
//
// Rows enter from session establishment (a connect row after every connection) and from the
// folder-sync receive session (a transfer row when a receive ends, followed by a flush). They
// leave through a flush (ledger_files.hpp), switching off, clearing, or the 2048-row limit.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorna/diag/ledger_rows.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::diag {

inline constexpr size_t kLedgerRowLimit = 2048;
// Stage rates need more bytes than this and more busy time than this.
inline constexpr int64_t kStageRateMinBytes = 8 * 1024 * 1024;
inline constexpr int64_t kStageRateMinBusyNs = 50'000'000;

// The rows waiting for a flush and the switch. The process has one (LedgerBuffer::process(),
// behind the free functions); a test may make its own.
class LedgerBuffer {
 public:
  static LedgerBuffer& process();

  // Off also drops every pending row.
  void set_enabled(bool on);
  // The switch read without the lock: a cheap test before a row is built (may be stale).
  bool enabled_hint() const { return enabled_.load(std::memory_order_relaxed); }
  // When on: drops the oldest rows until 2047 remain, then adds the row; true. When off: false.
  bool append(Row row);
  size_t pending_count() const;
  // A copy of the pending rows, oldest first.
  std::vector<Row> pending() const;

  // What a flush takes: every pending row, and the epoch it was taken in.
  struct Taken {
    std::vector<Row> rows;
    uint64_t epoch = 0;
  };
  Taken take_all();
  // Puts the rows of a flush that could not write back in front of the rows appended since,
  // keeping at most 2048 (the oldest go). Rows taken before the ledger was switched off or
  // cleared are dropped instead: the user asked for them to go.
  void put_back(Taken taken);
  // Drops every pending row.
  void clear();

 private:
  mutable std::mutex m_;
  std::atomic<bool> enabled_{true};
  std::deque<Row> rows_;
  uint64_t epoch_ = 0;  // raised by switching off and by clearing
};

void set_ledger_enabled(bool on);
bool ledger_append(Row row);
size_t ledger_pending_count();

// ---------------------------------------------------------------- connection facts

enum class TransportKind : uint8_t { Https, Quic };

// What the ledger reads of an established session link.
struct ConnFacts {
  bool is_sender = false;
  bool relayed = false;
  bool turn = false;
  bool vizezaradare = false;
  TransportKind transport = TransportKind::Quic;
  bool ipv6 = false;  // the peer's address
  // Set by the relay path while the session runs; none reads as false.
  std::shared_ptr<const std::atomic<uint64_t>> relay_limited;
  std::vector<RungOutcome> rungs;
  transport::SharedPeerConn conn;  // lane count and per-link statistics; none counts 1 lane
};

// The facts both row kinds share.
struct ConnSummary {
  std::string transport;
  std::vector<RungOutcome> rungs;
  std::vector<uint64_t> link_bytes;  // per link, in the connection's order
  uint64_t subflows = 1;
  bool is_sender = false;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool vizezaradare = false;
  bool operator==(const ConnSummary&) const = default;
};

// "https-direct", "quic-direct" (with "-v6" over IPv6), "https-relay", "quic-turn", "ws-relay".
std::string transport_label(bool relayed, TransportKind kind, bool turn, bool ipv6);
// Reads the link and its connection; no side effects.
ConnSummary ledger_connect_row(const ConnFacts& link);

// ---------------------------------------------------------------- rows

enum class Bottleneck : uint8_t { ReceiverCpu, DestDisk, SenderOrNetwork };
// "receiver-cpu", "dest-disk", "sender-or-network".
std::string_view bottleneck_name(Bottleneck b);

// The receive session's figures at the end of a folder-sync receive.
struct TransferFigures {
  double elapsed_secs = 0;     // since the session started
  uint64_t excluded_ns = 0;    // time the session leaves out of its wall-clock time
  uint64_t transferred = 0;    // the progress record's byte count now
  uint64_t transferred_at_start = 0;
  int64_t read_busy_ns = 0, read_bytes = 0;
  int64_t hash_busy_ns = 0;
  int64_t codec_busy_ns = 0, codec_bytes = 0;
  int64_t net_busy_ns = 0, net_bytes = 0;
  int64_t verify_busy_ns = 0;
  int64_t write_busy_ns = 0, written_bytes = 0;
  std::optional<Bottleneck> bottleneck;
  int64_t chunk_size = 0;
  int64_t streams = 0;
};

ConnectRow connect_row_from(const ConnSummary& s, uint64_t ts, std::string net);
TransferRow transfer_row_from(const ConnSummary& s, const TransferFigures& f, std::optional<HwCeilings> hw,
                              uint64_t ts, std::string net);
// A stage's rate when it moved more than 8 MiB in more than 50 ms of busy time.
std::optional<double> stage_rate(int64_t bytes, int64_t busy_ns);

// Session establishment, after every connection it made: the connect row into the buffer
// (nothing is built while the ledger is off).
void record_connect_row(const ConnFacts& link, LedgerBuffer& buffer = LedgerBuffer::process());
// The folder-sync receive session when a receive ends: the transfer row, with the hardware
// ceilings of the last benchmark as the caller read them, into the buffer; true when the
// buffer took it, and the caller then starts flush_ledger.
bool record_transfer_row(const ConnFacts& link, const TransferFigures& figures, std::optional<HwCeilings> hw,
                         LedgerBuffer& buffer = LedgerBuffer::process());

// Whole seconds since 1970 now, 0 before it.
uint64_t unix_seconds_now();

}  // namespace vorna::diag
