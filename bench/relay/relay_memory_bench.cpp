// bench_relay_memory [COUNT] [BUFFER_KIB] [SENT_KIB] [BUDGET_MIB]
// Memory an in-process relay holds per waiting connection and per joined pair on loopback,
// as growth of the process's resident set (the clients here are bare sockets and add next to
// nothing), and the kernel's TCP buffer memory of both ends (/proc/net/sockstat). Each case
// runs in a child process of its own, on a relay with default options but the address,
// BUFFER_KIB, BUDGET_MIB and the per-source limits (every client here comes from 127.0.0.1). A "stalled" side writes until the relay stops taking bytes and never reads; a
// parked listener of the second case sends SENT_KIB (16) after its preamble.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/rt/runtime.hpp"

namespace {

using vorna::bench::connect_to;
using vorna::bench::send_all;

using namespace std::chrono_literals;
using vorna::relay::Role;
using vorna::relay::Token;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Pages of TCP buffer memory in use on the whole machine.
long tcp_mem_pages() {
  std::ifstream f("/proc/net/sockstat");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    auto at = line.find(" mem ");
    if (at != std::string::npos) return std::strtol(line.c_str() + at + 5, nullptr, 10);
  }
  return 0;
}

Token token_of(size_t i, uint8_t kind) {
  Token t{};
  std::memcpy(t.data(), &i, sizeof i);
  t[31] = kind;
  return t;
}

// Waits until pred holds; a relay that never gets there ends the case.
template <class Pred>
void await(Pred pred, const char* what) {
  auto until = std::chrono::steady_clock::now() + 120s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error(std::string("never ") + what);
    std::this_thread::sleep_for(1ms);
  }
}

void preamble(int fd, Role r, const Token& t) {
  auto p = vorna::relay::encode_preamble({r, t});
  send_all(fd, p.data(), p.size());
}

// Writes on every fd until none takes a byte more for a while.
void stall(const std::vector<int>& fds) {
  static std::vector<uint8_t> junk(1 << 20, 0x5A);
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int quiet_rounds = 0;
  while (quiet_rounds < 3) {
    size_t moved = 0;
    for (int fd : fds) {
      for (;;) {
        ssize_t w = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        moved += static_cast<size_t>(w);
      }
    }
    quiet_rounds = moved == 0 ? quiet_rounds + 1 : 0;
    std::this_thread::sleep_for(200ms);
  }
}

struct Case {
  const char* name;
  const char* unit;
  // Builds count units against the relay at port; gives the client fds.
  std::function<std::vector<int>(vorna::relay::RelayServer&, uint16_t, size_t)> build;
};

std::vector<int> park(vorna::relay::RelayServer& s, uint16_t port, size_t n, size_t send_bytes) {
  std::vector<int> fds;
  std::vector<uint8_t> extra(send_bytes, 0x16);
  for (size_t i = 0; i < n; ++i) {
    int fd = connect_to(port);
    preamble(fd, Role::Listener, token_of(i, 1));
    if (!extra.empty()) send_all(fd, extra.data(), extra.size());
    fds.push_back(fd);
  }
  await([&] { return s.stats().parked >= n; }, "parked");
  std::this_thread::sleep_for(300ms);
  return fds;
}

// Joined pairs; writers says which sides then stall: 0 none, 1 the listener, 2 both.
std::vector<int> pairs(vorna::relay::RelayServer& s, uint16_t port, size_t n, int writers) {
  std::vector<int> fds, stalled;
  for (size_t i = 0; i < n; ++i) {
    const Token t = token_of(i, 2);
    int l = connect_to(port);
    preamble(l, Role::Listener, t);
    await([&] { return s.waiting(t, Role::Listener) != 0; }, "parked");
    int d = connect_to(port);
    preamble(d, Role::Dialler, t);
    fds.push_back(l);
    fds.push_back(d);
    if (writers >= 1) stalled.push_back(l);
    if (writers >= 2) stalled.push_back(d);
  }
  await([&] { return s.stats().active_pairs >= n; }, "joined");
  stall(stalled);
  return fds;
}

void run_case(const Case& c, size_t count, size_t buffer, std::optional<size_t> budget) {
  vorna::relay::RelayOptions o;
  o.address = "127.0.0.1";
  o.log = vorna::relay::LogLevel::Quiet;
  if (buffer) o.buffer_size = buffer;
  if (budget) o.buffer_budget = *budget;
  o.max_parked_per_source = o.max_parked_total;
  o.max_held_per_source = o.max_held_total;
  o.max_pending_per_source = o.max_pending;
  o.max_connections_per_source = o.max_connections;
  vorna::rt::Runtime rt(2, 1);
  auto server = vorna::relay::RelayServer::start(rt.executor(), o);
  if (!server) throw std::runtime_error(server.error().text);
  const uint16_t port = (*server)->local_endpoint().port();
  std::this_thread::sleep_for(100ms);
  const long rss0 = rss_kib();
  const long tcp0 = tcp_mem_pages();
  auto fds = c.build(**server, port, count);
  const long rss1 = rss_kib();
  const long tcp1 = tcp_mem_pages();
  const double page_kib = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
  std::printf("%-44s %6zu %-5s  relay RSS %+8.1f MiB = %7.1f KiB per %-5s  kernel TCP %7.1f KiB per %s\n",
              c.name, count, c.unit, (rss1 - rss0) / 1024.0, double(rss1 - rss0) / double(count), c.unit,
              double(tcp1 - tcp0) * page_kib / double(count), c.unit);
  std::fflush(stdout);
  for (int fd : fds) ::close(fd);
  (*server)->stop();
  rt.block_on((*server)->wait_stopped());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const size_t buffer = argc > 2 ? std::strtoull(argv[2], nullptr, 10) << 10 : 0;
  const size_t sent = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16) << 10;
  std::optional<size_t> budget;
  if (argc > 4) budget = std::strtoull(argv[4], nullptr, 10) << 20;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 4 * count + 64) {
    std::fprintf(stderr, "bench_relay_memory: %zu pairs need %zu descriptors, the limit is %llu\n", count,
                 4 * count + 64, static_cast<unsigned long long>(nofile.rlim_cur));
    return 1;
  }
  const Case cases[] = {
      {"parked listener, silent", "conn",
       [](auto& s, uint16_t p, size_t n) { return park(s, p, n, 0); }},
      {"parked listener that sent SENT_KIB", "conn",
       [sent](auto& s, uint16_t p, size_t n) { return park(s, p, n, sent); }},
      {"joined pair, idle", "pair", [](auto& s, uint16_t p, size_t n) { return pairs(s, p, n, 0); }},
      {"joined pair, dialler never reads", "pair",
       [](auto& s, uint16_t p, size_t n) { return pairs(s, p, n, 1); }},
      {"joined pair, neither side reads", "pair",
       [](auto& s, uint16_t p, size_t n) { return pairs(s, p, n, 2); }},
  };
  for (const auto& c : cases) {
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        run_case(c, count, buffer, budget);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", c.name, e.what());
        std::_Exit(1);
      }
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
