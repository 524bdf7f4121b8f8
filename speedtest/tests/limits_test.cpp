// The time limits of a run: every wait that a silent or endless peer holds ends at its limit
// with its text, with the real defaults and with a limit handed in. Peers: the speed-test
// server with its fault switches, a TCP listener that never speaks and a UDP socket that never
// answers. Only lower bounds of the time taken are verdicts (a wait cannot end before its
// limit when the event never comes); the upper bound is one only a hang or a wait on another
// limit reaches.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "server_fixture.hpp"
#include "vorna/speedtest/info.hpp"
#include "vorna/speedtest/planes.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::speedtest {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using Ms = std::chrono::milliseconds;

// A socket on 127.0.0.1 and a free port that is never read: a TCP listener whose connections
// the kernel completes but nobody accepts, or a UDP socket.
class SilentSocket {
 public:
  explicit SilentSocket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    if (type == SOCK_STREAM && ::listen(fd_, 16) != 0) return;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~SilentSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct Outcome {
  Result<void> result;
  Ms took{};
};

class SpeedtestLimitsTest : public ::testing::Test {
 protected:
  testing::ServerProcess& start(std::vector<std::string> args) {
    servers_.push_back(
        std::make_unique<testing::ServerProcess>(dir_.path(), std::move(args), "server" + std::to_string(servers_.size())));
    EXPECT_TRUE(servers_.back()->ready()) << servers_.back()->transcript();
    return *servers_.back();
  }
  static ip::tcp::endpoint tcp_of(const testing::ServerProcess& s) {
    return {ip::make_address("127.0.0.1"), s.port("tcp")};
  }
  static std::shared_ptr<const transport::QuicClientConfig> quic_config(const std::string& pin) {
    auto tls = transport::speedtest_tls_config(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()), kQuicPlaneAlpn);
    auto crypto = transport::quic_crypto_from(std::move(tls), {});
    if (!crypto) return nullptr;
    return std::make_shared<const transport::QuicClientConfig>(
        transport::QuicClientConfig{std::move(*crypto), transport::speedtest_transport_config()});
  }

  testsupport::TempDir dir_{"speedtest-limits"};
  std::vector<std::unique_ptr<testing::ServerProcess>> servers_;
  rt::Runtime runtime_{4};
};

// One data stream of one second on the TLS plane.
rt::Task<Result<void>> tls_stream(ip::tcp::endpoint server, std::string pin, bool upload, SpeedtestLimits limits) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  StreamJob job{rt::Clock::now() + 1s, cancel, std::make_shared<PhaseCounters>(1), 1, 0, upload, limits};
  co_return co_await tls_link_stream(server, std::move(pin), std::string(kServerName), std::nullopt, std::move(job));
}

rt::Task<Outcome> timed(std::function<rt::Task<Result<void>>()> step) {
  const auto t0 = rt::Clock::now();
  auto r = co_await step();
  co_return Outcome{std::move(r), std::chrono::duration_cast<Ms>(rt::Clock::now() - t0)};
}

TEST_F(SpeedtestLimitsTest, EveryWaitEndsAtItsLimitWithItsText) {
  SilentSocket tcp_silent(SOCK_STREAM), udp_silent(SOCK_DGRAM);
  ASSERT_NE(tcp_silent.port(), 0);
  ASSERT_NE(udp_silent.port(), 0);
  auto& no_status = start({"--fault", "no-status"});
  auto& refuse_silent = start({"--fault", "refuse-silent"});
  auto& endless = start({"--fault", "down-endless"});
  auto& no_read = start({"--fault", "no-read"});
  const std::string pin = no_status.field("pin");
  auto quic = quic_config(pin);
  ASSERT_TRUE(quic);

  using Step = std::function<rt::Task<Result<void>>(SpeedtestLimits)>;
  const struct Row {
    const char* what;
    Ms SpeedtestLimits::*limit;
    Ms real;
    Ms extra;                 // what the step takes beyond the limit at the least
    std::optional<std::string> want;  // the error text; none: the stream succeeds
    Step step;
  } rows[] = {
      {"tls handshake with a peer that never speaks", &SpeedtestLimits::tls_handshake, 10s, 0ms,
       "tls: timeout",
       [&](SpeedtestLimits l) -> rt::Task<Result<void>> {
         std::atomic<bool> never(false);
         const ip::tcp::endpoint to(ip::make_address("127.0.0.1"), tcp_silent.port());
         auto s = co_await open_tls_stream(to, pin, std::string(kServerName), "down", 1, std::nullopt, never, l);
         if (!s) co_return tl::unexpected(std::move(s).error());
         co_return Result<void>{};
       }},
      {"quic handshake with a socket that never answers", &SpeedtestLimits::quic_handshake, 10s, 0ms,
       "connect: timeout",
       [&](SpeedtestLimits l) -> rt::Task<Result<void>> {
         std::atomic<bool> never(false);
         const ip::udp::endpoint to(ip::make_address("127.0.0.1"), udp_silent.port());
         std::vector<SpeedtestLink> links{SpeedtestLink::default_route()};
         auto c = co_await connect_quic_links(to, *quic, std::move(links), never, l);
         if (!c) co_return tl::unexpected(std::move(c).error());
         c->close_all();
         co_return Result<void>{};
       }},
      {"status byte never sent", &SpeedtestLimits::status, 10s, 0ms, "status: timeout",
       [&](SpeedtestLimits l) { return tls_stream(tcp_of(no_status), no_status.field("pin"), false, l); }},
      {"refusal without its body", &SpeedtestLimits::refusal, 10s, 0ms, "server refused: refused",
       [&](SpeedtestLimits l) { return tls_stream(tcp_of(refuse_silent), refuse_silent.field("pin"), false, l); }},
      {"download that never ends", &SpeedtestLimits::download_grace, 3s, 1s, std::nullopt,
       [&](SpeedtestLimits l) { return tls_stream(tcp_of(endless), endless.field("pin"), false, l); }},
      {"upload nobody reads", &SpeedtestLimits::upload_grace, 3s, 1s, std::nullopt,
       [&](SpeedtestLimits l) { return tls_stream(tcp_of(no_read), no_read.field("pin"), true, l); }},
  };

  // Each row once with the real limits and once with its limit shortened, all rows of a round
  // at the same time.
  for (bool real : {true, false}) {
    std::vector<rt::JoinHandle<Outcome>> running;
    std::vector<Ms> limits;
    for (const auto& row : rows) {
      // What no row waits for stays out of reach; what ends an upload keeps its real value.
      SpeedtestLimits l = testing::hang_limits();
      l.ack = SpeedtestLimits{}.ack;
      l.ack_drain = SpeedtestLimits{}.ack_drain;
      if (real) {
        l.*row.limit = SpeedtestLimits{}.*row.limit;
        EXPECT_EQ(l.*row.limit, row.real) << row.what << ": the real limit";
      } else {
        l.*row.limit = 400ms;
      }
      limits.push_back(l.*row.limit);
      Step step = row.step;
      auto job = [step, l]() { return step(l); };
      running.push_back(runtime_.spawn(timed(job)));
    }
    for (size_t i = 0; i < running.size(); ++i) {
      const Row& row = rows[i];
      auto joined = runtime_.block_on(running[i].join());
      ASSERT_TRUE(joined) << row.what;
      const Outcome& o = *joined;
      if (row.want) {
        ASSERT_FALSE(o.result) << row.what;
        EXPECT_EQ(o.result.error().text, *row.want) << row.what;
      } else {
        EXPECT_TRUE(o.result) << row.what << ": " << o.result.error().text;
      }
      EXPECT_GE(o.took, limits[i] + row.extra) << row.what << (real ? " (real limit)" : " (shortened)");
      // Below the 120 s of the limits no row is about: a wait that took another limit than its
      // own fails here, however slow the machine.
      EXPECT_LT(o.took, limits[i] + row.extra + 60s) << row.what << ": another limit or a hang";
      std::printf("[ limit ] %s, %s limit %lld ms: %lld ms\n", row.what, real ? "real" : "short",
                  (long long)limits[i].count(), (long long)o.took.count());
    }
  }
}

}  // namespace
}  // namespace vorna::speedtest
