// The window's composition root: what the settings make of an activity's connection, the
// refusals of a start, and a send and a receive started by two Runners that meet through the
// test signaling server.
#include "vorna/app/runners/runners.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/catalog/hashing.hpp"
#include "vorna/nat/lan_discovery.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/security.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

settings::SettingsState with_signal(std::string url) {
  settings::SettingsState st;
  st.signal = std::move(url);
  return st;
}

// Each row starts from default settings with just a signaling URL, changes some of them and checks
// the result. The members are plain function pointers, so the lambdas cannot capture anything.
TEST(ActivitySettings, FromTheWindowsSettings) {
  using settings::SettingsState;
  struct Case {
    const char* what;
    void (*change)(SettingsState&);
    void (*check)(const ActivitySettings&);
  } cases[] = {
      {"defaults", [](SettingsState&) {},
       [](const ActivitySettings& a) {
         EXPECT_EQ(a.signal_url, "wss://signal.test/ws");
         EXPECT_EQ(a.options.transport, session::kTransportAuto);
         EXPECT_FALSE(a.options.relay_only || a.options.no_relay_fallback || a.options.turn_relay_only);
         EXPECT_FALSE(a.options.vizezaradare || a.options.allow_fanout);
         EXPECT_TRUE(a.options.bond_addrs.empty());
         EXPECT_TRUE(a.options.turn_servers.empty());
         EXPECT_EQ(a.compression, 0);
         EXPECT_EQ(a.compress_level, 1);
         EXPECT_EQ(a.rate_limit, 0u);
       }},
      {"signal URL trimmed", [](SettingsState& s) { s.signal = "  ws://127.0.0.1:9/ws\n"; },
       [](const ActivitySettings& a) { EXPECT_EQ(a.signal_url, "ws://127.0.0.1:9/ws"); }},
      {"QUIC", [](SettingsState& s) { s.transport = settings::TransportChoice::Quic; },
       [](const ActivitySettings& a) { EXPECT_EQ(a.options.transport, session::kTransportQuic); }},
      {"TLS over TCP", [](SettingsState& s) { s.transport = settings::TransportChoice::Https; },
       [](const ActivitySettings& a) { EXPECT_EQ(a.options.transport, session::kTransportHttps); }},
      {"route policies",
       [](SettingsState& s) {
         s.relay = true;
         s.no_fallback = true;
         s.force_turn = true;
         s.allow_fanout = true;
       },
       [](const ActivitySettings& a) {
         EXPECT_TRUE(a.options.relay_only);
         EXPECT_TRUE(a.options.no_relay_fallback);
         EXPECT_TRUE(a.options.turn_relay_only);
         EXPECT_TRUE(a.options.allow_fanout);
       }},
      {"bonding over the selected addresses",
       [](SettingsState& s) {
         s.vizezaradare = true;
         s.selected_ifaces = {"192.0.2.7", " 2001:db8::1 "};
       },
       [](const ActivitySettings& a) {
         EXPECT_TRUE(a.options.vizezaradare);
         // Addresses keep the order of the selection, and blanks around one are trimmed before it
         // is parsed.
         ASSERT_EQ(a.options.bond_addrs.size(), 2u);
         EXPECT_EQ(a.options.bond_addrs[0], boost::asio::ip::make_address("192.0.2.7"));
         EXPECT_EQ(a.options.bond_addrs[1], boost::asio::ip::make_address("2001:db8::1"));
       }},
      {"selected addresses without bonding are still the bind addresses",
       [](SettingsState& s) { s.selected_ifaces = {"192.0.2.7"}; },
       [](const ActivitySettings& a) {
         EXPECT_FALSE(a.options.vizezaradare);
         EXPECT_EQ(a.options.bond_addrs, (std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("192.0.2.7")}));
       }},
      {"compression and rate",
       [](SettingsState& s) {
         s.compress_codec = settings::CompressCodec::Lz4;
         s.compress_level = settings::CompressLevel::Max;
         s.bandwidth_mbps = 12.5;
         s.web_seed_s3 = "seeds";
       },
       [](const ActivitySettings& a) {
         EXPECT_EQ(a.compression, 2);
         EXPECT_EQ(a.compress_level, 2);
         // The setting is in megabits per second and the limit in bytes per second: 12.5 times
         // 1000000 / 8 = 1562500.
         EXPECT_EQ(a.rate_limit, 1'562'500u);
         EXPECT_EQ(a.web_seed_s3, "seeds");
       }},
      {"a negative rate is none", [](SettingsState& s) { s.bandwidth_mbps = -5; },
       [](const ActivitySettings& a) { EXPECT_EQ(a.rate_limit, 0u); }},
      {"a rate that is not a number is none", [](SettingsState& s) { s.bandwidth_mbps = std::nan(""); },
       [](const ActivitySettings& a) { EXPECT_EQ(a.rate_limit, 0u); }},
      {"a rate beyond the counter is its largest", [](SettingsState& s) { s.bandwidth_mbps = 1e300; },
       [](const ActivitySettings& a) { EXPECT_EQ(a.rate_limit, std::numeric_limits<uint64_t>::max()); }},
      {"an adapter name among the bonding choices is left out",
       [](SettingsState& s) {
         s.vizezaradare = true;
         s.selected_ifaces = {"192.0.2.7", "eth0", " 2001:db8::1 "};
       },
       [](const ActivitySettings& a) {
         // "eth0" parses as no address and is dropped without failing the start; the two real
         // addresses keep their order.
         EXPECT_EQ(a.options.bond_addrs, (std::vector<boost::asio::ip::address>{
                                             boost::asio::ip::make_address("192.0.2.7"),
                                             boost::asio::ip::make_address("2001:db8::1")}));
       }},
  };
  // The rate rows cover what a plain conversion to a 64-bit counter cannot take: a negative or NaN
  // rate becomes 0, the value the defaults give as well, and 1e300 is held at the largest value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state per row keeps one row's change from reaching the next.
    SettingsState st = with_signal("wss://signal.test/ws");
    c.change(st);
    auto a = activity_settings(st);
    ASSERT_TRUE(a) << a.error().message();
    c.check(*a);
  }
}

// A missing URL is refused here, before any connection is tried. One made of blanks counts as
// missing because it is trimmed first: " \t" becomes "".
TEST(ActivitySettings, RefusesWhatMakesNoConnection) {
  struct Case {
    const char* what;
    settings::SettingsState st;
    std::string error;
  } cases[] = {
      {"no signaling server", with_signal(""), std::string(kNoSignalText)},
      {"blank signaling server", with_signal(" \t"), std::string(kNoSignalText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = activity_settings(c.st);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
  }
}

// QUIC protects its first packets with AES-128-GCM, so a cipher setting without it can only
// go over TLS on TCP: a road that is QUIC whatever happens is refused at the start instead of
// trying to connect for ever; a road with TCP on it still starts.
TEST(ActivitySettings, ACipherQuicCannotCarryIsRefusedOnlyWhereEveryRoadIsQuic) {
  using settings::CipherChoice;
  using settings::TransportChoice;
  // quic_only tells whether the route leaves no TCP. The QUIC transport does so by itself, Auto
  // does once relay, TURN or bonding is set, and the HTTPS rows do not even then.
  struct Case {
    const char* what;
    TransportChoice transport;
    void (*route)(settings::SettingsState&);
    bool quic_only;
  } cases[] = {
      {"QUIC", TransportChoice::Quic, [](settings::SettingsState&) {}, true},
      {"QUIC relay only", TransportChoice::Quic, [](settings::SettingsState& s) { s.relay = true; }, true},
      {"auto relay only", TransportChoice::Auto, [](settings::SettingsState& s) { s.relay = true; }, true},
      {"auto TURN relay only", TransportChoice::Auto, [](settings::SettingsState& s) { s.force_turn = true; }, true},
      {"auto with bonding", TransportChoice::Auto, [](settings::SettingsState& s) { s.vizezaradare = true; }, true},
      {"auto", TransportChoice::Auto, [](settings::SettingsState&) {}, false},
      {"auto direct only", TransportChoice::Auto, [](settings::SettingsState& s) { s.no_fallback = true; }, false},
      {"HTTPS relay only", TransportChoice::Https, [](settings::SettingsState& s) { s.relay = true; }, false},
      {"HTTPS with bonding", TransportChoice::Https, [](settings::SettingsState& s) { s.vizezaradare = true; }, false},
  };
  // The name is what the refusal calls the cipher; null marks the two that must be accepted on
  // every route.
  const std::pair<CipherChoice, const char*> ciphers[] = {
      {CipherChoice::Auto, nullptr}, {CipherChoice::Aes128, nullptr},
      {CipherChoice::Aes256, "AES-256-GCM"}, {CipherChoice::ChaCha20, "ChaCha20-Poly1305"}};
  for (const auto& c : cases) {
    // Every route meets every cipher, 9 times 4 = 36 checks. Five QUIC-only routes times two named
    // ciphers make 10 refusals, and the other 26 must keep the chosen cipher.
    for (const auto& [cipher, name] : ciphers) {
      SCOPED_TRACE(std::string(c.what) + ", cipher " + std::to_string(int(cipher)));
      auto st = with_signal("ws://127.0.0.1:9/ws");
      st.transport = c.transport;
      st.cipher = cipher;
      c.route(st);
      auto a = activity_settings(st);
      if (c.quic_only && name) {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), std::string(name) +
                                           " cannot be used over QUIC, which needs AES-128-GCM for its first packets "
                                           "\u2014 choose Auto or AES-128-GCM under Encryption, or the HTTPS transport");
      } else {
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->cipher, cipher);
      }
    }
  }
}

// The LAN route meets the peer by the multicast beacon: no signaling server is needed, one
// code serves one receiver, and the road is QUIC whatever the transport setting says.
TEST(ActivitySettings, OnTheLocalNetwork) {
  // The state is chosen to be wrong for the LAN: no signaling server, fan-out on and the HTTPS
  // transport. The LAN flag has to override or ignore each of these.
  auto st = with_signal("");
  st.allow_fanout = true;
  st.transport = settings::TransportChoice::Https;
  auto lan = activity_settings(st, true);
  ASSERT_TRUE(lan) << lan.error().message();
  EXPECT_TRUE(lan->options.lan_mode);
  EXPECT_FALSE(lan->options.allow_fanout);
  auto internet = activity_settings(with_signal("ws://127.0.0.1:9/ws"), false);
  ASSERT_TRUE(internet);
  EXPECT_FALSE(internet->options.lan_mode);
  // The same state without the LAN flag fails, so it is the flag that lifts the need for a server.
  EXPECT_EQ(activity_settings(st, false).error().message(), kNoSignalText);
  // HTTPS is still set, which would carry ChaCha20 over the Internet; the refusal shows that the
  // LAN road counts as QUIC.
  st.cipher = settings::CipherChoice::ChaCha20;
  auto refused = activity_settings(st, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("ChaCha20-Poly1305 cannot be used over QUIC", 0), 0u);
}

// A catalog of one hashed file.
catalog::CatalogHandle one_file_catalog(const fs::path& path) {
  // The file is added as pending and hashed before the handle is returned, so a send started with
  // it does not wait for a hash. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto cat = catalog::catalog_new();
  const uint64_t index = catalog::catalog_add_pending(*cat, path, "", fs::file_size(path));
  EXPECT_TRUE(catalog::hash_catalog_file(cat, index, path));
  return cat;
}

// Gives each test its own configuration and file directories, a runtime, and helpers that start
// local servers and build RunnersDeps around them. The environment is set before a test body makes
// its Runners and restored after those are gone.
class RunnersTest : public ::testing::Test {
 protected:
  RunnersDeps deps(std::string signal) {
    RunnersDeps d;
    d.executor = rt_.executor();
    // The closure holds its own copy of the URL, since it is called after this function has
    // returned. The transport is fixed to QUIC so that the road does not depend on what Auto would
    // pick.
    d.settings = [signal] {
      auto st = with_signal(signal);
      st.transport = settings::TransportChoice::Quic;
      return st;
    };
    return d;
  }

  // The speed-test server's public-address echo, which answers with the caller's address; its
  // base URL, empty when it did not start.
  std::string start_echo_server() {
    echo_.emplace(std::vector<std::string>{VORNA_SPEEDTEST_SERVER, "--listen", "127.0.0.1"},
                  testsupport::output_files(files_.path(), "echo"));
    if (!echo_->wait_out("\n")) return {};
    std::istringstream in(echo_->out());
    std::string word;
    while (in >> word)
      if (word.rfind("http=", 0) == 0) return "http://127.0.0.1:" + word.substr(5) + "/";
    return {};
  }

  // How many connections sit in `room` as its receiver, by the signaling server's own state.
  int receivers_in_room(const std::string& url, const std::string& room) {
    const uint16_t port = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    auto got = testsupport::http_get("127.0.0.1", port, "/_test/state");
    // Minus one and not zero when the server gives no usable answer: a wait for an empty room
    // would otherwise succeed on a failed request.
    if (!got) return -1;
    // Parsing with exceptions off gives a discarded value for bad text, which the is_object check
    // turns into the same -1.
    const auto j = nlohmann::json::parse(got->body, nullptr, false);
    if (!j.is_object() || !j.contains("connections")) return -1;
    int n = 0;
    // The null default lets an entry without a room or a role count as no match.
    for (const auto& c : j["connections"])
      if (c.value("room", nlohmann::json()) == room && c.value("role", nlohmann::json()) == "receiver") ++n;
    return n;
  }

  // The test signaling server on a free port; its ws:// URL, empty when it did not start.
  // The signaling server's connections and rooms, for a failure's message.
  std::string room_state(const std::string& url) {
    const uint16_t port = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    auto got = testsupport::http_get("127.0.0.1", port, "/_test/state");
    return got ? got->body : "none";
  }
  std::string start_signal_server() {
    const std::string script = std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs";
    signal_.emplace(std::vector<std::string>{"node", script, "0"}, testsupport::output_files(files_.path(), "signal"));
    // Waits for the end of the first line, so the port is not read half written; it stands behind
    // the ten characters of "listening ".
    if (!signal_->wait_out("\n")) return {};
    const std::string line = signal_->out();
    if (line.rfind("listening ", 0) != 0) return {};
    return "ws://127.0.0.1:" + std::to_string(std::stoul(line.substr(10))) + "/ws";
  }

  testsupport::TempDir config_dir_{"vorna-runners-config"};
  testsupport::ScopedEnv config_{"VORNA_CONFIG_ROOT", config_dir_.path().string()};
  // STUN is pointed at loopback and no TURN URL is given, so a run depends neither on outside
  // servers nor on what the caller's environment holds.
  testsupport::ScopedEnv stun_{"VORNA_STUN_URL", "stun:127.0.0.1:9"};
  testsupport::ScopedEnv turn_{"VORNA_TURN_URL", nullptr};
  testsupport::TempDir files_{"vorna-runners"};
  std::optional<testsupport::ChildProcess> signal_;
  std::optional<testsupport::ChildProcess> echo_;
  // Declared last and so destroyed first: the runtime ends while the child processes, directories
  // and environment values its work may use are still there.
  rt::Runtime rt_{2, 2};
};

// Without an identity no connect is tried: each kind starts and ends at once with the failure.
TEST_F(RunnersTest, AnIdentityThatCannotBeMadeEndsTheStartWithItsText) {
  // The start itself succeeds and returns a record; the failure shows up in that record. A caller
  // therefore has to watch the phase and not just the returned Result.
  RunnersDeps d = deps("ws://127.0.0.1:9/ws");
  d.make_identity = []() -> Result<transport::SessionCert> { return fail("keygen: OS random source failed"); };
  Runners r(std::move(d));
  const fs::path file = testsupport::write_bytes(files_.path() / "a.bin", testsupport::pattern_bytes(100, 1));
  const fs::path dest = files_.path() / "in";
  struct Case {
    const char* what;
    // Reduces the three activity types to the session record they share, so one loop can check
    // them all.
    std::function<Result<Shared<SessionShared>>()> start;
    ActivityKind kind;
  } cases[] = {
      {"send", [&] { return r.start_send("C", one_file_catalog(file)).map([](auto a) { return a->session; }); },
       ActivityKind::Send},
      {"receive", [&] { return r.start_receive("CODE", dest).map([](auto a) { return a->session; }); },
       ActivityKind::Receive},
      {"sync", [&] { return r.start_sync("CODE", dest).map([](auto a) { return a->session; }); }, ActivityKind::Sync},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = c.start();
    ASSERT_TRUE(record) << record.error().message();
    // Phase 4 is where a failed activity ends; a refused security code, tested further down, ends
    // there too.
    ASSERT_TRUE(eventually([&] { return (*record)->copy().phase == 4; }));
    EXPECT_EQ((*record)->copy().status_text, "identity: keygen: OS random source failed");
    // Waited for separately, because the record may show the end before the Runners stop counting
    // the activity as active.
    EXPECT_TRUE(eventually([&] { return !r.active(c.kind); }));
  }
}

TEST_F(RunnersTest, RefusesAStartThatCannotRun) {
  // Nobody listens there: a started receive keeps trying to connect.
  Runners r(deps("ws://127.0.0.1:9/ws"));
  const fs::path file = testsupport::write_bytes(files_.path() / "a.bin", testsupport::pattern_bytes(1000, 1));
  const fs::path dest = files_.path() / "in";
  struct Case {
    const char* what;
    // The differing result types are mapped to void, as only the refusal's text is compared.
    std::function<Result<void>()> start;
    std::string error;
  } cases[] = {
      {"send without a catalog", [&] { return r.start_send("C", nullptr).map([](auto) {}); },
       std::string(kNothingToSendText)},
      {"send of an empty catalog", [&] { return r.start_send("C", catalog::catalog_new()).map([](auto) {}); },
       std::string(kNothingToSendText)},
      {"receive without a code", [&] { return r.start_receive(" ", dest).map([](auto) {}); },
       std::string(kNoCodeText)},
      {"receive without a destination", [&] { return r.start_receive("C", "").map([](auto) {}); },
       std::string(kNoDestinationText)},
      {"sync without a code", [&] { return r.start_sync("", dest).map([](auto) {}); }, std::string(kNoCodeText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.start();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A refused start leaves no trace: nothing is active and there is no receive to show.
  EXPECT_FALSE(r.active(ActivityKind::Send) || r.active(ActivityKind::Receive) || r.active(ActivityKind::Sync));
  EXPECT_EQ(r.receive(), nullptr);

  auto first = r.start_receive("RUNNERS-BUSY", dest);
  ASSERT_TRUE(first) << first.error().message();
  // The destination folder is there as soon as the start returns, before any sender was met.
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(r.active(ActivityKind::Receive));
  // The code differs but the kind is the same: the limit is one activity per kind, not per code.
  // The refused start must leave the first one in place, which the pointer comparison below
  // checks.
  auto second = r.start_receive("RUNNERS-OTHER", dest);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a receive is already running");
  EXPECT_EQ(r.receive(), *first);
  EXPECT_FALSE((*first)->request_all()) << "no catalog is shown before a sender was met";

  // A send and a sync may run beside it; a second send may not.
  auto send = r.start_send("", one_file_catalog(file));
  ASSERT_TRUE(send) << send.error().message();
  EXPECT_FALSE((*send)->code.empty()) << "a blank code gets a fresh one";
  auto again = r.start_send("X", one_file_catalog(file));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a send is already running");

  r.stop(ActivityKind::Receive);
  // Stopping has two steps: the kind is no longer active at once, while stopping() can stay true
  // until the work has wound down. The phase is read after that, when the record has settled.
  EXPECT_FALSE(r.active(ActivityKind::Receive));
  ASSERT_TRUE(eventually([&] { return !r.stopping(); }));
  EXPECT_EQ((*first)->session->copy().phase, 0) << "stopped: back to idle";
  auto third = r.start_receive("RUNNERS-AGAIN", dest);
  ASSERT_TRUE(third) << third.error().message();
  // The restart gets a record of its own, in phase 1 while it tries to connect.
  EXPECT_EQ((*third)->session->copy().phase, 1);

  Runners no_signal(deps(""));
  auto refused = no_signal.start_receive("C", dest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNoSignalText);
  // The window's LAN choice, read at the start, needs none: the short code then fails the
  // LAN's own code check, which only the LAN road makes.
  RunnersDeps on_lan = deps("");
  on_lan.lan_route = [] { return true; };
  Runners lan(std::move(on_lan));
  auto local = lan.start_receive("RUNNERS-LAN", dest);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE((*local)->lan);
  EXPECT_TRUE(eventually([&] { return (*local)->session->copy().status_text == nat::kLanWeakCodeText; }))
      << (*local)->session->copy().status_text;
  // The LAN receive has to be gone first, or the next start could be refused for a running receive
  // and not for the missing server.
  lan.stop(ActivityKind::Receive);
  ASSERT_TRUE(eventually([&] { return !lan.stopping(); }));
  // An @tag offer's start does not follow the switch: without a signaling server it is refused.
  auto offered = lan.start_receive("t#RUNNERS-OFFER", dest, false);
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error().message(), kNoSignalText);
  // These Runners were given no lan_route, and their receive took the Internet road.
  EXPECT_FALSE((*third)->lan);
}

// Answers every security-code prompt of the queue with yes.
void confirm_all(const Shared<std::vector<SasRequest>>& prompts) {
  // The queue is swapped for an empty one inside with() and answered after it returns, so a
  // responder does not run while the queue is in use and no request is answered twice.
  auto waiting = prompts->with([](std::vector<SasRequest>& q) { return std::exchange(q, {}); });
  for (auto& p : waiting)
    if (p.responder) p.responder(true);
}

TEST_F(RunnersTest, ASendAndAReceiveMeetThroughTheSignalingServer) {
  const std::string url = start_signal_server();
  ASSERT_FALSE(url.empty()) << signal_->transcript();
  const std::string echo = start_echo_server();
  ASSERT_FALSE(echo.empty()) << echo_->transcript();
  // Set once the echo server's address is known and before any Runners exist; it lasts to the end
  // of the test.
  testsupport::ScopedEnv echo_env("VORNA_IP_ECHO_URL", echo);

  // 3 MiB and 17 bytes, 3145745 in all, so the end of the file does not fall on a power-of-two
  // boundary.
  const std::vector<uint8_t> bytes = testsupport::pattern_bytes(3 * 1024 * 1024 + 17, 5);
  const fs::path source = testsupport::write_bytes(files_.path() / "out" / "photo.raw", bytes);
  const fs::path dest = files_.path() / "in";
  RunnersDeps sending = deps(url), receiving = deps(url);
  // The prompt queues are picked up before the deps are moved into the Runners. Both hold the same
  // queue, which is how the test can answer in the user's place.
  const auto sender_prompts = sending.prompts, receiver_prompts = receiving.prompts;
  Runners sender(std::move(sending)), receiver(std::move(receiving));
  const std::string code = "RUNNERS-" + std::to_string(::getpid());
  // Prompts, when the gate asks, are answered while waiting.
  auto soon = [&](auto pred) {
    // Answering inside the wait matters: a prompt can come up at any moment while the sides
    // connect, and one left unanswered would hold the session up.
    return eventually([&] {
      confirm_all(sender_prompts);
      confirm_all(receiver_prompts);
      return pred();
    });
  };

  auto send = sender.start_send(code, one_file_catalog(source));
  ASSERT_TRUE(send) << send.error().message();
  EXPECT_EQ((*send)->code, code);
  auto recv = receiver.start_receive(code, dest);
  ASSERT_TRUE(recv) << recv.error().message();
  const ReceiveActivity& r = **recv;

  // The call is question and request in one: it fails until the sender's catalog is there, and the
  // call that succeeds asks for all files.
  ASSERT_TRUE(soon([&] { return r.request_all().has_value(); })) << "no catalog arrived";
  auto saved = [&] {
    // The list is shared with the running session, so its size is read under the record's own
    // mutex.
    std::lock_guard lk(r.records.received_files->mu);
    return r.records.received_files->paths.size();
  };
  ASSERT_TRUE(soon([&] { return saved() == 1; })) << r.session->copy().status_text;
  EXPECT_EQ(testsupport::read_text(dest / "photo.raw"), std::string(bytes.begin(), bytes.end()));

  const SessionShared got = r.session->copy(), gave = (*send)->session->copy();
  EXPECT_EQ(got.phase, 2);
  EXPECT_EQ(gave.phase, 2);
  EXPECT_EQ(got.sas_code.size(), 8u);
  // People compare this code by eye, so both ends must come to the same eight characters.
  EXPECT_EQ(got.sas_code, gave.sas_code) << "one security code on both sides";
  EXPECT_EQ(got.transport, 1);
  EXPECT_FALSE(got.lan || gave.lan) << "the Internet route";
  // Each side looked its public address up once connected; the peer info carries it.
  EXPECT_TRUE(eventually([&] { return r.progress->public_ip() == "127.0.0.1"; }));
  EXPECT_TRUE(eventually([&] { return (*send)->progress->public_ip() == "127.0.0.1"; }));
  EXPECT_TRUE(got.connected_at.has_value());
  // Both records hold the QUIC connection, whose round-trip time the window shows.
  ASSERT_TRUE(got.link_handle && gave.link_handle);
  // The copied records are snapshots, but link_handle in them still points to the live connection,
  // so its round-trip time can be waited for.
  EXPECT_TRUE(eventually([&] { return got.link_handle->stats().smoothed_rtt.count() > 0; }));
  EXPECT_TRUE(got.relay_limited && got.relay_limited->load() == 0) << "a direct link is not throttled";
  EXPECT_TRUE(r.request_files({})) << "asking for nothing is no failure";
  // The direct link left the room; the sender keeps it joined while that session runs, so a
  // second receiver would wait its turn.
  EXPECT_TRUE(eventually([&] { return receivers_in_room(url, code) == 1; })) << "the room is held: " << room_state(url);

  // No more asks: the receive ends, and stopping the send leaves its record idle.
  r.finish();
  ASSERT_TRUE(soon([&] { return !receiver.active(ActivityKind::Receive); }));
  EXPECT_EQ(r.session->copy().phase, 3) << r.session->copy().status_text;
  sender.stop(ActivityKind::Send);
  ASSERT_TRUE(eventually([&] { return !sender.stopping(); }));
  EXPECT_EQ((*send)->session->copy().phase, 0);
  EXPECT_TRUE(eventually([&] { return receivers_in_room(url, code) == 0; })) << "nothing holds the room any more";
}


// Each start hands the settings' post-quantum choice to the sessions' policy, whatever the
// policy held before: two sides that require it meet over a post-quantum key exchange.
TEST_F(RunnersTest, EachStartTakesThePostQuantumChoiceOfTheSettings) {
  const std::string url = start_signal_server();
  ASSERT_FALSE(url.empty()) << signal_->transcript();
  auto& policy = session::SecurityPolicy::process();
  // The policy is one per process. Turning it off first means that the value read after start_send
  // can only come from that start.
  policy.set_pq_setting(core::pq::kOff);  // a choice that never reached the sessions
  // Puts the policy back when the test leaves, also through a failed assertion. It is declared
  // before the Runners, so it acts after they are destroyed.
  struct Restore {
    ~Restore() { session::SecurityPolicy::process().set_pq_setting(core::pq::kPrefer); }
  } restore;
  auto requiring = [&] {
    RunnersDeps d = deps(url);
    d.settings = [url] {
      auto st = with_signal(url);
      st.transport = settings::TransportChoice::Quic;
      st.pq = settings::PqPolicy::Require;
      return st;
    };
    return d;
  };
  const fs::path source = testsupport::write_bytes(files_.path() / "out" / "a.bin", testsupport::pattern_bytes(4096, 3));
  RunnersDeps sending = requiring(), receiving = requiring();
  const auto sender_prompts = sending.prompts, receiver_prompts = receiving.prompts;
  Runners sender(std::move(sending)), receiver(std::move(receiving));
  const std::string code = "RUNNERS-PQ-" + std::to_string(::getpid());
  auto send = sender.start_send(code, one_file_catalog(source));
  ASSERT_TRUE(send) << send.error().message();
  // Read before the receiver starts, so the result belongs to the send's start alone.
  EXPECT_EQ(policy.pq_setting(), core::pq::kRequire);
  auto recv = receiver.start_receive(code, files_.path() / "in");
  ASSERT_TRUE(recv) << recv.error().message();
  const ReceiveActivity& r = **recv;
  // Reaching phase 2 is enough here: the record then holds the agreed key exchange, and no file
  // has to be transferred to check it.
  ASSERT_TRUE(eventually([&] {
    confirm_all(sender_prompts);
    confirm_all(receiver_prompts);
    return r.session->copy().phase == 2;
  })) << r.session->copy().status_text;
  const KxPair kx = r.session->copy().kx;
  EXPECT_EQ(kx.kind, 1);
  EXPECT_TRUE(is_pq_group(kx.group)) << transport::kx_group_name(kx.group);
  receiver.stop(ActivityKind::Receive);
  sender.stop(ActivityKind::Send);
  EXPECT_TRUE(eventually([&] { return !receiver.stopping() && !sender.stopping(); }));
}

// One window refuses the security code: its activity ends with the refusal's text and does not
// connect to the room again, so no new prompt follows; nothing is written.
TEST_F(RunnersTest, ARefusedSecurityCodeEndsThatSideWithoutReconnecting) {
  const std::string url = start_signal_server();
  ASSERT_FALSE(url.empty()) << signal_->transcript();
  // Both sides ask for the code, as a profile that enforces verification does.
  session::SecurityPolicy::process().set_enforce_verification(true);
  // The switch is process-wide and would make later tests ask for codes as well, so it is turned
  // off again on every way out.
  struct Restore {
    ~Restore() { session::SecurityPolicy::process().set_enforce_verification(false); }
  } restore;
  const fs::path source = testsupport::write_bytes(files_.path() / "out" / "a.bin", testsupport::pattern_bytes(4096, 3));
  // Works like confirm_all, but with a chosen answer and a count of the prompts taken, from which
  // the test learns how often a side was asked.
  auto answer = [](const Shared<std::vector<SasRequest>>& q, bool yes) {
    auto waiting = q->with([](std::vector<SasRequest>& v) { return std::exchange(v, {}); });
    for (auto& p : waiting)
      if (p.responder) p.responder(yes);
    return waiting.size();
  };

  for (const ActivityKind refusing : {ActivityKind::Receive, ActivityKind::Send}) {
    SCOPED_TRACE(refusing == ActivityKind::Send ? "the sender refuses" : "the receiver refuses");
    RunnersDeps sending = deps(url), receiving = deps(url);
    const auto sender_prompts = sending.prompts, receiver_prompts = receiving.prompts;
    Runners sender(std::move(sending)), receiver(std::move(receiving));
    // Code and folder carry the pass's own number, so the second pass cannot meet leftovers of the
    // first.
    const std::string code = "REFUSED-" + std::to_string(::getpid()) + "-" + std::to_string(int(refusing));
    const fs::path dest = files_.path() / ("in-" + std::to_string(int(refusing)));
    auto send = sender.start_send(code, one_file_catalog(source));
    ASSERT_TRUE(send) << send.error().message();
    auto recv = receiver.start_receive(code, dest);
    ASSERT_TRUE(recv) << recv.error().message();
    Runners& refuser = refusing == ActivityKind::Send ? sender : receiver;
    const auto& refuser_prompts = refusing == ActivityKind::Send ? sender_prompts : receiver_prompts;
    const auto& other_prompts = refusing == ActivityKind::Send ? receiver_prompts : sender_prompts;
    const Shared<SessionShared> record = refusing == ActivityKind::Send ? (*send)->session : (*recv)->session;

    size_t asked = 0;
    // The other side says yes, so the refusal is the one thing that can end the session. Prompts
    // are added up over the whole wait: a side that joined the room again would be asked again and
    // bring the count to 2.
    const bool ended = eventually([&] {
      answer(other_prompts, true);
      asked += answer(refuser_prompts, false);
      return !refuser.active(refusing);
    });
    const SessionShared got = record->copy();
    ASSERT_TRUE(ended) << "asked " << asked << ", phase " << int(got.phase) << ": " << got.status_text;
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(got.phase, 4);
    EXPECT_NE(got.status_text.find("security code (SAS) was not confirmed"), std::string::npos) << got.status_text;
    EXPECT_TRUE(refuser_prompts->copy().empty());
    // is_empty needs the folder to exist, which the start of the receive has seen to.
    EXPECT_TRUE(fs::is_empty(dest));
    // The side that said yes may still be running, so both are stopped before the next pass makes
    // new Runners.
    sender.stop(ActivityKind::Send);
    receiver.stop(ActivityKind::Receive);
  }
}

}  // namespace
}  // namespace vorna::app
