/*
 * Repeats partial transfers until the whole buffer is written or filled; an empty buffer succeeds
 * without touching the stream.
 */
#include "vorna/rt/stream.hpp"

namespace vorna::rt {

Task<Result<void>> write_all(AsyncWrite& w, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await w.write_some(buf);
    if (!n) co_return tl::unexpected(n.error());
    // Without this, a writer that keeps accepting nothing would hold the loop forever.
    if (*n == 0) co_return tl::unexpected(Error::of_kind(ErrorKind::WriteZero));
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<void>> read_exact(AsyncRead& r, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return tl::unexpected(Error(ErrorKind::UnexpectedEof, "early eof"));
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace vorna::rt
