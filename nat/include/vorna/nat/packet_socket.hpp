#pragma once
// The socket QUIC runs on when the path to the peer is a DatagramLink (the ICE connection or the
// signaling relay) rather than a UDP socket. Two tasks move datagrams between the link and two
// unbounded queues (QUIC's batches go to a link that takes batches at once, past the writing
// task and its queue; what the link already holds goes into the incoming queue as one burst, in
// one buffer); QUIC sees one fixed peer, the placeholder 198.18.0.1:9, whichever path the link
// takes, and the local address 127.0.0.1:0. Nothing is ever sent to the placeholder: it only
// names the one peer.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <vorna/nat/datagram_link.hpp>
#include <vorna/rt/channel.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/rt/watch.hpp>
#include <vorna/transport/quic/datagram_socket.hpp>

namespace vorna::nat {

inline constexpr std::string_view kLinkClosedText = "link closed";
// The size of the reading task's one receive buffer.
inline constexpr size_t kLinkReadBuffer = 65536;

// 198.18.0.1:9.
boost::asio::ip::udp::endpoint ice_link_placeholder_addr();

class PacketSocket final : public transport::DatagramSocket {
 public:
  // Starts the two tasks on ex.
  static std::shared_ptr<PacketSocket> create(const boost::asio::any_io_executor& ex, SharedDatagramLink link);
  // Stops both tasks; the link goes when its last holder lets go of it.
  ~PacketSocket() override;
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  // Hands the batch to the link at once when the link takes batches (send_now), else queues
  // each datagram for the writing task; never waits. Broken pipe "link closed" once the link
  // refused a datagram or a batch. The destination is ignored.
  rt::Task<Result<void>> send(const transport::Transmit& t) override;
  // One datagram, cut to the first buffer, from the placeholder; broken pipe "link closed" once
  // the reading task has stopped and everything it queued is taken.
  rt::Task<Result<size_t>> recv(std::span<transport::RecvSlot> slots) override;
  // One datagram a slot, of those already queued.
  size_t try_recv(std::span<transport::RecvSlot> slots) override;
  Result<boost::asio::ip::udp::endpoint> local_endpoint() const override { return local_; }
  // The link's batch size (1 for a link without send_now).
  size_t max_transmit_segments() const override;
  size_t recv_buffer_size() const override { return kLinkReadBuffer; }

  // Completes once the link's reading side has stopped (at once when it already has).
  rt::Task<void> wait_closed() const;
  // "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)".
  std::string debug_text() const;

  using Datagram = std::vector<uint8_t>;
  // Datagrams received back to back, in order.
  struct Burst {
    Datagram bytes;
    std::vector<uint32_t> ends;  // end offset of each datagram in bytes
    size_t next = 0;             // the first datagram not yet taken
    bool done() const { return next >= ends.size(); }
  };

 private:
  PacketSocket(SharedDatagramLink link, rt::Sender<Datagram> outbound, rt::Receiver<Burst> inbound,
               rt::WatchReceiver<bool> closed);
  // Under in_m_: fills slots from the front with what is queued; the count.
  size_t take_locked(std::span<transport::RecvSlot> slots);
  SharedDatagramLink link_;
  std::atomic<bool> queued_sends_{false};  // the link took no batch: sends go through the writer
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  rt::Sender<Datagram> outbound_;
  rt::Receiver<Burst> inbound_;
  std::mutex in_m_;
  Burst current_;  // under in_m_: the burst being taken
  std::optional<rt::WatchReceiver<bool>> closed_;
  rt::JoinHandle<void> writer_;
  rt::JoinHandle<void> reader_;
};

}  // namespace vorna::nat
