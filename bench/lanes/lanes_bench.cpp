// bench_lanes [MIB_PER_LANE] [ROUNDS] [LANE_COUNTS [WORKERS]]
// Goodput on loopback, in one run, of:
//  - our TLS-over-TCP lanes (both ends in this process, on one runtime): 1, 4 and 16 data lanes
//    of one lane connection, each moving MIB_PER_LANE MiB one way, once with the fixed 4 MiB
//    socket buffers and once with the kernel's autotuning;
//  - as many OpenSSL libssl TLS 1.3 connections moving the same bytes with the same suite
//    (TLS_AES_128_GCM_SHA256), one blocking thread per end;
//  - iperf3 with 1 and 4 streams (plain TCP, the loopback's ceiling), when it is installed.
// Best of ROUNDS runs each (default 256 MiB per lane, 3 rounds: well under two minutes).
// LANE_COUNTS (for profiling, e.g. "1,16"): measure only our lanes, with these counts, on a
// runtime of WORKERS threads (default: one per processor).
// Goals: lanes1 / libssl1 >= 0.90 and lanes16 / lanes1 >= 6. Exit status 3 when one is missed.
// Not a test; run it on a Release build without sanitizers (see README.md).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorna/crypto/secure.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "lane_bench_pieces.hpp"

extern char** environ;

namespace {

using namespace vorna::bench;

constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

// ------------------------------------------------------------------ libssl

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  ~Cert() {
    EVP_PKEY_free(key);
    X509_free(x509);
  }
};

void self_signed(Cert& c) {
  c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  c.x509 = X509_new();
  if (!c.key || !c.x509) die("keygen");
  X509_set_version(c.x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 3600);
  X509_NAME* name = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(c.x509, name);
  X509_set_pubkey(c.x509, c.key);
  if (X509_sign(c.x509, c.key, EVP_sha256()) <= 0) die("self-sign");
}

SSL_CTX* ssl_ctx(bool server, const Cert& cert) {
  SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(c, kSuite) != 1) die("ciphersuites");
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_use_certificate(c, cert.x509);
    SSL_CTX_use_PrivateKey(c, cert.key);
    SSL_CTX_set_num_tickets(c, 0);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return c;
}

// n libssl connections, each moving bytes client to server; Gbit/s from the moment every
// handshake is done to the last byte read.
double libssl_once(SSL_CTX* sctx, SSL_CTX* cctx, uint32_t n, uint64_t bytes, const std::vector<uint8_t>& data) {
  const int ls = tcp_socket();
  sockaddr_in a = loopback(0);
  socklen_t al = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) die("listen");
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  Clock::time_point start;
  std::barrier ready(std::ptrdiff_t(2 * n), [&]() noexcept { start = Clock::now(); });
  std::atomic<bool> short_read{false};
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* s = SSL_new(sctx);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) != 1) die("SSL_accept");
      ready.arrive_and_wait();
      std::vector<uint8_t> buf(kBuffer);
      uint64_t got = 0;
      for (;;) {
        const int k = SSL_read(s, buf.data(), int(buf.size()));
        if (k <= 0) break;
        got += uint64_t(k);
      }
      if (got != bytes) short_read = true;
      SSL_free(s);
      ::close(fd);
    });
    threads.emplace_back([&] {
      const int fd = tcp_socket();
      const sockaddr_in to = loopback(ntohs(a.sin_port));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
      SSL* s = SSL_new(cctx);
      SSL_set_fd(s, fd);
      if (SSL_connect(s) != 1) die("SSL_connect");
      if (std::string(SSL_get_cipher_name(s)) != kSuite) die("libssl negotiated another suite");
      ready.arrive_and_wait();
      for (uint64_t left = bytes; left > 0;) {
        const int k = int(std::min<uint64_t>(left, data.size()));
        if (SSL_write(s, data.data(), k) != k) die("SSL_write");
        left -= uint64_t(k);
      }
      SSL_shutdown(s);
      ::shutdown(fd, SHUT_WR);
      // Wait for the server's end before closing, so no reset cuts its last reads.
      char b[256];
      while (::recv(fd, b, sizeof b, 0) > 0) {
      }
      SSL_free(s);
      ::close(fd);
    });
  }
  // The servers finish reading before the clients see their end.
  for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  ::close(ls);
  if (short_read) die("a libssl connection lost bytes");
  return gbit(uint64_t(n) * bytes, seconds);
}

// ------------------------------------------------------------------ the report

std::string cell(std::optional<double> v) {
  char b[32];
  if (!v) return "      n/a";
  std::snprintf(b, sizeof b, "%9.2f", *v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bench_name = "bench_lanes";
  if (mib == 0 || rounds <= 0) die("usage: bench_lanes [MIB_PER_LANE] [ROUNDS]");
  const uint64_t bytes = mib << 20;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<uint32_t> counts = {1, 4, 16};
  const bool lanes_only = argc > 3;
  if (lanes_only) {
    counts.clear();
    for (const char* p = argv[3]; *p;) {
      char* end = nullptr;
      counts.push_back(uint32_t(std::strtoul(p, &end, 10)));
      if (end == p || counts.back() == 0 || counts.back() > tp::kLiveDataLaneCap) die("bad LANE_COUNTS");
      p = *end == ',' ? end + 1 : end;
    }
  }

  std::vector<uint8_t> data(kBuffer);
  vorna::crypto::random_bytes(data);
  tp::set_cipher_choice(tp::CipherChoice::Aes128);  // lanes negotiate exactly kSuite
  const tp::SessionCert lcert = must(tp::generate_self_signed_cert(), "certificate");
  const tp::SessionCert dcert = must(tp::generate_self_signed_cert(), "certificate");
  rt::Runtime runtime(argc > 4 ? size_t(std::strtoul(argv[4], nullptr, 10)) : 0);
  std::printf("bench_lanes: loopback, %llu MiB per lane or connection, best of %d; %zu runtime workers, %u cores\n",
              static_cast<unsigned long long>(mib), rounds, runtime.worker_count(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);

  const auto t_all = Clock::now();
  LanePair pair = runtime.block_on(connect_pair(lcert, dcert));
  struct Row {
    uint32_t n;
    double fixed = 0, autotune = 0, libssl = 0;
    std::optional<double> iperf;
  };
  std::vector<Row> rows;
  for (uint32_t n : counts) rows.push_back(Row{n, 0, 0, 0, std::nullopt});
  for (auto [mode, field] : {std::pair{tp::TcpBufferMode::Fixed, &Row::fixed},
                             std::pair{tp::TcpBufferMode::KernelAutotune, &Row::autotune}}) {
    tp::set_tcp_buffer_mode(mode);  // read by both ends whenever a new lane's socket is tuned
    for (auto& row : rows)
      for (int r = 0; r < rounds; ++r)
        row.*field = std::max(row.*field, runtime.block_on(lanes_once(pair, row.n, bytes, data)));
  }
  tp::set_tcp_buffer_mode(tp::TcpBufferMode::Fixed);
  pair = LanePair{};
  runtime.shutdown();
  if (lanes_only) {
    for (const auto& row : rows)
      std::printf("  lanes %2u: %7.2f Gbit/s (4 MiB buffers), %7.2f Gbit/s (autotuned)\n", row.n, row.fixed,
                  row.autotune);
    return 0;
  }

  // One lane again on a runtime of two workers (one per end): how much of the single-lane
  // figure the runtime's thread hand-offs cost.
  double lanes1_two_workers = 0;
  {
    rt::Runtime two(2);
    LanePair p2 = two.block_on(connect_pair(lcert, dcert));
    for (int r = 0; r < rounds; ++r)
      lanes1_two_workers = std::max(lanes1_two_workers, two.block_on(lanes_once(p2, 1, bytes, data)));
    p2 = LanePair{};
    two.shutdown();
  }

  Cert cert;
  self_signed(cert);
  SSL_CTX* sctx = ssl_ctx(true, cert);
  SSL_CTX* cctx = ssl_ctx(false, cert);
  for (auto& row : rows)
    for (int r = 0; r < rounds; ++r) row.libssl = std::max(row.libssl, libssl_once(sctx, cctx, row.n, bytes, data));
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  for (auto& row : rows)
    if (row.n <= 4) row.iperf = iperf3_once(row.n, 3);

  std::printf("\ngoodput, Gbit/s (%s on both TLS stacks):\n", kSuite);
  std::printf("  streams   lanes/4MiB  lanes/auto     libssl  iperf3(TCP)\n");
  for (const auto& row : rows)
    std::printf("  %7u    %9.2f   %9.2f  %9.2f    %s\n", row.n, row.fixed, row.autotune, row.libssl,
                cell(row.iperf).c_str());

  const double lanes1 = rows[0].fixed, lanes16 = rows[2].fixed, libssl1 = rows[0].libssl;
  const struct {
    const char* what;
    double ratio, want;
  } goals[] = {{"lanes1 / libssl1", lanes1 / libssl1, 0.90}, {"lanes16 / lanes1", lanes16 / lanes1, 6.0}};
  std::printf("\n");
  bool all = true;
  for (const auto& g : goals) {
    const bool pass = g.ratio >= g.want;
    all = all && pass;
    std::printf("  %-18s %6.3f (goal >= %.2f)  %s\n", g.what, g.ratio, g.want, pass ? "pass" : "MISS");
  }
  std::printf("  lanes1 on a 2-worker runtime: %.2f Gbit/s, / libssl1 = %.3f (diagnostic, not a goal)\n",
              lanes1_two_workers, lanes1_two_workers / libssl1);
  double ratio = 0;  // autotune / fixed, mean over the lane counts
  for (const auto& row : rows) ratio += row.autotune / row.fixed / double(rows.size());
  std::printf("  socket buffers: %s is faster (autotune / fixed, mean over 1/4/16 lanes: %.3f)\n",
              ratio > 1 ? "kernel autotuning" : "fixed 4 MiB", ratio);
  std::printf("  whole bench: %.1f s\n", std::chrono::duration<double>(Clock::now() - t_all).count());
  return all ? 0 : 3;
}
