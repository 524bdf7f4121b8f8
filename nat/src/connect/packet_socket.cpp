#include "vorna/nat/packet_socket.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace vorna::nat {
namespace {

using Datagram = PacketSocket::Datagram;

Error link_closed() { return Error(ErrorKind::BrokenPipe, std::string(kLinkClosedText)); }

rt::Task<void> link_writer(rt::Receiver<Datagram> outbound, SharedDatagramLink link) {
  for (;;) {
    std::optional<Datagram> d = co_await outbound.recv();
    if (!d) co_return;
    auto sent = co_await link->send(*d);
    if (!sent) {
      // Later sends on the socket fail from now on.
      outbound.close();
      co_return;
    }
  }
}

rt::Task<void> link_reader(SharedDatagramLink link, rt::Sender<Datagram> inbound,
                           std::shared_ptr<rt::Watch<bool>> closed) {
  std::vector<uint8_t> buf(kLinkReadBuffer);
  // One wait, then whatever else the link already holds: a burst costs one wake-up.
  for (bool stop = false; !stop;) {
    for (bool first = true;; first = false) {
      std::optional<Result<size_t>> n;
      if (first) {
        n = co_await link->recv(buf);
      } else {
        n = link->try_recv(buf);
      }
      if (!n) break;
      if (!*n) {
        stop = true;
        break;
      }
      if (**n == 0) continue;
      Datagram d(buf.begin(), buf.begin() + std::ptrdiff_t(std::min(**n, buf.size())));
      if (inbound.try_send(std::move(d)) == rt::TrySend::Closed) {
        stop = true;
        break;
      }
    }
  }
  // Receive drains what is queued and then fails; a waiter on the flag sees the socket closed.
  inbound.reset();
  closed->set(true);
}

}  // namespace

boost::asio::ip::udp::endpoint ice_link_placeholder_addr() {
  return {boost::asio::ip::make_address("198.18.0.1"), 9};
}

PacketSocket::PacketSocket(SharedDatagramLink link, rt::Sender<Datagram> outbound, rt::Receiver<Datagram> inbound,
                           rt::WatchReceiver<bool> closed)
    : link_(std::move(link)),
      local_(boost::asio::ip::make_address("127.0.0.1"), 0),
      remote_(ice_link_placeholder_addr()),
      outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      closed_(std::move(closed)) {}

std::shared_ptr<PacketSocket> PacketSocket::create(const boost::asio::any_io_executor& ex, SharedDatagramLink link) {
  auto [out_tx, out_rx] = rt::unbounded_channel<Datagram>();
  auto [in_tx, in_rx] = rt::unbounded_channel<Datagram>();
  auto closed = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<PacketSocket> s(new PacketSocket(link, std::move(out_tx), std::move(in_rx), closed->subscribe()));
  s->writer_ = rt::spawn(ex, link_writer(std::move(out_rx), link));
  s->reader_ = rt::spawn(ex, link_reader(std::move(link), std::move(in_tx), std::move(closed)));
  return s;
}

PacketSocket::~PacketSocket() {
  writer_.abort();
  reader_.abort();
}

size_t PacketSocket::max_transmit_segments() const { return std::max<size_t>(1, link_->max_batch()); }

rt::Task<Result<void>> PacketSocket::send(const transport::Transmit& t) {
  if (!queued_sends_.load(std::memory_order_relaxed)) {
    if (outbound_.is_closed()) co_return fail(link_closed());
    if (auto r = link_->send_now(t.contents, t.segment_size)) {
      if (*r) co_return Result<void>{};
      outbound_.close();  // later sends fail too
      co_return fail(link_closed());
    }
    queued_sends_.store(true, std::memory_order_relaxed);
  }
  const size_t step = t.segment_size == 0 ? t.contents.size() : t.segment_size;
  size_t at = 0;
  do {
    const size_t n = std::min(step, t.contents.size() - at);
    Datagram d(t.contents.begin() + std::ptrdiff_t(at), t.contents.begin() + std::ptrdiff_t(at + n));
    if (outbound_.try_send(std::move(d)) != rt::TrySend::Sent) co_return fail(link_closed());
    at += n;
  } while (at < t.contents.size());
  co_return Result<void>{};
}

namespace {

void fill(transport::RecvSlot& slot, const Datagram& d, const boost::asio::ip::udp::endpoint& from) {
  const size_t n = std::min(slot.buffer.size(), d.size());
  std::copy_n(d.begin(), n, slot.buffer.begin());
  slot.source = from;
  slot.len = n;
  slot.stride = n;
}

}  // namespace

rt::Task<Result<size_t>> PacketSocket::recv(std::span<transport::RecvSlot> slots) {
  std::optional<Datagram> d = co_await inbound_.recv();
  if (!d) co_return fail(link_closed());
  fill(slots.front(), *d, remote_);
  co_return size_t{1};
}

size_t PacketSocket::try_recv(std::span<transport::RecvSlot> slots) {
  size_t n = 0;
  for (; n < slots.size(); ++n) {
    std::optional<Datagram> d = inbound_.try_recv();
    if (!d) break;
    fill(slots[n], *d, remote_);
  }
  return n;
}

rt::Task<void> PacketSocket::wait_closed() const {
  rt::WatchReceiver<bool> view = *closed_;
  (void)co_await view.wait_for([](bool v) { return v; });
}

std::string PacketSocket::debug_text() const {
  auto text = [](const boost::asio::ip::udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); };
  return "PacketSocket(local=" + text(local_) + ", remote=" + text(remote_) + ")";
}

}  // namespace vorna::nat
