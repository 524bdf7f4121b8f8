// Time to an established session per road in the NAT lab, beside a bare TLS 1.3 connect
// (libssl, TCP connect plus handshake) between the same two hosts over the same links, in one
// run; and the auto ladder falling through to the WS relay (UDP, and TCP to coturn and to the
// rendezvous relay, dropped) against the sum of its rung budgets plus 10 %.
//
// Each round starts vorna-session --timing on both hosts (the receiver first, the sender once
// the receiver is in its room) and reads when each side began its connect and when it had its
// link: the session stood at the later end, counted from the later start. The bare connects
// go from the sender's host to the receiver's (through a TCP port forward of the receiver's
// router when it sits behind NAT).
//
//   bench_session [--rounds N] [--tls-rounds N] [--ladder-rounds N] [--delay MS] [--only NAME,...]
//
// --delay adds MS each way between every site and the internet (the round trip between two
// NATed hosts grows by 4 x MS). Exit status 3 when a goal is missed.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/natlab_blocks.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::ChildProcess;
using vorna::testsupport::Nat;
using vorna::testsupport::NatLab;
using vorna::testsupport::NatLabSpec;
using vorna::testsupport::NatSite;

constexpr uint16_t kTlsPort = 9555;
constexpr double kRungPauseMs = 2000;  // the walk's fixed pause before every rung but the first

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_session: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------- bare TLS connects

struct SslCtx {
  SSL_CTX* ctx = nullptr;
  explicit SslCtx(SSL_CTX* c) : ctx(c) {
    if (!c) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  }
  ~SslCtx() { SSL_CTX_free(ctx); }
};

// A TLS 1.3 server on kTlsPort in a host's namespace: accepts, finishes the handshake, waits
// for the client to close.
class TlsServer {
 public:
  TlsServer(const NatLab& lab, const std::string& host) : ctx_(SSL_CTX_new(TLS_server_method())) {
    auto cert = vorna::transport::generate_self_signed_cert();
    if (!cert) die(cert.error().text);
    if (SSL_CTX_use_certificate_ASN1(ctx_.ctx, int(cert->cert_der.size()), cert->cert_der.data()) != 1)
      die("server certificate");
    const unsigned char* k = cert->key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, long(cert->key_der.size()));
    if (!key || SSL_CTX_use_PrivateKey(ctx_.ctx, key) != 1) die("server key");
    EVP_PKEY_free(key);
    fd_ = lab.in(host, [] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kTlsPort);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
      return fd;
    });
    if (fd_ < 0) die("tls listener in " + host);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* s = SSL_new(ctx_.ctx);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        char b[64];
        while (SSL_read(s, b, sizeof b) > 0) {
        }
      }
      SSL_free(s);
      ::close(c);
    }
  }
  SslCtx ctx_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Milliseconds of N connects from `from` to ip:kTlsPort, each TCP connect plus TLS handshake.
std::vector<double> tls_connects(const NatLab& lab, const std::string& from, const std::string& ip, int n) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const int fd = lab.in(from, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTlsPort);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto t0 = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("tls connect to " + ip + " from " + from);
    SSL* s = SSL_new(ctx.ctx);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) != 1) die("tls handshake with " + ip);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    SSL_shutdown(s);
    SSL_free(s);
    ::close(fd);
  }
  return ms;
}

// ---------------------------------------------------------------- one session

struct Side {
  std::string route, rungs;
  int64_t start_us = 0, end_us = 0;
  std::string phases;  // "ice=12 https=8001"
};

std::optional<Side> parse_side(const std::string& out) {
  Side s;
  std::istringstream in(out);
  bool timing = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("route ", 0) == 0 && s.route.empty()) s.route = l.substr(6);
    else if (l.rfind("rungs ", 0) == 0 && s.rungs.empty()) s.rungs = l.substr(6);
    else if (l.rfind("timing ", 0) == 0 && !timing) {
      std::istringstream t(l.substr(7));
      t >> s.start_us >> s.end_us;
      std::getline(t, s.phases);
      if (!s.phases.empty() && s.phases[0] == ' ') s.phases.erase(0, 1);
      timing = true;
    }
  }
  if (!timing) return std::nullopt;
  return s;
}

struct Road {
  std::string name;
  const NatLab* lab;
  std::string send, recv;
  std::vector<std::string> args, env;
  std::string route;
  std::string tls_to;  // the receiver's address as the sender reaches it
  bool in_room;        // the receiver waits in a signaling room (not the LAN road)
};

struct Round {
  double ms = 0;
  Side sender;
};

std::optional<Round> one_session(const Road& road, const std::string& code, const std::filesystem::path& dir) {
  const NatLab& lab = *road.lab;
  auto args = [&](const char* role) {
    std::vector<std::string> a = {VORNA_SESSION_TOOL, "--code", code, "--role", role, "--timing", "--bytes", "1000",
                                  "--timeout", "180"};
    if (road.in_room) a.insert(a.begin() + 1, {"--signal", lab.signal_url()});
    a.insert(a.end(), road.args.begin(), road.args.end());
    return a;
  };
  auto opts = [&](const std::string& name) {
    auto o = vorna::testsupport::output_files(dir, name);
    o.exit_wait = 300s;
    return o;
  };
  std::vector<std::string> env = lab.client_env();
  env.insert(env.end(), road.env.begin(), road.env.end());
  auto recv = lab.run(road.recv, args("recv"), opts(code + "-recv"), env);
  if (road.in_room) {
    // The sender comes once the receiver waits in the room, as a user would.
    const bool joined = vorna::testsupport::eventually([&] {
      auto st = lab.signal_control("GET", "/_test/state");
      return st && st->body.find("\"" + code + "\"") != std::string::npos;
    });
    if (!joined) die("the receiver of " + code + " never joined its room\n" + recv->transcript());
  }
  auto send = lab.run(road.send, args("send"), opts(code + "-send"), env);
  const auto rs = send->wait_exit_code(), rr = recv->wait_exit_code();
  auto s = parse_side(send->out()), r = parse_side(recv->out());
  if (rs != 0 || rr != 0 || !s || !r) {
    std::fprintf(stderr, "bench_session: %s failed\n%s\n%s\n", code.c_str(), send->transcript().c_str(),
                 recv->transcript().c_str());
    return std::nullopt;
  }
  if (s->route != road.route || r->route != road.route)
    std::fprintf(stderr, "bench_session: %s: route %s / %s, expected %s\n", code.c_str(), s->route.c_str(),
                 r->route.c_str(), road.route.c_str());
  Round out;
  out.ms = double(std::max(s->end_us, r->end_us) - std::max(s->start_us, r->start_us)) / 1000.0;
  out.sender = *s;
  return out;
}

struct Figures {
  double session_ms = 0, tls_ms = 0;
  int wrong_routes = 0;
};

Figures bench_road(const Road& road, int rounds, int tls_rounds, const std::filesystem::path& dir) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < rounds; ++i) {
    std::string code = road.name + "-R" + std::to_string(i) + "-K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
    std::replace(code.begin(), code.end(), ' ', '-');
    auto r = one_session(road, code, dir);
    if (!r) die(road.name + ": a round failed");
    if (r->sender.route != road.route) ++f.wrong_routes;
    std::printf("  %-16s round %d: %8.1f ms  route %s  rungs %s  (%s)\n", road.name.c_str(), i + 1, r->ms,
                r->sender.route.c_str(), r->sender.rungs.c_str(), r->sender.phases.c_str());
    std::fflush(stdout);
    ms.push_back(r->ms);
  }
  f.session_ms = median(ms);
  if (tls_rounds > 0 && !road.tls_to.empty()) {
    TlsServer server(*road.lab, road.recv);
    f.tls_ms = median(tls_connects(*road.lab, road.send, road.tls_to, tls_rounds));
  }
  return f;
}

std::unique_ptr<NatLab> make_lab(NatLabSpec spec) {
  std::string why;
  if (!NatLab::available(spec, &why)) die("no NAT lab here: " + why);
  auto lab = NatLab::create(std::move(spec));
  if (!lab) die(lab.error().text);
  return std::move(*lab);
}

void forward(const NatLab& lab, const std::string& site) {
  if (auto r = vorna::testsupport::natlab_port_forward(lab, site, kTlsPort, lab.address(site)); !r) die(r.error().text);
}

// Drops TCP to the rendezvous relay's and to coturn's port (TURN over TCP) in a site's router.
void block_relay_ports(const NatLab& lab, const std::string& site) {
  auto r = vorna::testsupport::natlab_detail::ns_batch(lab.router_ns(site), "nft -f -",
                                                       "table ip bench_block {\n"
                                                       "  chain relay_port {\n"
                                                       "    type filter hook forward priority -10; policy accept;\n"
                                                       "    tcp dport { " + std::to_string(lab.relay_port()) + ", " +
                                                           std::to_string(lab.turn_port()) + " } drop\n"
                                                       "  }\n"
                                                       "}\n");
  if (!r) die(r.error().text);
}

// Whether NAME is in the comma-separated list (an empty list holds every name).
bool selected(const std::string& list, const std::string& name) {
  return list.empty() || ("," + list + ",").find("," + name + ",") != std::string::npos;
}

uint64_t env_ms(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, tls_rounds = 20, ladder_rounds = 3;
  std::chrono::milliseconds delay{0};
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--tls-rounds") tls_rounds = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--ladder-rounds") ladder_rounds = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--delay") delay = std::chrono::milliseconds(std::max(0, std::atoi(argv[i + 1])));
    else if (a == "--only") only = argv[i + 1];
    else die("unknown option " + a);
  }
  ::signal(SIGPIPE, SIG_IGN);  // a bare connect's peer may close first
  vorna::testsupport::TempDir dir("bench-session");

  // A flat LAN behind one router, and five NATed sites with coturn and the rendezvous relay.
  auto flat = make_lab({.sites = {{"lan", Nat::PortRestricted, 2, delay}}, .turn = true, .signal = true});
  auto nat = make_lab({.sites = {{"a", Nat::PortRestricted, 1, delay},
                                 {"b", Nat::PortRestricted, 1, delay},
                                 {"s", Nat::Symmetric, 1, delay},
                                 {"u", Nat::UdpBlocked, 1, delay},
                                 {"v", Nat::UdpBlocked, 1, delay}},
                       .turn = true,
                       .signal = true,
                       .relay = true});
  for (const char* site : {"b", "s", "v"}) forward(*nat, site);

  const std::vector<Road> roads = {
      // coturn as the STUN server only, and then with TURN as well: libnice's regular
      // nomination takes the best pair valid once two are, which is now and then a relayed one.
      {"ice-direct", nat.get(), "a", "b", {}, {"VORNA_TURN_URL="}, "quic-direct", nat->public_address("b"), true},
      {"ice-direct-turn", nat.get(), "a", "b", {}, {}, "quic-direct", nat->public_address("b"), true},
      {"ice-turn", nat.get(), "a", "s", {}, {}, "quic-turn", nat->public_address("s"), true},
      // A STUN host the lab's resolver does not know: ICE on the host candidates alone.
      {"ice-lan-no-stun", flat.get(), "lan-1", "lan-2", {}, {"VORNA_STUN_URL=stun:stun.vorna-test.invalid",
       "VORNA_TURN_URL="}, "quic-direct", flat->address("lan-2"), true},
      {"https-direct", flat.get(), "lan-1", "lan-2", {"--transport", "https"}, {}, "https-direct",
       flat->address("lan-2"), true},
      {"https-relay", nat.get(), "u", "v", {"--transport", "https", "--policy", "relay"}, {}, "https-relay",
       nat->public_address("v"), true},
      {"ws-relay", nat.get(), "u", "v", {"--policy", "relay"}, {}, "ws-relay", nat->public_address("v"), true},
      {"lan", flat.get(), "lan-1", "lan-2", {"--lan"}, {}, "quic-direct", flat->address("lan-2"), false},
  };
  std::printf("bench_session: %d rounds per road, %d bare TLS connects, link delay %lld ms each way\n", rounds,
              tls_rounds, static_cast<long long>(delay.count()));
  std::map<std::string, Figures> figs;
  for (const Road& road : roads) {
    if (!selected(only, road.name)) continue;
    figs[road.name] = bench_road(road, rounds, tls_rounds, dir.path());
  }

  bool missed = false;
  std::printf("\n%-16s %12s %12s %8s\n", "road", "session ms", "bare TLS ms", "ratio");
  for (const Road& road : roads) {
    auto it = figs.find(road.name);
    if (it == figs.end()) continue;
    const Figures& f = it->second;
    std::printf("%-16s %12.1f %12.1f %8.1f%s\n", road.name.c_str(), f.session_ms, f.tls_ms,
                f.tls_ms > 0 ? f.session_ms / f.tls_ms : 0,
                f.wrong_routes ? ("  (" + std::to_string(f.wrong_routes) + " round(s) on another route)").c_str() : "");
    if (road.name == "ice-lan-no-stun") {
      const bool ok = f.session_ms < 200 && f.wrong_routes == 0;
      std::printf("  goal: QUIC over the LAN's host candidates under 200 ms: %s\n", ok ? "met" : "MISSED");
      missed |= !ok;
    }
    if (road.name == "ice-direct" || road.name == "https-direct") {
      const bool ok = f.session_ms < 1000 && f.wrong_routes == 0;
      std::printf("  goal: an established direct session under 1000 ms: %s\n", ok ? "met" : "MISSED");
      missed |= !ok;
    }
  }

  // The auto ladder with UDP dropped (sites u and v), and TCP to coturn and to the rendezvous
  // relay dropped too: every rung but the last fails, each within its budget.
  if (ladder_rounds > 0 && selected(only, "ladder")) {
    block_relay_ports(*nat, "u");
    block_relay_ports(*nat, "v");
    const uint64_t ice_ms = env_ms("VORNA_ICE_FAILED_MS", 13000);
    const uint64_t https_ms = env_ms("VORNA_AUTO_HTTPS_BUDGET_MS", 8000);
    Road ladder{"ladder", nat.get(), "u", "v", {}, {}, "ws-relay", "", true};
    Figures f = bench_road(ladder, ladder_rounds, 0, dir.path());
    const double ws = figs.count("ws-relay") ? figs["ws-relay"].session_ms : 0;
    const double sum = double(ice_ms) + 2.0 * double(https_ms) + 3 * kRungPauseMs + ws;
    std::printf("\nauto ladder to the WS relay: %.1f ms (median); budgets: ICE %llu + HTTPS direct %llu + HTTPS relay "
                "%llu + 3 pauses of %.0f + the WS relay's own %.1f = %.1f ms; limit +10 %% = %.1f ms; ratio %.2f\n",
                f.session_ms, static_cast<unsigned long long>(ice_ms), static_cast<unsigned long long>(https_ms),
                static_cast<unsigned long long>(https_ms), kRungPauseMs, ws, sum, sum * 1.1, f.session_ms / sum);
    const bool ok = f.session_ms <= sum * 1.1 && f.wrong_routes == 0;
    std::printf("  goal: within the sum of the rung budgets plus 10 %%: %s\n", ok ? "met" : "MISSED");
    missed |= !ok;
  }
  return missed ? 3 : 0;
}
