#pragma once
// The connection to the peer, whatever carries it (one QUIC connection, bonded QUIC subflows or
// TLS-over-TCP lanes), and the stream halves it hands out.
//
// Stream roles: the side that dialled the connection (the sender of a transfer) opens streams
// and the listening side (the receiver) accepts them. The first bidirectional stream opened is
// the control stream, every later one a data lane; an implementation with several links opens
// the control stream on link 0 and hands it to the listening side's first accept_bi before any
// other stream. Implementations that know their side refuse the wrong direction at once with
// wrong_side() below; QuicPeerConn does not know its side and enforces nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/transport/trust/sasdh.hpp"

namespace vorna::transport {

// The text of a finish on a QUIC send half that was already finished or reset.
inline constexpr std::string_view kClosedStream = "closed stream";
// The text of sas_keying_material when the TLS session cannot export.
inline constexpr std::string_view kExportKeyingMaterialFailed = "export keying material failed";

// The send half of a stream; owned by one task at a time.
class PeerSend : public rt::AsyncWrite {
 public:
  // Writes only the first non-empty buffer (an empty one when there is none) and reports how
  // much of it was accepted: several buffers at once are not natively supported.
  virtual rt::Task<Result<size_t>> write_vectored(std::span<const std::span<const uint8_t>> bufs);
  static constexpr bool is_write_vectored() { return false; }

  // Ends the sending direction cleanly: the reader sees the end of the stream after the last
  // byte written. On a QUIC stream a finish after the stream was finished or reset fails with
  // an I/O error whose text is kClosedStream. A wrapper that owns another half forwards finish
  // (like every other operation) to it.
  virtual rt::Task<Result<void>> finish() = 0;
};

// The receive half of a stream; the end of the stream is a read of zero bytes.
class PeerRecv : public rt::AsyncRead {};

struct BiStream {
  std::unique_ptr<PeerSend> send;
  std::unique_ptr<PeerRecv> recv;
};

// A bidirectional stream and the slot index of the link it was opened on (0: the control link).
struct IndexedBiStream {
  std::unique_ptr<PeerSend> send;
  std::unique_ptr<PeerRecv> recv;
  size_t slot = 0;
};

// One entry of link_stats: a link's label and the bytes written so far through its counted
// send halves.
struct LinkStat {
  std::string label;
  uint64_t bytes = 0;
  bool operator==(const LinkStat&) const = default;
};

// The QUIC connection under a transport, for facilities only QUIC offers; defined by the QUIC
// layer.
class QuicConnection;

// The connection to the peer. Shared by reference counting (SharedPeerConn) among the tasks of
// a session and destroyed with its last holder, which releases its transport and ends its
// background tasks. Every operation may be called from several tasks at once; implementations
// do their own locking. Errors are texts (Error::text), never codes.
class PeerConn {
 public:
  virtual ~PeerConn() = default;

  // 1. A new bidirectional stream. Implementations with several links open it as
  //    open_bi_indexed does and drop the index.
  virtual rt::Task<Result<BiStream>> open_bi() = 0;
  // 2. The next bidirectional stream the peer opened; each goes to exactly one waiting caller.
  virtual rt::Task<Result<BiStream>> accept_bi() = 0;
  // 3. A new send-only stream.
  virtual rt::Task<Result<std::unique_ptr<PeerSend>>> open_uni() = 0;
  // 4. The next send-only stream the peer opened, as its receive half.
  virtual rt::Task<Result<std::unique_ptr<PeerRecv>>> accept_uni() = 0;
  // 5. Completes once the connection counts as closed (each implementation's rule); any number
  //    of tasks may wait at once.
  virtual rt::Task<void> closed() = 0;
  // 6. Closes towards the peer with an application code (carried where the transport can) and
  //    a short reason; callers pass 0 and a short text. Closing again has no further effect.
  virtual void close(uint32_t code, std::string_view reason) = 0;
  // 7. The lowercase hex SHA-256 of the peer's end-entity certificate; none without one.
  virtual std::optional<std::string> peer_fingerprint() const = 0;
  // 8. 32 bytes exported with the SAS exporter label and no context, or an error with the text
  //    kExportKeyingMaterialFailed.
  virtual Result<std::array<uint8_t, kSasKeyingMaterialSize>> sas_keying_material() const = 0;
  // 9. The IANA TLS Supported Groups code of the negotiated key exchange; none when unknown.
  virtual std::optional<uint16_t> kx_group() const = 0;
  // 10. One entry per link counter, in the order the counters were created.
  virtual std::vector<LinkStat> link_stats() const { return {}; }
  // 11. How many parallel links the dialling side can spread data streams over.
  virtual size_t lane_count() const { return 1; }
  // 12. Keep up to n (at most 32) data lanes dialled in advance; only the TLS-over-TCP lanes do.
  virtual void prewarm_lanes(size_t n) { (void)n; }
  // 13. The QUIC connection under the transport (the control subflow's when bonded); none for
  //     the TLS-over-TCP lanes.
  virtual std::shared_ptr<QuicConnection> quic_connection() const { return nullptr; }
  // 14. As open_bi, with the slot index of the link the stream went on (by default open_bi and
  //     slot 0).
  virtual rt::Task<Result<IndexedBiStream>> open_bi_indexed();
  // 15. A bidirectional stream on the link with the given slot (by default open_bi_indexed,
  //     the slot ignored).
  virtual rt::Task<Result<IndexedBiStream>> open_bi_on(size_t slot);
  // 16. Whether the connection counts as closed by now, as closed() would tell; false from an
  //     implementation that cannot say.
  virtual bool is_closed() const { return false; }
};

using SharedPeerConn = std::shared_ptr<PeerConn>;

// ---------------------------------------------------------------- side rules

enum class ConnSide : uint8_t { Dialling, Listening };

// The operations a side rule covers. OpenBiIndexed is named "open_bi" in refusals.
enum class StreamOp : uint8_t { OpenBi, AcceptBi, OpenUni, AcceptUni, OpenBiIndexed, OpenBiOn };

// The wording of a refusal: the TLS-over-TCP lanes ("https: open_uni is not supported on the
// listener (receiver) side") or the bonded QUIC connection ("open_uni on a listener
// BondedQuicConn").
enum class SideTextStyle : uint8_t { Lanes, Bonded };

// The name an operation goes by in refusals.
std::string_view stream_op_name(StreamOp op);

// The side allowed to call op: opening belongs to the dialling side, accepting to the
// listening side.
constexpr ConnSide side_for(StreamOp op) {
  return op == StreamOp::AcceptBi || op == StreamOp::AcceptUni ? ConnSide::Listening : ConnSide::Dialling;
}

// The refusal of op called on the side that may not call it (kind Unsupported); its text names
// the operation and the side.
Error wrong_side(StreamOp op, ConnSide side, SideTextStyle style);

// Success when side may call op, else the refusal.
Result<void> check_side(StreamOp op, ConnSide side, SideTextStyle style);

// ---------------------------------------------------------------- bonded interfaces

// One network interface chosen for bonding, in the order session establishment lists them:
// an optional name, an optional OS interface index (pins outgoing traffic to the interface)
// and the local address to bind to.
struct BondedInterface {
  std::optional<std::string> name;
  std::optional<uint32_t> index;
  boost::asio::ip::address address;

  // The name, or without one (or with an empty one) the text form of the address.
  std::string label() const;
};

}  // namespace vorna::transport
