#pragma once
// The TLS 1.3 handshake for QUIC: CRYPTO bytes in and out per encryption level, the traffic
// secrets with their suite for the packet protection, and the quic_transport_parameters
// extension. No records, no CCS, no KeyUpdate, no EndOfEarlyData.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::tls {

class Handshake;

class QuicTls {
 public:
  // cfg.quic is set; ALPN is required on both sides.
  static Result<std::unique_ptr<QuicTls>> create(Config cfg);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  // Client: produces the ClientHello (an Initial Data event). Server: nothing.
  Result<void> start();
  // CRYPTO data received at a level, in order. Errors are sticky; alert() then gives the TLS
  // alert for the CONNECTION_CLOSE (crypto error 0x100 + alert).
  Result<void> provide_data(Level level, std::span<const uint8_t> data);
  // Everything produced since the last call, in order. The server's Application read secret comes
  // with its write secret, as the QUIC layer expects; it must not be used before Done.
  std::vector<HandshakeEvent> take_events();

  bool handshake_complete() const;
  std::optional<uint8_t> alert() const;
  const SessionInfo& info() const;
  // The peer's quic_transport_parameters (as soon as they arrived).
  const std::vector<uint8_t>& peer_transport_parameters() const;
  Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                      size_t length) const;

 private:
  explicit QuicTls(std::unique_ptr<Handshake> hs);
  std::unique_ptr<Handshake> hs_;
};

}  // namespace vorna::transport::tls
