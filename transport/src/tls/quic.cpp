/*
 * Offers the handshake engine to a QUIC stack, which carries the handshake bytes itself. create()
 * marks the configuration as QUIC and validates it, then start() and provide_data() drive the
 * Handshake and take_events() collects what it produced.
 */
#include "vorna/transport/tls/quic.hpp"

#include "try.hpp"

#include <openssl/err.h>

#include "handshake.hpp"

namespace vorna::transport::tls {

QuicTls::QuicTls(std::unique_ptr<Handshake> hs) : hs_(std::move(hs)) {}
QuicTls::~QuicTls() = default;

Result<std::unique_ptr<QuicTls>> QuicTls::create(Config cfg) {
  // Set before validate(), so the configuration is judged as a QUIC one.
  cfg.quic = true;
  TLS_CHECK(validate(cfg));
  return std::unique_ptr<QuicTls>(new QuicTls(std::make_unique<Handshake>(std::move(cfg))));
}

Result<void> QuicTls::start() {
  auto r = hs_->start();
  // libcrypto's error queue is per thread; entries left here could be taken for the failure of a
  // later, unrelated call.
  if (!r) ERR_clear_error();
  return r;
}

Result<void> QuicTls::provide_data(Level level, std::span<const uint8_t> data) {
  auto r = hs_->on_data(level, data);
  if (!r) ERR_clear_error();
  return r;
}

std::vector<HandshakeEvent> QuicTls::take_events() { return hs_->take_events(); }
bool QuicTls::handshake_complete() const { return hs_->complete(); }
std::optional<uint8_t> QuicTls::alert() const { return hs_->failed() ? hs_->alert() : std::nullopt; }
const SessionInfo& QuicTls::info() const { return hs_->info(); }
const std::vector<uint8_t>& QuicTls::peer_transport_parameters() const { return hs_->peer_transport_parameters(); }

Result<std::vector<uint8_t>> QuicTls::export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                             size_t length) const {
  return hs_->export_keying_material(label, context, length);
}

}  // namespace vorna::transport::tls
