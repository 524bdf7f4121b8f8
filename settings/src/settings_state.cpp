/*
 * Supplies the built-in settings, resets the state to them, and turns the state into the record
 * that is saved. The snapshot is the compact text of that record; the saving code compares it with
 * an earlier one to see whether anything changed. Some settings live in a separate process-wide
 * object, so the reset and the record take both.
 */
#include "vorna/settings/settings_state.hpp"

#include <filesystem>

#include "vorna/base/env.hpp"
#include "vorna/signal/policy.hpp"

namespace vorna::settings {

SettingsBuiltins SettingsBuiltins::process() {
  SettingsBuiltins b;
  b.signal = std::string(signal::kDefaultSignalUrl);
  b.speedtest_server = std::string(kDefaultSpeedtestUrl);
  auto home = env_get("USERPROFILE");
  // An empty variable counts as unset. HOME=/home/u gives /home/u/Downloads; with neither variable
  // the folder keeps its default value.
  if (!home || home->empty()) home = env_get("HOME");
  if (home && !home->empty()) b.download_dir = (std::filesystem::path(*home) / "Downloads").string();
  return b;
}

void reset_to_builtins(SettingsState& st, ProcessSettings& ps, const SettingsBuiltins& builtins) {
  SettingsState fresh;
  // These five describe the load and not a setting. reload_settings fills in the account, key
  // generation and lock flag before it calls the reset, so they have to survive it. Members not
  // carried over or set below fall back to their defaults.
  fresh.settings_baseline = std::move(st.settings_baseline);
  fresh.settings_account = std::move(st.settings_account);
  fresh.settings_key_gen = st.settings_key_gen;
  fresh.profile_locked = st.profile_locked;
  fresh.save_failure = std::move(st.save_failure);
  fresh.signal = builtins.signal;
  fresh.out_dir = fresh.cloud_dest_dir = fresh.s3_dest_dir = builtins.download_dir;
  fresh.speedtest_server = builtins.speedtest_server;
  st = std::move(fresh);
  ps.speed_units_bytes = false;
  ps.storage_units = StorageUnits::Mb;
  ps.enforce_verification = false;
}

AppSettings settings_record(const SettingsState& st, const ProcessSettings& ps) {
  // In these tables the position is the enum's numeric value, so the order must follow the enums.
  // pick does not check the range: a new enumerator needs its text at the same index.
  static constexpr const char* kTransport[] = {"auto", "quic", "https"};
  static constexpr const char* kCipher[] = {"auto", "aes128", "aes256", "chacha20"};
  static constexpr const char* kPq[] = {"prefer", "require", "off"};
  static constexpr const char* kCodec[] = {"off", "zstd", "lz4"};
  static constexpr const char* kLevel[] = {"fast", "default", "max"};
  static constexpr const char* kSecurity[] = {"simple", "standard", "paranoid"};
  static constexpr const char* kHttp[] = {"auto", "h2-adaptive", "http1"};
  static constexpr const char* kStorage[] = {"mb", "gb", "mib"};
  auto pick = [](const auto& table, auto v) { return std::string(table[static_cast<size_t>(v)]); };

  AppSettings s;
  // A missing revision or one below 1 becomes the current one; a revision of 1 or more is kept as
  // it is.
  s.settings_rev = st.settings_rev && *st.settings_rev >= 1 ? *st.settings_rev : kSettingsRevision;
  s.language = st.language;
  s.signal = st.signal;
  s.transport = pick(kTransport, st.transport);
  s.cipher = pick(kCipher, st.cipher);
  s.pq = pick(kPq, st.pq);
  s.relay = st.relay;
  s.no_fallback = st.no_fallback;
  s.allow_fanout = st.allow_fanout;
  s.web_seed_s3 = st.web_seed_s3;
  s.force_turn = st.force_turn;
  s.vizezaradare = st.vizezaradare;
  s.selected_ifaces = st.selected_ifaces;
  s.bandwidth_mbps = st.bandwidth_mbps;
  s.compress_codec = pick(kCodec, st.compress_codec);
  s.compress_level = pick(kLevel, st.compress_level);
  s.dark_mode = st.dark_mode;
  s.theme = st.theme;
  s.speed_units = ps.speed_units_bytes.load() ? "mbs" : "mbps";
  s.storage_units = pick(kStorage, ps.storage_units.load());
  s.resume_on_start = st.resume_on_start;
  s.show_start_page = st.show_start_page;
  s.auto_update = st.auto_update;
  s.tag_enabled = st.tag_enabled;
  s.gen_words = st.gen_words;
  s.skip_junk = st.skip_junk;
  s.share_usage = st.share_usage;
  s.share_diagnostics = st.share_diagnostics;
  s.diagnostics_enabled = st.diagnostics_enabled;
  // An unset choice is left out of the record and not written as some default. The HTTP mode below
  // works the same way.
  if (st.security_profile) s.security_profile = pick(kSecurity, *st.security_profile);
  s.enforce_verification = ps.enforce_verification.load();
  s.out_dir = st.out_dir;
  s.cloud_dest_dir = st.cloud_dest_dir;
  s.cloud_quic = st.cloud_quic;
  if (st.cloud_http_mode) s.cloud_http_mode = pick(kHttp, *st.cloud_http_mode);
  s.s3_dest_dir = st.s3_dest_dir;
  s.s3_parallelism = st.s3_parallelism;
  s.s3_multipath = st.s3_multipath;
  s.s3_ifaces = st.s3_ifaces;
  s.speedtest_server = st.speedtest_server;
  s.speedtest_transport = st.speedtest_https ? "https" : "quic";
  s.speedtest_streams = st.speedtest_streams;
  s.speedtest_secs = st.speedtest_secs;
  s.speedtest_vizezaradare = st.speedtest_vizezaradare;
  if (st.hw_bench) s.hw_bench = bench_report_json(*st.hw_bench);
  return s;
}

// A setting missing from settings_record would not change this text, so changing it alone would
// not lead to a save.
std::string gui_settings_snapshot(const SettingsState& st, const ProcessSettings& ps) {
  return compact_settings_text(settings_record(st, ps));
}

}  // namespace vorna::settings
