#include "vorna/transport/quic/connection.hpp"

#include "quic/conn_driver.hpp"

namespace vorna::transport {

QuicConnection::QuicConnection(std::shared_ptr<quic_detail::ConnDriver> st) : st_(std::move(st)) {}

std::shared_ptr<QuicConnection> QuicConnection::wrap(std::shared_ptr<quic_detail::ConnDriver> st) {
  return std::shared_ptr<QuicConnection>(new QuicConnection(std::move(st)));
}

// The last share is gone: nothing can use the connection any more.
QuicConnection::~QuicConnection() { st_->close(0, std::span<const uint8_t>()); }

BiStream QuicConnection::make_bi(std::shared_ptr<quic_detail::StreamState> s) {
  auto self = shared_from_this();
  BiStream b;
  b.send = std::make_unique<QuicSend>(self, s);
  b.recv = std::make_unique<QuicRecv>(self, std::move(s));
  return b;
}

rt::Task<Result<void>> QuicConnection::established() { return st_->established(); }

rt::Task<Result<BiStream>> QuicConnection::open_bi() {
  VORNA_CO_TRY_ASSIGN(auto s, co_await st_->open_stream(true));
  co_return make_bi(std::move(s));
}

rt::Task<Result<std::unique_ptr<PeerSend>>> QuicConnection::open_uni() {
  VORNA_CO_TRY_ASSIGN(auto s, co_await st_->open_stream(false));
  co_return std::unique_ptr<PeerSend>(std::make_unique<QuicSend>(shared_from_this(), std::move(s)));
}

rt::Task<Result<BiStream>> QuicConnection::accept_bi() {
  VORNA_CO_TRY_ASSIGN(auto s, co_await st_->accept_stream(true));
  co_return make_bi(std::move(s));
}

rt::Task<Result<std::unique_ptr<PeerRecv>>> QuicConnection::accept_uni() {
  VORNA_CO_TRY_ASSIGN(auto s, co_await st_->accept_stream(false));
  co_return std::unique_ptr<PeerRecv>(std::make_unique<QuicRecv>(shared_from_this(), std::move(s)));
}

rt::Task<void> QuicConnection::closed() { return st_->closed(); }
void QuicConnection::close(uint64_t code, std::span<const uint8_t> reason) { st_->close(code, reason); }
bool QuicConnection::is_closed() const { return st_->is_closed(); }
std::optional<Error> QuicConnection::error() const { return st_->error(); }
std::optional<QuicCloseInfo> QuicConnection::close_info() const { return st_->close_info(); }
std::optional<tls::SessionInfo> QuicConnection::session_info() const { return st_->session_info(); }

Result<std::vector<uint8_t>> QuicConnection::export_keying_material(std::string_view label,
                                                                    std::span<const uint8_t> context,
                                                                    size_t length) const {
  return st_->export_keying_material(label, context, length);
}

rt::Task<Result<void>> QuicConnection::send_datagram(std::span<const uint8_t> data) {
  return st_->send_datagram(data, false);
}
rt::Task<Result<void>> QuicConnection::send_datagram_urgent(std::span<const uint8_t> data) {
  return st_->send_datagram(data, true);
}
rt::Task<Result<std::vector<uint8_t>>> QuicConnection::recv_datagram() { return st_->recv_datagram(); }
std::optional<size_t> QuicConnection::max_datagram_size() const { return st_->max_datagram_size(); }
QuicConnStats QuicConnection::stats() const { return st_->stats(); }
boost::asio::ip::udp::endpoint QuicConnection::remote_address() const { return st_->remote_address(); }
bool QuicConnection::is_server() const { return st_->is_server(); }

// ---------------------------------------------------------------- halves

QuicSend::QuicSend(std::shared_ptr<QuicConnection> conn, std::shared_ptr<quic_detail::StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

QuicSend::~QuicSend() { conn_->st_->release_half(s_, true); }

rt::Task<Result<size_t>> QuicSend::write_some(std::span<const uint8_t> buf) { return conn_->st_->write(s_, buf); }

rt::Task<Result<void>> QuicSend::flush() { co_return Result<void>{}; }

rt::Task<Result<void>> QuicSend::shutdown() { co_return conn_->st_->finish(s_, true); }

rt::Task<Result<void>> QuicSend::finish() { co_return conn_->st_->finish(s_, false); }

void QuicSend::reset(uint64_t code) { conn_->st_->reset(s_, code); }

int64_t QuicSend::stream_id() const { return s_->id; }

QuicRecv::QuicRecv(std::shared_ptr<QuicConnection> conn, std::shared_ptr<quic_detail::StreamState> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

QuicRecv::~QuicRecv() { conn_->st_->release_half(s_, false); }

rt::Task<Result<size_t>> QuicRecv::read_some(std::span<uint8_t> buf) { return conn_->st_->read(s_, buf); }

void QuicRecv::stop(uint64_t code) { conn_->st_->stop(s_, code); }

int64_t QuicRecv::stream_id() const { return s_->id; }

}  // namespace vorna::transport
