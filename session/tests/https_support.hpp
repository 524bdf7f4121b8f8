#pragma once
// Test support of the TLS-over-TCP roads: BLAKE3-checked bytes over a PeerConn, and a plain
// TCP listener that accepts and hangs up at once (it answers a probe, never a TLS handshake).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/hex.hpp"
#include "vorna/base/result.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::session::test {

// Opens a stream, writes n pattern bytes, finishes it; the BLAKE3 hex of what was written.
inline rt::Task<Result<std::string>> send_pattern(transport::PeerConn& conn, size_t n, uint64_t seed) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream bi, co_await conn.open_bi());
  const std::vector<uint8_t> data = testsupport::pattern_bytes(n, seed);
  VORNA_CO_CHECK(co_await rt::write_all(*bi.send, data));
  VORNA_CO_CHECK(co_await bi.send->flush());
  VORNA_CO_CHECK(co_await bi.send->finish());
  // The reader's one-byte acknowledgement: everything arrived before the sender lets go.
  uint8_t ack = 0;
  VORNA_CO_CHECK(co_await rt::read_exact(*bi.recv, std::span<uint8_t>(&ack, 1)));
  co_return to_hex(crypto::blake3(data));
}

// Takes the peer's stream, reads it to its end and acknowledges; the BLAKE3 hex and the size.
struct Received {
  std::string blake3;
  size_t size = 0;
};
inline rt::Task<Result<Received>> receive_pattern(transport::PeerConn& conn) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream bi, co_await conn.accept_bi());
  crypto::Blake3 h;
  Received out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await bi.recv->read_some(buf));
    if (n == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), n));
    out.size += n;
  }
  const uint8_t ack = 1;
  VORNA_CO_CHECK(co_await rt::write_all(*bi.send, std::span<const uint8_t>(&ack, 1)));
  VORNA_CO_CHECK(co_await bi.send->flush());
  out.blake3 = to_hex(h.finalize());
  co_return out;
}

// Accepts on 127.0.0.1 and closes every connection at once, on a thread of its own.
class HangUpListener {
 public:
  HangUpListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) break;
        accepted_.fetch_add(1);
        s.close(ec);
      }
    });
  }
  ~HangUpListener() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint64_t accepted() const { return accepted_.load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (bound, then released).
inline uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace vorna::session::test
