#pragma once
// What the catalog watcher and the catalog-update reader use of a peer connection: its
// unidirectional streams, in the order they were opened, and its end.
#include <memory>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::catalog {

class CatalogConn {
 public:
  virtual ~CatalogConn() = default;
  // A new stream to the peer. shutdown() finishes it cleanly; dropping it without that
  // abandons it.
  virtual rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> open_uni() = 0;
  // The next stream the peer opened; an error once the connection is gone.
  virtual rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> accept_uni() = 0;
  // Completes when the connection has been closed.
  virtual rt::Task<void> closed() = 0;
};

}  // namespace vorna::catalog
