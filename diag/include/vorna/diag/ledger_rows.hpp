#pragma once
// The rows of the diagnostics ledger and the JSON text of one ledger file (a Segment).
//
// Writing: compact JSON {"v":1,"rows":[...]}; each row an object whose first member is
// "kind" ("connect" or "transfer"), then its fields in declared order; optional fields that are
// none and empty lists are left out; floats in the shortest form that reads back to the same
// value, null when not finite.
//
// Reading is strict: members in any order, unknown keys skipped at every level, a field given
// twice or a required field missing refuses the whole file, numbers are never taken from texts
// nor texts from numbers, and every record may also come in its positional form (a JSON array
// of its field values in declared order; a row's kind first).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/signal/stats.hpp"

namespace vorna::diag {

// One rung of a connection ladder, as the usage statistics carry it too.
using RungOutcome = signal::RungOutcome;

// The hardware ceilings known when a transfer row was built.
struct HwCeilings {
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> crypto_chacha_bps;
  bool operator==(const HwCeilings&) const = default;
};

// One link of a transfer.
struct LinkRow {
  uint64_t index = 0;
  uint64_t bytes = 0;
  std::optional<double> bps;
  bool operator==(const LinkRow&) const = default;
};

struct ConnectRow {
  uint64_t ts = 0;
  std::string role;
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool vizezaradare = false;
  uint64_t subflows = 0;
  std::vector<RungOutcome> rungs;
  std::string net;
  bool operator==(const ConnectRow&) const = default;
};

struct TransferRow {
  uint64_t ts = 0;
  std::string role;
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool vizezaradare = false;
  uint64_t subflows = 0;
  int64_t chunk_size = 0;
  int64_t streams = 0;
  uint64_t wall_ms = 0;
  uint64_t bytes = 0;
  double achieved_bps = 0;
  std::optional<double> read_bps;
  std::optional<double> hash_bps;
  std::optional<double> codec_bps;
  std::optional<double> net_bps;
  std::optional<double> verify_bps;
  std::optional<double> write_bps;
  std::optional<std::string> bottleneck;
  std::vector<LinkRow> links;
  std::optional<HwCeilings> hw;
  std::string net;
  bool operator==(const TransferRow&) const = default;
};

// A connect row by value or a transfer row through an owning pointer (it is far larger).
class Row {
 public:
  Row(ConnectRow c) : v_(std::move(c)) {}
  Row(TransferRow t) : v_(std::make_unique<TransferRow>(std::move(t))) {}
  Row(const Row& o);
  Row& operator=(const Row& o);
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  bool is_connect() const { return v_.index() == 0; }
  bool is_transfer() const { return v_.index() == 1; }
  std::string_view kind() const { return is_connect() ? "connect" : "transfer"; }
  // Only for the matching kind.
  const ConnectRow& connect() const { return std::get<0>(v_); }
  const TransferRow& transfer() const { return *std::get<1>(v_); }

  bool operator==(const Row& o) const;

 private:
  std::variant<ConnectRow, std::unique_ptr<TransferRow>> v_;
};

// The content of one ledger file.
struct Segment {
  uint32_t v = 1;
  std::vector<Row> rows;
  bool operator==(const Segment&) const = default;
};

// The compact JSON text of the segment, as a ledger file holds it before sealing.
std::string write_ledger_segment(const Segment& segment);
// A float in the writer's form: the shortest decimal that reads back to the same value, or
// "null" when it is not finite.
std::string ledger_float_text(double v);

// The whole plain text of one ledger file; the segment with every row, or an error (no
// partial result).
Result<Segment> parse_ledger_segment(std::string_view text);
Result<Segment> parse_ledger_segment(std::span<const uint8_t> bytes);

}  // namespace vorna::diag
