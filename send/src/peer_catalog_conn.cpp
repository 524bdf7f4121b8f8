#include "vorna/send/peer_catalog_conn.hpp"

namespace vorna::send {

rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> PeerCatalogConn::open_uni() {
  auto s = co_await conn_->open_uni();
  if (!s) co_return fail(std::move(s.error()));
  co_return std::unique_ptr<rt::AsyncWrite>(std::move(*s));
}

rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> PeerCatalogConn::accept_uni() {
  auto s = co_await conn_->accept_uni();
  if (!s) co_return fail(std::move(s.error()));
  co_return std::unique_ptr<rt::AsyncRead>(std::move(*s));
}

}  // namespace vorna::send
