/*
 * Opens and accepts one-way streams on the wrapped connection; when a view is set, a stream opened
 * for writing is wrapped so that catalog frames written to it also update that view.
 */
#include "vorna/send/peer_catalog_conn.hpp"

namespace vorna::send {

rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> PeerCatalogConn::open_uni() {
  auto s = co_await conn_->open_uni();
  if (!s) co_return fail(std::move(s.error()));
  std::unique_ptr<rt::AsyncWrite> w(std::move(*s));
  if (view_) w = mirror_into(std::move(w), view_);
  co_return w;
}

rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> PeerCatalogConn::accept_uni() {
  auto s = co_await conn_->accept_uni();
  if (!s) co_return fail(std::move(s.error()));
  co_return std::unique_ptr<rt::AsyncRead>(std::move(*s));
}

}  // namespace vorna::send
