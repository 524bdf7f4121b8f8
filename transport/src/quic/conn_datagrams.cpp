// The QUIC datagrams of one connection: the size the path and the peer allow, and the
// application's sending and receiving.
#include <algorithm>
#include <string>

#include "quic/conn_driver.hpp"
#include "quic/protection.hpp"
#include "quic/wait_until.hpp"

namespace vorna::transport::quic_detail {

// The caller holds m_. Empty means that the peer's parameters are not in yet or that it takes no
// datagrams. A path payload of 1200 with an 8-byte connection ID and a 16-byte tag leaves 1200 -
// 32 = 1168 bytes.
std::optional<size_t> ConnDriver::max_datagram_size_locked() const {
  if (!remote_params_set_) return std::nullopt;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  // Short header (flags, connection ID, 4-byte packet number), AEAD tag, frame type and length.
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + kAeadTagLength + 3;
  const size_t by_path = path > overhead ? path - overhead : 0;
  // Limits of 1 to 3 bytes give 0 where the subtraction would wrap.
  const size_t by_peer = rp->max_datagram_frame_size > 3 ? size_t(rp->max_datagram_frame_size - 3) : 0;
  return std::min(by_path, by_peer);
}

rt::Task<Result<void>> ConnDriver::send_datagram(std::span<const uint8_t> data, bool urgent) {
  // The lambda holds a view of data and copies the bytes only on queueing, so the caller keeps
  // them alive until the task ends.
  co_return co_await wait_until<Result<void>>(m_, [this, data, urgent](WaitGuard& g) -> std::optional<Result<void>> {
    if (closed_) return tl::unexpected<Error>(*error_);
    if (phase_ == Phase::Handshake) {
      g = WaitGuard(established_waiters_.add());
      return std::nullopt;
    }
    const auto max = max_datagram_size_locked();
    if (!max) return fail(ErrorKind::Unsupported, "quic: the peer takes no datagrams");
    if (data.size() > *max)
      return fail(ErrorKind::InvalidInput,
                  "quic: datagram of " + std::to_string(data.size()) + " bytes is larger than " + std::to_string(*max));
    // Urgent datagrams are measured against urgent bytes alone, so a backlog of ordinary ones does
    // not hold them up. An empty queue accepts a datagram of any permitted size, even one above
    // the buffer limit.
    const size_t queued = urgent ? dgram_urgent_bytes_ : dgram_out_bytes_;
    if (queued > 0 && queued + data.size() > cfg_.datagram_send_buffer) {
      g = WaitGuard(dgram_senders_.add());
      return std::nullopt;
    }
    if (urgent) {
      // Urgent datagrams fill the first dgram_urgent_ places in their order of arrival: with U1 U2
      // B1 queued, the next goes in at index 2.
      dgram_out_.emplace(dgram_out_.begin() + std::ptrdiff_t(dgram_urgent_), data.begin(), data.end());
      ++dgram_urgent_;
      dgram_urgent_bytes_ += data.size();
    } else {
      dgram_out_.emplace_back(data.begin(), data.end());
    }
    dgram_out_bytes_ += data.size();
    wake_driver();
    return Result<void>{};
  });
}

rt::Task<Result<std::vector<uint8_t>>> ConnDriver::recv_datagram() {
  using R = Result<std::vector<uint8_t>>;
  co_return co_await wait_until<R>(m_, [this](WaitGuard& g) -> std::optional<R> {
    // The queue comes before closed_, so datagrams that arrived before the close can still be
    // read.
    if (!dgram_in_.empty()) {
      std::vector<uint8_t> d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      dgram_in_bytes_ -= d.size();
      return d;
    }
    if (closed_) return tl::unexpected<Error>(*error_);
    g = WaitGuard(dgram_receivers_.add());
    return std::nullopt;
  }, [this] { dgram_receivers_.wake_one(); });
}

std::optional<size_t> ConnDriver::max_datagram_size() const {
  std::lock_guard lk(m_);
  return max_datagram_size_locked();
}

}  // namespace vorna::transport::quic_detail
