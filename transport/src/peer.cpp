#include "vorna/transport/peer.hpp"

#include <utility>

namespace vorna::transport {

rt::Task<Result<size_t>> PeerSend::write_vectored(std::span<const std::span<const uint8_t>> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) co_return co_await write_some(b);
  }
  co_return co_await write_some(std::span<const uint8_t>{});
}

rt::Task<Result<IndexedBiStream>> PeerConn::open_bi_indexed() {
  auto s = co_await open_bi();
  if (!s) co_return tl::unexpected<Error>(std::move(s).error());
  co_return IndexedBiStream{std::move(s->send), std::move(s->recv), 0};
}

rt::Task<Result<IndexedBiStream>> PeerConn::open_bi_on(size_t slot) {
  (void)slot;
  co_return co_await open_bi_indexed();
}

std::string_view stream_op_name(StreamOp op) {
  switch (op) {
    case StreamOp::OpenBi:
    case StreamOp::OpenBiIndexed: return "open_bi";
    case StreamOp::AcceptBi: return "accept_bi";
    case StreamOp::OpenUni: return "open_uni";
    case StreamOp::AcceptUni: return "accept_uni";
    case StreamOp::OpenBiOn: return "open_bi_on";
  }
  return "?";
}

Error wrong_side(StreamOp op, ConnSide side, SideTextStyle style) {
  const std::string name(stream_op_name(op));
  const bool dialling = side == ConnSide::Dialling;
  if (style == SideTextStyle::Lanes) {
    return Error(ErrorKind::Unsupported, "https: " + name + " is not supported on the " +
                                             (dialling ? "dialer (sender)" : "listener (receiver)") + " side");
  }
  return Error(ErrorKind::Unsupported,
               name + " on a " + (dialling ? "dialer" : "listener") + " BondedQuicConn");
}

Result<void> check_side(StreamOp op, ConnSide side, SideTextStyle style) {
  if (side_for(op) == side) return {};
  return tl::unexpected<Error>(wrong_side(op, side, style));
}

std::string BondedInterface::label() const {
  if (name && !name->empty()) return *name;
  return address.to_string();
}

}  // namespace vorna::transport
