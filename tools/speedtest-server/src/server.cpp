/*
 * Runs the speed test server from start to stop: it makes two fresh certificates, binds the
 * sockets, prints one line with the ports and pins, and then waits on its plane threads. The
 * threads share one ServerState on run_server's stack, whose options, pins and ports are filled in
 * before the first thread starts. SIGTERM or SIGINT sets the stop flag in that state, and the
 * listeners are closed only after the threads have been joined.
 */
#include "vorna/speedtest_server/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "net.hpp"
#include "planes.hpp"

namespace vorna::speedtest_server {

namespace {

std::atomic<bool>* g_stop = nullptr;
void on_signal(int) {
  if (g_stop) g_stop->store(true);
}

int die(const std::string& what) {
  std::fprintf(stderr, "vorna-speedtest-server: %s\n", what.c_str());
  return 1;
}

}  // namespace

int run_server(const Options& opts) {
  ::signal(SIGPIPE, SIG_IGN);
  auto id = quic_peer::Identity::generate(quic_peer::KeyType::P256);
  // The second identity only lends its fingerprint, which the wrong-pin switch puts into the
  // document; no plane is given it.
  auto other = quic_peer::Identity::generate(quic_peer::KeyType::P256);
  if (!id || !other) return die("certificate: " + (id ? other.error().text : id.error().text));

  ServerState st;
  st.opts = opts;
  st.pin = id->fingerprint();
  st.other_pin = other->fingerprint();

  // TCP: the document, both TLS endpoints, and a port that refuses connections (bound, never
  // listening).
  auto http = listen_tcp(opts.listen), tcp = listen_tcp(opts.listen), tcp_alt = listen_tcp(opts.listen),
       dead = listen_tcp(opts.listen, false);
  if (!http || !tcp || !tcp_alt || !dead) return die(!http ? http.error().text : !tcp ? tcp.error().text : "bind");
  // UDP: both QUIC endpoints and one that refuses every handshake.
  auto quic = quic_peer::UdpSocket::bind(opts.listen, 0), quic_alt = quic_peer::UdpSocket::bind(opts.listen, 0),
       refuse = quic_peer::UdpSocket::bind(opts.listen, 0);
  if (!quic || !quic_alt || !refuse) return die("udp bind: " + (!quic ? quic.error().text : "failed"));
  // The values go in by position, in the order Ports declares its fields. All are uint16_t, so a
  // changed order would still compile and would swap the ports.
  st.ports = {local_port(*http), local_port(*tcp), local_port(*tcp_alt), local_port(*dead),
              quic->local().port(),  quic_alt->local().port(), refuse->local().port()};

  // The HTTP face over TLS, with the certificate given.
  std::optional<quic_peer::Identity> https_id;
  // Both optionals live outside the block because the HTTPS thread uses them by reference until it
  // is joined.
  std::optional<int> https;
  if (!opts.https_cert.empty()) {
    auto loaded = quic_peer::Identity::load(opts.https_cert, opts.https_key);
    if (!loaded) return die("https certificate: " + loaded.error().text);
    https_id = std::move(*loaded);
    auto l = listen_tcp(opts.listen);
    if (!l) return die(l.error().text);
    https = *l;
  }

  // Set before the handlers are installed, so that a signal arriving right after finds the flag.
  g_stop = &st.stop;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::vector<std::thread> threads;
  threads.emplace_back([&] { run_http(st, *http); });
  threads.emplace_back([&] { run_tls_plane(st, *tcp, *id, "tcp"); });
  threads.emplace_back([&] { run_tls_plane(st, *tcp_alt, *id, "tcpalt"); });
  threads.emplace_back([&] { run_quic_plane(st, *quic, *id, "quic", false); });
  threads.emplace_back([&] { run_quic_plane(st, *quic_alt, *id, "quicalt", false); });
  threads.emplace_back([&] { run_quic_plane(st, *refuse, *id, "quicrefuse", true); });
  if (https) threads.emplace_back([&] { run_http(st, *https, https_id->credentials()); });

  const Ports& p = st.ports;
  std::printf("listening http=%u tcp=%u tcpalt=%u tcpdead=%u quic=%u quicalt=%u quicrefuse=%u pin=%s otherpin=%s",
              p.http, p.tcp, p.tcp_alt, p.tcp_dead, p.quic, p.quic_alt, p.quic_refuse, st.pin.c_str(),
              st.other_pin.c_str());
  if (https) std::printf(" https=%u", local_port(*https));
  std::printf("\n");
  // A redirected stdout is fully buffered and the joins below block, so without the flush a parent
  // waiting for this line would not see it.
  std::fflush(stdout);

  for (auto& t : threads) t.join();
  // Closing waits for the joins, since the threads still poll these descriptors until they return.
  for (int fd : {*http, *tcp, *tcp_alt, *dead}) ::close(fd);
  if (https) ::close(*https);
  return 0;
}

}  // namespace vorna::speedtest_server
