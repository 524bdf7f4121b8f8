// A file sent with forward error correction between two network namespaces made by the test,
// over a wire that delays every frame by 20 ms each way (vde wirefilter between two vde
// switches whose TAP ends sit in the namespaces; this kernel has no netem) while nftables in
// the receiver namespace drops 2 % or 5 % of the packets each way.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "fec_support.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/netns.hpp"

namespace vorna::send::fec_test {
namespace {

using testsupport::NetnsLab;
using testsupport::run_command;
using testsupport::shell_quote;

class FecNetns : public transport::quic_test::QuicLoopback {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetnsLab::available(&why)) GTEST_SKIP() << "network namespaces are not available here: " << why;
    for (const char* tool : {"nft", "vde_switch", "wirefilter"}) {
      if (!run_command(std::string("command -v ") + tool + " >/dev/null").ok())
        GTEST_SKIP() << tool << " is not installed";
    }
    snd_ = lab_.ns("fsnd");
    rcv_ = lab_.ns("frcv");
    lab_.sh(in(snd_) + "link set lo up");
    lab_.sh(in(rcv_) + "link set lo up");
    const auto dir = wire_dir_.path().string();
    const std::string sw1 = dir + "/sw1", sw2 = dir + "/sw2";
    pidfiles_ = {dir + "/sw1.pid", dir + "/sw2.pid", dir + "/wf.pid"};
    lab_.sh(exec_in(snd_) + "vde_switch -s " + sw1 + " -t " + wire_snd_if() + " -d -p " + pidfiles_[0]);
    lab_.sh(exec_in(rcv_) + "vde_switch -s " + sw2 + " -t " + wire_rcv_if() + " -d -p " + pidfiles_[1]);
    lab_.sh("wirefilter -v " + sw1 + ":" + sw2 + " -d 20 --daemon --pidfile " + pidfiles_[2]);
    lab_.sh(in(snd_) + "addr add 10.93.9.1/24 dev " + wire_snd_if());
    lab_.sh(in(rcv_) + "addr add 10.93.9.2/24 dev " + wire_rcv_if());
    lab_.sh(in(snd_) + "link set " + wire_snd_if() + " up");
    lab_.sh(in(rcv_) + "link set " + wire_rcv_if() + " up");
    ASSERT_EQ(lab_.errors(), "");
  }

  void TearDown() override {
    std::vector<pid_t> pids;
    for (const auto& f : pidfiles_) {
      std::ifstream file(f);
      pid_t p = 0;
      if (file >> p && p > 1 && ::kill(p, SIGTERM) == 0) pids.push_back(p);
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (pid_t p : pids) {
      while (::kill(p, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
  }

  static std::string in(const std::string& ns) { return "ip -n " + ns + " "; }
  static std::string exec_in(const std::string& ns) { return "ip netns exec " + ns + " "; }
  static std::string wire_snd_if() { return "fs-" + std::to_string(::getpid()); }
  static std::string wire_rcv_if() { return "fr-" + std::to_string(::getpid()); }

  // Drops `percent` of the UDP packets on the wire, both ways; replaces an earlier rule.
  bool set_loss(int percent) {
    lab_.sh(exec_in(rcv_) + "nft delete table inet vfecloss 2>/dev/null; true");
    const std::string iface = "\"" + wire_rcv_if() + "\"";
    const std::string verdict = "meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " counter drop";
    for (const std::string& rule :
         {std::string("add table inet vfecloss"), std::string("add chain inet vfecloss in { type filter hook input priority 0 ; }"),
          std::string("add chain inet vfecloss out { type filter hook output priority 0 ; }"),
          "add rule inet vfecloss in iifname " + iface + " " + verdict,
          "add rule inet vfecloss out oifname " + iface + " " + verdict})
      lab_.sh(exec_in(rcv_) + "nft " + shell_quote(rule));
    return lab_.errors().empty();
  }
  uint64_t drops() {
    const auto out = run_command(exec_in(rcv_) + "nft list table inet vfecloss").out;
    constexpr std::string_view kWord = "packets ";
    uint64_t n = 0;
    for (size_t at = out.find(kWord); at != std::string::npos; at = out.find(kWord, at + 1))
      n += std::strtoull(out.c_str() + at + kWord.size(), nullptr, 10);
    return n;
  }

  std::shared_ptr<transport::QuicEndpoint> endpoint_in(const std::string& ns, const char* address, const std::string& iface,
                                                       std::optional<transport::QuicServerConfig> server = std::nullopt) {
    auto s = NetnsLab::in_ns(ns, [&]() -> Result<boost::asio::ip::udp::socket> {
      transport::BondedInterface bi{iface, std::nullopt, boost::asio::ip::make_address(address)};
      if (!iface.empty()) bi.index = ::if_nametoindex(iface.c_str());
      return transport::udp_socket_at(rt_.executor(), bi);
    });
    EXPECT_TRUE(s) << s.error().text;
    if (!s) return nullptr;
    auto ep = transport::quic_endpoint_on(std::move(*s), std::move(server));
    EXPECT_TRUE(ep) << ep.error().text;
    return ep ? *ep : nullptr;
  }

  NetnsLab lab_;
  std::string snd_, rcv_;
  testsupport::TempDir wire_dir_{"vorna-fecwire"};
  std::vector<std::string> pidfiles_;
};

// FEC coding absorbs the loss, so the connection runs a controller that does not take random
// loss for congestion (a loss-based one holds this wire to a few packets per round trip).
TEST_F(FecNetns, FileCrossesALossyDelayedWire) {
  testsupport::TempDir dir("vorna-fecns");
  const auto src = make_source(dir / "f.bin", (6ull << 20) + 4321, 1 << 20, 21);
  for (int loss : {2, 5}) {
    SCOPED_TRACE(std::to_string(loss) + " % loss");
    // The handshake crosses the wire before the loss starts: this is about the file.
    lab_.sh(exec_in(rcv_) + "nft delete table inet vfecloss 2>/dev/null; true");
    auto server_ep = endpoint_in(rcv_, "10.93.9.2", "", server_config());
    auto client_ep = endpoint_in(snd_, "10.93.9.1", wire_snd_if());
    ASSERT_TRUE(server_ep && client_ep);
    transport::QuicTransportConfig tc;
    tc.congestion = transport::cc_choice_from_value("bbr");
    QuicPair p = run_value(connect_task(QuicPair{server_ep, client_ep, nullptr, nullptr}, client_config(tc)), 60s);
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(set_loss(loss)) << lab_.errors();
    const auto out_path = dir / ("out-" + std::to_string(loss) + ".bin");
    auto dst = make_destination(out_path, src.manifest);
    auto out = run_value(transfer_task(p, &src, &dst, FecSettings{2, 0}, {}, 90s), 300s);
    p.client->close(0, "done");
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_FALSE(out.failure) << out.failure->code << " " << out.failure->message;
    EXPECT_EQ(testsupport::b3sum(out_path), src.b3);
    EXPECT_GT(drops(), 0u) << "the wire dropped nothing";
  }
}

}  // namespace
}  // namespace vorna::send::fec_test
