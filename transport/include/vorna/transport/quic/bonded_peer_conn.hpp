#pragma once
// The PeerConn over one or more QUIC connections to the same peer, called subflows. Subflow 0
// is the control subflow: it carries the control stream, decides when the whole connection
// counts as closed and supplies the certificate fingerprint, the SAS keying material and the
// QUIC connection handle. Further subflows join the live connection through admit_subflow.
//
// Dialling side: the first bidirectional stream goes on subflow 0 (uncounted); every later
// stream goes round robin over the extra subflows, skipping closed ones, and falls back to
// subflow 0 only when it is the only live one. Bytes written on data streams are counted per
// link (link i belongs to subflow i).
//
// Listening side: two accept tasks per subflow feed two unbounded queues in arrival order; the
// first accept_bi returns the control stream (the first stream of subflow 0) before anything
// queued. Once every accept task has ended, the queued streams are still handed out and then
// accepting fails with kAllSubflowsClosedText.
//
//   auto dialer = bonded_quic_dialer({conn0}, {path0}, {"eth0"});
//   (*dialer)->admit_subflow(conn1, path1, "wlan0");
//   auto listener = bonded_quic_listener(co_await asio::this_coro::executor, {conn0}, {path0});
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/counting_send.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::transport {

// Error texts that callers match on; "BondedQuicConn" is the name they give this connection.
inline constexpr std::string_view kBondedNeedsSubflowText = "BondedQuicConn needs >= 1 subflow";
inline constexpr std::string_view kNoLiveSubflowText = "all bonded QUIC subflows are closed";
inline constexpr std::string_view kAllSubflowsClosedText = "all bonded QUIC subflows closed";
inline constexpr std::string_view kControlClosedFirstText = "control subflow closed before the control stream";
inline constexpr std::string_view kSessionEndingReason = "session ending";
inline constexpr std::string_view kWeakerKeyExchangeReason = "key exchange weaker than the session's";
inline constexpr std::string_view kRefusedSubflowLine =
    "[vizezaradare] refused an extra subflow: its key exchange is not post-quantum and the session's is";

// The group a bonded connection reports for its subflows' groups (control first): none when
// the list is empty or, visiting in order, a subflow has no group before one is classical; the
// first classical group; else the control subflow's.
std::optional<uint16_t> bonded_kx_group(std::span<const std::optional<uint16_t>> groups);

class BondedPeerConn final : public PeerConn {
 public:
  ~BondedPeerConn() override;
  BondedPeerConn(const BondedPeerConn&) = delete;
  BondedPeerConn& operator=(const BondedPeerConn&) = delete;

  rt::Task<Result<BiStream>> open_bi() override;
  rt::Task<Result<BiStream>> accept_bi() override;
  rt::Task<Result<std::unique_ptr<PeerSend>>> open_uni() override;
  rt::Task<Result<std::unique_ptr<PeerRecv>>> accept_uni() override;
  // Completes when the control subflow closes; the other subflows do not matter.
  rt::Task<void> closed() override;
  // Closes every subflow, the control subflow included.
  void close(uint32_t code, std::string_view reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  Result<std::array<uint8_t, kSasKeyingMaterialSize>> sas_keying_material() const override;
  // The control subflow's group, unless some subflow has none or a classical one.
  std::optional<uint16_t> kx_group() const override;
  // Dialling side: one entry per label given at construction or admission; listening: none.
  std::vector<LinkStat> link_stats() const override;
  // Subflows in the list, closed ones and the control subflow included.
  size_t lane_count() const override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return control_; }
  // The control subflow's, as closed().
  bool is_closed() const override;
  rt::Task<Result<IndexedBiStream>> open_bi_indexed() override;
  // A stream on the given subflow (0 included); "subflow slot {slot} is not live" for a closed
  // or missing one.
  rt::Task<Result<IndexedBiStream>> open_bi_on(size_t slot) override;

  // Adds a further subflow. Refused (the connection closed with code 0 and a reason, nothing
  // returned) once the control subflow is closed ("session ending"), or when the control
  // subflow's key exchange is post-quantum and the new one's is not (a line on stderr, then
  // "key exchange weaker than the session's"). The label names the new link on the dialling
  // side; the listening side starts the subflow's accept tasks instead.
  void admit_subflow(std::shared_ptr<QuicConnection> connection, PathResources path, std::string label);

  // Subflows not closed, subflow 0 included.
  size_t live_subflow_count() const;
  ConnSide side() const { return side_; }

 private:
  template <class T>
  class Feed;
  template <class T>
  class FeedShare;
  struct Pick {
    std::shared_ptr<QuicConnection> connection;
    std::shared_ptr<ByteCounter> counter;  // null: not counted
    size_t slot = 0;
  };
  using UniRecv = std::unique_ptr<PeerRecv>;

  friend Result<std::shared_ptr<BondedPeerConn>> bonded_quic_dialer(std::vector<std::shared_ptr<QuicConnection>>,
                                                                    std::vector<PathResources>,
                                                                    std::vector<std::string>);
  friend Result<std::shared_ptr<BondedPeerConn>> bonded_quic_listener(const boost::asio::any_io_executor&,
                                                                      std::vector<std::shared_ptr<QuicConnection>>,
                                                                      std::vector<PathResources>);

  BondedPeerConn(ConnSide side, std::vector<std::shared_ptr<QuicConnection>> subflows, std::vector<PathResources> paths);

  // Under the lock: the accept tasks of a subflow, the first one delivering the control stream.
  void start_accept_tasks_locked(const std::shared_ptr<QuicConnection>& connection,
                                 std::optional<rt::OneshotSender<BiStream>> control);
  std::optional<Pick> pick_subflow() const;
  Pick pick_at_locked(size_t slot) const;
  static rt::Task<Result<IndexedBiStream>> open_bi_picked(Pick pick);

  const ConnSide side_;
  const std::shared_ptr<QuicConnection> control_;
  const QuicPeerConn control_facts_;  // the control subflow's security facts, as QuicPeerConn reads them
  boost::asio::any_io_executor executor_;  // listening side: where accept tasks run

  mutable std::mutex m_;
  std::vector<std::shared_ptr<QuicConnection>> subflows_;
  std::vector<PathResources> paths_;
  std::vector<LinkCounter> links_;
  std::vector<rt::JoinHandle<void>> tasks_;

  mutable std::atomic<uint64_t> rr_{0};
  std::atomic<bool> control_opened_{false};

  // Listening side.
  rt::AsyncMutex control_lock_;
  std::optional<rt::OneshotReceiver<BiStream>> control_slot_;
  rt::AsyncMutex bi_lock_;
  rt::Receiver<BiStream> bi_queue_;
  std::shared_ptr<Feed<BiStream>> bi_feed_;
  rt::AsyncMutex uni_lock_;
  rt::Receiver<UniRecv> uni_queue_;
  std::shared_ptr<Feed<UniRecv>> uni_feed_;
};

// The dialling side over subflows (at least one), their paths (kept alive with the connection,
// never read) and link labels (label i names subflow i; a subflow without one is not counted).
// An empty subflow list is refused with kBondedNeedsSubflowText.
Result<std::shared_ptr<BondedPeerConn>> bonded_quic_dialer(std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                           std::vector<PathResources> paths,
                                                           std::vector<std::string> labels);
// The listening side; its accept tasks run on ex. An empty subflow list is refused likewise.
Result<std::shared_ptr<BondedPeerConn>> bonded_quic_listener(const boost::asio::any_io_executor& ex,
                                                             std::vector<std::shared_ptr<QuicConnection>> subflows,
                                                             std::vector<PathResources> paths);

// The number of live (not closed) subflows, subflow 0 included.
size_t bonded_subflow_count(const BondedPeerConn& conn);

}  // namespace vorna::transport
