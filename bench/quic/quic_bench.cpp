// bench_quic [MIB] [ROUNDS]
// Goodput on loopback, in one run, of:
//  - one QUIC connection of our QUIC layer (both ends in one process, one stream moving MIB MiB
//    one way) under CUBIC, BBR and BBR2 (VORNA_CC cubic, bbr, bbr3), each with segmentation
//    offload on and with VORNA_NO_GSO=1; every configuration runs in a child process of its own,
//    since the offload probe and the controller notice are made once per process;
//  - one TLS-over-TCP lane (https_connect / https_listen) moving the same bytes, in rounds
//    taken in turn with those of QUIC CUBIC with offload;
//  - iperf3 over UDP (-u -b 0 -l 1400) and TCP, one stream each, when it is installed (TCP in
//    the rounds taken in turn with those of QUIC CUBIC with offload).
// Best of ROUNDS runs each (default 1024 MiB, 2 rounds: one to two minutes); a run that long
// measures the connection past its start-up, as a real transfer sees it.
// Goals: QUIC (CUBIC, offload on) / one lane >= 0.30, QUIC (CUBIC, offload on) / iperf3's one
// TCP stream >= 0.25 (when iperf3 is installed), and offload on faster than off.
// Exit status 3 when one is missed. Not a test; run it on a Release build without sanitizers.
// BENCH_QUIC_TRACE=1 makes every QUIC child print the sender's congestion window, bytes in
// flight, RTTs and buffered bytes every 100 ms on stderr.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lane_bench_pieces.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace {

using namespace vorna::bench;

std::span<const uint8_t> fp_of(const tp::SessionCert& c) {
  return {reinterpret_cast<const uint8_t*>(c.fingerprint.data()), c.fingerprint.size()};
}

std::shared_ptr<tp::QuicEndpoint> loopback_endpoint(const asio::any_io_executor& ex,
                                                    std::optional<tp::QuicServerConfig> server) {
  tp::BondedInterface lo{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")};
  return must(tp::quic_endpoint_on(must(tp::udp_socket_at(ex, lo), "udp socket"), std::move(server)), "endpoint");
}

struct QuicPair {
  std::shared_ptr<tp::QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<tp::QuicConnection> client, server;
};

// Both ends pinning each other with the peer configurations (hybrid certificates, the
// environment's controller and offload choice).
rt::Task<QuicPair> quic_pair(const tp::SessionCert& s, const tp::SessionCert& c) {
  auto ex = co_await asio::this_coro::executor;
  QuicPair p;
  p.server_ep = loopback_endpoint(ex, must(tp::peer_quic_server_config(s, fp_of(c)), "server config"));
  p.client_ep = loopback_endpoint(ex, std::nullopt);
  auto accepting = rt::spawn(ex, [](std::shared_ptr<tp::QuicEndpoint> ep) -> rt::Task<std::shared_ptr<tp::QuicConnection>> {
    auto conn = co_await ep->accept();
    if (conn) must(co_await conn->established(), "server handshake");
    co_return conn;
  }(p.server_ep));
  p.client = must(co_await p.client_ep->dial(must(tp::peer_quic_client_config(c, fp_of(s)), "client config"),
                                             p.server_ep->local_endpoint(), "vorna"),
                  "dial");
  p.server = must(co_await accepting.join(), "join");
  if (!p.server) die("no connection accepted");
  co_return p;
}

// One fresh stream moving bytes client to server; Gbit/s from the first write to the last byte read.
rt::Task<double> quic_once(QuicPair& p, uint64_t bytes, const std::vector<uint8_t>& data) {
  auto ex = co_await asio::this_coro::executor;
  tp::BiStream out = must(co_await p.client->open_bi(), "open_bi");
  const auto start = Clock::now();
  auto sending = rt::spawn(ex, send_bytes(std::move(out.send), data, bytes));
  tp::BiStream in = must(co_await p.server->accept_bi(), "accept_bi");
  if (must(co_await sink_bytes(std::move(in.recv)), "read") != bytes) die("the stream lost bytes");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  must(must(co_await sending.join(), "join"), "write");
  co_return gbit(bytes, seconds);
}

uint64_t offload_batches(const tp::QuicEndpoint& ep) {
  auto* u = dynamic_cast<tp::UdpSocket*>(ep.socket().get());
  return u ? u->offload_batches() : 0;
}

// What every measured run starts from: the goal's cipher suite, a random buffer to send and
// one certificate for each end.
struct Inputs {
  std::vector<uint8_t> data;
  tp::SessionCert a, b;
};

Inputs inputs() {
  tp::set_cipher_choice(tp::CipherChoice::Aes128);
  Inputs in{std::vector<uint8_t>(kBuffer), must(tp::generate_self_signed_cert(), "certificate"),
            must(tp::generate_self_signed_cert(), "certificate")};
  vorna::crypto::random_bytes(in.data);
  return in;
}

// The child: one configuration, as the environment sets it. Prints one line:
// "quic GBIT datagrams_per_send offload_batches srtt_us".
int child(uint64_t bytes, int rounds) {
  bench_name = "bench_quic child";
  const Inputs in = inputs();
  const std::vector<uint8_t>& data = in.data;
  const tp::SessionCert &s = in.a, &c = in.b;
  rt::Runtime runtime;
  double best = 0;
  QuicPair p = runtime.block_on(quic_pair(s, c));
  // BENCH_QUIC_TRACE=1: the sender's window, bytes in flight and RTT every 100 ms, on stderr.
  std::atomic<bool> tracing{std::getenv("BENCH_QUIC_TRACE") != nullptr};
  std::thread tracer([&] {
    while (tracing.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const tp::QuicConnStats st = p.client->stats();
      std::fprintf(stderr, "cwnd %llu inflight %llu srtt_us %lld minrtt_us %lld sent %llu buffered %llu\n",
                   static_cast<unsigned long long>(st.congestion_window),
                   static_cast<unsigned long long>(st.bytes_in_flight),
                   static_cast<long long>(st.smoothed_rtt.count() / 1000), static_cast<long long>(st.min_rtt.count() / 1000),
                   static_cast<unsigned long long>(st.packets_sent), static_cast<unsigned long long>(st.send_buffered));
    }
  });
  for (int r = 0; r < rounds; ++r) best = std::max(best, runtime.block_on(quic_once(p, bytes, data)));
  tracing = false;
  tracer.join();
  const tp::QuicConnStats st = p.client->stats();
  std::printf("quic %.3f %.2f %llu %lld\n", best, st.transmits ? double(st.packets_sent) / double(st.transmits) : 0.0,
              static_cast<unsigned long long>(offload_batches(*p.client_ep)),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(st.smoothed_rtt).count()));
  p.client->close(0, "done");
  runtime.block_on(rt::select_timeout(std::chrono::seconds(2), p.client->closed()));
  p = QuicPair{};
  runtime.shutdown();
  return 0;
}

struct QuicRow {
  double gbit = 0, per_send = 0;
  unsigned long long batches = 0;
  long long srtt_us = 0;
  bool ok = false;
};

// Runs this program as a child under the given environment and reads its line.
QuicRow run_child(const char* self, const std::string& cc, bool no_gso, uint64_t mib, int rounds) {
  const std::string cmd = "VORNA_CC=" + cc + " VORNA_NO_GSO=" + (no_gso ? "1" : "0") + " '" + self + "' --child " +
                          std::to_string(mib) + " " + std::to_string(rounds);
  std::istringstream in(output_of(cmd));
  QuicRow row;
  std::string word;
  in >> word >> row.gbit >> row.per_send >> row.batches >> row.srtt_us;
  row.ok = word == "quic" && !in.fail();
  return row;
}

std::string cell(std::optional<double> v) {
  char b[32];
  if (!v) return "n/a";
  std::snprintf(b, sizeof b, "%.2f", *v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  bench_name = "bench_quic";
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string(argv[1]) == "--child")
    return child(std::strtoull(argv[2], nullptr, 10) << 20, std::atoi(argv[3]));
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (mib == 0 || rounds <= 0) die("usage: bench_quic [MIB] [ROUNDS]");
  const uint64_t bytes = mib << 20;
  std::printf("bench_quic: loopback, %llu MiB per run, best of %d, %u cores, kernel offload %s\n",
              static_cast<unsigned long long>(mib), rounds, std::thread::hardware_concurrency(),
              tp::gso_supported() ? "available" : "absent");
  std::fflush(stdout);
  const auto t_all = Clock::now();

  const std::vector<std::pair<std::string, std::string>> ccs = {{"cubic", "CUBIC"}, {"bbr", "BBR"}, {"bbr3", "BBR2"}};
  std::map<std::pair<std::string, bool>, QuicRow> quic;
  const auto child_row = [&](const std::string& cc, bool no_gso, int n) {
    QuicRow row = run_child(argv[0], cc, no_gso, mib, n);
    if (!row.ok) die("the child for " + cc + (no_gso ? " without offload" : "") + " failed");
    return row;
  };

  // The goals' figures, one lane (as bench_lanes measures it), QUIC CUBIC with offload and
  // iperf3's one TCP stream, are taken in alternating rounds, so that a change in the machine's
  // load meets all of them.
  double lane = 0;
  std::optional<double> iperf_tcp;
  {
    const Inputs in = inputs();
    const std::vector<uint8_t>& data = in.data;
    const tp::SessionCert &l = in.a, &d = in.b;
    rt::Runtime runtime;
    LanePair pair = runtime.block_on(connect_pair(l, d));
    for (int r = 0; r < rounds; ++r) {
      lane = std::max(lane, runtime.block_on(lanes_once(pair, 1, bytes, data)));
      const QuicRow row = child_row("cubic", false, 1);
      if (row.gbit > quic[{"cubic", false}].gbit) quic[{"cubic", false}] = row;
      if (const auto t = iperf3_once(1, 3); t && (!iperf_tcp || *t > *iperf_tcp)) iperf_tcp = t;
    }
    pair = LanePair{};
    runtime.shutdown();
  }
  for (const auto& [cc, name] : ccs)
    for (bool no_gso : {false, true})
      if (cc != "cubic" || no_gso) quic[{cc, no_gso}] = child_row(cc, no_gso, rounds);

  const std::optional<double> iperf_udp = iperf3_once(1, 3, "-u -b 0 -l 1400");

  std::printf("\ngoodput, Gbit/s (TLS_AES_128_GCM_SHA256), one connection:\n");
  std::printf("  %-6s %12s %12s   datagrams/send  offload batches  srtt (us)\n", "QUIC", "offload on", "offload off");
  for (const auto& [cc, name] : ccs) {
    const QuicRow& on = quic[{cc, false}];
    const QuicRow& off = quic[{cc, true}];
    std::printf("  %-6s %12.2f %12.2f   %5.1f / %-5.1f   %7llu / %-7llu %5lld / %lld\n", name.c_str(), on.gbit,
                off.gbit, on.per_send, off.per_send, on.batches, off.batches, on.srtt_us, off.srtt_us);
  }
  std::printf("  one TLS-over-TCP lane: %.2f\n", lane);
  std::printf("  iperf3 UDP (-b 0 -l 1400, received): %s\n", cell(iperf_udp).c_str());
  std::printf("  iperf3 TCP: %s\n\n", cell(iperf_tcp).c_str());

  const double q = quic[{"cubic", false}].gbit;
  bool all = true;
  const auto goal = [&](const std::string& what, double ratio, double want) {
    const bool pass = ratio >= want;
    all = all && pass;
    std::printf("  %-34s %6.3f (goal >= %.2f)  %s\n", what.c_str(), ratio, want, pass ? "pass" : "MISS");
  };
  goal("QUIC CUBIC offload on / one lane", q / lane, 0.30);
  if (iperf_tcp) goal("QUIC CUBIC offload on / iperf3 TCP", q / *iperf_tcp, 0.25);
  for (const auto& [cc, name] : ccs) {
    const double on = quic[{cc, false}].gbit, off = quic[{cc, true}].gbit;
    const bool pass = on > off;
    all = all && pass;
    std::printf("  %-34s %6.3f (goal > 1.00)  %s\n", (name + " offload on / off").c_str(), on / off,
                pass ? "pass" : "MISS");
  }
  std::printf("  QUIC / iperf3 UDP (diagnostic): %s\n", iperf_udp ? cell(q / *iperf_udp).c_str() : "n/a");
  std::printf("  whole bench: %.1f s\n", std::chrono::duration<double>(Clock::now() - t_all).count());
  return all ? 0 : 3;
}
