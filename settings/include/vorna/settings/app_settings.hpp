#pragma once
// The settings record as it is stored: 45 optional keys in a fixed order, read from the JSON of
// "gui_settings.json" or "defaults.json" and written in two layouts, the compact snapshot text
// and the two-space-indented file text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::settings {

// A JSON value kept as compact text (any value but null).
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// Every key is unset when absent or null. The member order is the order of the keys in both
// layouts and of the values in the array form.
struct AppSettings {
  std::optional<uint32_t> settings_rev;
  std::optional<std::string> language;
  std::optional<std::string> signal;
  std::optional<std::string> transport;
  std::optional<std::string> cipher;
  std::optional<std::string> pq;
  std::optional<bool> relay;
  std::optional<bool> no_fallback;
  std::optional<bool> allow_fanout;
  std::optional<std::string> web_seed_s3;
  std::optional<bool> force_turn;
  std::optional<bool> vizezaradare;
  std::optional<std::vector<std::string>> selected_ifaces;
  std::optional<double> bandwidth_mbps;
  std::optional<std::string> compress_codec;
  std::optional<std::string> compress_level;
  std::optional<bool> dark_mode;
  std::optional<std::string> theme;
  std::optional<std::string> speed_units;
  std::optional<std::string> storage_units;
  std::optional<bool> resume_on_start;
  std::optional<bool> show_start_page;
  std::optional<bool> auto_update;
  std::optional<bool> tag_enabled;
  std::optional<bool> gen_words;
  std::optional<bool> skip_junk;
  std::optional<bool> share_usage;
  std::optional<bool> share_diagnostics;
  std::optional<bool> diagnostics_enabled;
  std::optional<std::string> security_profile;
  std::optional<bool> enforce_verification;
  std::optional<std::string> out_dir;
  std::optional<std::string> cloud_dest_dir;
  std::optional<bool> cloud_quic;
  std::optional<std::string> cloud_http_mode;
  std::optional<std::string> s3_dest_dir;
  std::optional<uint64_t> s3_parallelism;
  std::optional<bool> s3_multipath;
  std::optional<std::vector<std::string>> s3_ifaces;
  std::optional<std::string> speedtest_server;
  std::optional<std::string> speedtest_transport;
  std::optional<uint64_t> speedtest_streams;
  std::optional<uint64_t> speedtest_secs;
  std::optional<bool> speedtest_vizezaradare;
  std::optional<JsonText> hw_bench;  // any JSON value; read as a BenchReport when applied

  bool operator==(const AppSettings&) const = default;
};

inline constexpr size_t kSettingsKeyCount = 45;
inline constexpr uint32_t kSettingsRevision = 1;

// The whole content of a settings file (or a snapshot text). An object of known keys (other
// keys are skipped but must be valid JSON), or an array of at most 45 values in key order.
// Fails as a whole on malformed JSON, a key given twice (null included), a value of the wrong
// type or range, any other top-level value, or anything but white space after the value.
Result<AppSettings> parse_app_settings(std::span<const uint8_t> bytes);
Result<AppSettings> parse_app_settings(std::string_view text);

// Compact JSON of the set keys in key order; a non-finite bandwidth_mbps is written as null.
std::string compact_settings_text(const AppSettings& s);
// The file layout of the set keys: two-space indentation, "key": value, no line break after the
// closing brace; "{}" for the empty record.
std::string settings_file_text(const AppSettings& s);

struct DiskBench {
  double write_bps = 0;
  double read_bps = 0;
  double write_head_bps = 0;
  double write_tail_bps = 0;
  double rand_read_bps = 0;
  double rand_read_iops = 0;
  double rand_write_bps = 0;
  double rand_write_iops = 0;
  bool operator==(const DiskBench&) const = default;
};

// The last hardware benchmark; rates in bytes per second, when_ms in milliseconds since the
// Unix epoch, mib the size of the disk test.
struct BenchReport {
  uint64_t when_ms = 0;
  uint64_t mib = 0;
  std::string dir;
  DiskBench disk;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> loopback_bps;
  std::optional<double> crypto_chacha_bps;
  bool operator==(const BenchReport&) const = default;
};

// An object (six fields required, the two optional ones absent or null, unknown keys ignored,
// a known key twice an error) or an array of exactly eight values; none for anything else.
std::optional<BenchReport> read_bench_report(const JsonText& value);
// The report as an object with its keys (and those of disk) in ascending byte order.
JsonText bench_report_json(const BenchReport& r);

}  // namespace vorna::settings
