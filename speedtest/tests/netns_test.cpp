// Speed tests over two veth links between network namespaces made by the test (root only;
// skipped otherwise): both planes over both links at once with per-link figures, the streams
// dealt to the links in turn, and a link of the other address family left out.
#include <gtest/gtest.h>

#include <map>

#include "server_fixture.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/netns.hpp"

namespace vorna::speedtest {
namespace {

using testing::request;
using testing::ServerProcess;
using testing::streams_of;
using testsupport::NetnsLab;
namespace ip = boost::asio::ip;

// A veth pair between namespaces a and b, up, with the given addresses ("" for none).
bool veth(NetnsLab& lab, const std::string& a, const std::string& if_a, const std::string& addr_a, const std::string& b,
          const std::string& if_b, const std::string& addr_b) {
  auto addr = [&](const std::string& ns, const std::string& dev, const std::string& a) {
    if (a.empty()) return true;
    const bool v6 = a.find(':') != std::string::npos;
    return lab.sh("ip -n " + ns + (v6 ? " -6" : "") + " addr add " + a + " dev " + dev + (v6 ? " nodad" : ""));
  };
  return lab.sh("ip -n " + a + " link add " + if_a + " type veth peer name " + if_b + " netns " + b) &&
         addr(a, if_a, addr_a) && addr(b, if_b, addr_b) && lab.sh("ip -n " + a + " link set " + if_a + " up") &&
         lab.sh("ip -n " + b + " link set " + if_b + " up");
}

uint64_t counter(const std::string& ns, const std::string& iface, const std::string& which) {
  auto r = testsupport::run_command("ip netns exec " + ns + " cat /sys/class/net/" + iface + "/statistics/" + which);
  return r.ok() ? std::stoull(r.out) : 0;
}

// The client namespace "c" reaches the server's service address 10.73.9.9 over va
// (10.73.1.0/24, preferred) and vb (10.73.2.0/24).
class SpeedtestNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetnsLab::available(&why)) GTEST_SKIP() << "no network namespaces: " << why;
    c_ = lab_.ns("c");
    s_ = lab_.ns("s");
  }

  bool two_ipv4_links() {
    return veth(lab_, c_, "va", "10.73.1.1/24", s_, "sa", "10.73.1.2/24") &&
           veth(lab_, c_, "vb", "10.73.2.1/24", s_, "sb", "10.73.2.2/24") && service_routes();
  }
  bool service_routes() {
    return lab_.sh("ip -n " + s_ + " addr add 10.73.9.9/32 dev lo") && lab_.sh("ip -n " + s_ + " link set lo up") &&
           lab_.sh("ip -n " + c_ + " link set lo up") &&
           lab_.sh("ip -n " + c_ + " route add 10.73.9.9 via 10.73.1.2 dev va metric 10") &&
           lab_.sh("ip -n " + c_ + " route add 10.73.9.9 via 10.73.2.2 dev vb metric 20");
  }
  // Bound to the service address (a UDP socket on 0.0.0.0 would answer from the link's own
  // address, which the QUIC client does not take); any client address is accepted.
  ServerProcess& start_server() {
    server_.emplace(dir_.path(), std::vector<std::string>{"--listen", "10.73.9.9"}, "server", s_);
    EXPECT_TRUE(server_->ready()) << server_->transcript();
    return *server_;
  }
  // A run inside the client namespace, on a runtime whose threads live there.
  Result<SpeedtestReport> run_in_client(SpeedtestRequest req) {
    return NetnsLab::in_ns(c_, [&] {
      rt::Runtime runtime(4);
      return runtime.block_on(run_speedtest(std::move(req)));
    });
  }
  nlohmann::json server_streams() {
    return NetnsLab::in_ns(c_, [&] { return server_->streams("10.73.9.9"); });
  }

  NetnsLab lab_;
  std::string c_, s_;
  testsupport::TempDir dir_{"speedtest-netns"};
  std::optional<ServerProcess> server_;
};

// The peers the server saw for one op on the TLS plane, by address.
std::map<std::string, int> peers_of(const nlohmann::json& all, const std::string& op) {
  std::map<std::string, int> out;
  for (const auto& s : streams_of(all, "tcp", op)) ++out[s["peer"].get<std::string>()];
  return out;
}

TEST_F(SpeedtestNetns, BothPlanesRunOverBothLinksAndReportEachLink) {
  ASSERT_TRUE(two_ipv4_links()) << lab_.errors();
  auto& s = start_server();
  const std::string base = "http://10.73.9.9:" + s.field("http");
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "quic");
    SpeedtestRequest req = request(base, tls, 1, 2);
    req.vizezaradare = true;
    req.link_addrs = {ip::make_address("10.73.1.1"), ip::make_address("10.73.2.1")};
    std::map<std::string, uint64_t> tx0;
    for (const char* i : {"va", "vb"}) tx0[i] = counter(c_, i, "tx_bytes");
    auto r = run_in_client(req);
    ASSERT_TRUE(r) << r.error().text << s.transcript();
    EXPECT_TRUE(r->vizezaradare);
    EXPECT_EQ(r->streams, 2u) << (tls ? "raised to one stream per link" : "one connection per link");
    ASSERT_EQ(r->links.size(), 2u);
    EXPECT_EQ(r->links[0].label, "va");
    EXPECT_EQ(r->links[1].label, "vb");
    for (const auto& l : r->links) {
      EXPECT_GT(l.download_bps, 0) << l.label;
      EXPECT_GT(l.upload_bps, 0) << l.label;
    }
    // Each interface carried its link's upload: at least a MiB left through each.
    for (const char* i : {"va", "vb"}) EXPECT_GT(counter(c_, i, "tx_bytes") - tx0[i], 1u << 20) << i;
  }
  const auto all = server_streams();
  EXPECT_EQ(peers_of(all, "down"), (std::map<std::string, int>{{"10.73.1.1", 1}, {"10.73.2.1", 1}})) << all.dump(1);
  EXPECT_EQ(peers_of(all, "up"), (std::map<std::string, int>{{"10.73.1.1", 1}, {"10.73.2.1", 1}}));
  std::map<std::string, int> quic_peers;
  for (const auto& q : streams_of(all, "quic", "down")) {
    const std::string p = q["peer"];
    ++quic_peers[p.substr(0, p.rfind(':'))];
  }
  EXPECT_EQ(quic_peers, (std::map<std::string, int>{{"10.73.1.1", 1}, {"10.73.2.1", 1}})) << all.dump(1);
}

TEST_F(SpeedtestNetns, StreamsAreDealtToTheLinksInTurn) {
  ASSERT_TRUE(two_ipv4_links()) << lab_.errors();
  auto& s = start_server();
  SpeedtestRequest req = request("http://10.73.9.9:" + s.field("http"), true, 3, 1);
  req.vizezaradare = true;
  req.link_addrs = {ip::make_address("10.73.1.1"), ip::make_address("10.73.2.1")};
  auto r = run_in_client(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->streams, 3u);
  const auto all = server_streams();
  EXPECT_EQ(peers_of(all, "down"), (std::map<std::string, int>{{"10.73.1.1", 2}, {"10.73.2.1", 1}})) << all.dump(1);
  EXPECT_EQ(peers_of(all, "ping"), (std::map<std::string, int>{{"10.73.1.1", 3}})) << "pings go over the first link";
}

TEST_F(SpeedtestNetns, ALinkOfTheOtherFamilyIsLeftOutOfTheStreamsAndTheFigures) {
  // vb carries IPv6 only; the server is reached over IPv4.
  ASSERT_TRUE(veth(lab_, c_, "va", "10.73.1.1/24", s_, "sa", "10.73.1.2/24") &&
              veth(lab_, c_, "vb", "fd73:2::1/64", s_, "sb", "fd73:2::2/64") &&
              lab_.sh("ip -n " + s_ + " addr add 10.73.9.9/32 dev lo") && lab_.sh("ip -n " + s_ + " link set lo up") &&
              lab_.sh("ip -n " + c_ + " route add 10.73.9.9 via 10.73.1.2 dev va"))
      << lab_.errors();
  auto& s = start_server();
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "quic");
    // Two streams asked: both go over the IPv4 link, none is counted for the IPv6 one.
    SpeedtestRequest req = request("http://10.73.9.9:" + s.field("http"), tls, 2, 1);
    req.vizezaradare = true;
    req.link_addrs = {ip::make_address("fd73:2::1"), ip::make_address("10.73.1.1")};
    auto r = run_in_client(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(r->vizezaradare) << "only one link was used";
    EXPECT_TRUE(r->links.empty());
    EXPECT_GT(r->download_bps, 0);
  }
  const auto all = server_streams();
  EXPECT_EQ(peers_of(all, "down"), (std::map<std::string, int>{{"10.73.1.1", 2}})) << all.dump(1);
  EXPECT_EQ(streams_of(all, "quic", "down").size(), 1u) << "the IPv6 link is not dialled\n" << all.dump(1);
}

}  // namespace
}  // namespace vorna::speedtest
