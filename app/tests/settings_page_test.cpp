// The Settings page's logic: the Connection section's derived rows, the signaling-URL check,
// the diagnostics summary and clear on real sealed ledger files, the profile reset and the
// per-account reload on real profile folders, the window fit and the benchmark hand-over.
#include "vorna/app/screens/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app_fixture.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/screens/cloud_speedtest.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/shares.hpp"
#include "vorna/core/pq_mode.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/diag/ledger_files.hpp"
#include "vorna/diag/pseudonym.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/speedtest/hardware_bench.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using settings::CompressCodec;
using settings::PqPolicy;
using settings::SecurityLevel;
using testing::AppFixture;

// ---------------------------------------------------------------- Connection rows

TEST(ConnectionRows, RoutePolicyFromTheFlagsAndBack) {
  // The first three flags are what the settings hold, shown is the policy derived from them, and
  // the last three are the flags after that policy is written back.
  struct Case {
    bool relay, no_fallback, force_turn;
    RoutePolicy shown;
    bool relay_after, no_fallback_after, force_turn_after;
  };
  // When several flags are set, force_turn wins over relay and relay wins over no_fallback. With
  // all three set the row shows TurnOnly, and writing that back leaves only force_turn, so a
  // stored mixture shrinks to the single flag that was in effect.
  const Case cases[] = {
      {false, false, false, RoutePolicy::Automatic, false, false, false},
      {false, true, false, RoutePolicy::DirectOnly, false, true, false},
      {true, false, false, RoutePolicy::RelayOnly, true, false, false},
      {false, false, true, RoutePolicy::TurnOnly, false, false, true},
      {true, false, true, RoutePolicy::TurnOnly, false, false, true},  // a file with both: TURN, reduced
      {true, true, false, RoutePolicy::RelayOnly, true, false, false},
      {true, true, true, RoutePolicy::TurnOnly, false, false, true},
  };
  for (const Case& c : cases) {
    settings::SettingsState st;
    st.relay = c.relay, st.no_fallback = c.no_fallback, st.force_turn = c.force_turn;
    const RoutePolicy p = route_policy_of(st);
    EXPECT_EQ(p, c.shown) << c.relay << c.no_fallback << c.force_turn;
    // Writes back the very policy that was just read. This must not change which policy is shown,
    // and it must clear the losing flags: relay and no_fallback together come out as relay alone.
    write_route_policy(st, p);
    EXPECT_EQ((std::tuple{st.relay, st.no_fallback, st.force_turn}),
              (std::tuple{c.relay_after, c.no_fallback_after, c.force_turn_after}));
  }
}

// pq_row works the row out from three inputs: the stored choice, the security level and an
// optional value from the environment. The level is asked first, then the environment, then the
// stored choice. The environment value is passed in as an argument, so the matrix needs no real
// variable.
TEST(ConnectionRows, PostQuantumOverrideMatrix) {
  using O = std::optional<PqPolicy>;
  struct Case {
    O env;
    bool paranoid;
    PqPolicy stored;
    PqPolicy shown;
    bool overridden;
    PqNote note;
    bool warning;
  };
  const PqPolicy P = PqPolicy::Prefer, R = PqPolicy::Require, F = PqPolicy::Off;
  // Columns are env, paranoid, stored, shown, overridden, note, warning. In every row overridden
  // is true exactly when shown differs from stored, and the warning follows the shown value, not
  // the stored one: stored Off under an environment of Require shows Require and does not warn.
  // The Paranoid note appears even when nothing is overridden, while the Environment note needs a
  // real difference.
  const Case cases[] = {
      {{}, false, P, P, false, PqNote::None, false},
      {{}, false, R, R, false, PqNote::None, false},
      {{}, false, F, F, false, PqNote::None, true},
      {P, false, P, P, false, PqNote::None, false},  // the environment agrees: editable
      {F, false, F, F, false, PqNote::None, true},
      {F, false, P, F, true, PqNote::Environment, true},
      {R, false, F, R, true, PqNote::Environment, false},
      {P, false, F, P, true, PqNote::Environment, false},
      {{}, true, R, R, false, PqNote::Paranoid, false},  // editable once under Paranoid
      {{}, true, P, R, true, PqNote::Paranoid, false},
      {{}, true, F, R, true, PqNote::Paranoid, false},
      {F, true, P, R, true, PqNote::Paranoid, false},  // the level wins over the environment
      {F, true, F, R, true, PqNote::Paranoid, false},
  };
  for (const Case& c : cases) {
    // An env of -1 in the trace means that no value was given.
    SCOPED_TRACE(::testing::Message() << "env " << (c.env ? int(*c.env) : -1) << " paranoid " << c.paranoid
                                      << " stored " << int(c.stored));
    settings::SettingsState st;
    st.pq = c.stored;
    const PqRow row = pq_row(st, c.paranoid ? SecurityLevel::Paranoid : SecurityLevel::Standard, c.env);
    EXPECT_EQ(row.shown, c.shown);
    EXPECT_EQ(row.overridden, c.overridden);
    EXPECT_EQ(row.note, c.note);
    EXPECT_EQ(row.off_warning, c.warning);
  }
}

// A choice reaches the sessions' policy byte in the same call; an overridden row ignores it.
TEST(ConnectionRows, PostQuantumChoiceIsPushedAtOnce) {
  // The policy byte is process-wide and the stored choice belongs to the settings, so the test
  // checks both: under Paranoid they are allowed to differ.
  AppFixture f;
  AppState& a = *f.app;
  choose_pq(a, PqPolicy::Off);
  EXPECT_EQ(a.settings.pq, PqPolicy::Off);
  EXPECT_EQ(core::pq_mode(), static_cast<uint8_t>(PqPolicy::Off));
  choose_pq(a, PqPolicy::Require);
  EXPECT_EQ(core::pq_mode(), static_cast<uint8_t>(PqPolicy::Require));
  choose_security_level(a, SecurityLevel::Paranoid);
  // The row is editable here because stored and forced value are both Require. Storing Prefer
  // makes them differ, which locks the row, so the Off that follows is dropped.
  choose_pq(a, PqPolicy::Prefer);  // Paranoid with a stored "require": editable once
  EXPECT_EQ(a.settings.pq, PqPolicy::Prefer);
  EXPECT_EQ(core::pq_mode(), static_cast<uint8_t>(PqPolicy::Require)) << "the level still requires it";
  choose_pq(a, PqPolicy::Off);  // now overridden
  EXPECT_EQ(a.settings.pq, PqPolicy::Prefer);
  // Leaving Paranoid puts the stored choice into force again without another call to choose_pq. It
  // is Prefer, the last choice accepted, not the ignored Off.
  choose_security_level(a, SecurityLevel::Standard);
  EXPECT_EQ(core::pq_mode(), static_cast<uint8_t>(PqPolicy::Prefer));
}

TEST(ConnectionRows, AddressPickerFilter) {
  // The three flags follow the name and the address. The first is true for the IPv6 addresses, the
  // second is false for loopback and link-local ones, and the third is true for the docker0
  // adapter. An address can pass the second flag and still be kept out by the third.
  const LocalIface eth_v4{"eth0", "192.168.1.20", false, true, false};
  const LocalIface eth_v6{"eth0", "2001:db8::20", true, true, false};
  const LocalIface wifi_v6{"wlan0", "2001:db8:1::7", true, true, false};
  const LocalIface wifi_ll{"wlan0", "fe80::7", true, false, false};
  const LocalIface docker{"docker0", "172.17.0.1", false, true, true};
  const LocalIface docker_v6{"docker0", "2001:db8:2::1", true, true, true};
  const LocalIface lo{"lo", "127.0.0.1", false, false, false};
  const LocalIface link_local_v4{"usb0", "169.254.3.4", false, false, false};
  struct Case {
    const char* what;
    std::vector<LocalIface> all;
    std::vector<LocalIface> shown;
  };
  // IPv6 is hidden per adapter, not for the whole list: eth0 loses its IPv6 address because it has
  // an IPv4 one, while wlan0 in the same list keeps its own. The result also keeps the order of
  // the input, since whole vectors are compared.
  const Case cases[] = {
      {"IPv4 hides the adapter's IPv6", {eth_v4, eth_v6, lo}, {eth_v4}},
      {"an adapter without IPv4 shows its IPv6, not its link-local", {eth_v4, wifi_v6, wifi_ll}, {eth_v4, wifi_v6}},
      {"virtual adapters never", {docker, docker_v6, eth_v4}, {eth_v4}},
      {"IPv6 only", {eth_v6, wifi_v6, wifi_ll, lo}, {eth_v6, wifi_v6}},
      {"nothing bondable", {lo, link_local_v4, docker}, {}},
      {"a virtual IPv4 does not hide a physical IPv6 of another adapter", {docker, wifi_v6}, {wifi_v6}},
  };
  for (const Case& c : cases) EXPECT_EQ(bondable_ifaces(c.all), c.shown) << c.what;

  // Starts with an address that no adapter has and with a duplicate, so that one removal shows
  // both rules: all equal entries go and unrelated ones are left alone.
  std::vector<std::string> selected = {"10.9.9.9", "192.168.1.20", "192.168.1.20"};
  set_iface_selected(selected, "192.168.1.20", false);
  EXPECT_EQ(selected, std::vector<std::string>{"10.9.9.9"}) << "every copy goes; a vanished address stays";
  // Selecting the same address twice must add it once, otherwise a single later look at the list
  // would show it double.
  set_iface_selected(selected, "2001:db8::20", true);
  set_iface_selected(selected, "2001:db8::20", true);
  EXPECT_EQ(selected, (std::vector<std::string>{"10.9.9.9", "2001:db8::20"}));
}

TEST(ConnectionRows, VizezaradareTakesQuicOnlyFromAuto) {
  using T = settings::TransportChoice;
  // Each tuple is the transport before, the switch, and the transport after. Only Auto with the
  // switch on is changed; an explicit Https stays although the switch is on, and with the switch
  // off Auto is left as it is.
  for (auto [before, on, after] : {std::tuple{T::Auto, true, T::Quic}, std::tuple{T::Https, true, T::Https},
                                   std::tuple{T::Quic, true, T::Quic}, std::tuple{T::Auto, false, T::Auto}}) {
    settings::SettingsState st;
    st.transport = before;
    st.vizezaradare = on;
    vizezaradare_changed(st);
    EXPECT_EQ(st.transport, after);
  }
}

TEST(ConnectionRows, CompressionSwitchRemembersItsCodec) {
  settings::SettingsState st;  // never chosen: zstd
  EXPECT_EQ(shown_codec(st), CompressCodec::Zstd);
  // A choice made while compression is off is dropped, not kept for later: switching on afterwards
  // gives Zstd, not the Lz4 asked for here.
  choose_codec(st, CompressCodec::Lz4);
  EXPECT_EQ(st.compress_codec, CompressCodec::Off) << "the codec is greyed while off";
  set_compression(st, true);
  EXPECT_EQ(st.compress_codec, CompressCodec::Zstd);
  choose_codec(st, CompressCodec::Lz4);
  EXPECT_EQ(st.last_compress_codec, CompressCodec::Lz4);
  // Switching off overwrites compress_codec with Off, so the codec survives only in
  // last_compress_codec. That second field is what lets the row go on showing Lz4 and lets the
  // next switch-on bring it back.
  set_compression(st, false);
  EXPECT_EQ(st.compress_codec, CompressCodec::Off);
  EXPECT_EQ(shown_codec(st), CompressCodec::Lz4) << "shown greyed";
  set_compression(st, true);
  EXPECT_EQ(st.compress_codec, CompressCodec::Lz4);
}

// ---------------------------------------------------------------- signaling URL

TEST(SignalUrlCheck, Table) {
  // listed is the value of the trusted-hosts variable, with an empty optional meaning unset. base
  // is the HTTP address derived from the URL, and none means that the URL is refused.
  struct Case {
    const char* url;
    std::optional<const char*> listed;
    std::optional<std::string> base;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"wss://127.0.0.1:8443/ws", {}, "https://127.0.0.1:8443"},
      {"ws://localhost:8080/ws/", {}, "http://localhost:8080"},
      {"ws://127.9.9.9:1/ws", {}, "http://127.9.9.9:1"},
      {"ws://[::1]:9000/ws", {}, "http://[::1]:9000"},
      {"  wss://[::1]:9000/ws//// ", {}, "https://[::1]:9000"},
      {"wss://signal.vorna.app/ws", {}, "https://signal.vorna.app"},
      {"wss://Signal.Vorna.App/ws", {}, "https://Signal.Vorna.App"},
      {"wss://rendezvous.vorna.app/ws", {}, "https://rendezvous.vorna.app"},
      {"ws://signal.vorna.app/ws", {}, none},  // plain http to a real host: never
      {"wss://evil.example/ws", {}, none},
      {"wss://Evil.Example:444/ws", " other.example , EVIL.example ", "https://Evil.Example:444"},
      {"ws://evil.example/ws", "evil.example", none},
      {"wss://evil.example/path", "evil.example", "https://evil.example/path"},
      {"https://127.0.0.1/ws", {}, none},
      {"wss://", {}, none},
      {"", {}, none},
      {"wss://127.0.0.1:99999/ws", {}, none},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so the list of one row cannot reach the next. Rows without a list
    // unset the variable, which keeps the result independent of the environment the tests are
    // started from.
    vorna::testsupport::ScopedEnv env("VORNA_SIGNAL_TRUSTED_HOSTS",
                                      c.listed ? std::optional<std::string>(*c.listed) : std::nullopt);
    EXPECT_EQ(check_signal_url(c.url), c.base) << c.url;
  }
}

// ---------------------------------------------------------------- profile fixtures

// The fixture's configuration root with a signed-in account and its key.
struct SignedIn : AppFixture {
  // The base fixture is already built when this runs. The account, the key and the ledger buffer
  // are process-wide, so rows left by an earlier test are dropped here before the ledger is
  // switched on; otherwise they would be counted as pending.
  SignedIn() {
    setenv("VORNA_CREDENTIAL_STORE", "file", 1);
    sign_in("alice", 7, 1);
    diag::LedgerBuffer::process().clear();
    diag::set_ledger_enabled(true);
  }
  // Runs before the base fixture is taken down and undoes the process-wide state, so that the next
  // test starts without an account, a key or pending rows.
  ~SignedIn() {
    diag::LedgerBuffer::process().clear();
    core::set_active_account(std::nullopt);
    core::set_profile_key(std::nullopt);
    unsetenv("VORNA_CREDENTIAL_STORE");
  }
  // Key bytes that depend on fill alone: 7 gives 7, 8, up to 38. The same fill therefore gives the
  // same key again, and another fill gives one that does not open the earlier files.
  static crypto::SecretBytes material(uint8_t fill) {
    crypto::SecretBytes m(32);
    for (size_t i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(fill + i);
    return m;
  }
  // Changes only the process-wide account and key. The AppState learns of it when a test calls
  // reload_profile_if_changed or frame_begin, so checks on the new profile must come after one of
  // these. Passing the same fill with a higher gen stands for the same key arriving anew.
  void sign_in(const std::string& account, uint8_t fill, uint32_t gen) {
    core::set_active_account(account);
    core::set_profile_key(core::ProfileKeyMaterial{account, material(fill), gen});
  }
  // Looked up at each call, so after another sign_in the same expression names the new account's
  // folder. Paths that must stay with the old account have to be kept beforehand.
  fs::path prof() { return core::profile_dir().value(); }
  fs::path diag_dir() {
    fs::create_directories(prof() / "diagnostics");
    return prof() / "diagnostics";
  }
  // A sealed ledger file of n connect rows.
  fs::path ledger(const std::string& name, size_t rows) {
    diag::Segment seg;
    // The rows are one second apart from the same start whatever the file is called, so a file's
    // name and its rows need not agree.
    for (size_t i = 0; i < rows; ++i) {
      diag::ConnectRow r;
      r.ts = 1'700'000'000 + i;
      r.role = "send";
      r.transport = "quic";
      seg.rows.emplace_back(std::move(r));
    }
    const fs::path p = diag_dir() / name;
    // Sealed with the profile key held at this moment, so sign_in must come first. An existing
    // file of that name is replaced, which a later test step relies on.
    EXPECT_TRUE(core::seal_file(p, diag::write_ledger_segment(seg)));
    return p;
  }
  // Puts rows into the process-wide buffer without writing a file. Their timestamp of 1 is far
  // older than that of any ledger file here, so a summary that took its date from pending rows
  // would be noticed. The ASSERT leaves only this helper, not the calling test.
  void pending(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      diag::ConnectRow r;
      r.ts = 1;
      ASSERT_TRUE(diag::ledger_append(diag::Row(std::move(r))));
    }
  }
};

// ---------------------------------------------------------------- diagnostics

TEST(DiagnosticsSummary, CountsFilesAndPendingRowsAndReadsEachFileOnce) {
  SignedIn f;
  AppState& a = *f.app;
  // This first call also leaves an empty summary held in the page state, which is why the clock
  // has to move before the files made below can show up.
  EXPECT_EQ(diagnostics_summary_text(diagnostics_summary(a), 1'700'000'000), "Nothing recorded yet.");

  const fs::path older = f.ledger("ledger-1700000000.vrp", 3);
  // The second name form carries a number after the seconds and is counted like the plain one. Its
  // time lies one day, 86,400 seconds, after the older file's.
  const fs::path newer = f.ledger("ledger-1700086400-1.vrp", 4);
  f.pending(2);
  std::ofstream(f.diag_dir() / "notes.txt") << "not a ledger";
  // Steps past the 3 s for which the empty summary is held.
  f.time->advance(std::chrono::seconds(3));
  const DiagnosticsSummary s = diagnostics_summary(a);
  const uint64_t bytes = fs::file_size(older) + fs::file_size(newer);
  // 3 rows plus 4 rows; notes.txt adds neither rows nor bytes.
  EXPECT_EQ(s.file_rows, 7u);
  EXPECT_EQ(s.pending_rows, 2u);
  EXPECT_EQ(s.file_bytes, bytes);
  EXPECT_EQ(s.oldest, 1'700'000'000u);
  // 7 rows in files and 2 pending make 9. The date comes from the oldest file, and the current
  // time passed in does not matter as long as there is one.
  EXPECT_EQ(diagnostics_summary_text(s, 1'800'000'000),
            "9 record(s) \u00B7 " + format_bytes(static_cast<int64_t>(bytes)) + " \u00B7 since 2023-11-14");

  // Within 3 s nothing is recomputed; after that a file of the size it had is not read again:
  // replaced by bytes of the same length that no key opens, it still counts its rows.
  f.pending(1);
  // 2.9 s after the last computation the row just added is still not seen. The later step of 200
  // ms brings the age to 3.1 s, and the count becomes 3.
  f.time->advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(diagnostics_summary(a).pending_rows, 2u);
  const uintmax_t size = fs::file_size(older);
  {
    // The inner block closes the stream, so the bytes are on disk before the next summary looks at
    // the file's size.
    std::ofstream(older, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  }
  f.time->advance(std::chrono::milliseconds(200));
  EXPECT_EQ(diagnostics_summary(a).pending_rows, 3u);
  EXPECT_EQ(diagnostics_summary(a).file_rows, 7u) << "the counted file was not opened again";

  // A file of another size is read again; one that cannot be read counts 0 rows and its size,
  // and is tried again at the next computation.
  {
    std::ofstream(older, std::ios::binary | std::ios::trunc) << std::string(size + 1, 'x');
  }
  f.time->advance(std::chrono::seconds(3));
  // Only the 4 rows of the newer file remain, while the unreadable file still counts towards the
  // bytes.
  EXPECT_EQ(diagnostics_summary(a).file_rows, 4u);
  EXPECT_EQ(diagnostics_summary(a).file_bytes, size + 1 + fs::file_size(newer));
  // Puts a readable file in the place of the broken one: 5 rows here and 4 in the newer file make
  // 9.
  f.ledger("ledger-1700000000.vrp", 5);
  f.time->advance(std::chrono::seconds(3));
  EXPECT_EQ(diagnostics_summary(a).file_rows, 9u);
}

TEST(DiagnosticsSummary, WithoutFilesTheDateIsToday) {
  // The values cover the start of the epoch, the leap day of a century year divisible by 400, and
  // the last second of a year.
  EXPECT_EQ(utc_date(0), "1970-01-01");
  EXPECT_EQ(utc_date(951'782'400), "2000-02-29");
  EXPECT_EQ(utc_date(4'102'444'799), "2099-12-31");
  // With no ledger file there is no oldest time, so the date is taken from the current time passed
  // in: 1,700,000,000 falls on 2023-11-14.
  DiagnosticsSummary s;
  s.pending_rows = 1;
  EXPECT_EQ(diagnostics_summary_text(s, 1'700'000'000), "1 record(s) \u00B7 " + format_bytes(0) + " \u00B7 since 2023-11-14");
}

TEST(DiagnosticsClear, DeletesLedgerFilesSaltAndLeftoversOnly) {
  SignedIn f;
  AppState& a = *f.app;
  const fs::path d = f.diag_dir();
  f.ledger("ledger-1700000000.vrp", 2);
  f.ledger("ledger-1700000000-3.vrp", 1);
  // Near misses that must stay: a foreign file, a ledger name with nothing or with letters where
  // the digits belong, and the lock file.
  for (const char* keep : {"notes.txt", "ledger-.vrp", "ledger-abc.vrp", "ledger.lock"}) std::ofstream(d / keep) << "x";
  for (const char* gone : {"salt.vrp", "ledger-1700000001.vrp.Ab12Cd.vrtmp"}) std::ofstream(d / gone) << "x";
  f.pending(2);
  (void)diagnostics_summary(a);
  // A summary has to be held at this point, or the later check that clearing drops it would prove
  // nothing.
  ASSERT_TRUE(a.settings_page.diagnostics_summary);
  // 2 and 1 rows in files plus 2 pending make 5; the salt and the temporary file add none. rfind
  // with position 0 tests only the beginning of the text, so the rest of the wording is free to
  // change.
  EXPECT_EQ(diagnostics_clear_text(a).rfind("This permanently deletes the 5 diagnostic record(s)", 0), 0u)
      << diagnostics_clear_text(a);

  clear_local_diagnostics(a);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "ledger-.vrp", "ledger-abc.vrp", "ledger.lock"}));
  EXPECT_EQ(diag::ledger_pending_count(), 0u);
  EXPECT_EQ(a.notices.back(), "Local diagnostics cleared.");
  // The held summary must go together with the files. The clock does not move here, so the next
  // call would otherwise return the 5 old records for up to 3 s.
  EXPECT_FALSE(a.settings_page.diagnostics_summary);
  EXPECT_EQ(diagnostics_summary_text(diagnostics_summary(a), 1'700'000'000), "Nothing recorded yet.");
  EXPECT_TRUE(a.settings.diagnostics_enabled) << "the switch stays";
}

TEST(DiagnosticsClear, AFileThatCannotGoIsTheOnlyMessage) {
  SignedIn f;
  AppState& a = *f.app;
  f.ledger("ledger-1700000000.vrp", 1);
  // A folder that is not empty cannot be removed like a file, which makes the deletion fail
  // without touching permissions.
  fs::create_directories(f.diag_dir() / "ledger-1700000005.vrp" / "inside");  // a folder: not removable
  clear_local_diagnostics(a);
  // The ordinary file is gone although the other entry failed, so one failure does not end the
  // clearing.
  EXPECT_FALSE(fs::exists(f.diag_dir() / "ledger-1700000000.vrp"));
  ASSERT_FALSE(a.notices.empty());
  // Pins the message up to the colon only, because the reason after it comes from the system and
  // differs between platforms.
  EXPECT_EQ(a.notices.back().rfind("remove " + (f.diag_dir() / "ledger-1700000005.vrp").string() + ": ", 0), 0u)
      << a.notices.back();
  EXPECT_EQ(std::count(a.notices.begin(), a.notices.end(), "Local diagnostics cleared."), 0);
}

// ---------------------------------------------------------------- profile

// A held key that does not open the profile's files: the reset is offered, deletes them, and
// the profile starts over with built-in settings that the held key seals from then on.
TEST(ProfileReset, AKeyThatDoesNotOpenTheProfile) {
  SignedIn f;
  AppState& a = *f.app;
  // Ties the settings to alice's profile before anything is saved.
  EXPECT_TRUE(reload_profile_if_changed(a));
  a.settings.theme = "light";
  a.settings.relay = true;
  settings::save_gui_settings(a.settings, a.process_settings);
  const fs::path file = f.prof() / "gui_settings.json";
  ASSERT_TRUE(fs::exists(file));
  // A second sealed file of another kind, so that the reset is shown to cover more than the
  // settings file.
  ASSERT_TRUE(core::seal_file(f.prof() / "hash-cache.bin", std::string_view("cache")));
  EXPECT_FALSE(profile_reset_offered(a));
  // The key fetch failed and the locked notice was said.
  const ProfileKeyState failed{KeyPhase::Failed, 0, "the key does not open the profile"};
  // Sets the failed state by hand while the held key still opens the files. The refusal that
  // follows shows that a failed key fetch alone does not permit a reset.
  a.account_tasks.profile_key->with([&](ProfileKeyState& k) { k = failed; });
  a.account_tasks.locked_notice_shown = true;
  confirm_profile_reset(a);
  EXPECT_EQ(a.notices.back(), "the profile is not locked \u2014 nothing to reset");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(a.account_tasks.profile_key->copy(), failed) << "a refused reset changes nothing";
  EXPECT_TRUE(a.account_tasks.locked_notice_shown);

  f.sign_in("alice", 99, 2);  // other key material
  EXPECT_TRUE(reload_profile_if_changed(a));
  // A settings file that does not open gives the built-in theme. The file itself stays on disk
  // until the reset is confirmed.
  EXPECT_EQ(a.settings.theme, "auto") << "the file does not open";
  EXPECT_TRUE(profile_reset_offered(a));
  // Emptied so that the next check shows a successful reset says nothing. The front() in the
  // failure message is evaluated only when the list is not empty.
  a.notices.clear();
  confirm_profile_reset(a);
  EXPECT_TRUE(a.notices.empty()) << a.notices.front();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(f.prof() / "hash-cache.bin"));
  EXPECT_FALSE(profile_reset_offered(a));
  EXPECT_EQ(a.account_tasks.profile_key->copy(), ProfileKeyState{}) << "the key fetch starts over";
  EXPECT_FALSE(a.account_tasks.locked_notice_shown) << "a locked profile is said again";
  a.settings.theme = "dark";
  settings::save_gui_settings(a.settings, a.process_settings);
  auto reread = core::read_profile_file(file);
  // Two conditions in one: the read succeeded, and it found a file. Only then may the contents be
  // looked at.
  ASSERT_TRUE(reread && *reread) << "the held key seals the new start";
  EXPECT_NE(std::string((*reread)->begin(), (*reread)->end()).find("\"theme\": \"dark\""), std::string::npos);
}

// Nothing of one account's settings reaches the next one's: pq, Vizezaradare and the revision
// too go back to their built-in values before the new profile's file is applied.
TEST(ProfileReload, AnAccountSwitchStartsFromTheBuiltInValues) {
  SignedIn f;
  AppState& a = *f.app;
  reload_profile_if_changed(a);
  // From here each value differs from its built-in one, so any that is carried over to bob is
  // noticed. Some are saved to alice's file, others live only in the page state and must be
  // cleared by the switch itself.
  a.settings.pq = PqPolicy::Off;
  a.process_settings.setters.set_pq_policy(PqPolicy::Off);
  a.settings.vizezaradare = true;
  a.settings.selected_ifaces = {"10.0.0.2"};
  a.settings.relay = true;
  a.settings.settings_rev = 7;
  a.process_settings.enforce_verification = true;
  settings::save_gui_settings(a.settings, a.process_settings);
  a.settings_page.diagnostics_summary = DiagnosticsSummary{};
  a.security_choice = settings::SecurityLevel::Paranoid;
  a.tools.selected_tab = 1;
  a.tools.history_copy.resize(2);
  // Keeps its own pointer to the stop flag, so the flag can be read after the reload whatever
  // becomes of the one in a.tools.
  const auto alices_stop = a.tools.stop;
  a.tags.recipient_text = "@carol";

  f.sign_in("bob", 30, 1);
  {
    // Holds a theme and nothing else, so every other value checked below has to come from the
    // built-in defaults. The block closes the file before the reload reads it.
    std::ofstream(f.prof() / "gui_settings.json") << R"({"theme":"light"})";
  }
  EXPECT_TRUE(reload_profile_if_changed(a));
  // The second call finds the same account and key and reports no change, so calling it repeatedly
  // does not reload again.
  EXPECT_FALSE(reload_profile_if_changed(a));
  EXPECT_EQ(a.settings.settings_account, "bob");
  EXPECT_EQ(a.settings.theme, "light");
  EXPECT_EQ(a.settings.pq, PqPolicy::Prefer);
  // The process-wide policy byte has to follow the settings. If only the field were reset,
  // sessions would go on with alice's Off.
  EXPECT_EQ(core::pq_mode(), static_cast<uint8_t>(PqPolicy::Prefer));
  EXPECT_FALSE(a.settings.vizezaradare);
  EXPECT_TRUE(a.settings.selected_ifaces.empty());
  EXPECT_FALSE(a.settings.relay);
  EXPECT_EQ(a.settings.settings_rev, 1u) << "the migration's revision, not alice's 7";
  EXPECT_FALSE(a.process_settings.enforce_verification.load());
  EXPECT_FALSE(a.settings_page.diagnostics_summary);
  EXPECT_FALSE(a.settings.security_profile) << "bob has chosen no level";
  EXPECT_EQ(a.security_choice, settings::SecurityLevel::Standard) << "the first-run dialog starts on the default";
  EXPECT_EQ(a.tools.selected_tab, 1) << "the tab shown stays";
  EXPECT_TRUE(a.tools.history_copy.empty()) << "no speed test of alice's";
  EXPECT_TRUE(alices_stop->load()) << "a test alice started is stopped";
  EXPECT_TRUE(a.tags.recipient_text.empty());
  EXPECT_TRUE(a.tags.tag.offers_reset_pending) << "her offers go at the next upkeep";

  // The same fill and generation as at the start give the key that opens alice's saved file.
  f.sign_in("alice", 7, 1);
  EXPECT_TRUE(reload_profile_if_changed(a));
  EXPECT_EQ(a.settings.pq, PqPolicy::Off) << "alice's own file brings hers back";
  EXPECT_TRUE(a.settings.vizezaradare);
  EXPECT_EQ(a.settings.settings_rev, 7u);
}

// A reload under the same account (its profile key arriving anew) reads the chat settings
// again and leaves the open chats and the one shown alone.
TEST(ProfileReload, TheSameAccountKeepsItsOpenChats) {
  SignedIn f;
  AppState& a = *f.app;
  reload_profile_if_changed(a);
  a.chat.entries["carol"].messages.push_back(ChatMessage{});
  a.chat.selected = "carol";
  // Exists in memory only, which makes it the marker for whether the chat settings were read from
  // the file again.
  a.chat.prefs["unsaved"] = ChatPref{};
  // The same account and the same key bytes with a higher generation; that alone makes the next
  // call reload.
  f.sign_in("alice", 7, 2);
  EXPECT_TRUE(reload_profile_if_changed(a));
  EXPECT_EQ(a.chat.entries.count("carol"), 1u);
  EXPECT_EQ(a.chat.selected, std::optional<std::string>("carol"));
  EXPECT_EQ(a.chat.prefs.count("unsaved"), 0u) << "the settings come from the file again";
}

// The Nubra page, its share links, its speed test and the Branding section of one account are
// gone once another signs in: its transfers stop, and results its tasks deliver after the
// switch show nowhere.
TEST(ProfileReload, NothingOfTheOldAccountsScreensReachesTheNext) {
  SignedIn f;
  AppState& a = *f.app;
  // Lets the app take over the signed-in account first. The state filled in below would otherwise
  // be cleared as part of that first reload.
  frame_begin(a);
  a.shares.shares = {ShareInfo{.token = "ann-link", .url = "https://s.example/ann-link", .path = "ann.txt"}};
  a.shares.loaded = true;
  a.shares.cached_client = cloud::cloud_client_new("ws://127.0.0.1:9/ws");
  open_share_dialog(a, "ann/report.pdf", false);
  a.shares.pending_revoke = "ann-link";
  a.cloud_tab.current_folder = "ann";
  a.cloud_tab.listing = {cloud::Entry{.name = "report.pdf"}};
  CloudTransferRow row;
  row.stop = std::make_shared<std::atomic<bool>>(false);
  // Sleeps for an hour, so within the test it can only finish by being aborted. The stop flag
  // alone would not end it, which lets the two ways of stopping be checked apart.
  auto held = rt::spawn(a.runtime->executor(), []() -> rt::Task<void> { co_await rt::sleep_for(std::chrono::hours(1)); }());
  row.task = held.abort_handle();
  held.detach();
  // Copied before the row is moved away and later erased; the checks after the switch have nothing
  // else to reach the transfer by.
  const auto stop = row.stop;
  const rt::AbortHandle task = row.task;
  a.cloud_tab.transfers.push_back(std::move(row));
  a.cloud_speedtest.open = a.cloud_speedtest.running = true;
  a.branding.record = cloud::Branding{.allowed = true, .name = "Ann's studio", .has_logo = true};
  a.branding.logo_bytes = "ann-logo";
  a.branding.name_edit = "Ann's studio";
  a.branding.loading = a.branding.requested = true;
  // The senders and the inbox are taken before the switch, as a task started for the old account
  // would hold them. Whether a late send fails or goes unread makes no difference, as long as
  // nothing of it is shown.
  const auto share_tx = a.shares.results_tx;
  const auto speed_tx = a.cloud_speedtest.results_tx;
  const auto cloud_tx = a.cloud_tab.results_tx;
  const auto brand_inbox = a.branding.results;

  f.sign_in("ben", 40, 1);
  // The account change is noticed at the start of a frame, with no separate reload call.
  frame_begin(a);
  EXPECT_EQ(a.settings.settings_account, "ben");
  EXPECT_TRUE(a.shares.shares.empty());
  EXPECT_FALSE(a.shares.loaded);
  EXPECT_FALSE(a.shares.cached_client) << "no client made for ann's token";
  EXPECT_FALSE(share_dialog_open(a.shares));
  EXPECT_TRUE(a.cloud_tab.current_folder.empty());
  EXPECT_TRUE(a.cloud_tab.listing.empty());
  EXPECT_TRUE(a.cloud_tab.transfers.empty());
  EXPECT_TRUE(stop->load()) << "ann's transfer is told to stop";
  // An abort takes effect on the runtime's own threads, not in the call that asks for it, so the
  // test polls. The 60 s is an upper bound for slow machines, not a wait.
  EXPECT_TRUE(testsupport::eventually([&] { return task.is_finished(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(a.cloud_speedtest.open || a.cloud_speedtest.running);
  EXPECT_FALSE(a.branding.record);
  EXPECT_FALSE(a.branding.logo_bytes);
  EXPECT_EQ(a.branding.name_edit, "");
  EXPECT_FALSE(a.branding.loading || a.branding.requested);

  // Ann's tasks answer late.
  (void)share_tx.try_send(shr::Listed{std::vector<ShareInfo>{ShareInfo{.token = "ann-link"}}});
  (void)speed_tx.try_send(cloud::SpeedtestRecord{.mb = 64, .parallel = 4});
  (void)cloud_tx.try_send(cloud_msg::Listed{"", 0, std::vector<cloud::Entry>{cloud::Entry{.name = "ann.txt"}}});
  // Branding results travel through a locked list instead of a channel, so this late entry is
  // pushed under the lock into the list held from before the switch.
  brand_inbox->with([](std::vector<BrandingResult>& q) {
    q.push_back(LogoSaved{cloud::Branding{.allowed = true, .name = "Ann's studio", .has_logo = true}, "ann-logo"});
  });
  // Notices caused by the switch itself are dropped, so that the final check speaks only of the
  // late results.
  a.notices.clear();
  // Runs the four steps that pick up results. Each must come out empty although something was sent
  // to every one of them under the old account.
  apply_share_results(a);
  cloud_speedtest_step(a);
  apply_cloud_results(a);
  drain_branding_results(a);
  EXPECT_TRUE(a.shares.shares.empty());
  EXPECT_FALSE(a.cloud_speedtest.result);
  EXPECT_TRUE(a.cloud_tab.listing.empty());
  EXPECT_FALSE(a.branding.record);
  EXPECT_FALSE(a.branding.logo_bytes);
  EXPECT_FALSE(a.flash_text);
  EXPECT_TRUE(a.notices.empty()) << a.notices.front();
}

TEST(ProfileReload, TheAvatarPictureGoesAndIsFetchedAgain) {
  SignedIn f;
  AppState& a = *f.app;
  a.account_tasks.avatar->with([](AvatarSlot& s) {
    s.requested = "https://pics.example/alice.png";
    s.bytes = "alice-picture";
    s.serial = 5;
  });
  // Called directly, since the account has not changed and reload_profile_if_changed would have no
  // reason to act.
  reload_profile_state(a);
  const AvatarSlot slot = a.account_tasks.avatar->copy();
  EXPECT_FALSE(slot.bytes);
  EXPECT_FALSE(slot.requested) << "the watch asks for the picture again";
  // The number has to grow past 5. Starting again from a lower one could later repeat a number
  // that the old picture already had.
  EXPECT_GT(slot.serial, 5u) << "the window keeps no texture of the old picture";
}

// ---------------------------------------------------------------- window and benchmark

TEST(WindowFit, ShrinksAndMovesOnceOnASmallMonitor) {
  // done tells whether the fit was carried out at all. An empty size or pos means that this part
  // of the window is left as it is.
  struct Case {
    const char* what;
    WindowGeometry g;
    bool done;
    std::optional<std::pair<float, float>> size, pos;
  };
  // The order is the monitor's width and height, then x, y, width and height of the inner area,
  // then the same four of the outer frame.
  WindowGeometry small{1024, 768, 0, 0, 1280, 940, 0, 0, 1280, 940};
  // The frame is 10 wider and 30 taller than the inner area, and that difference has to come off
  // the room left for the contents.
  WindowGeometry decorated{1024, 768, 10, 40, 1280, 940, 5, 10, 1290, 970};
  WindowGeometry fits{1600, 1000, 100, 10, 1280, 940, 100, 10, 1280, 940};
  WindowGeometry off_right{1600, 1000, 500, 0, 1280, 940, 500, 0, 1280, 940};
  WindowGeometry unknown{0, 0, 0, 0, 1280, 940, 0, 0, 1280, 940};
  WindowGeometry tiny{150, 150, 0, 0, 1280, 940, 0, 0, 1280, 940};
  WindowGeometry dense = small;
  dense.pixels_per_point = 2;
  // The usable room is the monitor less 8 in width and 44 in height: 1024 x 768 leaves 1016 x 724,
  // and the decorated window keeps 1006 x 694 of it. The window too far right needs no new size,
  // only x = 1592 - 1280 = 312. At two pixels per point the monitor counts as 512 x 384 points,
  // which leaves 504 x 340.
  const Case cases[] = {
      {"1024 x 768, no decoration", small, true, std::pair(1016.0f, 724.0f), {}},
      {"decorated", decorated, true, std::pair(1006.0f, 694.0f), std::pair(0.0f, 0.0f)},
      {"already fits", fits, true, {}, {}},
      {"too far right", off_right, true, {}, std::pair(1592.0f - 1280.0f, 0.0f)},
      {"monitor unknown", unknown, false, {}, {}},
      {"monitor below 200", tiny, false, {}, {}},
      {"two pixels per point", dense, true, std::pair(504.0f, 340.0f), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, because window_fitted stays set once a fit was done and would
    // block the cases after it.
    AppFixture f;
    auto fit = fit_window_once(*f.app, c.g);
    ASSERT_EQ(fit.has_value(), c.done);
    // An unknown or too small monitor leaves the mark unset, so a later call with a usable
    // geometry can still do the fit.
    EXPECT_EQ(f.app->settings_page.window_fitted, c.done);
    if (!fit) continue;
    EXPECT_EQ(fit->inner_size, c.size);
    EXPECT_EQ(fit->outer_pos, c.pos);
    EXPECT_FALSE(fit_window_once(*f.app, small)) << "never again, even on another monitor";
  }
}

TEST(BenchResult, ReportReachesTheSettingsAndTheCipherRates) {
  AppFixture f;
  AppState& a = *f.app;
  // Plays the part of a finished benchmark: the outcome is placed under the lock, and
  // take_bench_result picks it up.
  auto put = [&](BenchOutcome o) {
    std::lock_guard lk(a.settings_page.bench_result->mu);
    a.settings_page.bench_result->result = std::move(o);
  };
  settings::BenchReport r;
  r.when_ms = 1;
  r.mib = 64;
  r.crypto_bps = 2e9;
  r.crypto_chacha_bps = 3e9;
  put(r);
  take_bench_result(a);
  EXPECT_EQ(a.settings.hw_bench, r);
  EXPECT_EQ(a.settings_page.bench_report, r);
  EXPECT_EQ(a.process_settings.cipher().rates().crypto_bps, 2e9);
  EXPECT_EQ(a.process_settings.cipher().rates().crypto_chacha_bps, 3e9);
  settings::save_gui_settings(a.settings, a.process_settings);
  EXPECT_EQ(f.stored().hw_bench.has_value(), true) << "saved with the settings";

  // An outcome holding a string is a failed run. It sets the error and leaves the last good report
  // in place.
  put(std::string("disk full"));
  take_bench_result(a);
  EXPECT_EQ(a.settings_page.bench_error, "disk full");
  EXPECT_EQ(a.settings_page.bench_report, r) << "the previous report stays";

  // With one cipher rate at 0 both go to 0, although the report still holds 3e9 for ChaCha: a
  // single rate gives nothing to compare with. The report itself is stored unchanged, and being a
  // success it clears the earlier error.
  r.crypto_bps = 0;
  put(r);
  take_bench_result(a);
  EXPECT_FALSE(a.settings_page.bench_error);
  EXPECT_EQ(a.process_settings.cipher().rates().crypto_bps, 0);
  EXPECT_EQ(a.process_settings.cipher().rates().crypto_chacha_bps, 0);
  take_bench_result(a);  // nothing waiting: nothing changes
  EXPECT_EQ(a.settings_page.bench_report, r);
}

// The switches and the benchmark reach what the transfers read, with no copy between: the
// share switches as they stand at each connection, the figures when a sync makes its ledger row.
TEST(SettingsPage, TransfersReadTheShareSwitchesAndBenchFiguresAsTheyStand) {
  testing::AppFixture f;
  AppState& app = *f.app;
  settings::ProcessSettings& ps = app.process_settings;
  struct Case {
    bool usage, diagnostics;
  };
  // All four combinations, in an order where each step changes at least one switch, so a value
  // kept from the previous step would show up.
  for (const Case& c : std::vector<Case>{{false, true}, {true, false}, {false, false}, {true, true}}) {
    set_share_usage(app, c.usage);
    set_share_diagnostics(app, c.diagnostics);
    const diag::UsageSharing s = usage_sharing(ps);
    EXPECT_EQ(s.usage, c.usage);
    EXPECT_EQ(s.diagnostics, c.diagnostics);
  }
  // Starts without figures, so the ceilings checked below can only come from the report stored in
  // between.
  ps.set_bench_figures(std::nullopt);
  EXPECT_FALSE(ledger_ceilings(ps)) << "no benchmark, no ceilings";
  speedtest::BenchReport r;
  r.disk.read_bps = 4e9;
  r.disk.write_bps = 2e9;
  r.hash_bps = 3e9;
  r.crypto_bps = 1e9;
  r.crypto_chacha_bps = 5e8;
  speedtest::store_bench_report(app.settings, ps, r);
  // Five different values in the order disk read, disk write, hash, crypto, ChaCha; two of them
  // swapped on the way would fail the comparison.
  EXPECT_EQ(ledger_ceilings(ps), (diag::HwCeilings{4e9, 2e9, 3e9, 1e9, 5e8}));
  // A profile without a benchmark: its reload empties the figures.
  app.settings.hw_bench.reset();
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the reload reads it.
  std::ofstream(f.settings_file()) << settings::settings_file_text(testing::AppFixture::with_level());
  // The account is unchanged, so the reload is called directly. It has to empty the figures in the
  // process settings too, or a sync would go on writing ceilings from a benchmark this profile
  // does not have.
  reload_profile_state(app);
  EXPECT_FALSE(ledger_ceilings(ps));
}

}  // namespace
}  // namespace vorna::app
