#pragma once
// The catalog watcher's view of a peer connection: its unidirectional streams and its end.
#include <memory>

#include "vorna/catalog/catalog_conn.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::send {

class PeerCatalogConn final : public catalog::CatalogConn {
 public:
  explicit PeerCatalogConn(transport::SharedPeerConn conn) : conn_(std::move(conn)) {}
  rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> open_uni() override;
  rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> accept_uni() override;
  rt::Task<void> closed() override { return conn_->closed(); }

 private:
  transport::SharedPeerConn conn_;
};

}  // namespace vorna::send
