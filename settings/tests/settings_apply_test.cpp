// Applying a record to the window's settings and the process-wide values.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "settings_fixture.hpp"

namespace vorna::settings {
namespace {
using namespace testing;

using SettingsApply = SettingsTest;

// A window whose every settings field differs from its built-in value.
void unusual(SettingsState& st, ProcessSettings& ps) {
  // A field left here at its built-in value would look the same whether the apply kept it or reset
  // it, so a new settings field needs an unlike value in this list too.
  st.settings_rev = 7;
  st.language = "sv";
  st.signal = "wss://other/ws";
  st.transport = TransportChoice::Https;
  st.cipher = CipherChoice::ChaCha20;
  st.pq = PqPolicy::Off;
  st.relay = st.no_fallback = st.allow_fanout = st.force_turn = st.vizezaradare = true;
  st.web_seed_s3 = "mirror";
  st.selected_ifaces = {"10.0.0.9"};
  st.bandwidth_mbps = 12.5;
  st.compress_codec = CompressCodec::Lz4;
  st.last_compress_codec = CompressCodec::Lz4;
  st.compress_level = CompressLevel::Max;
  st.dark_mode = false;
  st.theme = "light";
  st.resume_on_start = st.auto_update = st.gen_words = st.skip_junk = st.cloud_quic = true;
  // These go to false where the line above goes to true: a switch that starts on shows a change
  // only when it is off.
  st.show_start_page = st.tag_enabled = st.share_usage = st.share_diagnostics = st.diagnostics_enabled = false;
  st.security_profile = SecurityLevel::Paranoid;
  // Set apart from security_profile, because the empty record clears the stored profile and must
  // leave this level alone.
  st.effective_security_level = SecurityLevel::Paranoid;
  st.out_dir = "/o";
  st.cloud_dest_dir = "/c";
  st.cloud_http_mode = CloudHttpMode::Http1;
  st.s3_dest_dir = "/s";
  st.s3_parallelism = 3;
  st.s3_multipath = true;
  st.s3_ifaces = {"10.0.0.8"};
  st.speedtest_server = "https://st";
  st.speedtest_https = true;
  st.speedtest_streams = 2;
  st.speedtest_secs = 4;
  st.speedtest_vizezaradare = true;
  BenchReport b;
  b.crypto_bps = 100;
  b.crypto_chacha_bps = 200;
  st.hw_bench = b;
  ps.speed_units_bytes = true;
  ps.storage_units = StorageUnits::Gb;
  ps.enforce_verification = true;
}

// Two passes with an empty record. Over the built-ins the snapshot must come out unchanged; over
// the unusual window three fields may move, and they are written into a copy that serves as the
// expected result.
TEST_F(SettingsApply, EmptyRecordKeepsAllButThemeSecurityAndRevision) {
  SettingsState st;
  reset_to_builtins(st, ps_, builtins_);
  const std::string builtin = gui_settings_snapshot(st, ps_);
  apply_gui_settings(st, AppSettings{}, ps_);
  EXPECT_EQ(gui_settings_snapshot(st, ps_), builtin);

  unusual(st, ps_);
  // Copied before the apply, which changes st in place. The three edits below are the whole
  // difference an empty record may make.
  SettingsState want = st;
  // With neither theme nor dark_mode in the record, the theme does not stay "light" but goes to
  // "auto".
  want.theme = "auto";
  want.security_profile.reset();
  want.settings_rev.reset();
  apply_gui_settings(st, AppSettings{}, ps_);
  EXPECT_EQ(gui_settings_snapshot(st, ps_), gui_settings_snapshot(want, ps_));
  EXPECT_EQ(st.effective_security_level, SecurityLevel::Paranoid);  // untouched
  EXPECT_FALSE(st.settings_rev.has_value());
}

// One key (or a few) against a window set up to show the change.
TEST_F(SettingsApply, KeyTable) {
  // One row: the JSON text, which also names the row in a failure trace, a set-up run after the
  // built-ins are in place, and the checks run after the apply.
  struct Case {
    std::string record;
    std::function<void(SettingsState&, ProcessSettings&)> before;
    std::function<void(const SettingsState&, const ProcessSettings&)> check;
  };
  auto none = [](SettingsState&, ProcessSettings&) {};
  // Unknown text is not treated alike for all keys. Theme "solar" over "dark" gives "auto", while
  // cipher "AES128" and pq "sometimes" leave the earlier choice. pq accepts "  REQUIRED " with
  // spaces and capitals, and an empty pq over Off gives Prefer. Merging the parsing of these keys
  // into one rule would break rows here.
  const Case cases[] = {
      {"{\"theme\":\"Dark\",\"dark_mode\":false}", none,
       [](auto& s, auto&) { EXPECT_EQ(s.theme, "light"); EXPECT_FALSE(s.dark_mode); }},
      {"{\"dark_mode\":true}", [](auto& s, auto&) { s.theme = "light"; },
       [](auto& s, auto&) { EXPECT_EQ(s.theme, "dark"); }},
      {"{\"theme\":\"light\",\"dark_mode\":true}", none, [](auto& s, auto&) { EXPECT_EQ(s.theme, "light"); }},
      {"{\"theme\":\"solar\"}", [](auto& s, auto&) { s.theme = "dark"; },
       [](auto& s, auto&) { EXPECT_EQ(s.theme, "auto"); }},
      {"{\"cipher\":\"AES128\"}", [](auto& s, auto&) { s.cipher = CipherChoice::ChaCha20; },
       [](auto& s, auto& p) {
         // The name is not recognised, so the window keeps ChaCha20. The set-up touched only the
         // window's field, yet the process-wide choice has to agree with it after the apply.
         EXPECT_EQ(s.cipher, CipherChoice::ChaCha20);
         EXPECT_EQ(p.cipher().choice(), CipherChoice::ChaCha20);
       }},
      {"{\"cipher\":\"aes256\"}", none,
       [](auto& s, auto& p) {
         EXPECT_EQ(s.cipher, CipherChoice::Aes256);
         EXPECT_EQ(p.cipher().choice(), CipherChoice::Aes256);
       }},
      {"{\"transport\":\"quic\"}", none, [](auto& s, auto&) { EXPECT_EQ(s.transport, TransportChoice::Quic); }},
      {"{\"transport\":\"QUIC\"}", none, [](auto& s, auto&) { EXPECT_EQ(s.transport, TransportChoice::Auto); }},
      {"{\"s3_parallelism\":0,\"speedtest_streams\":17,\"speedtest_secs\":0}", none,
       [](auto& s, auto&) {
         // Out-of-range numbers are clamped, not refused: 0 becomes 1, and 17 streams become 16.
         EXPECT_EQ(s.s3_parallelism, 1u);
         EXPECT_EQ(s.speedtest_streams, 16u);
         EXPECT_EQ(s.speedtest_secs, 1u);
       }},
      {"{\"s3_parallelism\":33,\"speedtest_streams\":0,\"speedtest_secs\":60}", none,
       [](auto& s, auto&) {
         // The upper ends are 32 for s3_parallelism, 16 for the streams and 20 for the seconds, so
         // 33 becomes 32 and 60 becomes 20.
         EXPECT_EQ(s.s3_parallelism, 32u);
         EXPECT_EQ(s.speedtest_streams, 1u);
         EXPECT_EQ(s.speedtest_secs, 20u);
       }},
      {"{\"s3_parallelism\":32,\"speedtest_streams\":16,\"speedtest_secs\":20}", none,
       [](auto& s, auto&) {
         // The limits themselves are allowed values and pass unchanged.
         EXPECT_EQ(s.s3_parallelism, 32u);
         EXPECT_EQ(s.speedtest_streams, 16u);
         EXPECT_EQ(s.speedtest_secs, 20u);
       }},
      {"{\"s3_ifaces\":[\"10.0.0.1\"]}", [](auto& s, auto&) { s.s3_multipath = true; },
       [](auto& s, auto&) {
         // s3_multipath and s3_ifaces are applied as a pair. A record naming just one resets the
         // other, so the earlier true is lost here; a record naming neither leaves both, as the
         // empty-record test shows.
         EXPECT_FALSE(s.s3_multipath);
         EXPECT_EQ(s.s3_ifaces, std::vector<std::string>{"10.0.0.1"});
       }},
      {"{\"s3_multipath\":true}", [](auto& s, auto&) { s.s3_ifaces = {"x"}; },
       [](auto& s, auto&) {
         // The same pairing the other way round: the flag is taken and the old interface list is
         // emptied.
         EXPECT_TRUE(s.s3_multipath);
         EXPECT_TRUE(s.s3_ifaces.empty());
       }},
      {"{\"language\":\"\",\"out_dir\":\"\",\"signal\":\"\",\"speedtest_server\":\"\",\"web_seed_s3\":\"\"}",
       [](auto& s, auto&) {
         s.language = "de";
         s.out_dir = "/keep";
         s.web_seed_s3 = "mirror";
       },
       [](auto& s, auto&) {
         // An empty language or folder counts as not given, so the earlier values stay.
         EXPECT_EQ(s.language, "de");
         EXPECT_EQ(s.out_dir, "/keep");
         EXPECT_EQ(s.signal, "wss://signal.test/ws");
         EXPECT_EQ(s.speedtest_server, "https://speed.test");
         // For this key an empty string is a real value: it replaces "mirror" and clears the
         // field.
         EXPECT_EQ(s.web_seed_s3, "");
       }},
      {"{\"compress_codec\":\"off\"}",
       [](auto& s, auto&) {
         s.compress_codec = CompressCodec::Lz4;
         s.last_compress_codec = CompressCodec::Lz4;
       },
       [](auto& s, auto&) {
         // Turning compression off changes the current codec but not the remembered one, so Lz4 is
         // still known afterwards.
         EXPECT_EQ(s.compress_codec, CompressCodec::Off);
         EXPECT_EQ(s.last_compress_codec, CompressCodec::Lz4);
       }},
      {"{\"compress_codec\":\"lz4\",\"compress_level\":\"max\"}", none,
       [](auto& s, auto&) {
         // A real codec is written to both fields, which is how the remembered one gets its value.
         EXPECT_EQ(s.compress_codec, CompressCodec::Lz4);
         EXPECT_EQ(s.last_compress_codec, CompressCodec::Lz4);
         EXPECT_EQ(s.compress_level, CompressLevel::Max);
       }},
      {"{\"compress_codec\":\"ZSTD\",\"compress_level\":\"fastest\"}", none,
       [](auto& s, auto&) {
         EXPECT_EQ(s.compress_codec, CompressCodec::Off);
         EXPECT_EQ(s.compress_level, CompressLevel::Default);
       }},
      {"{\"pq\":\"  REQUIRED \"}", none, [](auto& s, auto&) { EXPECT_EQ(s.pq, PqPolicy::Require); }},
      {"{\"pq\":\"classical\"}", none, [](auto& s, auto&) { EXPECT_EQ(s.pq, PqPolicy::Off); }},
      {"{\"pq\":\"\"}", [](auto& s, auto&) { s.pq = PqPolicy::Off; },
       [](auto& s, auto&) { EXPECT_EQ(s.pq, PqPolicy::Prefer); }},
      {"{\"pq\":\"sometimes\"}", [](auto& s, auto&) { s.pq = PqPolicy::Off; },
       [](auto& s, auto&) { EXPECT_EQ(s.pq, PqPolicy::Off); }},
      {"{\"speed_units\":\"mbs\",\"storage_units\":\"mib\"}", none,
       [](auto&, auto& p) {
         EXPECT_TRUE(p.speed_units_bytes.load());
         EXPECT_EQ(p.storage_units.load(), StorageUnits::Mib);
       }},
      {"{\"speed_units\":\"MBS\",\"storage_units\":\"gb\"}", [](auto&, auto& p) { p.speed_units_bytes = true; },
       [](auto&, auto& p) {
         // The unit names are matched by exact case, and a miss overwrites instead of keeping:
         // "MBS" turns the earlier true into false, and in the next row "GiB" over Mib gives Mb.
         EXPECT_FALSE(p.speed_units_bytes.load());
         EXPECT_EQ(p.storage_units.load(), StorageUnits::Gb);
       }},
      {"{\"storage_units\":\"GiB\"}", [](auto&, auto& p) { p.storage_units = StorageUnits::Mib; },
       [](auto&, auto& p) { EXPECT_EQ(p.storage_units.load(), StorageUnits::Mb); }},
      {"{\"security_profile\":\"paranoid\"}", none,
       [](auto& s, auto& p) {
         // One key has to reach three places: the stored choice, the window's level in force and
         // the process-wide level.
         EXPECT_EQ(s.security_profile, SecurityLevel::Paranoid);
         EXPECT_EQ(s.effective_security_level, SecurityLevel::Paranoid);
         EXPECT_EQ(p.security_level(), SecurityLevel::Paranoid);
       }},
      {"{\"security_profile\":\"Paranoid\"}",
       [](auto& s, auto& p) {
         s.security_profile = SecurityLevel::Simple;
         s.effective_security_level = SecurityLevel::Simple;
         p.set_security_level(SecurityLevel::Simple);
       },
       [](auto& s, auto& p) {
         // The capital makes the name unknown. The stored choice is cleared, but the level in
         // force stays at Simple in both the window and the process, so a misspelt record does not
         // switch levels.
         EXPECT_FALSE(s.security_profile.has_value());
         EXPECT_EQ(s.effective_security_level, SecurityLevel::Simple);
         EXPECT_EQ(p.security_level(), SecurityLevel::Simple);
       }},
      {"{\"cloud_http_mode\":\" H2 \",\"speedtest_transport\":\"https\"}", none,
       [](auto& s, auto&) {
         // cloud_http_mode is trimmed and compared without regard to case, so " H2 " matches.
         EXPECT_EQ(s.cloud_http_mode, CloudHttpMode::H2Adaptive);
         EXPECT_TRUE(s.speedtest_https);
       }},
      {"{\"cloud_http_mode\":\"h3\",\"speedtest_transport\":\"HTTPS\"}",
       [](auto& s, auto&) {
         s.cloud_http_mode = CloudHttpMode::Auto;
         s.speedtest_https = true;
       },
       [](auto& s, auto&) {
         EXPECT_EQ(s.cloud_http_mode, CloudHttpMode::Auto);
         // speedtest_transport needs the exact lower-case "https"; other text switches the earlier
         // true off.
         EXPECT_FALSE(s.speedtest_https);
       }},
      {"{\"cloud_http_mode\":\"\"}", none, [](auto& s, auto&) { EXPECT_EQ(s.cloud_http_mode, CloudHttpMode::Http1); }},
      {"{\"enforce_verification\":true,\"share_usage\":false,\"share_diagnostics\":false,\"diagnostics_enabled\":false}",
       none,
       [](auto& s, auto& p) {
         // enforce_verification and the two share switches are read back from the process-wide
         // values. diagnostics_enabled is checked twice, since it sets the window's field and also
         // decides whether the ledger is on.
         EXPECT_TRUE(p.enforce_verification.load());
         EXPECT_FALSE(p.share_usage.load());
         EXPECT_FALSE(p.share_diagnostics.load());
         EXPECT_FALSE(s.diagnostics_enabled);
         EXPECT_FALSE(p.ledger_enabled());
       }},
      {"{\"language\":\"de\"}", none,
       [](auto& s, auto& p) {
         EXPECT_EQ(s.language, "de");
         EXPECT_EQ(p.language(), "de");
       }},
      {"{\"language\":\"pt\"}", [](auto&, auto& p) { p.set_language("it"); },
       [](auto& s, auto& p) {
         // The window stores the text as given, but the process refuses "pt" and stays at "it", so
         // the two can differ after an apply.
         EXPECT_EQ(s.language, "pt");
         EXPECT_EQ(p.language(), "it");
       }},
      {"{\"bandwidth_mbps\":-5,\"selected_ifaces\":[]}", [](auto& s, auto&) { s.selected_ifaces = {"a"}; },
       [](auto& s, auto&) {
         // Unlike the S3 and speed test numbers, the bandwidth is not clamped, and a negative
         // value passes through. An empty interface list is a value and replaces the old one.
         EXPECT_EQ(s.bandwidth_mbps, -5.0);
         EXPECT_TRUE(s.selected_ifaces.empty());
       }},
      // The benchmark report, the cipher rates and the figures behind their lock.
      {"{\"hw_bench\":5}",
       [](auto& s, auto& p) {
         // Both copies are filled first, so that the checks can see them being cleared.
         s.hw_bench = BenchReport{};
         p.set_bench_figures(BenchFigures{});
       },
       [](auto& s, auto& p) {
         // A report of the wrong shape does not fail the parse of the record; it drops the
         // window's report and the process-wide figures with it.
         EXPECT_FALSE(s.hw_bench.has_value());
         EXPECT_FALSE(p.bench_figures().has_value());
       }},
      {"{\"hw_bench\":[1,2,\"/d\",[1,2,3,4,5,6,7,8],9,0,null,500000000]}",
       [](auto&, auto& p) { p.cipher().set_rates({1, 2}); },
       [](auto& s, auto& p) {
         // The sixth element is crypto_bps and the last crypto_chacha_bps. With 0 and 500000000
         // the earlier rates {1, 2} become {0, 0}, so one positive rate is not published alone,
         // while the figures still carry both numbers as read.
         ASSERT_TRUE(s.hw_bench.has_value());
         EXPECT_EQ(p.cipher().rates().crypto_bps, 0.0);
         EXPECT_EQ(p.cipher().rates().crypto_chacha_bps, 0.0);
         EXPECT_EQ(p.bench_figures(), (BenchFigures{500000000.0, 1, 2, 9, 0}));
       }},
      {"{\"hw_bench\":[1,2,\"/d\",[1,2,3,4,5,6,7,8],9,3e9,null,2e9]}", none,
       [](auto&, auto& p) {
         EXPECT_EQ(p.cipher().rates().crypto_bps, 3e9);
         EXPECT_EQ(p.cipher().rates().crypto_chacha_bps, 2e9);
       }},
      {"{\"hw_bench\":[1,2,\"/d\",[1,2,3,4,5,6,7,8],9,3e9,null,null]}",
       [](auto&, auto& p) { p.cipher().set_rates({1, 2}); },
       [](auto&, auto& p) {
         // With a null ChaCha rate the published rates are left as they were: crypto_bps stays 1
         // although the report says 3e9. The figures do take the 3e9 and leave their optional
         // first value empty.
         EXPECT_EQ(p.cipher().rates().crypto_bps, 1.0);
         EXPECT_EQ(p.bench_figures(), (BenchFigures{std::nullopt, 1, 2, 9, 3e9}));
       }},
      {"{}",
       [](auto& s, auto& p) {
         BenchReport b;
         b.hash_bps = 4;
         s.hw_bench = b;
         p.cipher().set_rates({1, 2});
       },
       [](auto& s, auto& p) {
         // Without the key the window's report stays, and the figures are still filled from it:
         // hash_bps 4 lands in the fourth place and the unset ChaCha rate is empty. The cipher
         // rates are not touched.
         EXPECT_TRUE(s.hw_bench.has_value());
         EXPECT_EQ(p.cipher().rates().crypto_chacha_bps, 2.0);
         EXPECT_EQ(p.bench_figures(), (BenchFigures{std::nullopt, 0, 0, 4, 0}));
       }},
  };
  // Each row gets its own contexts, so a process-wide value set by one row cannot leak into the
  // next. The lookup returns nothing, which keeps the real environment out. The set-up must follow
  // the reset, or the built-ins would overwrite it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    transport::CipherChoiceContext cipher;
    core::PqModeContext pq;
    session::SecurityPolicy policy(core::pq::kNotSet, pq);
    ProcessSettings ps(cipher, policy, [](const char*) { return std::optional<std::string>(); });
    SettingsState st;
    reset_to_builtins(st, ps, builtins_);
    c.before(st, ps);
    apply_gui_settings(st, parse_app_settings(c.record).value(), ps);
    c.check(st, ps);
  }
}

// The effective post-quantum policy that the peer TLS set-up reads, from the security level,
// the VORNA_PQ override and the stored policy, through the setters in apply's order; a
// session's hold keeps it (the hold does not publish a policy of its own over the user's).
TEST_F(SettingsApply, EffectivePostQuantumPolicy) {
  // An empty env means no override. Paranoid gives Require even against an override of Off; below
  // it the override beats the stored policy, so "require" with an Off override under Standard ends
  // as Off.
  struct Case {
    std::string record;
    std::optional<PqPolicy> env;
    uint8_t effective;
  } cases[] = {
      {"{\"security_profile\":\"paranoid\",\"pq\":\"off\"}", std::nullopt, core::pq::kRequire},
      {"{\"security_profile\":\"simple\",\"pq\":\"off\"}", std::nullopt, core::pq::kOff},
      {"{\"pq\":\"require\"}", std::nullopt, core::pq::kRequire},
      {"{\"security_profile\":\"standard\",\"pq\":\"require\"}", PqPolicy::Off, core::pq::kOff},
      {"{\"security_profile\":\"paranoid\",\"pq\":\"prefer\"}", PqPolicy::Off, core::pq::kRequire},
      {"{}", std::nullopt, core::pq::kPrefer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    transport::CipherChoiceContext cipher;
    core::PqModeContext pq;
    // The enumerator is passed on as a plain number, so PqPolicy and the core::pq constants must
    // keep the same numbering.
    session::SecurityPolicy policy(c.env ? uint8_t(*c.env) : core::pq::kNotSet, pq);
    ProcessSettings ps(cipher, policy, [](const char*) { return std::optional<std::string>(); });
    EXPECT_EQ(ps.env_pq(), c.env);
    SettingsState st;
    reset_to_builtins(st, ps, builtins_);
    apply_gui_settings(st, parse_app_settings(c.record).value(), ps);
    EXPECT_EQ(pq.get(), c.effective);
    // The hold lives to the end of the row, so the check after it reads the published policy while
    // a session is running.
    auto hold = session::PqHold::acquire(policy);
    EXPECT_EQ(hold.mode(), c.effective) << "the session runs under the user's policy";
    EXPECT_EQ(pq.get(), c.effective);
  }
  // A later level change recomputes it at once.
  ps_.set_pq_policy(PqPolicy::Off);
  EXPECT_EQ(pq_mode_.get(), core::pq::kOff);
  // The level masks the stored policy without replacing it: Off becomes Require under Paranoid and
  // is Off again at Standard, with no second call to set_pq_policy.
  ps_.set_security_level(SecurityLevel::Paranoid);
  EXPECT_EQ(pq_mode_.get(), core::pq::kRequire);
  ps_.set_security_level(SecurityLevel::Standard);
  EXPECT_EQ(pq_mode_.get(), core::pq::kOff);
  // A change while a session runs under Require does not weaken the policy before it ends.
  ps_.set_pq_policy(PqPolicy::Require);
  {
    // The inner block sets the life of the hold. The Off set inside is remembered but not
    // published while the hold lives.
    auto hold = session::PqHold::acquire(policy_);
    ps_.set_pq_policy(PqPolicy::Off);
    EXPECT_EQ(pq_mode_.get(), core::pq::kRequire);
  }
  // Releasing the hold is enough to publish the waiting Off; no setter is called again.
  EXPECT_EQ(pq_mode_.get(), core::pq::kOff);
}

// The owner of a value connects its own setter; apply then reaches it instead of the least form.
TEST_F(SettingsApply, ConnectedSettersReceiveTheValues) {
  std::vector<std::string> calls;
  // The setters log to a local vector by reference, so they may run only while this test body
  // does.
  ps_.setters.set_security_level = [&](SecurityLevel l) { calls.push_back("level " + std::to_string(int(l))); };
  ps_.setters.set_pq_policy = [&](PqPolicy p) { calls.push_back("pq " + std::to_string(int(p))); };
  ps_.setters.set_ledger_enabled = [&](bool on) { calls.push_back(std::string("ledger ") + (on ? "on" : "off")); };
  ps_.setters.set_language = [&](std::string_view t) {
    calls.push_back("language " + std::string(t));
    return true;
  };
  SettingsState st;
  // Runs with the setters already connected, yet the log expected below has just the four entries
  // of the apply: the reset must not go through them.
  reset_to_builtins(st, ps_, builtins_);
  apply_gui_settings(st,
                     parse_app_settings("{\"security_profile\":\"simple\",\"pq\":\"off\",\"diagnostics_enabled\":false,"
                                        "\"language\":\"uk\"}")
                         .value(),
                     ps_);
  // The order is part of the check, with the level ahead of the pq policy. The numbers are the
  // enumerators' own values, 0 for Simple and 2 for Off, so reordering either enum changes this
  // list.
  EXPECT_EQ(calls, (std::vector<std::string>{"level 0", "pq 2", "ledger off", "language uk"}));
  EXPECT_EQ(ps_.security_level(), SecurityLevel::Standard);  // the least form was not called
}

// "auto" takes the language part of the locale: "de_DE:en" in LANGUAGE wins over LANG and gives
// "de", and "uk-UA" with a hyphen gives "uk". A language that is not offered, such as "pt", the
// "C" locale and an empty environment all end at "en".
TEST(SettingsLanguage, AutoFollowsTheSystem) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"LANGUAGE", "de_DE:en"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
      {{{"LANG", "pl_PL.UTF-8"}}, "pl"},
      {{{"LC_ALL", "uk-UA"}}, "uk"},
      {{{"LANG", "pt_BR.UTF-8"}}, "en"},
      {{{"LANG", "C"}}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    transport::CipherChoiceContext cipher;
    core::PqModeContext pq;
    session::SecurityPolicy policy(core::pq::kNotSet, pq);
    ProcessSettings ps(cipher, policy, [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    // No row expects "ru", so a value left over from this call would show as a failure.
    ps.set_language("ru");
    EXPECT_TRUE(ps.set_language("auto"));
    EXPECT_EQ(ps.language(), c.want);
  }
  transport::CipherChoiceContext cipher;
  core::PqModeContext pq;
  session::SecurityPolicy policy(core::pq::kNotSet, pq);
  // Built without a lookup function; the calls below use explicit tags, not "auto".
  ProcessSettings ps(cipher, policy, nullptr);
  EXPECT_TRUE(ps.set_language("sv"));
  // Tags are compared by exact case. A refused tag returns false and leaves the current language,
  // so "sv" survives both refusals.
  EXPECT_FALSE(ps.set_language("SV"));
  EXPECT_FALSE(ps.set_language(""));
  EXPECT_EQ(ps.language(), "sv");
}

// The first call fixes the answer for the life of the process. The variable is therefore flipped
// after that call, and the answer must not follow. If other code in the same process calls it
// earlier, the variable must not change between that call and this test.
TEST(GuiAdvanced, ReadOnceForTheProcess) {
  const bool at_start = std::getenv("VORNA_GUI_ADVANCED") != nullptr;
  EXPECT_EQ(gui_advanced_enabled(), at_start);
  // Flips whichever state was found, since presence and not content is what counts.
  if (at_start) unsetenv("VORNA_GUI_ADVANCED");
  else setenv("VORNA_GUI_ADVANCED", "", 1);  // an empty value would count
  EXPECT_EQ(gui_advanced_enabled(), at_start);
  unsetenv("VORNA_GUI_ADVANCED");
}

}  // namespace
}  // namespace vorna::settings
