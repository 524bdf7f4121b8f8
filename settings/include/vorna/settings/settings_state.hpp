#pragma once
// The window's settings: one field per settings key (named as the key), what applying the
// settings adds, and the bookkeeping of the load and the save. The window keeps one; the
// screens change its fields and the per-frame save writes them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/core/cloud_http_mode.hpp"
#include "vorna/settings/app_settings.hpp"
#include "vorna/settings/process_settings.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace vorna::settings {

enum class TransportChoice : uint8_t { Auto = 0, Quic = 1, Https = 2 };
using transport::CipherChoice;
enum class CompressCodec : uint8_t { Off = 0, Zstd = 1, Lz4 = 2 };
enum class CompressLevel : uint8_t { Fast = 0, Default = 1, Max = 2 };
using core::CloudHttpMode;

inline constexpr std::string_view kDefaultSpeedtestUrl = "https://speedtest.vorna.app";

// The built-in values that depend on the build or the user.
struct SettingsBuiltins {
  std::string signal;            // the default signaling server URL
  std::string download_dir;      // "Downloads" in USERPROFILE, else HOME (not created)
  std::string speedtest_server;  // the default speed-test server URL
  static SettingsBuiltins process();
};

// The save's memory of a write that failed (other than a locked profile).
struct SaveFailure {
  std::string snapshot;  // what it tried to write
  std::chrono::steady_clock::time_point retry_at;
  bool reported = false;
  std::chrono::steady_clock::duration pause{};  // before retry_at; doubles with each failure
};

struct SettingsState {
  std::optional<uint32_t> settings_rev;
  std::string language = "auto";
  std::string signal;
  TransportChoice transport = TransportChoice::Auto;
  CipherChoice cipher = CipherChoice::Auto;
  PqPolicy pq = PqPolicy::Prefer;
  bool relay = false;
  bool no_fallback = false;
  bool allow_fanout = false;
  std::string web_seed_s3;
  bool force_turn = false;
  bool vizezaradare = false;
  std::vector<std::string> selected_ifaces;
  double bandwidth_mbps = 0;
  CompressCodec compress_codec = CompressCodec::Off;
  CompressLevel compress_level = CompressLevel::Default;
  bool dark_mode = true;
  std::string theme = "auto";
  bool resume_on_start = false;
  bool show_start_page = true;
  bool auto_update = false;
  bool tag_enabled = true;
  bool gen_words = false;
  bool skip_junk = false;
  bool share_usage = true;
  bool share_diagnostics = true;
  bool diagnostics_enabled = true;
  std::optional<SecurityLevel> security_profile;
  std::string out_dir;
  std::string cloud_dest_dir;
  bool cloud_quic = false;
  std::optional<CloudHttpMode> cloud_http_mode;
  std::string s3_dest_dir;
  uint64_t s3_parallelism = 8;
  bool s3_multipath = false;
  std::vector<std::string> s3_ifaces;
  std::string speedtest_server;
  bool speedtest_https = false;  // the speed test runs over TLS-over-TCP, else QUIC
  uint64_t speedtest_streams = 8;
  uint64_t speedtest_secs = 10;
  bool speedtest_vizezaradare = false;
  std::optional<BenchReport> hw_bench;

  // Written when the settings are applied.
  CompressCodec last_compress_codec = CompressCodec::Zstd;  // what switching compression on restores
  SecurityLevel effective_security_level = SecurityLevel::Standard;

  // Bookkeeping of the load and the save.
  std::string settings_baseline;  // the snapshot as last loaded or saved
  std::optional<std::string> settings_account;
  std::optional<uint32_t> settings_key_gen;
  bool profile_locked = false;  // an account is active, no key is held and the profile is sealed
  std::optional<SaveFailure> save_failure;
};

// Every settings field, and the process-wide speed units, storage units and verification flag,
// to their built-in values; no security level chosen, effective level Standard.
void reset_to_builtins(SettingsState& st, ProcessSettings& ps, const SettingsBuiltins& builtins);

// The record the window's settings are written as: every key but security_profile,
// cloud_http_mode and hw_bench while those are unset; enforce_verification and the two unit
// keys from the process-wide values.
AppSettings settings_record(const SettingsState& st, const ProcessSettings& ps);
// Its compact text, compared byte for byte to decide whether to save.
std::string gui_settings_snapshot(const SettingsState& st, const ProcessSettings& ps);

}  // namespace vorna::settings
