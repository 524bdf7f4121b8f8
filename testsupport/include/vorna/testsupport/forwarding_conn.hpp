#pragma once
// A connection that hands every call to another one, for tests that watch or change a few of
// them. The indexed opens keep their default (through open_bi), so a subclass that wraps
// open_bi sees every stream; one that needs the inner connection's link indices forwards them.
#include <memory>

#include "vorna/transport/peer.hpp"

namespace vorna::testsupport {

class ForwardingConn : public transport::PeerConn {
 public:
  explicit ForwardingConn(transport::SharedPeerConn inner) : inner_(std::move(inner)) {}

  rt::Task<Result<transport::BiStream>> open_bi() override { return inner_->open_bi(); }
  rt::Task<Result<transport::BiStream>> accept_bi() override { return inner_->accept_bi(); }
  rt::Task<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override { return inner_->open_uni(); }
  rt::Task<Result<std::unique_ptr<transport::PeerRecv>>> accept_uni() override { return inner_->accept_uni(); }
  rt::Task<void> closed() override { return inner_->closed(); }
  void close(uint32_t code, std::string_view reason) override { inner_->close(code, reason); }
  std::optional<std::string> peer_fingerprint() const override { return inner_->peer_fingerprint(); }
  Result<std::array<uint8_t, transport::kSasKeyingMaterialSize>> sas_keying_material() const override {
    return inner_->sas_keying_material();
  }
  std::optional<uint16_t> kx_group() const override { return inner_->kx_group(); }
  std::vector<transport::LinkStat> link_stats() const override { return inner_->link_stats(); }
  size_t lane_count() const override { return inner_->lane_count(); }
  void prewarm_lanes(size_t n) override { inner_->prewarm_lanes(n); }
  std::shared_ptr<transport::QuicConnection> quic_connection() const override { return inner_->quic_connection(); }
  bool is_closed() const override { return inner_->is_closed(); }

 protected:
  transport::SharedPeerConn inner_;
};

}  // namespace vorna::testsupport
