// QUIC between two network namespaces made by the test: a sender namespace and a receiver
// namespace joined by three veth pairs and by a wire that delays every frame by 20 ms each
// way (vde wirefilter between two vde switches whose TAP ends sit in the namespaces; this
// kernel has no netem). nftables in the receiver namespace drops 1 % of the packets on the
// wire in each direction.
//
// Over the wire one connection carries 8 MiB intact without a stall, and eight streams written
// at once move together; over the veth pairs a bonded connection rotates its data streams over
// the extra subflows (seen in the interfaces' own transmit counters), leaves out a subflow whose
// link went dark, and refuses a classical subflow under its post-quantum control subflow.
#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorna/testsupport/netns.hpp"
#include "quic_support.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/transport/quic/bonded_peer_conn.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::quic_test {
namespace {

using testsupport::NetnsLab;
using testsupport::run_command;
using testsupport::shell_quote;
using testsupport::trim_end;
using Clock = std::chrono::steady_clock;

constexpr size_t kLinks = 3;
constexpr size_t kStream = 2u << 20;  // one data stream of the bonded test

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

PathResources path_of(const std::shared_ptr<QuicEndpoint>& ep) {
  return PathResources{ep, ep->socket(), std::nullopt, nullptr};
}

std::vector<PathResources> one_path(const std::shared_ptr<QuicEndpoint>& ep) {
  std::vector<PathResources> v;
  v.push_back(path_of(ep));
  return v;
}

class QuicNetns : public QuicLoopback {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetnsLab::available(&why)) GTEST_SKIP() << "network namespaces are not available here: " << why;
    for (const char* tool : {"nft", "vde_switch", "wirefilter"}) {
      if (!run_command(std::string("command -v ") + tool + " >/dev/null").ok())
        GTEST_SKIP() << tool << " is not installed";
    }
    snd_ = lab_.ns("snd");
    rcv_ = lab_.ns("rcv");
    for (size_t i = 1; i <= kLinks; ++i) {
      const std::string n = std::to_string(i);
      lab_.sh("ip link add " + snd_if(i) + " netns " + snd_ + " type veth peer name " + rcv_if(i) + " netns " + rcv_);
      lab_.sh(in(snd_) + "addr add 10.91." + n + ".1/24 dev " + snd_if(i));
      lab_.sh(in(rcv_) + "addr add 10.91." + n + ".2/24 dev " + rcv_if(i));
      lab_.sh(in(snd_) + "link set " + snd_if(i) + " up");
      lab_.sh(in(rcv_) + "link set " + rcv_if(i) + " up");
    }
    lab_.sh(in(snd_) + "link set lo up");
    lab_.sh(in(rcv_) + "link set lo up");
    ASSERT_EQ(lab_.errors(), "");
  }

  void TearDown() override {
    // The wire's processes first: their TAP devices go with them.
    std::vector<pid_t> pids;
    for (const auto& f : pidfiles_) {
      std::ifstream file(f);
      pid_t p = 0;
      if (file >> p && p > 1 && ::kill(p, SIGTERM) == 0) pids.push_back(p);
    }
    // They clean up their sockets in wire_dir_ as they go; wait so that its removal comes last.
    const auto deadline = Clock::now() + 3s;
    for (pid_t p : pids) {
      while (running(p) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
  }

  // The process exists and is not a zombie.
  static bool running(pid_t p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state)) return false;
    return state != "Z";
  }

  static std::string in(const std::string& ns) { return "ip -n " + ns + " "; }
  static std::string exec_in(const std::string& ns) { return "ip netns exec " + ns + " "; }
  static std::string snd_if(size_t i) { return "vs" + std::to_string(i) + "-" + std::to_string(::getpid()); }
  static std::string rcv_if(size_t i) { return "vr" + std::to_string(i) + "-" + std::to_string(::getpid()); }
  static std::string wire_snd_if() { return "ws-" + std::to_string(::getpid()); }
  static std::string wire_rcv_if() { return "wr-" + std::to_string(::getpid()); }

  // The delayed, lossy wire 10.91.9.1 (sender) - 10.91.9.2 (receiver), dropping loss_percent
  // of the packets each way.
  bool build_wire(int loss_percent = 1) {
    const auto dir = wire_dir_.path().string();
    const std::string sw1 = dir + "/sw1", sw2 = dir + "/sw2";
    pidfiles_ = {dir + "/sw1.pid", dir + "/sw2.pid", dir + "/wf.pid"};
    lab_.sh(exec_in(snd_) + "vde_switch -s " + sw1 + " -t " + wire_snd_if() + " -d -p " + pidfiles_[0]);
    lab_.sh(exec_in(rcv_) + "vde_switch -s " + sw2 + " -t " + wire_rcv_if() + " -d -p " + pidfiles_[1]);
    lab_.sh("wirefilter -v " + sw1 + ":" + sw2 + " -d 20 --daemon --pidfile " + pidfiles_[2]);
    lab_.sh(in(snd_) + "addr add 10.91.9.1/24 dev " + wire_snd_if());
    lab_.sh(in(rcv_) + "addr add 10.91.9.2/24 dev " + wire_rcv_if());
    lab_.sh(in(snd_) + "link set " + wire_snd_if() + " up");
    lab_.sh(in(rcv_) + "link set " + wire_rcv_if() + " up");
    return drop_on(wire_rcv_if(), "vlossy",
                   "numgen random mod 100 < " + std::to_string(loss_percent) + " counter drop");
  }

  // Drops everything on one receiver-side veth, both ways.
  bool darken(size_t link) { return drop_on(rcv_if(link), "vdark", "drop"); }

  // A table in the receiver namespace whose input and output chains apply verdict to the
  // packets of one interface.
  bool drop_on(const std::string& iface, const std::string& table, const std::string& verdict) {
    const std::string quoted = "\"" + iface + "\"";
    for (const std::string& rule :
         {"add table inet " + table, "add chain inet " + table + " in { type filter hook input priority 0 ; }",
          "add chain inet " + table + " out { type filter hook output priority 0 ; }",
          "add rule inet " + table + " in iifname " + quoted + " " + verdict,
          "add rule inet " + table + " out oifname " + quoted + " " + verdict})
      lab_.sh(exec_in(rcv_) + "nft " + shell_quote(rule));
    return lab_.errors().empty();
  }

  // Packets the lossy wire's rules dropped so far.
  uint64_t wire_drops() {
    const auto out = run_command(exec_in(rcv_) + "nft list table inet vlossy").out;
    constexpr std::string_view kWord = "packets ";
    uint64_t n = 0;
    for (size_t at = out.find(kWord); at != std::string::npos; at = out.find(kWord, at + 1))
      n += std::strtoull(out.c_str() + at + kWord.size(), nullptr, 10);
    return n;
  }

  uint64_t tx_bytes(const std::string& ns, const std::string& iface) {
    const auto r = run_command(exec_in(ns) + "cat /sys/class/net/" + iface + "/statistics/tx_bytes");
    EXPECT_TRUE(r.ok()) << iface;
    return r.ok() ? std::stoull(trim_end(r.out)) : 0;
  }
  std::vector<uint64_t> sender_tx() {
    std::vector<uint64_t> out;
    for (size_t i = 1; i <= kLinks; ++i) out.push_back(tx_bytes(snd_, snd_if(i)));
    return out;
  }

  // A QUIC endpoint on a socket made inside namespace ns, bound to address (pinned to iface
  // when given).
  std::shared_ptr<QuicEndpoint> endpoint_in(const std::string& ns, const char* address, const std::string& iface,
                                            std::optional<QuicServerConfig> server = std::nullopt) {
    auto s = NetnsLab::in_ns(ns, [&]() -> Result<udp::socket> {
      BondedInterface bi{iface, std::nullopt, asio::ip::make_address(address)};
      if (!iface.empty()) bi.index = ::if_nametoindex(iface.c_str());
      return udp_socket_at(rt_.executor(), bi);
    });
    EXPECT_TRUE(s) << s.error().text;
    if (!s) return nullptr;
    auto ep = quic_endpoint_on(std::move(*s), std::move(server));
    EXPECT_TRUE(ep) << ep.error().text;
    return ep ? *ep : nullptr;
  }

  NetnsLab lab_;
  std::string snd_, rcv_;
  testsupport::TempDir wire_dir_{"vorna-wire"};
  std::vector<std::string> pidfiles_;
};

// Reads a stream to its end, keeping the longest time between two reads that brought data.
struct Progress {
  Bytes data;
  Clock::duration longest_gap{};
};

rt::Task<Result<Progress>> read_watching(PeerRecv& r) {
  Progress p;
  Bytes buf(256 * 1024);
  auto last = Clock::now();
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await r.read_some(buf));
    const auto now = Clock::now();
    p.longest_gap = std::max(p.longest_gap, now - last);
    last = now;
    if (n == 0) co_return p;
    p.data.insert(p.data.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
}

TEST_F(QuicNetns, LossyDelayedWireCarriesAStreamIntactWithoutStalls) {
  ASSERT_TRUE(build_wire()) << lab_.errors();
  auto server_ep = endpoint_in(rcv_, "10.91.9.2", "", server_config());
  auto client_ep = endpoint_in(snd_, "10.91.9.1", wire_snd_if());
  ASSERT_TRUE(server_ep && client_ep);
  QuicPair p = run_value(connect_task(QuicPair{server_ep, client_ep, nullptr, nullptr}, client_config()), 30s);
  ASSERT_TRUE(p.client && p.server);

  // 1 % loss at a 40 ms round trip holds a loss-based controller to about 3 Mbit/s.
  const Bytes sent = pattern_bytes(8u << 20, 91);
  Progress got;
  run(
      [&]() -> rt::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto reader = rt::spawn(ex, [](std::shared_ptr<QuicConnection> c) -> rt::Task<Result<Progress>> {
          VORNA_CO_TRY_ASSIGN(auto bi, co_await c->accept_bi());
          co_return co_await read_watching(*bi.recv);
        }(p.server));
        auto bi = co_await p.client->open_bi();
        QUIC_REQUIRE(bi);
        auto w = co_await send_all(*bi->send, sent);
        EXPECT_TRUE(w) << w.error().text;
        auto r = co_await reader.join();
        QUIC_REQUIRE(r);
        QUIC_REQUIRE(*r);
        got = std::move(**r);
      }(),
      300s);
  EXPECT_TRUE(got.data == sent) << "received " << got.data.size() << " of " << sent.size() << " bytes";
  // A stall of loss recovery runs into seconds; a busy machine delays the wire's processes by
  // far less.
  EXPECT_LT(got.longest_gap, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(got.longest_gap).count()
                                 << " ms without progress";
  // The wire really delayed and lost packets.
  EXPECT_GE(p.client->stats().min_rtt, 35ms);
  EXPECT_GT(wire_drops(), 0u);
}

// Streams that keep their writers busy share the connection's unsent bytes: on a slow wire a
// few of them refilling their backlogs never lock the others out for the length of a transfer.
TEST_F(QuicNetns, StreamsWritingAtOnceOverASlowLossyWireAllProgressTogether) {
  ASSERT_TRUE(build_wire()) << lab_.errors();
  auto server_ep = endpoint_in(rcv_, "10.91.9.2", "", server_config());
  auto client_ep = endpoint_in(snd_, "10.91.9.1", wire_snd_if());
  ASSERT_TRUE(server_ep && client_ep);
  QuicPair p = run_value(connect_task(QuicPair{server_ep, client_ep, nullptr, nullptr}, client_config()), 30s);
  ASSERT_TRUE(p.client && p.server);

  // Eight streams as the sender's data streams run, each written in pieces larger than a
  // stream's own limit of unsent bytes.
  constexpr size_t kStreams = 8;
  constexpr size_t kBytes = 2u << 20;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < kStreams; ++i) sent.push_back(pattern_bytes(kBytes, uint32_t(200 + i)));
  struct Shared {
    std::mutex m;
    std::vector<size_t> got = std::vector<size_t>(kStreams, 0);
    std::optional<std::vector<size_t>> at_first_end;  // every stream's bytes when the first one ended
  };
  Shared shared;
  std::vector<Bytes> received;
  run(
      [&]() -> rt::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto reader = [](std::shared_ptr<QuicConnection> c, size_t slot, Shared* sh) -> rt::Task<Result<Bytes>> {
          VORNA_CO_TRY_ASSIGN(auto bi, co_await c->accept_bi());
          Bytes out;
          Bytes buf(64 * 1024);
          for (;;) {
            VORNA_CO_TRY_ASSIGN(size_t n, co_await bi.recv->read_some(buf));
            std::lock_guard lk(sh->m);
            if (n == 0) {
              if (!sh->at_first_end) sh->at_first_end = sh->got;
              co_return out;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
            sh->got[slot] = out.size();
          }
        };
        std::vector<rt::JoinHandle<Result<Bytes>>> readers;
        for (size_t i = 0; i < kStreams; ++i) readers.push_back(rt::spawn(ex, reader(p.server, i, &shared)));
        std::vector<rt::JoinHandle<Result<void>>> writers;
        for (size_t i = 0; i < kStreams; ++i) {
          auto bi = co_await p.client->open_bi();
          QUIC_REQUIRE(bi);
          writers.push_back(rt::spawn(
              ex, [](BiStream s, std::span<const uint8_t> data) -> rt::Task<Result<void>> {
                co_return co_await send_all(*s.send, data, kBytes);
              }(std::move(*bi), sent[i])));
        }
        for (auto& w : writers) {
          auto r = co_await w.join();
          QUIC_REQUIRE(r);
          EXPECT_TRUE(*r) << r->error().text;
        }
        for (auto& rd : readers) {
          auto r = co_await rd.join();
          QUIC_REQUIRE(r);
          QUIC_REQUIRE(*r);
          received.push_back(std::move(**r));
        }
      }(),
      600s);
  // Accepted in any order: each stream arrived whole and unchanged.
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_TRUE(received == sent) << "received " << received.size() << " streams";
  // Sharing the wire in turn, the others were close behind the first stream to end; a stream
  // locked out had nothing or next to nothing then.
  ASSERT_TRUE(shared.at_first_end);
  for (size_t i = 0; i < kStreams; ++i)
    EXPECT_GE((*shared.at_first_end)[i], kBytes / 2) << "stream " << i << " of " << kStreams;
  EXPECT_GT(wire_drops(), 0u);
}

// Packets that carry only datagrams arm no probe timer of their own. When the last packets of
// a full window, or the acknowledgements of them, are lost, nothing newer may be sent for the
// peer to acknowledge; the connection then has to probe, or its datagrams stop for good while
// every send still returns.
TEST_F(QuicNetns, DatagramsKeepFlowingWhenTheTailOfAFullWindowIsLost) {
  // The handshake crosses the wire before the loss starts: this is about the datagrams.
  ASSERT_TRUE(build_wire(0)) << lab_.errors();
  auto server_ep = endpoint_in(rcv_, "10.91.9.2", "", server_config());
  auto client_ep = endpoint_in(snd_, "10.91.9.1", wire_snd_if());
  ASSERT_TRUE(server_ep && client_ep);
  QuicPair p = run_value(connect_task(QuicPair{server_ep, client_ep, nullptr, nullptr}, client_config()), 30s);
  ASSERT_TRUE(p.client && p.server);
  // Every 20th packet each way, in the same places every run: 5 % loss at a 40 ms round trip keeps
  // the loss-based controller's window at a few packets, so a lost tail (or a lost last
  // acknowledgement) comes every second or so.
  ASSERT_TRUE(drop_on(wire_rcv_if(), "vlossy", "numgen inc mod 20 == 0 counter drop")) << lab_.errors();

  constexpr uint32_t kCount = 1500;
  constexpr size_t kSize = 1000;
  std::vector<bool> seen(kCount);
  uint32_t distinct = 0;
  std::optional<Error> recv_error;
  run(
      [&]() -> rt::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sender = rt::spawn(ex, [](std::shared_ptr<QuicConnection> c) -> rt::Task<Result<void>> {
          Bytes d(kSize);
          for (uint32_t i = 0; i < kCount; ++i) {
            std::fill(d.begin(), d.end(), uint8_t(i * 7));
            std::memcpy(d.data(), &i, sizeof i);
            if (auto w = co_await c->send_datagram(d); !w) co_return tl::unexpected(w.error());
          }
          co_return Result<void>{};
        }(p.client));
        // The wire loses 5 % of them; 85 % arriving shows the queue drained to the end.
        while (distinct < kCount * 85 / 100) {
          // No datagram for this long is a connection that stopped sending them.
          auto d = co_await rt::with_timeout(30s, p.server->recv_datagram());
          if (!d) {
            recv_error = d.error();
            break;
          }
          uint32_t i = 0;
          if (d->size() != kSize) continue;
          std::memcpy(&i, d->data(), sizeof i);
          if (i < kCount && !seen[i]) {
            seen[i] = true;
            ++distinct;
          }
        }
        auto s = co_await sender.join();
        QUIC_REQUIRE(s);
        EXPECT_TRUE(*s) << s->error().text;
      }(),
      600s);
  EXPECT_FALSE(recv_error) << recv_error->text << " after " << distinct << " of " << kCount << " datagrams";
  EXPECT_GE(distinct, kCount * 85 / 100);
  EXPECT_GE(p.client->stats().min_rtt, 35ms);
  EXPECT_GT(wire_drops(), 0u);
}

TEST_F(QuicNetns, BondedSubflowsOverVethPairsRotateSkipADarkLinkAndRefuseAClassicalOne) {
  // Short idle time-outs so that a link gone dark ends its subflow within seconds, and still ten
  // keep-alives long, so that no live subflow ends however late one is sent.
  QuicTransportConfig tc;
  tc.idle_timeout = 3s;
  tc.keep_alive_interval = 300ms;
  auto server_ep = endpoint_in(rcv_, "0.0.0.0", "", server_config(tc));
  ASSERT_TRUE(server_ep);
  const uint16_t port = server_ep->local_endpoint().port();
  auto dial_link = [&](size_t link, QuicClientConfig cc) {
    const std::string n = std::to_string(link);
    const std::string local = "10.91." + n + ".1";
    auto ep = endpoint_in(snd_, local.c_str(), snd_if(link));
    EXPECT_TRUE(ep);
    if (!ep) return QuicPair{};
    // The server endpoint listens on 0.0.0.0: this link's far end is dialled.
    return run_value(
        [](QuicPair p, QuicClientConfig cc, udp::endpoint remote) -> rt::Task<QuicPair> {
          auto ex = co_await asio::this_coro::executor;
          auto accepted = rt::spawn(ex, [](std::shared_ptr<QuicEndpoint> ep) -> rt::Task<std::shared_ptr<QuicConnection>> {
            auto c = co_await ep->accept();
            if (c) {
              auto up = co_await c->established();
              if (!up) c.reset();
            }
            co_return c;
          }(p.server_ep));
          auto d = co_await p.client_ep->dial(cc, remote, "vorna");
          if (d) p.client = *d;
          else ADD_FAILURE() << "dial: " << d.error().text;
          auto s = co_await accepted.join();
          if (s) p.server = *s;
          co_return p;
        }(QuicPair{server_ep, ep, nullptr, nullptr}, std::move(cc),
          udp::endpoint(asio::ip::make_address("10.91." + n + ".2"), port)),
        30s);
  };

  QuicClientConfig pq = client_config(tc);
  QuicPair first = dial_link(1, pq);
  ASSERT_TRUE(first.client && first.server);
  auto dialer = bonded_quic_dialer({first.client}, one_path(first.client_ep), {snd_if(1)});
  auto listener = bonded_quic_listener(rt_.executor(), {first.server}, one_path(server_ep));
  ASSERT_TRUE(dialer && listener);
  for (size_t link : {2u, 3u}) {
    QuicPair p = dial_link(link, pq);
    ASSERT_TRUE(p.client && p.server);
    (*listener)->admit_subflow(p.server, path_of(server_ep), "");
    (*dialer)->admit_subflow(p.client, path_of(p.client_ep), snd_if(link));
  }
  ASSERT_EQ((*dialer)->lane_count(), 3u);
  ASSERT_EQ((*dialer)->kx_group(), tls::group::kX25519MlKem768);

  // The receiver reads every stream to its end and answers with the byte count.
  auto ex = rt_.executor();
  auto receiver = rt::spawn(ex, [](SharedPeerConn conn) -> rt::Task<void> {
    for (;;) {
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      auto data = co_await read_to_end(*bi->recv);
      if (!data) co_return;
      const std::string n = std::to_string(data->size());
      auto answered = co_await send_all(*bi->send, bytes_of(n));
      if (!answered) co_return;
    }
  }(*listener));

  // Sends one stream of kStream bytes and waits for the receiver's count; its slot.
  auto one_stream = [&]() -> std::optional<size_t> {
    return run_value(
        [](std::shared_ptr<BondedPeerConn> c) -> rt::Task<std::optional<size_t>> {
          auto s = co_await c->open_bi_indexed();
          if (!s) {
            ADD_FAILURE() << s.error().text;
            co_return std::nullopt;
          }
          auto sent = co_await send_all(*s->send, pattern_bytes(kStream, s->slot));
          if (!sent) co_return std::nullopt;
          auto answer = co_await read_to_end(*s->recv);
          if (!answer || text_of(*answer) != std::to_string(kStream)) co_return std::nullopt;
          co_return s->slot;
        }(*dialer),
        60s);
  };
  // The interface (0-based link) that carried the stream: the one whose counter grew by at
  // least the stream; every other grew by a small fraction of it (acknowledgements).
  auto carrier = [&](const std::vector<uint64_t>& before, const std::vector<uint64_t>& after) -> std::optional<size_t> {
    std::optional<size_t> found;
    for (size_t i = 0; i < kLinks; ++i) {
      const uint64_t grew = after[i] - before[i];
      if (grew >= kStream) {
        if (found) return std::nullopt;
        found = i;
      } else if (grew > kStream / 8) {
        return std::nullopt;
      }
    }
    return found;
  };

  // The control stream goes on link 1.
  {
    const auto before = sender_tx();
    const auto slot = one_stream();
    ASSERT_EQ(slot, 0u);
    EXPECT_EQ(carrier(before, sender_tx()), 0u);
  }
  // Data streams alternate between links 2 and 3.
  for (size_t want : {1u, 2u, 1u, 2u}) {
    const auto before = sender_tx();
    EXPECT_EQ(one_stream(), want);
    EXPECT_EQ(carrier(before, sender_tx()), want) << "stream for slot " << want;
  }
  auto stats = (*dialer)->link_stats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].bytes, 0u);
  EXPECT_EQ(stats[1].bytes, 2 * kStream);
  EXPECT_EQ(stats[2].bytes, 2 * kStream);

  // Link 2 goes dark: its subflow times out and the data streams stay on link 3.
  ASSERT_TRUE(darken(2)) << lab_.errors();
  const auto dark_since = Clock::now();
  while (bonded_subflow_count(**dialer) != 2 && Clock::now() - dark_since < 60s) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bonded_subflow_count(**dialer), 2u);
  EXPECT_EQ((*dialer)->lane_count(), 3u);
  for (int k = 0; k < 3; ++k) {
    const auto before = sender_tx();
    EXPECT_EQ(one_stream(), 2u);
    EXPECT_EQ(carrier(before, sender_tx()), 2u);
  }

  // A classical subflow over link 3 is refused, and the receiver hears why.
  QuicClientConfig classical = client_config(tc);
  classical.crypto.groups = {tls::group::kX25519};
  classical.crypto.key_share_groups.reset();
  QuicPair weak = dial_link(3, classical);
  ASSERT_TRUE(weak.client && weak.server);
  ASSERT_EQ(weak.client->session_info()->group, tls::group::kX25519);
  (*dialer)->admit_subflow(weak.client, path_of(weak.client_ep), "classical");
  EXPECT_EQ((*dialer)->lane_count(), 3u);
  EXPECT_EQ((*dialer)->kx_group(), tls::group::kX25519MlKem768);
  run([](std::shared_ptr<QuicConnection> c) -> rt::Task<void> { co_await c->closed(); }(weak.server), 10s);
  ASSERT_TRUE(weak.server->close_info());
  EXPECT_EQ(weak.server->close_info()->reason, "key exchange weaker than the session's");
  // The bonded connection carries on over link 3.
  EXPECT_EQ(one_stream(), 2u);

  (*dialer)->close(0, "done");
  run([](SharedPeerConn l) -> rt::Task<void> { co_await l->closed(); }(*listener), 10s);
  receiver.abort();
}

}  // namespace
}  // namespace vorna::transport::quic_test
