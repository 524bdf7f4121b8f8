// One side of a TLS-over-TCP session for the NAT-lab tests: joins the room on the signaling
// server, runs the HTTPS phase (direct or through the rendezvous relay), prints what the link
// is, then moves pattern bytes over it and prints their BLAKE3.
//
//   https-lab-peer --signal URL --code CODE --role send|recv [--relay] [--bytes N] [--seed S]
//
// Output lines: "route LABEL", "sas CODE", "native_ipv6 N", on the receiver "peer ADDRESS"
// (what its listener saw), then "sent HEX" or "received N HEX", and "done"; a failure prints
// "error: TEXT" on stderr and exits with 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "https_support.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_endpoints.hpp"
#include "vorna/session/https_path.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace {

using namespace vorna;

struct Args {
  std::string signal_url, code;
  bool sender = true, relay = false;
  size_t bytes = 1 << 20;
  uint64_t seed = 1;
};

std::string route_label(const session::SessionLink& l) {
  if (l.relayed) return "https-relay";
  return l.native_ipv6 == session::kNativeIpv6Yes ? "https-direct-v6" : "https-direct";
}

rt::Task<Result<void>> run_side(Args a) {
  auto cert = transport::generate_self_signed_cert();
  if (!cert) co_return fail(std::move(cert.error()));
  const auto role = a.sender ? signal::SignalRole::Sender : signal::SignalRole::Receiver;
  auto client = co_await signal::signal_connect(a.signal_url, a.code, role, false);
  if (!client) co_return fail(std::move(client.error()));
  auto s = std::make_shared<signal::SignalClient>(std::move(*client));
  std::vector<signal::SignalEvent> other;
  for (;;) {
    auto e = co_await s->recv();
    if (!e) co_return fail("signaling ended before the peer joined");
    if (e->is<signal::SignalEvent::PeerJoined>()) break;
    other.push_back(std::move(*e));
  }
  s->put_back(std::move(other));

  session::HttpsAttempt at;
  at.session = s;
  at.room = a.code;
  at.identity = std::make_shared<const transport::SessionCert>(std::move(*cert));
  at.signal_url = a.signal_url;
  at.phase.label = session::PhaseLabel{a.relay ? "https-relay" : "https", 1};
  at.role = a.sender ? session::kRoleSender : session::kRoleReceiver;
  at.via_relay = a.relay;
  auto link = co_await session::connect_https(std::move(at));
  if (!link) co_return fail(std::move(link.error()));
  std::cout << "route " << route_label(*link) << "\nsas " << link->sas << "\nnative_ipv6 " << int(link->native_ipv6)
            << "\n";
  if (auto* lanes = dynamic_cast<transport::LanePeerConn*>(link->conn.get()); lanes && lanes->peer_address())
    std::cout << "peer " << session::socket_address_text(*lanes->peer_address()) << "\n";
  std::cout.flush();
  if (a.sender) {
    auto sent = co_await session::test::send_pattern(*link->conn, a.bytes, a.seed);
    if (!sent) co_return fail(std::move(sent.error()));
    std::cout << "sent " << *sent << "\n";
  } else {
    auto got = co_await session::test::receive_pattern(*link->conn);
    if (!got) co_return fail(std::move(got.error()));
    std::cout << "received " << got->size << " " << got->blake3 << "\n";
  }
  link->conn->close(0, "transfer done");
  std::cout << "done" << std::endl;
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value of " << k << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--signal") a.signal_url = value();
    else if (k == "--code") a.code = value();
    else if (k == "--role") a.sender = value() == "send";
    else if (k == "--relay") a.relay = true;
    else if (k == "--bytes") a.bytes = std::stoull(value());
    else if (k == "--seed") a.seed = std::stoull(value());
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  rt::Runtime rt(2, 2);
  auto r = rt.block_on(run_side(a));
  if (!r) {
    std::cerr << "error: " << r.error().text << std::endl;
    return 1;
  }
  return 0;
}
