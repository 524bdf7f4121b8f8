/*
 * Folds one parsed set of settings into the in-memory state, then hands the merged values to the
 * process-wide holders. For most fields an absent value leaves the state as it was, so a partial
 * set can be applied over an earlier one. The theme, the security profile and the S3 pair have
 * rules of their own. The hand-over at the end reads the state, not the incoming set, so it has to
 * come after the merging.
 */
#include <algorithm>

#include "vorna/base/env.hpp"
#include "vorna/settings/settings_store.hpp"
#include "vorna/base/text.hpp"

namespace vorna::settings {

namespace {

// The index of `text` among `names` (exact), or none.
template <size_t N>
std::optional<size_t> exact(const std::optional<std::string>& text, const std::string_view (&names)[N]) {
  if (!text) return std::nullopt;
  for (size_t i = 0; i < N; ++i)
    if (*text == names[i]) return i;
  return std::nullopt;
}

void non_empty(const std::optional<std::string>& v, std::string& field) {
  if (v && !v->empty()) field = *v;
}

template <class T>
void copied(const std::optional<T>& v, T& field) {
  if (v) field = *v;
}

// Both ends are inclusive: with a maximum of 32, 0 becomes 1 and 50 becomes 32.
uint64_t clamp_count(uint64_t v, uint64_t max) { return std::clamp<uint64_t>(v, 1, max); }

}  // namespace

void apply_gui_settings(SettingsState& st, AppSettings s, ProcessSettings& ps) {
  // Apart from kTheme, a word's index is cast straight to its enum, so these lists must keep the
  // enumerators' order: "https" at index 2 becomes TransportChoice(2).
  static constexpr std::string_view kTransport[] = {"auto", "quic", "https"};
  static constexpr std::string_view kCipher[] = {"auto", "aes128", "aes256", "chacha20"};
  static constexpr std::string_view kCodec[] = {"off", "zstd", "lz4"};
  static constexpr std::string_view kLevel[] = {"fast", "default", "max"};
  static constexpr std::string_view kTheme[] = {"auto", "dark", "light"};
  static constexpr std::string_view kSecurity[] = {"simple", "standard", "paranoid"};

  st.settings_rev = s.settings_rev;
  non_empty(s.language, st.language);
  non_empty(s.signal, st.signal);
  if (auto i = exact(s.transport, kTransport)) st.transport = TransportChoice(*i);
  if (auto i = exact(s.cipher, kCipher)) st.cipher = CipherChoice(*i);
  if (s.pq)
    if (auto p = parse_pq_mode(*s.pq)) st.pq = *p;
  copied(s.relay, st.relay);
  copied(s.no_fallback, st.no_fallback);
  copied(s.allow_fanout, st.allow_fanout);
  copied(s.web_seed_s3, st.web_seed_s3);
  copied(s.force_turn, st.force_turn);
  copied(s.vizezaradare, st.vizezaradare);
  copied(s.selected_ifaces, st.selected_ifaces);
  copied(s.bandwidth_mbps, st.bandwidth_mbps);
  if (auto i = exact(s.compress_codec, kCodec)) {
    st.compress_codec = CompressCodec(*i);
    // Remembers the last codec that was really in use: "zstd" followed by "off" leaves Off as the
    // codec and zstd here.
    if (st.compress_codec != CompressCodec::Off) st.last_compress_codec = st.compress_codec;
  }
  if (auto i = exact(s.compress_level, kLevel)) st.compress_level = CompressLevel(*i);
  copied(s.dark_mode, st.dark_mode);
  // The former theme is never kept. Without a known name it follows the incoming dark_mode, not
  // the merged one, so a set with neither field gives "auto".
  if (exact(s.theme, kTheme)) st.theme = *s.theme;
  else st.theme = !s.dark_mode ? "auto" : *s.dark_mode ? "dark" : "light";
  if (s.speed_units) ps.speed_units_bytes = *s.speed_units == "mbs";
  // A present but unknown unit counts as Mb.
  if (s.storage_units)
    ps.storage_units = *s.storage_units == "mib" ? StorageUnits::Mib
                       : *s.storage_units == "gb" ? StorageUnits::Gb
                                                  : StorageUnits::Mb;
  copied(s.resume_on_start, st.resume_on_start);
  copied(s.show_start_page, st.show_start_page);
  copied(s.auto_update, st.auto_update);
  copied(s.tag_enabled, st.tag_enabled);
  copied(s.gen_words, st.gen_words);
  copied(s.skip_junk, st.skip_junk);
  copied(s.share_usage, st.share_usage);
  copied(s.share_diagnostics, st.share_diagnostics);
  copied(s.diagnostics_enabled, st.diagnostics_enabled);
  if (auto i = exact(s.security_profile, kSecurity)) {
    const SecurityLevel level = SecurityLevel(*i);
    st.security_profile = level;
    ps.setters.set_security_level(level);
    st.effective_security_level = level;
  } else {
    // Only the chosen profile is cleared; the effective level and the process-wide level stay at
    // what was last set.
    st.security_profile.reset();
  }
  if (s.enforce_verification) ps.enforce_verification = *s.enforce_verification;
  non_empty(s.out_dir, st.out_dir);
  non_empty(s.cloud_dest_dir, st.cloud_dest_dir);
  copied(s.cloud_quic, st.cloud_quic);
  if (s.cloud_http_mode)
    if (auto m = parse_cloud_http_mode(*s.cloud_http_mode)) st.cloud_http_mode = *m;
  non_empty(s.s3_dest_dir, st.s3_dest_dir);
  if (s.s3_parallelism) st.s3_parallelism = clamp_count(*s.s3_parallelism, 32);
  // The two fields are replaced as a pair: a set that names only interfaces also turns multipath
  // off, and one with only the flag empties the interface list.
  if (s.s3_multipath || s.s3_ifaces) {
    st.s3_multipath = s.s3_multipath.value_or(false);
    st.s3_ifaces = s.s3_ifaces.value_or(std::vector<std::string>{});
  }
  non_empty(s.speedtest_server, st.speedtest_server);
  if (s.speedtest_transport) st.speedtest_https = *s.speedtest_transport == "https";
  if (s.speedtest_streams) st.speedtest_streams = clamp_count(*s.speedtest_streams, 16);
  if (s.speedtest_secs) st.speedtest_secs = clamp_count(*s.speedtest_secs, 20);
  copied(s.speedtest_vizezaradare, st.speedtest_vizezaradare);
  if (s.hw_bench) st.hw_bench = read_bench_report(*s.hw_bench);

  // The process-wide values, in this order.
  std::optional<transport::BenchReport> rates;
  if (st.hw_bench) rates = transport::BenchReport{st.hw_bench->crypto_bps, st.hw_bench->crypto_chacha_bps};
  transport::apply_gui_settings(ps.cipher(), st.cipher, rates);
  ps.setters.set_pq_policy(st.pq);
  ps.share_usage = st.share_usage;
  ps.share_diagnostics = st.share_diagnostics;
  ps.setters.set_ledger_enabled(st.diagnostics_enabled);
  if (st.hw_bench) {
    const BenchReport& b = *st.hw_bench;
    // The values are matched by position, and the ChaCha rate comes first here but second in the
    // rates above.
    ps.set_bench_figures(BenchFigures{b.crypto_chacha_bps, b.disk.write_bps, b.disk.read_bps, b.hash_bps, b.crypto_bps});
  } else {
    // Drops figures left by an earlier call, so they never outlive the report in the state.
    ps.set_bench_figures(std::nullopt);
  }
  // The state may hold "auto"; ProcessSettings::set_language turns that into a real code.
  ps.setters.set_language(st.language);
}

}  // namespace vorna::settings
