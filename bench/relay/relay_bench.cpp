// bench_relay [MIB] [BUFFER_KIB]
// One-way throughput of a joined pair through an in-process relay on loopback, next to a
// direct loopback TCP connection, in GB/s (10^9 bytes per second); best of 3 runs each.
// Default 2048 MiB per run and the relay's default forwarding buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_socket.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/rt/runtime.hpp"

namespace {

using vorna::bench::connect_to;
using vorna::bench::send_all;

using Clock = std::chrono::steady_clock;

// Sends total bytes from a to b and gives GB/s as seen by the reader.
double stream(int a, int b, uint64_t total) {
  std::vector<uint8_t> out(1 << 20, 0x5A);
  auto t0 = Clock::now();
  std::thread w([&] {
    uint64_t left = total;
    while (left) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, out.size()));
      send_all(a, out.data(), n);
      left -= n;
    }
    ::shutdown(a, SHUT_WR);
  });
  std::vector<uint8_t> in(1 << 20);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::recv(b, in.data(), in.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  w.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != total) throw std::runtime_error("short stream");
  return static_cast<double>(total) / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) << 20;
  vorna::relay::RelayOptions o;
  o.address = "127.0.0.1";
  o.log = vorna::relay::LogLevel::Quiet;
  if (argc > 2) o.buffer_size = std::strtoull(argv[2], nullptr, 10) << 10;

  vorna::rt::Runtime rt(2, 1);
  auto server = vorna::relay::RelayServer::start(rt.executor(), o);
  if (!server) {
    std::fprintf(stderr, "bench_relay: %s\n", server.error().text.c_str());
    return 1;
  }
  const uint16_t port = (*server)->local_endpoint().port();

  double best_relay = 0, best_direct = 0;
  for (int run = 0; run < 3; ++run) {
    vorna::relay::Token t{};
    t[0] = static_cast<uint8_t>(run);
    int l = connect_to(port);
    auto pl = vorna::relay::encode_preamble({vorna::relay::Role::Listener, t});
    send_all(l, pl.data(), pl.size());
    while ((*server)->waiting(t, vorna::relay::Role::Listener) == 0) std::this_thread::yield();
    int d = connect_to(port);
    auto pd = vorna::relay::encode_preamble({vorna::relay::Role::Dialler, t});
    send_all(d, pd.data(), pd.size());
    best_relay = std::max(best_relay, stream(d, l, total));
    ::close(d);
    ::close(l);

    // The same over one direct loopback connection.
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, 1);
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    int c = connect_to(ntohs(a.sin_port));
    int s = ::accept(ls, nullptr, nullptr);
    best_direct = std::max(best_direct, stream(c, s, total));
    ::close(c);
    ::close(s);
    ::close(ls);
  }
  std::printf("relay  %.2f GB/s  (buffer %zu KiB, %llu MiB per run)\n", best_relay,
              o.buffer_size >> 10, static_cast<unsigned long long>(total >> 20));
  std::printf("direct %.2f GB/s\n", best_direct);
  (*server)->stop();
  rt.block_on((*server)->wait_stopped());
  return 0;
}
