// The tasks beside a QUIC connection over ICE, on loopback: the link watcher, the direct
// upgrade and the bonded dials with their acceptor, each checked by what the bonded connection
// holds, the lines they write and a BLAKE3-checked transfer over the grown connection.
#include <algorithm>

#include "quic_fixture.hpp"
#include "vorna/session/subflow.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/transport/quic/bonded_peer_conn.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace vorna::session::test {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using testsupport::DiagCapture;
using testsupport::eventually;

class SubflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = transport::generate_self_signed_cert();
    auto r = transport::generate_self_signed_cert();
    ASSERT_TRUE(s && r);
    sender_ = std::move(*s);
    receiver_ = std::move(*r);
    auto p = rt_.block_on(ice_pair(sender_, receiver_));
    ASSERT_TRUE(p) << p.error().text;
    pair_ = std::move(*p);
  }
  void TearDown() override {
    if (pair_.dialler.conn) pair_.dialler.conn->close(0, "done");
    if (pair_.acceptor.conn) pair_.acceptor.conn->close(0, "done");
  }

  transport::PathResources path(const IceSide& s) { return {s.endpoint, s.socket, std::nullopt, nullptr}; }
  std::shared_ptr<transport::BondedPeerConn> dialler_bond() {
    std::vector<transport::PathResources> paths;
    paths.push_back(path(pair_.dialler));
    auto b = transport::bonded_quic_dialer({pair_.dialler.conn}, std::move(paths), {"127.0.0.1"});
    EXPECT_TRUE(b);
    return *b;
  }
  std::shared_ptr<transport::BondedPeerConn> listener_bond() {
    std::vector<transport::PathResources> paths;
    paths.push_back(path(pair_.acceptor));
    auto b = transport::bonded_quic_listener(rt_.executor(), {pair_.acceptor.conn}, std::move(paths));
    EXPECT_TRUE(b);
    return *b;
  }
  // The receiver's real UDP endpoint on all addresses, accepting the sender.
  std::shared_ptr<transport::QuicEndpoint> real_udp_endpoint() {
    auto sock = transport::udp_socket_any(rt_.executor(), 0);
    EXPECT_TRUE(sock);
    auto cfg = udp_quic_server_config(receiver_, sender_.fingerprint);
    EXPECT_TRUE(cfg);
    auto ep = transport::quic_endpoint_on(std::move(*sock), std::move(*cfg));
    EXPECT_TRUE(ep);
    return *ep;
  }
  SubflowDialPlan dial_plan(std::shared_ptr<transport::BondedPeerConn> bond, uint16_t port) {
    SubflowDialPlan p;
    p.identity = sender_;
    p.peer_fingerprint = receiver_.fingerprint;
    p.target = udp::endpoint(make_address("127.0.0.1"), port);
    p.bonded = std::move(bond);
    p.subflow0 = pair_.dialler.conn;
    return p;
  }
  SubflowAcceptPlan accept_plan(std::shared_ptr<transport::QuicEndpoint> ep, std::shared_ptr<transport::BondedPeerConn> bond,
                                size_t limit, bool upgrade) {
    SubflowAcceptPlan p;
    p.endpoint = std::move(ep);
    p.bonded = std::move(bond);
    p.subflow0 = pair_.acceptor.conn;
    p.limit = limit;
    p.direct_upgrade = upgrade;
    return p;
  }
  // Runs a task and waits for its end.
  void finish(rt::JoinHandle<void>& h) {
    auto r = rt_.block_on(rt::with_timeout(kHang, h.join()));
    ASSERT_TRUE(r) << "task hung";
  }
  static std::vector<std::string> labels(const transport::BondedPeerConn& c) {
    std::vector<std::string> out;
    for (const auto& s : c.link_stats()) out.push_back(s.label);
    return out;
  }

  rt::Runtime rt_{2, 2};
  transport::SessionCert sender_, receiver_;
  IcePair pair_;
};

TEST_F(SubflowTest, WatcherClosesTheConnectionWhenTheLinkEndsAndOnlyThen) {
  // A link that ends while watched, one that had ended before the watcher started, and a
  // connection that closes first.
  auto watcher = rt_.spawn(watch_ice_link(pair_.dialler.socket, pair_.dialler.conn));
  pair_.links.cut();
  finish(watcher);
  auto info = pair_.dialler.conn->close_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->origin, transport::QuicCloseInfo::Origin::Local);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "link closed");

  auto late = rt_.spawn(watch_ice_link(pair_.acceptor.socket, pair_.acceptor.conn));
  finish(late);
  auto late_info = pair_.acceptor.conn->close_info();
  ASSERT_TRUE(late_info);
  EXPECT_EQ(late_info->reason, "link closed");

  auto again = rt_.block_on(ice_pair(sender_, receiver_));
  ASSERT_TRUE(again);
  auto quiet = rt_.spawn(watch_ice_link(again->dialler.socket, again->dialler.conn));
  again->dialler.conn->close(0, "done");
  finish(quiet);
  EXPECT_EQ(again->dialler.conn->close_info()->reason, "done");
  again->links.cut();
  rt_.block_on(again->dialler.socket->wait_closed());
  EXPECT_EQ(again->dialler.conn->close_info()->reason, "done");
}

TEST_F(SubflowTest, DirectUpgradeBondsOneRealUdpSubflowThatCarriesData) {
  DiagCapture diag;
  auto dial_bond = dialler_bond();
  auto listen_bond = listener_bond();
  auto ep = real_udp_endpoint();
  auto plan = dial_plan(dial_bond, ep->local_endpoint().port());
  plan.direct_upgrade = true;
  plan.count = 1;
  auto acceptor = rt_.spawn(accept_extra_subflows(accept_plan(ep, listen_bond, 1, true)));
  auto dialler = rt_.spawn(dial_extra_subflows(std::move(plan)));
  finish(dialler);
  finish(acceptor);  // the limit of 1 is reached: no wait for the window's end
  EXPECT_EQ(transport::bonded_subflow_count(*dial_bond), 2u);
  EXPECT_EQ(transport::bonded_subflow_count(*listen_bond), 2u);
  EXPECT_EQ(labels(*dial_bond), (std::vector<std::string>{"127.0.0.1", "direct-upgrade"}));
  const auto lines = diag.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kUpgradeBondedLine)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kUpgradeAcceptedLine)), 1);

  auto moved = rt_.block_on(rt::with_timeout(kHang, move_streams(dial_bond, listen_bond, 4, 300000)));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->received, moved->sent);
  // The streams after the control one went over the real UDP subflow.
  const auto stats = dial_bond->link_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_GE(stats[1].bytes, 3u * 300000u);
}

TEST_F(SubflowTest, DirectUpgradeToASilentTargetEndsQuietlyAfterItsWindow) {
  DiagCapture diag;
  auto dial_bond = dialler_bond();
  // A bound socket that never answers.
  auto silent = transport::udp_socket_any(rt_.executor(), 0);
  ASSERT_TRUE(silent);
  auto plan = dial_plan(dial_bond, silent->local_endpoint().port());
  plan.direct_upgrade = true;
  plan.count = 1;
  plan.window = 300ms;
  auto dialler = rt_.spawn(dial_extra_subflows(std::move(plan)));
  finish(dialler);
  EXPECT_EQ(transport::bonded_subflow_count(*dial_bond), 1u);
  EXPECT_TRUE(diag.lines().empty()) << diag.text();
  EXPECT_FALSE(pair_.dialler.conn->is_closed());
}

struct BondCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> bindings;  // name, address
  uint8_t count;
  size_t limit;
  std::vector<std::string> dialled_labels;  // admitted on the dialling side, in any order; empty: not checked
  size_t accepted;
};

bool has_line(const DiagCapture& d, const std::string& line) {
  const auto lines = d.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(SubflowTest, BondedDialsFollowTheTargetsFamilyTheCountAndTheReceiversLimit) {
  const std::vector<BondCase> cases = {
      // The IPv6 binding takes none of the two dials.
      {"two IPv4 of three, IPv6 left out", {{"six", "::1"}, {"one", "127.0.0.1"}, {"two", "127.0.0.2"}}, 2, 2, {"one", "two"}, 2},
      {"an address no adapter has fails alone", {{"one", "127.0.0.1"}, {"gone", "192.0.2.55"}, {"", "127.0.0.3"}}, 3, 2, {"one", "127.0.0.3"}, 2},
      // Fewer than the limit: admitted when the window ends.
      {"count bounds the dials", {{"one", "127.0.0.1"}, {"two", "127.0.0.2"}, {"three", "127.0.0.3"}}, 1, 3, {"one"}, 1},
      // The third may still finish its handshake on the dialling side before the acceptor stops.
      {"the receiver keeps its limit", {{"one", "127.0.0.1"}, {"two", "127.0.0.2"}, {"three", "127.0.0.3"}}, 3, 2, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rt_.block_on(ice_pair(sender_, receiver_));
    ASSERT_TRUE(p);
    pair_ = std::move(*p);
    DiagCapture diag;
    auto dial_bond = dialler_bond();
    auto listen_bond = listener_bond();
    auto ep = real_udp_endpoint();
    auto plan = dial_plan(dial_bond, ep->local_endpoint().port());
    for (const auto& [name, addr] : c.bindings) {
      transport::BondedInterface b;
      if (!std::string(name).empty()) b.name = name;
      b.address = make_address(addr);
      plan.bindings.push_back(b);
    }
    plan.count = c.count;
    plan.window = 8s;
    auto ap = accept_plan(ep, listen_bond, c.limit, false);
    ap.window = 8s;  // ends the wait when fewer than the limit come
    auto acceptor = rt_.spawn(accept_extra_subflows(std::move(ap)));
    auto dialler = rt_.spawn(dial_extra_subflows(std::move(plan)));
    finish(dialler);
    finish(acceptor);
    if (!c.dialled_labels.empty()) {
      auto got = labels(*dial_bond);
      ASSERT_FALSE(got.empty());
      got.erase(got.begin());
      std::sort(got.begin(), got.end());
      auto want = c.dialled_labels;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      EXPECT_TRUE(has_line(diag, bonded_count_line(want.size(), true))) << diag.text();
    }
    EXPECT_TRUE(has_line(diag, bonded_count_line(c.accepted, false))) << diag.text();
    // Extra dials beyond the limit were never handshaken; what is live is what was admitted.
    EXPECT_TRUE(eventually([&] { return transport::bonded_subflow_count(*listen_bond) == 1 + c.accepted; }));
    pair_.dialler.conn->close(0, "done");
    pair_.acceptor.conn->close(0, "done");
  }
}

TEST_F(SubflowTest, AcceptorAdmitsNothingWhenSubflowZeroClosesInItsWindow) {
  DiagCapture diag;
  auto listen_bond = listener_bond();
  auto ep = real_udp_endpoint();
  auto ap = accept_plan(ep, listen_bond, 4, false);
  ap.window = kHang;
  auto acceptor = rt_.spawn(accept_extra_subflows(std::move(ap)));
  // One subflow handshakes, then subflow 0 closes before the window's end or the limit.
  auto dial_bond = dialler_bond();
  auto plan = dial_plan(dial_bond, ep->local_endpoint().port());
  plan.direct_upgrade = true;
  plan.count = 1;
  auto dialler = rt_.spawn(dial_extra_subflows(std::move(plan)));
  finish(dialler);
  ASSERT_EQ(transport::bonded_subflow_count(*dial_bond), 2u);
  pair_.acceptor.conn->close(0, "done");
  finish(acceptor);
  EXPECT_EQ(listen_bond->lane_count(), 1u);
  for (const auto& l : diag.lines()) EXPECT_EQ(l.find("(listener)"), std::string::npos) << l;
  EXPECT_TRUE(eventually([&] { return pair_.dialler.conn->is_closed(); }));
}

}  // namespace
}  // namespace vorna::session::test
