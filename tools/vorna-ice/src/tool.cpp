#include "vorna/icetool/tool.hpp"

#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include <vorna/base/bytes.hpp>
#include <vorna/base/text.hpp>
#include <vorna/crypto/blake3.hpp>
#include <vorna/crypto/secure.hpp>
#include <vorna/nat/candidate_exchange.hpp>
#include <vorna/nat/link_quic.hpp>
#include <vorna/nat/relay_link.hpp>
#include <vorna/rt/rt.hpp>
#include <vorna/signal/session.hpp>
#include <vorna/transport/checked_stream.hpp>
#include <vorna/transport/quic/config.hpp>
#include <vorna/transport/quic/udp.hpp>
#include <vorna/transport/trust/cert.hpp>

#include "vorna/base/bytes.hpp"

namespace vorna::icetool {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

constexpr const char* kUsage =
    "usage: vorna-ice --signal URL --code CODE --role send|recv [options]\n"
    "\n"
    "Joins the room CODE on the signaling server at URL, waits for the peer, sets up a path to\n"
    "it (ICE with the given STUN and TURN servers, falling back to the signaling relay) and\n"
    "prints, on stdout:\n"
    "  ready route=ice|turn|relay local=ADDR|- remote=ADDR|- ms=MILLISECONDS\n"
    "  sas DIGITS\n"
    "then runs QUIC over the path: the sending side sends the bytes with their BLAKE3 on one\n"
    "stream and prints \"sent N bytes blake3 ok\", the receiving side checks them and prints\n"
    "\"received N bytes blake3 ok\".\n"
    "\n"
    "  --stun URL                 stun:host[:port]\n"
    "  --turn URL,USER,CRED       a TURN server (repeatable); turn:host[:port][?transport=udp|tcp]\n"
    "  --relay-only               only the signaling relay, no ICE\n"
    "  --no-fallback              no signaling relay when ICE finds no path\n"
    "  --relay-candidates-only    only TURN relay candidates (when a TURN server is given)\n"
    "  --bytes N                  bytes to send (default 1048576)\n"
    "  --timeout S                give up after S seconds (default 60)\n"
    "  --compare-udp PORT         then the same stream over QUIC on plain UDP to the peer's address\n"
    "                             on PORT; the receiving side prints \"goodput path=ice|udp mbit=R\"\n"
    "  --help                     this text\n"
    "\n"
    "Exit status: 0 on success, 1 with one error line on stderr, 2 for a usage error.\n"
    "Environment: VORNA_ICE_DISCONNECTED_MS, VORNA_ICE_FAILED_MS, VORNA_FORCE_RELAY_FALLBACK.\n";

std::optional<uint64_t> number(std::string_view s) { return digits_value(s); }

void out_line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string endpoint_text(const std::optional<udp::endpoint>& e) {
  if (!e) return "-";
  const std::string a = e->address().to_string();
  return (e->address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e->port());
}

std::string route_of(const nat::NatConnection& c) {
  if (c.via_turn) return "turn";
  if (c.relayed) return "relay";
  return "ice";
}

rt::Task<Result<void>> send_checked(transport::QuicConnection& conn, uint64_t size) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await conn.open_bi());
  co_return co_await transport::send_checked_stream(std::move(s), size);
}

rt::Task<Result<uint64_t>> receive_checked(transport::QuicConnection& conn) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await conn.accept_bi());
  co_return co_await transport::receive_checked_stream(std::move(s));
}

void goodput_line(const char* path, uint64_t bytes, std::chrono::steady_clock::duration took) {
  const double s = std::chrono::duration<double>(took).count();
  char line[96];
  std::snprintf(line, sizeof line, "goodput path=%s mbit=%.1f", path, s > 0 ? double(bytes) * 8 / s / 1e6 : 0.0);
  out_line(line);
}

// The comparison run: the receiving side listens on the port (bound before the first stream
// ends, so the sender's dial finds it), the sending side dials the peer's address there.
struct PlainUdp {
  std::shared_ptr<transport::QuicEndpoint> endpoint;
};

rt::Task<Result<PlainUdp>> plain_udp_listener(uint16_t port, const transport::SessionCert& cert, std::string_view peer_fp) {
  const auto ex = co_await boost::asio::this_coro::executor;
  VORNA_CO_TRY_ASSIGN(transport::QuicServerConfig cfg, transport::peer_quic_server_config(cert, bytes_of(peer_fp)));
  auto socket = transport::udp_socket_any(ex, port);
  if (!socket) co_return fail(socket.error().kind, "UDP socket: " + socket.error().text);
  VORNA_CO_TRY_ASSIGN(auto ep, transport::quic_endpoint_on(std::move(*socket), std::move(cfg)));
  co_return PlainUdp{ep};
}

rt::Task<Result<void>> plain_udp_receive(PlainUdp& plain) {
  auto conn = co_await plain.endpoint->accept();
  if (!conn) co_return fail("plain UDP: the endpoint closed");
  VORNA_CO_CHECK(co_await conn->established());
  const auto start = std::chrono::steady_clock::now();
  VORNA_CO_TRY_ASSIGN(uint64_t n, co_await receive_checked(*conn));
  goodput_line("udp", n, std::chrono::steady_clock::now() - start);
  (void)co_await rt::select_timeout(10s, conn->closed());
  co_return Result<void>{};
}

rt::Task<Result<void>> plain_udp_send(udp::endpoint peer, const transport::SessionCert& cert, std::string_view peer_fp,
                                      uint64_t bytes) {
  const auto ex = co_await boost::asio::this_coro::executor;
  VORNA_CO_TRY_ASSIGN(transport::QuicClientConfig cfg, transport::peer_quic_client_config(cert, bytes_of(peer_fp)));
  auto socket = transport::udp_socket_any(ex, 0);
  if (!socket) co_return fail(socket.error().kind, "UDP socket: " + socket.error().text);
  VORNA_CO_TRY_ASSIGN(auto ep, transport::quic_endpoint_on(std::move(*socket), std::nullopt));
  VORNA_CO_TRY_ASSIGN(auto conn, co_await ep->dial(cfg, peer, "vorna"));
  VORNA_CO_CHECK(co_await send_checked(*conn, bytes));
  conn->close(0, "done");
  co_await conn->closed();
  co_return Result<void>{};
}

rt::Task<Result<void>> wait_peer_joined(signal::SignalClient& c) {
  std::vector<signal::SignalEvent> other;
  for (;;) {
    auto e = co_await c.recv();
    if (!e) co_return fail("signaling closed before the peer joined");
    if (e->is<signal::SignalEvent::PeerJoined>()) break;
    other.push_back(std::move(*e));
  }
  c.put_back(std::move(other));
  co_return Result<void>{};
}

rt::Task<Result<void>> session(const Options& o) {
  VORNA_CO_TRY_ASSIGN(transport::SessionCert cert, transport::generate_self_signed_cert());
  auto joined = co_await signal::signal_connect(o.signal_url, o.code,
                                                o.sending ? signal::SignalRole::Sender : signal::SignalRole::Receiver, false);
  if (!joined) co_return fail(joined.error());
  auto client = std::make_shared<signal::SignalClient>(std::move(*joined));
  VORNA_CO_CHECK(co_await wait_peer_joined(*client));

  nat::IceConnectRequest req;
  req.signal = client;
  req.local_fingerprint = cert.fingerprint;
  req.stun_url = o.stun_url;
  req.turn_servers = o.turn_servers;
  req.answering = o.sending;
  req.relay_only = o.relay_only;
  req.relay_fallback = o.fallback;
  req.relay_candidates_only = o.relay_candidates_only;
  const auto start = std::chrono::steady_clock::now();
  VORNA_CO_TRY_ASSIGN(nat::NatConnection nat, co_await nat::ice_connect(std::move(req)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  out_line("ready route=" + route_of(nat) + " local=" + endpoint_text(nat.local_addr) +
           " remote=" + endpoint_text(nat.remote_addr) + " ms=" + std::to_string(ms.count()));
  out_line("sas " + nat::sas_digits(nat.sas));

  std::optional<PlainUdp> plain;
  if (o.compare_udp_port && !o.sending) {
    VORNA_CO_TRY_ASSIGN(PlainUdp p, co_await plain_udp_listener(*o.compare_udp_port, cert, nat.peer_fingerprint));
    plain = std::move(p);
  }
  // The receiving side offered, so it dials.
  VORNA_CO_TRY_ASSIGN(nat::LinkQuic quic, co_await nat::quic_over_link(nat.link, cert, nat.peer_fingerprint, !o.sending));
  if (o.sending) {
    VORNA_CO_CHECK(co_await send_checked(*quic.connection, o.bytes));
    out_line("sent " + std::to_string(o.bytes) + " bytes blake3 ok");
    quic.connection->close(0, "done");
    co_await quic.connection->closed();
    if (o.compare_udp_port) {
      if (!nat.remote_addr) co_return fail("--compare-udp needs a direct path");
      const udp::endpoint peer(nat.remote_addr->address(), *o.compare_udp_port);
      VORNA_CO_CHECK(co_await plain_udp_send(peer, cert, nat.peer_fingerprint, o.bytes));
    }
  } else {
    const auto start = std::chrono::steady_clock::now();
    VORNA_CO_TRY_ASSIGN(uint64_t n, co_await receive_checked(*quic.connection));
    const auto took = std::chrono::steady_clock::now() - start;
    out_line("received " + std::to_string(n) + " bytes blake3 ok");
    if (plain) goodput_line("ice", n, took);
    // The sending side closes once it has the verdict (and reports whether it came); a close
    // lost on the way costs no more than this wait.
    (void)co_await rt::select_timeout(10s, quic.connection->closed());
    if (plain) VORNA_CO_CHECK(co_await plain_udp_receive(*plain));
  }
  co_return Result<void>{};
}

}  // namespace

std::string usage_text() { return kUsage; }

Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options o;
  bool role = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return fail(std::string(a) + " needs a value");
      return args[++i];
    };
    if (a == "--help") {
      o.help = true;
    } else if (a == "--signal") {
      o.signal_url = std::string(VORNA_TRY(value()));
    } else if (a == "--code") {
      o.code = std::string(VORNA_TRY(value()));
    } else if (a == "--role") {
      const std::string_view r = VORNA_TRY(value());
      if (r != "send" && r != "recv") return fail("--role is send or recv");
      o.sending = r == "send";
      role = true;
    } else if (a == "--stun") {
      o.stun_url = std::string(VORNA_TRY(value()));
    } else if (a == "--turn") {
      const std::string_view t = VORNA_TRY(value());
      const size_t c1 = t.find(',');
      const size_t c2 = c1 == std::string_view::npos ? c1 : t.find(',', c1 + 1);
      if (c2 == std::string_view::npos || t.find(',', c2 + 1) != std::string_view::npos)
        return fail("--turn is URL,USER,CREDENTIAL");
      o.turn_servers.push_back({std::string(t.substr(0, c1)), std::string(t.substr(c1 + 1, c2 - c1 - 1)),
                                std::string(t.substr(c2 + 1))});
    } else if (a == "--relay-only") {
      o.relay_only = true;
    } else if (a == "--no-fallback") {
      o.fallback = false;
    } else if (a == "--relay-candidates-only") {
      o.relay_candidates_only = true;
    } else if (a == "--bytes") {
      auto n = number(VORNA_TRY(value()));
      if (!n) return fail("--bytes takes a number");
      o.bytes = *n;
    } else if (a == "--compare-udp") {
      auto n = number(VORNA_TRY(value()));
      if (!n || *n == 0 || *n > 65535) return fail("--compare-udp takes a port");
      o.compare_udp_port = uint16_t(*n);
    } else if (a == "--timeout") {
      auto n = number(VORNA_TRY(value()));
      if (!n || *n == 0) return fail("--timeout takes a number of seconds above 0");
      o.timeout = std::chrono::seconds(*n);
    } else {
      return fail("unknown option " + std::string(a));
    }
  }
  if (o.help) return o;
  if (o.signal_url.empty() || o.code.empty() || !role) return fail("--signal, --code and --role are required");
  return o;
}

int run(const Options& o) {
  rt::Runtime runtime(2, 2);
  auto r = runtime.block_on(rt::with_timeout(o.timeout, session(o),
                                             "timed out after " + std::to_string(o.timeout.count()) + " s"));
  if (!r) {
    // Texts may carry what the peer or the server chose.
    std::fprintf(stderr, "vorna-ice: %s\n", nat::clean_peer_text(r.error().text).c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace vorna::icetool
