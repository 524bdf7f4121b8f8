#pragma once
// The PeerConn over exactly one QUIC connection: a thin adapter whose stream operations are
// the connection's and whose security facts come from its TLS handshake. It knows no side and
// enforces no stream roles.
//
//   auto conn = co_await endpoint->dial(*peer_quic_client_config(cert, peer_fp), peer, "vorna");
//   SharedPeerConn pc = std::make_shared<QuicPeerConn>(*conn, PathResources{endpoint, endpoint->socket()});
#include <memory>
#include <optional>
#include <string>

#include "vorna/rt/oneshot.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/datagram_socket.hpp"
#include "vorna/transport/quic/endpoint.hpp"

namespace vorna::transport {

// What a QUIC connection runs on, handed over with it by session establishment. The transport
// reads none of it: it keeps it alive exactly as long as the connection object.
struct PathResources {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<DatagramSocket> socket;
  // Released with the connection, telling a background task of the path to end.
  std::optional<rt::OneshotSender<void>> stop;
  // Further facts of the path, opaque here.
  std::shared_ptr<void> facts;
};

class QuicPeerConn final : public PeerConn {
 public:
  QuicPeerConn(std::shared_ptr<QuicConnection> connection, PathResources path);

  rt::Task<Result<BiStream>> open_bi() override;
  rt::Task<Result<BiStream>> accept_bi() override;
  rt::Task<Result<std::unique_ptr<PeerSend>>> open_uni() override;
  rt::Task<Result<std::unique_ptr<PeerRecv>>> accept_uni() override;
  rt::Task<void> closed() override;
  void close(uint32_t code, std::string_view reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  Result<std::array<uint8_t, kSasKeyingMaterialSize>> sas_keying_material() const override;
  std::optional<uint16_t> kx_group() const override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return connection_; }
  bool is_closed() const override { return connection_->is_closed(); }

 private:
  // Declared first, destroyed last: the endpoint and socket outlive the connection handle.
  PathResources path_;
  std::shared_ptr<QuicConnection> connection_;
};

}  // namespace vorna::transport
