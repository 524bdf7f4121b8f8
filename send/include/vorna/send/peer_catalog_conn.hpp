#pragma once
// The catalog watcher's view of a peer connection: its unidirectional streams and its end.
// With an offered view, what the watcher writes is mirrored into it.
#include <memory>

#include "vorna/catalog/catalog_conn.hpp"
#include "vorna/send/offered_view.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::send {

class PeerCatalogConn final : public catalog::CatalogConn {
 public:
  explicit PeerCatalogConn(transport::SharedPeerConn conn, std::shared_ptr<OfferedView> view = nullptr)
      : conn_(std::move(conn)), view_(std::move(view)) {}
  rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> open_uni() override;
  rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> accept_uni() override;
  rt::Task<void> closed() override { return conn_->closed(); }

 private:
  transport::SharedPeerConn conn_;
  std::shared_ptr<OfferedView> view_;
};

}  // namespace vorna::send
