/*
 * Presents a shared QuicConnection as a peer connection: stream calls and close go straight
 * through, while the identity queries read its TLS session and report missing data as nullopt or
 * as one fixed error text.
 */
#include "vorna/transport/quic/quic_peer_conn.hpp"

#include "vorna/core/hashtext.hpp"
#include "vorna/transport/trust/sasdh.hpp"

namespace vorna::transport {

QuicPeerConn::QuicPeerConn(std::shared_ptr<QuicConnection> connection, PathResources path)
    : path_(std::move(path)), connection_(std::move(connection)) {}

rt::Task<Result<BiStream>> QuicPeerConn::open_bi() { return connection_->open_bi(); }
rt::Task<Result<BiStream>> QuicPeerConn::accept_bi() { return connection_->accept_bi(); }
rt::Task<Result<std::unique_ptr<PeerSend>>> QuicPeerConn::open_uni() { return connection_->open_uni(); }
rt::Task<Result<std::unique_ptr<PeerRecv>>> QuicPeerConn::accept_uni() { return connection_->accept_uni(); }
rt::Task<void> QuicPeerConn::closed() { return connection_->closed(); }

void QuicPeerConn::close(uint32_t code, std::string_view reason) { connection_->close(code, reason); }

std::optional<std::string> QuicPeerConn::peer_fingerprint() const {
  const auto info = connection_->session_info();
  // An empty certificate is treated like a missing session; otherwise it would be given a
  // fingerprint as if the peer had shown one.
  if (!info || info->peer_certificate.empty()) return std::nullopt;
  return core::cert_fingerprint_hex(info->peer_certificate);
}

Result<std::array<uint8_t, kSasKeyingMaterialSize>> QuicPeerConn::sas_keying_material() const {
  auto r = export_sas_keying_material(*connection_);
  // Callers see this one text whatever the exporter's own error was.
  if (!r) return fail(std::string(kExportKeyingMaterialFailed));
  return r;
}

std::optional<uint16_t> QuicPeerConn::kx_group() const {
  const auto info = connection_->session_info();
  // Group 0 counts as no group known.
  if (!info || info->group == 0) return std::nullopt;
  return info->group;
}

}  // namespace vorna::transport
