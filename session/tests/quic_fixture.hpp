#pragma once
// Fixtures of the QUIC road's tests: a datagram link pair in memory that the test can cut (the
// ICE link under a PacketSocket), a QUIC connection over it made with the ICE configurations,
// and a BLAKE3-checked transfer of several streams over a pair of PeerConns.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "vorna/crypto/blake3.hpp"
#include "vorna/nat/datagram_link.hpp"
#include "vorna/nat/packet_socket.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/quic_config.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::session::test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Bounds that only a hang reaches.
inline constexpr auto kHang = 60s;

// One end of a pair of in-memory datagram links; cut() ends both directions.
class PipeLink final : public nat::DatagramLink {
 public:
  PipeLink(rt::Sender<Bytes> tx, rt::Receiver<Bytes> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
  rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto d = co_await rx_.recv();
    if (!d) co_return fail("link ended");
    const size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    co_return n;
  }
  rt::Task<Result<size_t>> send(std::span<const uint8_t> d) override {
    if (tx_.try_send(Bytes(d.begin(), d.end())) != rt::TrySend::Sent) co_return fail("link ended");
    co_return d.size();
  }
  void cut() {
    tx_.close();
    rx_.close();
  }

 private:
  rt::Sender<Bytes> tx_;
  rt::Receiver<Bytes> rx_;
};

struct LinkPair {
  std::shared_ptr<PipeLink> a, b;
  void cut() {
    a->cut();
    b->cut();
  }
};

inline LinkPair link_pair() {
  auto [a_tx, a_rx] = rt::unbounded_channel<Bytes>();
  auto [b_tx, b_rx] = rt::unbounded_channel<Bytes>();
  return {std::make_shared<PipeLink>(a_tx, b_rx), std::make_shared<PipeLink>(b_tx, a_rx)};
}

// One side of a QUIC connection over a PacketSocket.
struct IceSide {
  std::shared_ptr<nat::PacketSocket> socket;
  std::shared_ptr<transport::QuicEndpoint> endpoint;
  std::shared_ptr<transport::QuicConnection> conn;
};

struct IcePair {
  LinkPair links;
  IceSide dialler, acceptor;
};

// The dialler presents `d`, the acceptor `a`; each pins the other.
inline rt::Task<Result<IcePair>> ice_pair(const transport::SessionCert& d, const transport::SessionCert& a) {
  auto ex = co_await boost::asio::this_coro::executor;
  IcePair p;
  p.links = link_pair();
  p.dialler.socket = nat::PacketSocket::create(ex, p.links.a);
  p.acceptor.socket = nat::PacketSocket::create(ex, p.links.b);
  VORNA_CO_TRY_ASSIGN(auto scfg, ice_quic_server_config(a, d.fingerprint));
  VORNA_CO_TRY_ASSIGN(p.acceptor.endpoint, transport::QuicEndpoint::create(ex, p.acceptor.socket, {}, std::move(scfg)));
  VORNA_CO_TRY_ASSIGN(auto ccfg, ice_quic_client_config(d, a.fingerprint));
  VORNA_CO_TRY_ASSIGN(p.dialler.endpoint, transport::QuicEndpoint::create(ex, p.dialler.socket));
  VORNA_CO_TRY_ASSIGN(p.dialler.conn, p.dialler.endpoint->connect(ccfg, nat::ice_link_placeholder_addr(), "vorna"));
  p.acceptor.conn = co_await p.acceptor.endpoint->accept();
  if (!p.acceptor.conn) co_return fail("no incoming");
  VORNA_CO_CHECK(co_await p.acceptor.conn->established());
  VORNA_CO_CHECK(co_await p.dialler.conn->established());
  co_return p;
}

inline Bytes pattern(size_t n, uint64_t seed) { return testsupport::pattern_bytes(n, seed); }

inline std::string hex_of(const crypto::Blake3Hash& h) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

struct Moved {
  std::vector<std::string> sent, received;  // BLAKE3 of each stream, in stream order
};

// `streams` streams of `bytes` each from `from` (which opens) to `to` (which accepts); every
// stream's first 8 bytes carry its number so that arrival order does not matter.
inline rt::Task<Result<Moved>> move_streams(std::shared_ptr<transport::PeerConn> from, std::shared_ptr<transport::PeerConn> to,
                                            size_t streams, size_t bytes) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = [](std::shared_ptr<transport::PeerConn> to, size_t streams) -> rt::Task<Result<std::vector<std::string>>> {
    std::vector<std::string> got(streams);
    for (size_t i = 0; i < streams; ++i) {
      VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await to->accept_bi());
      Bytes all;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        VORNA_CO_TRY_ASSIGN(size_t n, co_await s.recv->read_some(buf));
        if (n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
      }
      if (all.size() < 8) co_return fail("short stream");
      const size_t index = all[0];
      if (index >= streams) co_return fail("bad stream number");
      got[index] = hex_of(crypto::blake3(all));
      Bytes ack{1};
      VORNA_CO_CHECK(co_await rt::write_all(*s.send, ack));
      VORNA_CO_CHECK(co_await s.send->finish());
    }
    co_return got;
  };
  auto read_task = rt::spawn(ex, reader(to, streams));
  Moved m;
  std::vector<transport::BiStream> open;
  for (size_t i = 0; i < streams; ++i) {
    VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await from->open_bi());
    Bytes data = pattern(bytes, 100 + i);
    std::fill(data.begin(), data.begin() + 8, uint8_t(0));
    data[0] = uint8_t(i);
    m.sent.push_back(hex_of(crypto::blake3(data)));
    VORNA_CO_CHECK(co_await rt::write_all(*s.send, data));
    VORNA_CO_CHECK(co_await s.send->finish());
    open.push_back(std::move(s));
  }
  for (auto& s : open) {  // the reader's one-byte answer: each stream arrived whole
    Bytes ack(1);
    VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, ack));
  }
  auto r = co_await read_task.join();
  if (!r) co_return fail(r.error());
  if (!*r) co_return fail(r->error());
  m.received = std::move(**r);
  co_return m;
}

}  // namespace vorna::session::test
