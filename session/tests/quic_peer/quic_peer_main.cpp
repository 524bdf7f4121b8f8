// One side of a QUIC-over-ICE session for the lab tests: joins the room, connects, prints the
// link's facts, then moves BLAKE3-checked streams over the link's connection.
//
//   quic_peer --signal URL --code CODE --role send|recv [--turn URL,USER,CRED]... [--bond ADDR]...
//             [--viz] [--no-fallback] [--turn-only] [--streams N] [--bytes N] [--occupy-mc-port]
//
// Lines on stdout: "link route=... relayed=0|1 turn=0|1 sas=DIGITS", "subflows N" (each side
// waits for the extra subflows it expects first, --expect-subflows N), one "stream I BLAKE3HEX" per stream, "done".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorna/base/env.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/quic_ice.hpp"
#include "vorna/session/turn_settings.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/transport/quic/bonded_peer_conn.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorna;

// The defaults describe a receiver of three streams that expects a single subflow. Both sides must
// be given the same number of streams, since receive_streams accepts exactly that many. The size
// matters to the sender alone: the receiver reads each stream to its end. The default size, 1 <<
// 20, is 1048576 bytes per stream.
struct Options {
  std::string signal_url, code;
  bool sending = false;
  std::vector<session::TurnServer> turn;
  std::vector<boost::asio::ip::address> bond;
  bool viz = false, no_fallback = false, turn_only = false, occupy = false;
  size_t streams = 3, bytes = 1 << 20;
  // Wait for this many live subflows: the sender before it sends; the receiver before it
  // receives, then reports the most it saw (the sender's close may end one before the report).
  size_t expect_subflows = 1;
  bool ice_only = false;       // make the datagram path, then never dial or accept
  std::optional<std::chrono::milliseconds> accept_wait;
};

// The endl flushes after each line, so a program reading this output through a pipe sees each line
// as it happens and not when a buffer fills.
void out(const std::string& line) {
  std::cout << line << std::endl;
}

// Two digits per byte, high half first: the byte 0x3f becomes "3f" and 0x05 becomes "05", so
// leading zeros are kept.
std::string hex_of(const crypto::Blake3Hash& h) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// The bytes of stream i: the test pattern of seed 100 + i with the stream number first.
std::vector<uint8_t> stream_bytes(size_t i, size_t n) {
  // The seed differs per stream, so equal sizes still give different contents. The overwritten
  // first byte tells the receiver which stream it holds, whatever order it accepts them in. It is
  // i modulo 256, so numbers are distinct for up to 256 streams. With n = 0 there is no first byte
  // to write, hence the test.
  auto v = testsupport::pattern_bytes(n, 100 + i);
  if (n) v[0] = uint8_t(i);
  return v;
}

// The relayed flag is looked at first: turn only tells two relayed routes apart, and native_ipv6
// only two direct ones. A direct link whose IPv6 state is anything but kNativeIpv6Yes counts as
// plain "quic-direct".
std::string route_of(const session::SessionLink& l) {
  if (l.relayed) return l.turn ? "quic-turn" : "ws-relay";
  return l.native_ipv6 == session::kNativeIpv6Yes ? "quic-direct-v6" : "quic-direct";
}

// A connection that is not bonded counts as one subflow, so the default expectation of 1 is met
// without waiting.
size_t live_subflows(const session::SessionLink& l) {
  if (auto b = std::dynamic_pointer_cast<transport::BondedPeerConn>(l.conn)) return transport::bonded_subflow_count(*b);
  return 1;
}

// Consumes the PeerJoined event and hands every event read before it back to the client in one go.
// The connect step that follows uses the same client, and without the put_back it would miss those
// early events.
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

// Writes the streams one after another, each finished before the next is opened, and only then
// collects the acknowledgements. Its return therefore means that the receiver has read every
// stream to the end.
rt::Task<Result<void>> send_streams(transport::PeerConn& conn, const Options& o) {
  std::vector<transport::BiStream> open;
  for (size_t i = 0; i < o.streams; ++i) {
    VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await conn.open_bi());
    const auto data = stream_bytes(i, o.bytes);
    VORNA_CO_CHECK(co_await rt::write_all(*s.send, data));
    // Ends the sending half only. The receiver sees this as a read of 0 bytes; the other half
    // stays open for the acknowledgement.
    VORNA_CO_CHECK(co_await s.send->finish());
    out("stream " + std::to_string(i) + " " + hex_of(crypto::blake3(data)));
    // Keeps the stream object alive until its acknowledgement has been read below.
    open.push_back(std::move(s));
  }
  // run closes the connection as soon as this function returns. Without waiting for one byte per
  // stream, that close could cut off data still on its way.
  for (auto& s : open) {
    std::vector<uint8_t> ack(1);
    VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, ack));
  }
  co_return Result<void>{};
}

// Takes the streams in the order they are accepted, so the number printed comes from the data and
// not from the loop counter n.
rt::Task<Result<void>> receive_streams(transport::PeerConn& conn, const Options& o) {
  for (size_t n = 0; n < o.streams; ++n) {
    VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await conn.accept_bi());
    std::vector<uint8_t> all, buf(65536);
    for (;;) {
      // Returns up to 65536 bytes at a time, and 0 once the sender has finished the stream.
      VORNA_CO_TRY_ASSIGN(size_t k, co_await s.recv->read_some(buf));
      if (k == 0) break;
      all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(k));
    }
    // all[0] is read next as the stream's number, which an empty stream does not have. A sender
    // started with --bytes 0 therefore ends in this error.
    if (all.empty()) co_return fail("empty stream");
    out("stream " + std::to_string(all[0]) + " " + hex_of(crypto::blake3(all)));
    // Sent only after the whole stream was read and hashed. The sender waits for the byte to
    // arrive and does not look at its value.
    std::vector<uint8_t> ack{1};
    VORNA_CO_CHECK(co_await rt::write_all(*s.send, ack));
    VORNA_CO_CHECK(co_await s.send->finish());
  }
  co_return Result<void>{};
}

// Both roles take the same steps up to the link: certificate, room, peer, connection, subflows.
// They part only for the transfer, where the sender closes the connection and the receiver waits
// for that close. Each failure returns early as an error, which main prints.
rt::Task<Result<void>> run(Options o) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Declared at function level so that the socket stays bound until run ends. Inside the if block
  // it would be closed again before the connection is made, and the port would be free.
  std::optional<boost::asio::ip::udp::socket> occupied;
  if (o.occupy) {
    auto s = transport::udp_socket_any(ex, session::mc_udp_port_from_env());
    if (!s) co_return fail("occupy: " + s.error().text);
    occupied = std::move(*s);
  }
  VORNA_CO_TRY_ASSIGN(transport::SessionCert cert, transport::generate_self_signed_cert());
  auto joined = co_await signal::signal_connect(o.signal_url, o.code,
                                                o.sending ? signal::SignalRole::Sender : signal::SignalRole::Receiver, false);
  if (!joined) co_return fail(joined.error());
  auto client = std::make_shared<signal::SignalClient>(std::move(*joined));
  VORNA_CO_CHECK(co_await wait_peer_joined(*client));

  if (o.ice_only) {
    nat::IceConnectRequest ice;
    ice.signal = client;
    ice.local_fingerprint = cert.fingerprint;
    ice.stun_url = session::stun_url_from_env();
    // The two sides need opposite values: the receiver answers and the sender does not.
    ice.answering = !o.sending;
    VORNA_CO_TRY_ASSIGN(nat::NatConnection nc, co_await nat::ice_connect(std::move(ice)));
    out("ice only sas=" + nat::sas_digits(nc.sas));
    co_await rt::sleep_for(15s);  // holds the path while the peer waits for a dial
    co_return Result<void>{};
  }
  session::QuicIceRequest req;
  req.room = session::JoinedRoom{client, o.code};
  req.bond_addrs = o.bond;
  req.turn_servers = o.turn;
  req.no_relay_fallback = o.no_fallback;
  req.vizezaradare = o.viz;
  req.turn_relay_only = o.turn_only;
  req.identity = std::make_shared<const transport::SessionCert>(cert);
  req.role = o.sending ? session::kRoleSender : session::kRoleReceiver;
  // Without the option, the limit that the request was created with stays in force.
  if (o.accept_wait) req.limits.accept_wait = *o.accept_wait;
  VORNA_CO_TRY_ASSIGN(session::SessionLink link, co_await session::connect_quic_ice(std::move(req)));
  out("link route=" + route_of(link) + " relayed=" + std::to_string(link.relayed) + " turn=" + std::to_string(link.turn) +
      " sas=" + link.sas);
  // The extra subflows grow in the background; wait (bounded by a hang) for those expected.
  const auto until = rt::deadline_after(60s);
  while (live_subflows(link) < o.expect_subflows && rt::Clock::now() < until) co_await rt::sleep_for(20ms);
  // Running out of the 60 seconds is not an error here: the side carries on and prints the count
  // it has reached.
  if (o.sending) {
    out("subflows " + std::to_string(live_subflows(link)));
    // This goes to stderr, apart from the result lines, and the run goes on to send either way.
    // When no close info is available it prints origin -1, code 0 and an empty reason.
    if (auto q = link.conn->quic_connection(); q && q->is_closed()) {
      const auto info = q->close_info();
      std::cerr << "subflow 0 closed: origin " << (info ? int(info->origin) : -1) << " code " << (info ? info->code : 0)
                << " reason " << (info ? info->reason : std::string()) << std::endl;
    }
    VORNA_CO_CHECK(co_await send_streams(*link.conn, o));
    // Only a bonded connection keeps byte counts per link. They are read after the transfer and
    // before the close.
    if (auto b = std::dynamic_pointer_cast<transport::BondedPeerConn>(link.conn))
      for (const auto& s : b->link_stats()) out("link-bytes " + s.label + " " + std::to_string(s.bytes));
    // Only the sender closes, once all acknowledgements are in; the receiver is waiting for this
    // in run.
    link.conn->close(0, "done");
  } else {
    // With an expectation above 1, the count is taken now and again after the transfer, and the
    // higher one is printed: 3 before and 2 after reports 3. Otherwise 0 leaves the later count to
    // decide.
    const size_t seen = o.expect_subflows > 1 ? live_subflows(link) : 0;
    VORNA_CO_CHECK(co_await receive_streams(*link.conn, o));
    out("subflows " + std::to_string(std::max(seen, live_subflows(link))));
    (void)co_await rt::select_timeout(20s, link.conn->closed());
  }
  // The receiver discards the result of its wait for the close, so it also gets here when no close
  // arrives within 20 seconds.
  out("done");
  co_return Result<void>{};
}

}  // namespace

// The exit status is 0 for a completed run, 1 for a run that failed or timed out, and 2 for an
// unknown option or a missing value.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves the loop's own index past it, so the loop does not read
    // the value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--signal") o.signal_url = value();
    else if (a == "--code") o.code = value();
    else if (a == "--role") o.sending = value() == "send";
    else if (a == "--turn") {
      // Splits at the first two commas only, so a credential may contain commas: "turn:h:1,u,p,q"
      // has them at 8 and 10 and gives "turn:h:1", "u" and "p,q".
      const std::string t = value();
      const size_t c1 = t.find(','), c2 = t.find(',', c1 + 1);
      o.turn.push_back({t.substr(0, c1), t.substr(c1 + 1, c2 - c1 - 1), t.substr(c2 + 1)});
    } else if (a == "--bond") o.bond.push_back(boost::asio::ip::make_address(value()));
    else if (a == "--viz") o.viz = true;
    else if (a == "--no-fallback") o.no_fallback = true;
    else if (a == "--turn-only") o.turn_only = true;
    else if (a == "--occupy-mc-port") o.occupy = true;
    else if (a == "--streams") o.streams = std::stoul(value());
    else if (a == "--bytes") o.bytes = std::stoul(value());
    else if (a == "--expect-subflows") o.expect_subflows = std::stoul(value());
    else if (a == "--ice-only") o.ice_only = true;
    else if (a == "--accept-wait-ms") o.accept_wait = std::chrono::milliseconds(std::stoul(value()));
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  rt::Runtime runtime(2, 2);
  // The 120 seconds cover the whole run, including the wait for the peer and for subflows. A
  // timeout comes back as an ordinary error and so ends with status 1.
  auto r = runtime.block_on(rt::with_timeout(120s, run(o), "quic peer: timed out"));
  if (!r) {
    std::cerr << "error: " << r.error().text << std::endl;
    return 1;
  }
  return 0;
}
