/*
 * Sets up and times bulk transfers on loopback so that different transports can be compared in
 * Gbit/s. A connection pair is made once with connect_pair and then handed to lanes_once, which
 * opens new lanes for each measurement and runs one sending and one receiving coroutine per lane.
 * The iperf3 part gives a reference figure from a separate server and client process. Setup and
 * transfer errors on the lanes end the process through die, whereas an iperf3 that gives no result
 * yields an empty optional.
 */
#pragma once
// Pieces the loopback goodput benchmarks share: failing loudly, one lane connection on loopback
// and bytes moved over its lanes, plain TCP sockets, and iperf3 runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorna/crypto/secure.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

extern char** environ;

namespace vorna::bench {

namespace tp = vorna::transport;
namespace rt = vorna::rt;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kBuffer = 1 << 20;  // bytes handed to one write or read

// The program name error messages begin with.
inline const char* bench_name = "bench";

// Also prints and empties OpenSSL's error queue, which may hold the TLS cause behind a short
// message. Because it exits, callers need no error path after it.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench_name, what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Unwraps one level of Result. A joined task carries two, one for the join and one for the task's
// own outcome, which is why calls appear nested as must(must(...)).
template <class T>
T must(vorna::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}

inline void must(vorna::Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text);
}

// Decimal gigabits: 1.25e9 bytes in 2 s are 1e10 bits, so 5 Gbit/s.
inline double gbit(uint64_t bytes, double seconds) { return double(bytes) * 8 / seconds / 1e9; }

// ------------------------------------------------------------------ our lanes

struct LanePair {
  tp::SharedLaneConn dialler, listener;
  tp::BiStream dialler_ctrl, listener_ctrl;  // kept open for the whole bench
};

inline rt::Task<LanePair> connect_pair(const tp::SessionCert& l, const tp::SessionCert& d) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose, so the real port has to be read from the acceptor before it is
  // moved into the listener.
  auto acceptor = must(tp::bind_dual_stack(ex, 0), "bind_dual_stack");
  const uint16_t port = acceptor.local_endpoint().port();
  wire::SessionToken token{};
  vorna::crypto::random_bytes(token);
  // The listener runs as its own task because the connect below is awaited here and needs the
  // other end to answer meanwhile. Each side is given the other's certificate fingerprint, and
  // both get the same token.
  auto listening =
      rt::spawn(ex, tp::https_listen(std::move(acceptor), l, d.fingerprint, tp::make_in_progress_counter(), token));
  const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  LanePair p;
  p.dialler = must(co_await tp::https_connect({}, target, d, l.fingerprint, token, false), "https_connect");
  p.listener = must(must(co_await listening.join(), "join"), "https_listen");
  p.dialler_ctrl = must(co_await p.dialler->open_bi(), "control stream");
  p.listener_ctrl = must(co_await p.listener->accept_bi(), "control stream");
  co_return p;
}

// Takes the connection by value so that the coroutine frame holds its own handle while suspended.
inline rt::Task<vorna::Result<tp::BiStream>> open_lane(tp::SharedLaneConn c) { co_return co_await c->open_bi(); }

inline rt::Task<vorna::Result<void>> send_bytes(std::unique_ptr<tp::PeerSend> s, const std::vector<uint8_t>& buf,
                                         uint64_t bytes) {
  for (uint64_t left = bytes; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
    VORNA_CO_CHECK(co_await rt::write_all(*s, std::span<const uint8_t>(buf.data(), n)));
    left -= n;
  }
  co_return co_await s->finish();
}

inline rt::Task<vorna::Result<uint64_t>> sink_bytes(std::unique_ptr<tp::PeerRecv> r) {
  std::vector<uint8_t> buf(kBuffer);
  uint64_t got = 0;
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await r->read_some(buf));
    // A read of 0 bytes marks the end of the stream, so the total is returned only after the
    // sender has finished.
    if (n == 0) co_return got;
    got += n;
  }
}

// Opens n fresh lanes, moves bytes over each (dialler to listener) and gives Gbit/s of
// goodput from the first write to the last byte read.
inline rt::Task<double> lanes_once(LanePair& p, uint32_t n, uint64_t bytes, const std::vector<uint8_t>& data) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::JoinHandle<vorna::Result<tp::BiStream>>> opening;
  // The opens run concurrently, and all lanes are open and accepted before the clock starts, so
  // setup does not count as transfer time.
  for (uint32_t i = 0; i < n; ++i) opening.push_back(rt::spawn(ex, open_lane(p.dialler)));
  std::vector<tp::BiStream> out, in;
  for (auto& h : opening) out.push_back(must(must(co_await h.join(), "join"), "open_bi"));
  // Accepted lanes need not line up with the opened ones by index; each carries the same number of
  // bytes, so the check below holds for either pairing.
  for (uint32_t i = 0; i < n; ++i) in.push_back(must(co_await p.listener->accept_bi(), "accept_bi"));

  const auto start = Clock::now();
  std::vector<rt::JoinHandle<vorna::Result<uint64_t>>> sinks;
  std::vector<rt::JoinHandle<vorna::Result<void>>> sends;
  for (auto& s : in) sinks.push_back(rt::spawn(ex, sink_bytes(std::move(s.recv))));
  for (auto& s : out) sends.push_back(rt::spawn(ex, send_bytes(std::move(s.send), data, bytes)));
  for (auto& h : sinks)
    if (must(must(co_await h.join(), "join"), "read") != bytes) die("a lane lost bytes");
  // The clock stops once the last sink has seen its end of stream. The senders are joined
  // afterwards, outside the measured time, but still before returning because they refer to data.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& h : sends) must(must(co_await h.join(), "join"), "write");
  // Sums over the lanes: 4 lanes of 1e9 bytes each in 2 s give 16 Gbit/s.
  co_return gbit(uint64_t(n) * bytes, seconds);
}

// TCP_NODELAY turns off Nagle's algorithm, so small writes are not held back. SOCK_CLOEXEC keeps
// the descriptor out of programs started later, such as iperf3.
inline int tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back. The socket is
// closed again so that the server started next can bind that number.
inline uint16_t free_port() {
  const int fd = tcp_socket();
  sockaddr_in a = loopback(0);
  socklen_t al = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Collects stdout only and drops the exit status; a command that cannot be started gives an empty
// string.
inline std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Gbit/s iperf3 received over streams parallel streams in `seconds`; nullopt without iperf3.
// client_extra: more client options, e.g. "-u -b 0 -l 1400" for UDP.
inline std::optional<double> iperf3_once(uint32_t streams, int seconds, const std::string& client_extra = "") {
  const uint16_t port = free_port();
  const std::string p = std::to_string(port);
  // With -1 the server handles one client and then exits by itself.
  std::vector<std::string> args = {"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", p};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  // posix_spawnp needs a null pointer at the end. The entries point into the strings of args,
  // which therefore must not change before the spawn.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  const int rc = posix_spawnp(&server, "iperf3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  std::optional<double> out;
  // The server needs a moment before it listens, so each try first sleeps 100 ms and the loop ends
  // at the first usable result, after at most 50 tries.
  for (int attempt = 0; attempt < 50 && !out; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string json = output_of("iperf3 -c 127.0.0.1 -p " + p + " -P " + std::to_string(streams) + " -t " +
                                       std::to_string(seconds) + " " + client_extra + " -J 2>/dev/null");
    // Parsing is told not to throw: empty or broken output becomes a discarded value and leads to
    // another try.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.contains("end")) continue;
    // TCP: what the receiver counted. UDP: the sum, less the datagrams the receiver lost.
    if (j["end"].contains("sum_received")) {
      out = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
    } else if (j["end"].contains("sum") && j["end"]["sum"].contains("lost_percent")) {
      const auto& s = j["end"]["sum"];
      // The loss is a percentage, so 10 Gbit/s with 5 % lost counts as 9.5 Gbit/s.
      out = s["bits_per_second"].get<double>() * (1 - s["lost_percent"].get<double>() / 100) / 1e9;
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // By now the server has been told to stop, in case no client ever completed, and has been
  // reaped. The value is empty if no try gave a figure.
  return out;
}

}  // namespace vorna::bench
