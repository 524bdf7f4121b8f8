// bench_fec_goodput [MiB]
// FEC goodput through a pair of network namespaces joined by a wire that delays every frame by
// 20 ms each way (vde wirefilter) while nftables drops 0, 1, 2 or 5 % of the packets each way,
// beside one plain QUIC stream over the same wire in the same run, under CUBIC and BBR. Each
// transfer moves MiB (default 16) of chunk data; FEC codes it in 4 MiB chunks at 2 % up-front
// overhead and repairs what the receiver asks for. Rates in MB/s (10^6 bytes per second) of file
// data; a transfer that takes longer than its bound is shown as "> bound". Each connection's
// handshake crosses the wire before the loss is switched on. Needs root, nft,
// vde_switch and wirefilter. Not a test; run it by hand.
#include <net/if.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fec_support.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/netns.hpp"

namespace {

using namespace vorna;
using namespace vorna::send::fec_test;
using testsupport::NetnsLab;
using testsupport::run_command;
using testsupport::shell_quote;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(120);

class Wire : public transport::quic_test::QuicLoopback {
 public:
  void TestBody() override {}

  bool build() {
    snd_ = lab_.ns("gsnd");
    rcv_ = lab_.ns("grcv");
    lab_.sh(in(snd_) + "link set lo up");
    lab_.sh(in(rcv_) + "link set lo up");
    const auto dir = dir_.path().string();
    const std::string sw1 = dir + "/sw1", sw2 = dir + "/sw2";
    pidfiles_ = {dir + "/sw1.pid", dir + "/sw2.pid", dir + "/wf.pid"};
    lab_.sh(exec_in(snd_) + "vde_switch -s " + sw1 + " -t " + snd_if() + " -d -p " + pidfiles_[0]);
    lab_.sh(exec_in(rcv_) + "vde_switch -s " + sw2 + " -t " + rcv_if() + " -d -p " + pidfiles_[1]);
    lab_.sh("wirefilter -v " + sw1 + ":" + sw2 + " -d 20 --daemon --pidfile " + pidfiles_[2]);
    lab_.sh(in(snd_) + "addr add 10.94.9.1/24 dev " + snd_if());
    lab_.sh(in(rcv_) + "addr add 10.94.9.2/24 dev " + rcv_if());
    lab_.sh(in(snd_) + "link set " + snd_if() + " up");
    lab_.sh(in(rcv_) + "link set " + rcv_if() + " up");
    return lab_.errors().empty();
  }

  ~Wire() override {
    for (const auto& f : pidfiles_) {
      std::ifstream file(f);
      pid_t p = 0;
      if (file >> p && p > 1) ::kill(p, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  bool set_loss(int percent) {
    lab_.sh(exec_in(rcv_) + "nft delete table inet vgoodloss 2>/dev/null; true");
    if (percent == 0) return lab_.errors().empty();
    const std::string iface = "\"" + rcv_if() + "\"";
    const std::string verdict = "meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " drop";
    for (const std::string& rule :
         {std::string("add table inet vgoodloss"),
          std::string("add chain inet vgoodloss in { type filter hook input priority 0 ; }"),
          std::string("add chain inet vgoodloss out { type filter hook output priority 0 ; }"),
          "add rule inet vgoodloss in iifname " + iface + " " + verdict,
          "add rule inet vgoodloss out oifname " + iface + " " + verdict})
      lab_.sh(exec_in(rcv_) + "nft " + shell_quote(rule));
    return lab_.errors().empty();
  }

  // Connects over the wire without loss, then sets loss_percent: the handshake is not measured.
  QuicPair connect_over(const char* cc, int loss_percent) {
    if (!set_loss(0)) return {};
    auto server_ep = endpoint_in(rcv_, "10.94.9.2", "", server_config());
    auto client_ep = endpoint_in(snd_, "10.94.9.1", snd_if());
    if (!server_ep || !client_ep) return {};
    transport::QuicTransportConfig tc;
    tc.congestion = transport::cc_choice_from_value(cc);
    QuicPair p = run_value(connect_task(QuicPair{server_ep, client_ep, nullptr, nullptr}, client_config(tc)), 60s);
    if (!set_loss(loss_percent)) return {};
    return p;
  }

  // Seconds for an FEC transfer of the file; a negative value when it failed, nothing when it
  // ran past the bound.
  std::optional<double> fec_seconds(const char* cc, int loss, const SourceFile& src, const std::filesystem::path& out) {
    QuicPair p = connect_over(cc, loss);
    if (!p.client || !p.server) {
      std::fprintf(stderr, "fec %s: no connection\n", cc);
      return -1.0;
    }
    std::filesystem::remove(out);
    std::filesystem::remove(out.string() + ".vorna-resume");
    auto dst = make_destination(out, src.manifest);
    const auto t0 = Clock::now();
    auto r = rt_.block_on(rt::select_timeout(kBound, transfer_task(p, &src, &dst, send::FecSettings{2, 0}, {}, kBound)));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    p.client->close(0, "done");
    if (!r) return std::nullopt;
    if (!r->sent) std::fprintf(stderr, "fec %s: %s\n", cc, r->sent.error().text.c_str());
    if (r->failure) std::fprintf(stderr, "fec %s: receiver: %s\n", cc, r->failure->message.c_str());
    if (!r->sent || r->failure || testsupport::b3sum(out) != src.b3) return -1.0;
    return s;
  }

  // Seconds for the same bytes on one QUIC stream.
  std::optional<double> stream_seconds(const char* cc, int loss, size_t bytes) {
    QuicPair p = connect_over(cc, loss);
    if (!p.client || !p.server) return -1.0;
    const auto data = testsupport::pattern_bytes(bytes, 5);
    const auto t0 = Clock::now();
    auto task = [](QuicPair p, const std::vector<uint8_t>* data) -> rt::Task<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto reader = rt::spawn(ex, [](std::shared_ptr<transport::QuicConnection> c, size_t want) -> rt::Task<size_t> {
        auto bi = co_await c->accept_bi();
        if (!bi) co_return 0;
        std::vector<uint8_t> buf(256 * 1024);
        size_t got = 0;
        for (;;) {
          auto n = co_await bi->recv->read_some(buf);
          if (!n || *n == 0) co_return got;
          got += *n;
          if (got >= want) co_return got;
        }
      }(p.server, data->size()));
      auto bi = co_await p.client->open_bi();
      if (!bi) co_return false;
      if (!co_await transport::quic_test::send_all(*bi->send, *data)) co_return false;
      auto got = co_await reader.join();
      co_return got && *got == data->size();
    };
    auto r = rt_.block_on(rt::select_timeout(kBound, task(p, &data)));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    p.client->close(0, "done");
    if (!r) return std::nullopt;
    if (!*r) return -1.0;
    return s;
  }

 private:
  static std::string in(const std::string& ns) { return "ip -n " + ns + " "; }
  static std::string exec_in(const std::string& ns) { return "ip netns exec " + ns + " "; }
  static std::string snd_if() { return "gs-" + std::to_string(::getpid()); }
  static std::string rcv_if() { return "gr-" + std::to_string(::getpid()); }

  std::shared_ptr<transport::QuicEndpoint> endpoint_in(const std::string& ns, const char* address,
                                                       const std::string& iface,
                                                       std::optional<transport::QuicServerConfig> server = std::nullopt) {
    auto s = NetnsLab::in_ns(ns, [&]() -> Result<boost::asio::ip::udp::socket> {
      transport::BondedInterface bi{iface, std::nullopt, boost::asio::ip::make_address(address)};
      if (!iface.empty()) bi.index = ::if_nametoindex(iface.c_str());
      return transport::udp_socket_at(rt_.executor(), bi);
    });
    if (!s) return nullptr;
    auto ep = transport::quic_endpoint_on(std::move(*s), std::move(server));
    return ep ? *ep : nullptr;
  }

  NetnsLab lab_;
  std::string snd_, rcv_;
  testsupport::TempDir dir_{"vorna-fecgood"};
  std::vector<std::string> pidfiles_;
};

std::string rate(std::optional<double> seconds, size_t bytes) {
  char b[64];
  if (!seconds) std::snprintf(b, sizeof b, "> %lld s", static_cast<long long>(kBound.count()));
  else if (*seconds < 0) std::snprintf(b, sizeof b, "failed");
  else std::snprintf(b, sizeof b, "%.2f", double(bytes) / *seconds / 1e6);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const size_t bytes = std::max<size_t>(1, mib) << 20;
  std::string why;
  if (!NetnsLab::available(&why)) {
    std::fprintf(stderr, "network namespaces are not available: %s\n", why.c_str());
    return 1;
  }
  Wire wire;
  if (!wire.build()) {
    std::fprintf(stderr, "the wire could not be built\n");
    return 1;
  }
  testsupport::TempDir dir("vorna-fecgood-files");
  const auto src = make_source(dir / "f.bin", bytes, 4u << 20, 3);
  std::printf("FEC goodput, %zu MiB, 20 ms each way, MB/s\n", mib);
  std::printf("%-6s %-6s %12s %12s\n", "loss", "cc", "fec", "quic stream");
  for (int loss : {0, 1, 2, 5}) {
    for (const char* cc : {"cubic", "bbr"}) {
      const auto f = wire.fec_seconds(cc, loss, src, dir / "out.bin");
      const auto s = wire.stream_seconds(cc, loss, bytes);
      std::printf("%-6s %-6s %12s %12s\n", (std::to_string(loss) + " %").c_str(), cc, rate(f, bytes).c_str(),
                  rate(s, bytes).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
