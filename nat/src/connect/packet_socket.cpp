#include "vorna/nat/packet_socket.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace vorna::nat {
namespace {

using Datagram = PacketSocket::Datagram;
using Burst = PacketSocket::Burst;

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

// A burst ends at this many bytes or datagrams, so that QUIC sees a long run soon.
constexpr size_t kBurstBytes = 64 * 1024;
constexpr size_t kBurstDatagrams = 64;
constexpr size_t kBurstFirstBytes = 16 * 1024;  // reserved when a burst starts

rt::Task<void> link_reader(SharedDatagramLink link, rt::Sender<Burst> inbound,
                           std::shared_ptr<rt::Watch<bool>> closed) {
  std::vector<uint8_t> buf(kLinkReadBuffer);
  Burst burst;
  // False once the socket is gone.
  auto hand_over = [&] {
    if (burst.ends.empty()) return true;
    const bool ok = inbound.try_send(std::move(burst)) != rt::TrySend::Closed;
    burst = Burst{};
    return ok;
  };
  // One wait, then whatever else the link already holds: a burst costs one wake-up and one
  // buffer.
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
      const size_t len = std::min(**n, buf.size());
      if (len == 0) continue;
      if (!burst.ends.empty() && (burst.bytes.size() + len > kBurstBytes || burst.ends.size() == kBurstDatagrams) &&
          !hand_over()) {
        stop = true;
        break;
      }
      if (burst.ends.empty()) {
        burst.bytes.reserve(std::max(kBurstFirstBytes, len));
        burst.ends.reserve(kBurstDatagrams);
      }
      burst.bytes.insert(burst.bytes.end(), buf.begin(), buf.begin() + std::ptrdiff_t(len));
      burst.ends.push_back(static_cast<uint32_t>(burst.bytes.size()));
    }
    // What was read before the link failed is still delivered.
    if (!hand_over()) stop = true;
  }
  // Receive drains what is queued and then fails; a waiter on the flag sees the socket closed.
  inbound.reset();
  closed->set(true);
}

}  // namespace

boost::asio::ip::udp::endpoint ice_link_placeholder_addr() {
  return {boost::asio::ip::make_address("198.18.0.1"), 9};
}

PacketSocket::PacketSocket(SharedDatagramLink link, rt::Sender<Datagram> outbound, rt::Receiver<Burst> inbound,
                           rt::WatchReceiver<bool> closed)
    : link_(std::move(link)),
      local_(boost::asio::ip::make_address("127.0.0.1"), 0),
      remote_(ice_link_placeholder_addr()),
      outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      closed_(std::move(closed)) {}

std::shared_ptr<PacketSocket> PacketSocket::create(const boost::asio::any_io_executor& ex, SharedDatagramLink link) {
  auto [out_tx, out_rx] = rt::unbounded_channel<Datagram>();
  auto [in_tx, in_rx] = rt::unbounded_channel<Burst>();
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

void fill(transport::RecvSlot& slot, std::span<const uint8_t> d, const boost::asio::ip::udp::endpoint& from) {
  const size_t n = std::min(slot.buffer.size(), d.size());
  std::copy_n(d.begin(), n, slot.buffer.begin());
  slot.source = from;
  slot.len = n;
  slot.stride = n;
}

}  // namespace

size_t PacketSocket::take_locked(std::span<transport::RecvSlot> slots) {
  size_t n = 0;
  while (n < slots.size()) {
    if (current_.done()) {
      std::optional<Burst> b = inbound_.try_recv();
      if (!b) break;
      current_ = std::move(*b);
      continue;
    }
    const size_t begin = current_.next == 0 ? 0 : current_.ends[current_.next - 1];
    const size_t end = current_.ends[current_.next];
    fill(slots[n], std::span<const uint8_t>(current_.bytes).subspan(begin, end - begin), remote_);
    ++current_.next;
    ++n;
  }
  return n;
}

rt::Task<Result<size_t>> PacketSocket::recv(std::span<transport::RecvSlot> slots) {
  for (;;) {
    {
      std::lock_guard lk(in_m_);
      if (take_locked(slots.first(1)) == 1) co_return size_t{1};
    }
    // Nothing is queued: the one receiving task waits for the next burst.
    std::optional<Burst> b = co_await inbound_.recv();
    if (!b) co_return fail(link_closed());
    std::lock_guard lk(in_m_);
    current_ = std::move(*b);
  }
}

size_t PacketSocket::try_recv(std::span<transport::RecvSlot> slots) {
  std::lock_guard lk(in_m_);
  return take_locked(slots);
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
