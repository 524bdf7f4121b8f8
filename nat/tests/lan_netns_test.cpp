// LAN discovery and the LAN connection between network namespaces made here: three hosts
// (receiver 10.77.0.1, sender 10.77.0.2 and a stranger 10.77.0.3) on one bridge, each with a
// runtime whose threads live in its namespace, so that every socket an attempt opens is
// there. Beacons really travel by multicast over the bridge (and by loopback inside one host).
//
// Where a test plays one side itself it uses its own multicast socket and its own QUIC
// endpoints, so that the order of events is the test's, not the clock's.
#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <regex>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/nat/lan_code.hpp"
#include "vorna/nat/lan_discovery.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/netns.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace vorna::nat {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;
using testsupport::DiagCapture;
using testsupport::NetnsLab;
using transport::SessionCert;
using Bytes = std::vector<uint8_t>;
using Conn = std::shared_ptr<transport::QuicConnection>;

// Twice the longest attempt limit used here (60s), so an attempt's own timeout reports first and
// this bound trips only when something is stuck.
constexpr auto kHang = 120s;
constexpr const char* kRcvIp = "10.77.0.1";
constexpr const char* kSndIp = "10.77.0.2";
constexpr const char* kOddIp = "10.77.0.3";
const std::string kCode = "K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
const std::string kOtherCode = "Q2W3E4R5T6Y7U8I9OPASDFGHJKLZ";

// The three certificates are generated together on the first call and live until the process ends.
// Code below relies on that: start and dial keep references to them inside threads and coroutines.
// The index is not checked, so it must be 0, 1 or 2.
const SessionCert& cert(int which) {
  static const std::array<SessionCert, 3> certs{*transport::generate_self_signed_cert(),
                                                *transport::generate_self_signed_cert(),
                                                *transport::generate_self_signed_cert()};
  return certs[size_t(which)];
}
const SessionCert& rcv_cert() { return cert(0); }
const SessionCert& snd_cert() { return cert(1); }
const SessionCert& odd_cert() { return cert(2); }

// The result is a view that owns nothing, so the certificate passed in has to outlive it. The
// static ones from cert() do.
std::span<const uint8_t> fp_bytes(const SessionCert& c) {
  return bytes_of(c.fingerprint);
}

// One cache for the whole process. settings() hands its address to the attempts, and tests take
// from it the keys for the beacons they write by hand, so both sides of an exchange work with the
// key of the same code. A test may call get while an attempt is using the cache on a runtime
// thread.
LanKeyCache& key_cache() {
  static LanKeyCache cache;
  return cache;
}

// The time window is read when the beacon is built, so build it shortly before sending. The
// default version range 2..2 is the one the dialler's own claims carry below; a test that plays an
// incompatible peer passes 3, 3.
LanBeacon beacon(BeaconKind kind, const SessionCert& from, std::string addrs, uint8_t lo = 2, uint8_t hi = 2) {
  return LanBeacon{kind, lan_time_window(), lo, hi, from.fingerprint, std::move(addrs)};
}

// The test's own socket on the beacon group, made in a host's namespace.
class BeaconPort {
 public:
  // A socket belongs to the network namespace of the thread that creates it, and stays there
  // whichever thread uses it later. That is why only the opening runs inside in_ns, while send and
  // next can be called from the test's own thread.
  BeaconPort(const std::string& ns, const char* ip) {
    auto fd = NetnsLab::in_ns(ns, [&] {
      platform::MulticastOptions o;
      o.group = ip::make_address_v4("239.255.42.99");
      o.port = 48999;
      o.iface = ip::make_address_v4(ip);
      return platform::open_multicast_socket(o);
    });
    // The streamed operand is evaluated only when the expectation fails, so error() is not touched
    // on a good result. The failure is not fatal: the object then exists with an empty descriptor.
    EXPECT_TRUE(fd) << fd.error().text;
    if (fd) fd_ = std::move(*fd);
  }
  void send(const Bytes& d) const {
    sockaddr_in to{};
    // sockaddr_in wants port and address in network byte order, while to_uint gives the address in
    // host order, hence htons and htonl.
    to.sin_family = AF_INET;
    to.sin_port = htons(48999);
    to.sin_addr.s_addr = htonl(ip::make_address_v4("239.255.42.99").to_uint());
    ::sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next beacon of this key and kind within the bound; other datagrams are skipped.
  std::optional<LanBeacon> next(const LanKey& key, BeaconKind kind, std::chrono::milliseconds bound) const {
    // The deadline is fixed once, before the loop. Skipped datagrams therefore use up the bound
    // instead of renewing it, and steady traffic of another kind cannot keep the call going for
    // ever.
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      // A negative timeout would make poll wait without end, so time already past the deadline is
      // raised to 0. With 0, poll still reports a datagram that is queued, so a bound of 0ms means
      // "take what is already here".
      if (::poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) return std::nullopt;
      uint8_t buf[600];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) continue;
      // The window is read anew for each datagram. A beacon that does not decode under this key
      // gives an empty result and the loop goes on, which is how traffic made with another code is
      // passed over.
      auto b = lan_beacon_decode(key, std::span(buf, size_t(n)), lan_time_window());
      if (b && b->kind == kind) return b;
    }
  }

 private:
  platform::UniqueFd fd_;
};

// Sides under test run through start; sides played by the test are put together from BeaconPort,
// endpoint_in, dial and accept_one. The captured diagnostic lines tie the two together: a test
// waits for a line to know that an attempt has reached a certain point before it takes the next
// step.
class LanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping leaves SetUp here and keeps the test body from running, so the runtimes that are
    // still null are never used.
    if (!NetnsLab::available(&why)) GTEST_SKIP() << "network namespaces are not available here: " << why;
    sw_ = lab_.ns("sw");
    // A bridge with snooping forwards a group's traffic to ports it has learned are members. With
    // snooping off it floods multicast to its ports, so delivery does not hang on membership
    // reports having arrived in time.
    lab_.sh("ip -n " + sw_ + " link add lanbr type bridge mcast_snooping 0");
    lab_.sh("ip -n " + sw_ + " link set lanbr up");
    rcv_ = host("rcv", kRcvIp);
    snd_ = host("snd", kSndIp);
    odd_ = host("odd", kOddIp);
    // The commands above are not checked one by one; their errors are read here together. This has
    // to come before the runtimes, as a half-built network would show up later as puzzling
    // timeouts.
    ASSERT_EQ(lab_.errors(), "");
    rcv_rt_ = runtime_in(rcv_);
    snd_rt_ = runtime_in(snd_);
    odd_rt_ = runtime_in(odd_);
  }

  // A host: eth0 on the bridge with its address, loopback up.
  std::string host(const std::string& name, const std::string& ip) {
    const std::string ns = lab_.ns(name);
    // The bridge ends of the three pairs share one namespace, so they need different names. For
    // host "rcv" and process 4242 the name is prcv4242. Linux allows 15 characters, and even a
    // seven-digit process id gives 11.
    const std::string port = "p" + name + std::to_string(::getpid());
    lab_.sh("ip link add eth0 netns " + ns + " type veth peer name " + port + " netns " + sw_);
    lab_.sh("ip -n " + sw_ + " link set " + port + " master lanbr");
    lab_.sh("ip -n " + sw_ + " link set " + port + " up");
    lab_.sh("ip -n " + ns + " addr add " + ip + "/24 dev eth0");
    lab_.sh("ip -n " + ns + " link set eth0 up");
    lab_.sh("ip -n " + ns + " link set lo up");
    return ns;
  }

  // New threads inherit the network namespace of the thread that starts them, so the runtime has
  // to be constructed inside in_ns. Sockets opened later by coroutines on its threads then land in
  // that host's namespace without further care.
  static std::unique_ptr<rt::Runtime> runtime_in(const std::string& ns) {
    return NetnsLab::in_ns(ns, [] { return std::make_unique<rt::Runtime>(2, 1); });
  }

  static LanSettings settings() {
    LanSettings s;
    s.key_cache = &key_cache();
    return s;
  }

  // One attempt on a host's runtime, on a thread of its own.
  static std::future<Result<LanLink>> start(rt::Runtime& r, std::chrono::milliseconds limit, std::string code,
                                            const SessionCert& id, bool receiver, LanSettings s = settings()) {
    // The thread keeps references to the runtime and the certificate, so both must outlive the
    // future. The destructor of a future from std::async waits for its thread, so a test that
    // leaves early through a failed assertion still waits for the attempt to end before the
    // fixture goes away.
    return std::async(std::launch::async, [&r, limit, code = std::move(code), &id, receiver, s = std::move(s)]() mutable {
      auto out = r.block_on(rt::select_timeout(kHang, lan_discovery(limit, code, id, receiver, std::move(s))));
      // An empty outer result means that kHang ran out. It is turned into an ordinary error so
      // that the caller's assertion prints it like any other failure.
      return out ? std::move(*out) : Result<LanLink>(fail("hang: the attempt never ended"));
    });
  }

  template <class T>
  static T run_on(rt::Runtime& r, rt::Task<T> t) {
    // Here a hang throws, since T need not be able to hold an error. In the test body gtest
    // reports the exception as a failure; on a std::async thread it comes out of the future's get.
    auto out = r.block_on(rt::select_timeout(kHang, std::move(t)));
    if (!out) throw std::runtime_error("hang");
    return std::move(*out);
  }

  // A QUIC endpoint in a host's namespace: listening with a configuration, else dial-only.
  static std::shared_ptr<transport::QuicEndpoint> endpoint_in(const std::string& ns, rt::Runtime& r, const char* ip,
                                                              std::optional<transport::QuicServerConfig> server) {
    // The given address matters only for a listener; a dial-only endpoint ignores it. Callers read
    // a listener's port from local_endpoint. If opening fails, the result is null, which callers
    // assert on before use.
    auto ep = NetnsLab::in_ns(ns, [&]() -> Result<std::shared_ptr<transport::QuicEndpoint>> {
      if (!server) return transport::quic_endpoint(r.executor(), std::nullopt);
      auto s = transport::udp_socket_at(r.executor(), {std::nullopt, std::nullopt, ip::make_address(ip)});
      if (!s) return fail(s.error());
      return transport::quic_endpoint_on(std::move(*s), std::move(server));
    });
    EXPECT_TRUE(ep) << ep.error().text;
    return ep ? *ep : nullptr;
  }

  // The endpoint is taken by value, so the coroutine keeps it alive. The two certificates are
  // references and must last until the task ends. `id` is what the dialler presents, `pin` is the
  // certificate it demands from the other side.
  static rt::Task<Result<Conn>> dial(std::shared_ptr<transport::QuicEndpoint> ep, const SessionCert& id,
                                     const SessionCert& pin, udp::endpoint to) {
    co_return co_await ep->dial(*transport::peer_quic_client_config(id, fp_bytes(pin)), to, "vorna");
  }

  // Takes the first connection and no other. Null stands both for an endpoint that yields no
  // connection and for a handshake that fails, so a caller can only tell that no usable connection
  // came.
  static rt::Task<Conn> accept_one(std::shared_ptr<transport::QuicEndpoint> ep) {
    auto c = co_await ep->accept();
    if (!c) co_return nullptr;
    auto up = co_await c->established();
    co_return up ? c : nullptr;
  }

  // Gives the text of the pattern's first capture group, or an empty string without a match, so
  // the pattern must contain a group.
  static std::string port_in(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
  }

  // Declared first: the namespaces outlive everything that runs in them.
  NetnsLab lab_;
  std::string sw_, rcv_, snd_, odd_;
  std::unique_ptr<rt::Runtime> rcv_rt_, snd_rt_, odd_rt_;
  // The hosts share one process, so the lines of both sides of an attempt land in this one
  // capture. Lines therefore have to be told apart by their text, such as the address they name.
  DiagCapture diag_;
};

// A read of 0 bytes marks the end of the stream, so this returns only after the sender has
// finished its half; a read error ends it early and is passed on. The stream must outlive the
// task.
rt::Task<Result<std::string>> read_all(transport::PeerRecv& r) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await r.read_some(buf));
    if (n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

TEST_F(LanNetns, FindsThePeerConnectsAndBothSidesShowOneCode) {
  auto r = start(*rcv_rt_, 60s, kCode, rcv_cert(), true);
  auto s = start(*snd_rt_, 60s, kCode, snd_cert(), false);
  auto rl = r.get();
  auto sl = s.get();
  ASSERT_TRUE(rl) << rl.error().text;
  ASSERT_TRUE(sl) << sl.error().text;

  EXPECT_EQ(rl->sas_code.size(), 8u);
  EXPECT_EQ(rl->sas_code, sl->sas_code);
  EXPECT_EQ(rl->peer_fingerprint, snd_cert().fingerprint);
  EXPECT_EQ(sl->peer_fingerprint, rcv_cert().fingerprint);
  EXPECT_EQ(rl->conn->peer_fingerprint(), snd_cert().fingerprint);
  EXPECT_EQ(sl->conn->peer_fingerprint(), rcv_cert().fingerprint);
  // The receiver's link brings its listening endpoint along, while the sender, which dialled, has
  // none.
  EXPECT_TRUE(rl->listener);
  EXPECT_FALSE(sl->listener);
  EXPECT_FALSE(rl->ipv6 || sl->ipv6);

  const std::string text = diag_.text();
  // The back-reference \1 makes the advertised port equal to the bound one. The socket is bound to
  // the wildcard address, yet the announcement has to name the address of the interface.
  const std::string port = port_in(text, R"(\[lan\] receiver accepting on 0\.0\.0\.0:(\d+); advertising 10\.77\.0\.1:\1\n)");
  ASSERT_FALSE(port.empty()) << text;
  EXPECT_NE(text.find("[lan] peer found on 10.77.0.1; accepting a direct QUIC connection\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[lan] host found on 10.77.0.2; dialing 10.77.0.1:" + port + " (direct QUIC)\n"), std::string::npos)
      << text;

  // The link carries the sender's stream to the receiver.
  auto sent = std::async(std::launch::async, [&] {
    // The connection is a parameter and not a capture, because parameters are copied into the
    // coroutine's frame while captures stay in the lambda object.
    return run_on(*snd_rt_, [](transport::SharedPeerConn c) -> rt::Task<Result<void>> {
      VORNA_CO_TRY_ASSIGN(auto st, co_await c->open_bi());
      const std::string_view msg = "files across the LAN";
      VORNA_CO_CHECK(co_await rt::write_all(*st.send, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
      VORNA_CO_CHECK(co_await st.send->finish());
      uint8_t one[1];
      co_await st.recv->read_some(one);  // until the receiver has read all and finished its half
      co_return Result<void>{};
    }(sl->conn));
  });
  // Runs while the sender's task is on its own thread. The sender waits for this side to finish
  // its half, and this side waits for the sender's data, so running one after the other would
  // hang.
  auto got = run_on(*rcv_rt_, [](transport::SharedPeerConn c) -> rt::Task<Result<std::string>> {
    VORNA_CO_TRY_ASSIGN(auto st, co_await c->accept_bi());
    auto text = co_await read_all(*st.recv);
    co_await st.send->finish();
    co_return text;
  }(rl->conn));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "files across the LAN");
  EXPECT_TRUE(sent.get());
}

TEST_F(LanNetns, AStrangerWithAnotherCertificateDoesNotEndTheAttempt) {
  auto r = start(*rcv_rt_, 60s, kCode, rcv_cert(), true);
  const LanKey key = key_cache().get(kCode);

  // The sender's part by hand: hear the announcement, claim.
  BeaconPort port(snd_, kSndIp);
  // The port was opened after the attempt began, so what arrives here need not be the first
  // announcement.
  const auto announce = port.next(key, BeaconKind::Announce, kHang);
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->fingerprint, rcv_cert().fingerprint);
  const auto host = parse_announced_addresses(announce->addresses);
  ASSERT_EQ(host.size(), 1u) << announce->addresses;
  port.send(lan_beacon_encode(key, beacon(BeaconKind::Claim, snd_cert(), "")));
  // The claim tells the receiver whose certificate to expect. Waiting for this line makes sure
  // that the stranger below meets a receiver that has already settled on the sender.
  ASSERT_TRUE(diag_.wait_for("[lan] peer found on 10.77.0.1;"));

  // A stranger read the port from the announcement and connects with its own certificate.
  auto odd_ep = endpoint_in(odd_, *odd_rt_, kOddIp, std::nullopt);
  ASSERT_TRUE(odd_ep);
  // The stranger demands the right certificate from the receiver, so its own check passes and any
  // refusal comes from the receiver's check of the stranger.
  auto odd = std::async(std::launch::async, [&] { return run_on(*odd_rt_, dial(odd_ep, odd_cert(), rcv_cert(), host[0])); });
  ASSERT_TRUE(diag_.wait_for("[lan] ignoring a connection from 10.77.0.3:")) << diag_.text();
  EXPECT_NE(diag_.text().find("pin failed"), std::string::npos) << diag_.text();
  // The outcome is left open on purpose: in TLS 1.3 a client can complete its handshake before the
  // server has judged the client's certificate, so the dial may succeed or fail.
  odd.get();
  // A wait of zero only asks for the state: `timeout` means the attempt is still running.
  EXPECT_EQ(r.wait_for(0s), std::future_status::timeout) << "the stranger ended the attempt";

  // The real sender dials after it and is taken.
  auto snd_ep = endpoint_in(snd_, *snd_rt_, kSndIp, std::nullopt);
  ASSERT_TRUE(snd_ep);
  auto conn = run_on(*snd_rt_, dial(snd_ep, snd_cert(), rcv_cert(), host[0]));
  ASSERT_TRUE(conn) << conn.error().text;
  auto rl = r.get();
  ASSERT_TRUE(rl) << rl.error().text;
  EXPECT_EQ(rl->peer_fingerprint, snd_cert().fingerprint);
  // The test works out the code from its end of the connection, with its own fingerprint first and
  // the peer's second. The result must equal the receiver's, whose view of the two is the other
  // way round.
  auto code = lan_sas_keying(**conn, kCode, snd_cert().fingerprint, rcv_cert().fingerprint);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, rl->sas_code);
  (*conn)->close(0, "done");
}

TEST_F(LanNetns, AStrangerThatNeverFinishesItsHandshakeHoldsUpNobody) {
  if (!testsupport::run_command("command -v nft >/dev/null").ok()) GTEST_SKIP() << "nft is not installed";
  auto r = start(*rcv_rt_, 60s, kCode, rcv_cert(), true);
  const LanKey key = key_cache().get(kCode);
  BeaconPort port(snd_, kSndIp);
  const auto announce = port.next(key, BeaconKind::Announce, kHang);
  ASSERT_TRUE(announce);
  const auto host = parse_announced_addresses(announce->addresses);
  ASSERT_EQ(host.size(), 1u);
  port.send(lan_beacon_encode(key, beacon(BeaconKind::Claim, snd_cert(), "")));
  ASSERT_TRUE(diag_.wait_for("[lan] peer found on 10.77.0.1;"));

  // The stranger never hears the listener's answers, so its handshake stays open there.
  const std::string sport = std::to_string(host[0].port());
  // Table, chain and rule have to be added in this order. The rule sits on the input hook of the
  // stranger's namespace and matches the listener's port as source, so the stranger's packets
  // still go out and only the answers are lost. `counter` stands before `drop`, so dropped packets
  // are counted.
  for (const std::string& rule : {std::string("add table inet vstall"), std::string("add chain inet vstall in { type filter hook input priority 0 ; }"),
                                  "add rule inet vstall in udp sport " + sport + " counter drop"})
    lab_.sh("ip netns exec " + odd_ + " nft " + testsupport::shell_quote(rule));
  ASSERT_EQ(lab_.errors(), "");
  auto odd_ep = endpoint_in(odd_, *odd_rt_, kOddIp, std::nullopt);
  ASSERT_TRUE(odd_ep);
  // connect hands back the connection without waiting for the handshake; dial is awaited, and here
  // its handshake could not finish.
  auto odd_conn = run_on(*odd_rt_, [](std::shared_ptr<transport::QuicEndpoint> ep, udp::endpoint to) -> rt::Task<Result<Conn>> {
    co_return ep->connect(*transport::peer_quic_client_config(odd_cert(), fp_bytes(rcv_cert())), to, "vorna");
  }(odd_ep, host[0]));
  ASSERT_TRUE(odd_conn) << odd_conn.error().text;
  // A count above zero proves that the listener received the stranger's first packet and replied,
  // so a handshake really is pending there when the true sender dials.
  const bool answered = testsupport::eventually([&] {
    const auto out = testsupport::run_command("ip netns exec " + odd_ + " nft list chain inet vstall in").out;
    const size_t at = out.find("packets ");
    // Skips the 8 characters of "packets " and reads the number behind them: "counter packets 3
    // bytes 3600 drop" gives 3.
    return at != std::string::npos && std::strtoull(out.c_str() + at + 8, nullptr, 10) > 0;
  });
  ASSERT_TRUE(answered) << "the listener never answered the stranger";

  auto snd_ep = endpoint_in(snd_, *snd_rt_, kSndIp, std::nullopt);
  ASSERT_TRUE(snd_ep);
  auto conn = run_on(*snd_rt_, dial(snd_ep, snd_cert(), rcv_cert(), host[0]));
  ASSERT_TRUE(conn) << conn.error().text;
  auto rl = r.get();
  ASSERT_TRUE(rl) << rl.error().text;
  EXPECT_EQ(rl->peer_fingerprint, snd_cert().fingerprint);
  (*conn)->close(0, "done");
  (*odd_conn)->close(0, "done");
}

TEST_F(LanNetns, AnotherCodeFindsNobodyOnEitherSide) {
  auto r = start(*rcv_rt_, 1500ms, kCode, rcv_cert(), true);
  auto s = start(*snd_rt_, 1500ms, kOtherCode, snd_cert(), false);
  auto rl = r.get();
  auto sl = s.get();
  ASSERT_FALSE(rl);
  ASSERT_FALSE(sl);
  EXPECT_EQ(rl.error().text, "LAN discovery timed out — no peer answered on this network");
  EXPECT_EQ(sl.error().text, "LAN discovery timed out — no host found on this network");
  // Both success lines, "peer found on" and "host found on", contain this text, so its absence
  // covers both sides.
  EXPECT_EQ(diag_.text().find("found on"), std::string::npos) << diag_.text();
}

TEST_F(LanNetns, AnIncompatibleVersionIsNamedAtTheTimeout) {
  const std::string want =
      "LAN discovery timed out — a peer is here but running a different vorna version; both devices need a "
      "compatible version (update at https://vorna.app/download)";
  // A listener (code one) hears a claim for versions 3..3; a dialler (code two) hears such an
  // announcement. Both keep waiting until their time limits.
  // The test's ports listen before either side starts, so the first announcement is heard.
  const LanKey key = key_cache().get(kCode);
  const LanKey other = key_cache().get(kOtherCode);
  BeaconPort at_snd(snd_, kSndIp);
  BeaconPort at_rcv(rcv_, kRcvIp);
  auto r = start(*rcv_rt_, 3s, kCode, rcv_cert(), true);
  auto s = start(*snd_rt_, 3s, kOtherCode, snd_cert(), false);
  // The announcement shows that the receiver is up. The claim that follows is sent just once, so
  // it must not go out earlier.
  ASSERT_TRUE(at_snd.next(key, BeaconKind::Announce, kHang));
  // The ranges 3..3 and 2..2 have no version in common. The beacon still decodes, as its key is
  // right, so the receiver can tell an incompatible peer from an empty network.
  at_snd.send(lan_beacon_encode(key, beacon(BeaconKind::Claim, snd_cert(), "", 3, 3)));
  // The sender may not be listening yet when the first of these goes out, so the announcement is
  // repeated about every 50ms until its 3s limit ends the attempt.
  while (s.wait_for(50ms) != std::future_status::ready)
    at_rcv.send(lan_beacon_encode(other, beacon(BeaconKind::Announce, rcv_cert(), "10.77.0.1:4433", 3, 3)));
  auto rl = r.get();
  auto sl = s.get();
  ASSERT_FALSE(rl);
  ASSERT_FALSE(sl);
  EXPECT_EQ(rl.error().text, want);
  EXPECT_EQ(sl.error().text, want);
}

TEST_F(LanNetns, TwoInstancesOnOneHostMeetThroughLoopback) {
  auto r = start(*rcv_rt_, 60s, kCode, rcv_cert(), true);
  // Also on the receiver's runtime, so both attempts share one namespace and one address. That is
  // why the line checked at the end names the same address as the place of discovery and as the
  // target.
  auto s = start(*rcv_rt_, 60s, kCode, snd_cert(), false);
  auto rl = r.get();
  auto sl = s.get();
  ASSERT_TRUE(rl) << rl.error().text;
  ASSERT_TRUE(sl) << sl.error().text;
  EXPECT_EQ(rl->sas_code, sl->sas_code);
  EXPECT_EQ(rl->peer_fingerprint, snd_cert().fingerprint);
  EXPECT_NE(diag_.text().find("[lan] host found on 10.77.0.1; dialing 10.77.0.1:"), std::string::npos) << diag_.text();
}

TEST_F(LanNetns, TheDiallerTriesTheAdvertisedAddressesInTurn) {
  // The test is the host: one endpoint with a certificate the dialler does not expect, then
  // the real one; an announcement with nothing to dial comes before each good one.
  auto wrong = endpoint_in(rcv_, *rcv_rt_, kRcvIp, *transport::peer_quic_server_config(odd_cert(), fp_bytes(snd_cert())));
  // Both endpoints accept the sender's certificate; they differ only in the one they present. The
  // first dial thus fails on the dialler's own pin check, not for want of an answer.
  auto right = endpoint_in(rcv_, *rcv_rt_, kRcvIp, *transport::peer_quic_server_config(rcv_cert(), fp_bytes(snd_cert())));
  ASSERT_TRUE(wrong && right);
  const std::string a = "10.77.0.1:" + std::to_string(wrong->local_endpoint().port());
  const std::string b = "10.77.0.1:" + std::to_string(right->local_endpoint().port());
  auto accepted = rcv_rt_->spawn(accept_one(right));

  auto s = start(*snd_rt_, 60s, kCode, snd_cert(), false);
  const LanKey key = key_cache().get(kCode);
  BeaconPort port(rcv_, kRcvIp);
  // The first entry is no address and the second lacks a port, so nothing is left to dial. The
  // sender must go on listening after it instead of giving up.
  const auto nothing = lan_beacon_encode(key, beacon(BeaconKind::Announce, rcv_cert(), "nonsense, 10.77.0.1"));
  // With ports 5000 and 5001 the list holds the entry for 5000, " junk " and the entry for 5001.
  // The middle one is dropped, and the order of the other two decides which is dialled first.
  const auto good = lan_beacon_encode(key, beacon(BeaconKind::Announce, rcv_cert(), a + ", junk ," + b));
  do {
    port.send(nothing);
    port.send(good);
  } while (s.wait_for(50ms) != std::future_status::ready);
  auto sl = s.get();
  ASSERT_TRUE(sl) << sl.error().text;
  EXPECT_EQ(sl->peer_fingerprint, rcv_cert().fingerprint);
  auto host_side = run_on(*rcv_rt_, accepted.join());
  ASSERT_TRUE(host_side && *host_side);
  auto code = lan_sas_keying(**host_side, kCode, rcv_cert().fingerprint, snd_cert().fingerprint);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, sl->sas_code);

  const std::string text = diag_.text();
  const size_t first = text.find("[lan] host found on 10.77.0.2; dialing " + a + " (direct QUIC)");
  const size_t second = text.find("[lan] host found on 10.77.0.2; dialing " + b + " (direct QUIC)");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);

  // It claimed five times, and only once it had a host.
  int claims = 0;
  // The first five rounds may wait up to kHang; the sixth uses 0ms and so finds an extra claim
  // only if it is already queued. No claim can be missed at the start, because the port was open
  // before the announcement that sets off the claims was sent. Announcements are skipped by their
  // kind.
  while (auto c = port.next(key, BeaconKind::Claim, claims < 5 ? std::chrono::milliseconds(kHang) : 0ms)) {
    EXPECT_EQ(c->fingerprint, snd_cert().fingerprint);
    EXPECT_EQ(c->addresses, "");
    EXPECT_EQ(c->min_version, 2);
    EXPECT_EQ(c->max_version, 2);
    ++claims;
  }
  EXPECT_EQ(claims, 5);
}

TEST_F(LanNetns, WhenNoAdvertisedAddressAnswersTheLastFailureIsReported) {
  // These sockets are bound but never read. A closed port could be answered with an ICMP error; a
  // bound one stays silent, so the dialler's handshake limit has to decide.
  auto sink = [&] {
    return NetnsLab::in_ns(rcv_, [&] {
      return std::move(*transport::udp_socket_at(rcv_rt_->executor(), {std::nullopt, std::nullopt, ip::make_address(kRcvIp)}));
    });
  };
  // Both stay open until the test ends, which keeps their ports different and both addresses
  // silent throughout.
  udp::socket first = sink(), second = sink();
  const std::string a = "10.77.0.1:" + std::to_string(first.local_endpoint().port());
  const std::string b = "10.77.0.1:" + std::to_string(second.local_endpoint().port());
  LanSettings st = settings();
  // Far below the attempt's 60s, so the error comes from the failed connections and not from the
  // discovery running out of time.
  st.handshake_limit = 200ms;
  auto s = start(*snd_rt_, 60s, kCode, snd_cert(), false, st);
  const LanKey key = key_cache().get(kCode);
  BeaconPort port(rcv_, kRcvIp);
  const auto announce = lan_beacon_encode(key, beacon(BeaconKind::Announce, rcv_cert(), a + "," + b));
  do port.send(announce);
  while (s.wait_for(50ms) != std::future_status::ready);
  auto sl = s.get();
  ASSERT_FALSE(sl);
  // Both addresses fail, and the message names the last one tried, b.
  EXPECT_EQ(sl.error().text, "LAN QUIC: none of the host's advertised addresses connected (" + b + ": handshake timed out)");
}

TEST_F(LanNetns, TheAdvertiseVariableNamesTheAnnouncedAddresses) {
  LanSettings st = settings();
  // Blanks around entries are trimmed and "nope" is dropped. The last address belongs to no host
  // here and is announced all the same: the setting is not compared with the interfaces.
  st.advertise = " 10.77.0.1 , nope, 10.77.0.9 ";
  auto r = start(*rcv_rt_, 1s, kCode, rcv_cert(), true, st);
  BeaconPort port(snd_, kSndIp);
  const auto announce = port.next(key_cache().get(kCode), BeaconKind::Announce, kHang);
  auto rl = r.get();
  ASSERT_TRUE(announce);
  const std::string text = diag_.text();
  const std::string p = port_in(text, R"(accepting on 0\.0\.0\.0:(\d+);)");
  ASSERT_FALSE(p.empty()) << text;
  // Each address gets the port the receiver listens on: with port 40000 both entries end in
  // :40000, in the order of the setting.
  EXPECT_EQ(announce->addresses, "10.77.0.1:" + p + ",10.77.0.9:" + p);
  EXPECT_NE(text.find("; advertising " + announce->addresses + "\n"), std::string::npos) << text;
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().text, "LAN discovery timed out — no peer answered on this network");
}

TEST_F(LanNetns, AnInterfaceThatCannotJoinTheGroupFailsTheAttempt) {
  LanSettings st = settings();
  // Replaces the real interface list with an adapter that does not exist in the namespace, so the
  // kernel refuses to join the group there. Either role must report this at once rather than wait
  // out its 5s.
  st.adapters = platform::fixed_adapters({{"eth9", std::nullopt, ip::make_address("10.99.0.1")}});
  for (bool receiver : {true, false}) {
    auto got = start(receiver ? *rcv_rt_ : *snd_rt_, 5s, kCode, rcv_cert(), receiver, st).get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "bind LAN multicast: IP_ADD_MEMBERSHIP: No such device");
  }
}

}  // namespace
}  // namespace vorna::nat
