#pragma once
// The TLS 1.3 handshake as a message-level state machine shared by the record layer and the
// QUIC face: handshake bytes in at the expected level, events out (bytes to send per level,
// traffic secrets, the end of the handshake).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "key_schedule.hpp"
#include "kx.hpp"
#include "vorna/base/result.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::tls {

namespace hs {
inline constexpr uint8_t kClientHello = 1;
inline constexpr uint8_t kServerHello = 2;
inline constexpr uint8_t kNewSessionTicket = 4;
inline constexpr uint8_t kEndOfEarlyData = 5;
inline constexpr uint8_t kEncryptedExtensions = 8;
inline constexpr uint8_t kCertificate = 11;
inline constexpr uint8_t kCertificateRequest = 13;
inline constexpr uint8_t kCertificateVerify = 15;
inline constexpr uint8_t kFinished = 20;
inline constexpr uint8_t kKeyUpdate = 24;
inline constexpr uint8_t kMessageHash = 254;
}  // namespace hs

class Handshake {
 public:
  // cfg must have passed validate().
  explicit Handshake(Config cfg);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  Result<void> start();
  Result<void> on_data(Level level, std::span<const uint8_t> data);
  std::vector<HandshakeEvent> take_events();

  bool complete() const { return state_ == State::Connected; }
  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  std::optional<uint8_t> alert() const { return alert_; }
  // The level incoming handshake bytes are expected at.
  Level read_level() const { return read_level_; }
  // Bytes of an unfinished handshake message held back.
  size_t pending() const { return in_.size() - in_pos_; }
  // The peer's Finished has been received (a CCS after it is no longer tolerated).
  bool peer_finished() const { return peer_finished_; }
  bool client_hello_seen() const { return hello_seen_; }

  const Config& config() const { return cfg_; }
  const SessionInfo& info() const { return info_; }
  const SuiteInfo* suite() const { return ks_.suite; }
  const std::vector<uint8_t>& peer_transport_parameters() const { return peer_tp_; }
  Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                      size_t length) const;

  // Records an error raised outside (the record layer), so that the state stays consistent.
  tl::unexpected<Error> fail(uint8_t alert, std::string text, ErrorKind kind = ErrorKind::InvalidData);

 private:
  enum class State : uint8_t {
    Start,
    WaitServerHello,
    WaitEncryptedExtensions,
    WaitCertificateOrRequest,
    WaitCertificate,
    WaitCertificateVerify,
    WaitFinished,
    WaitClientHello,
    WaitClientCertificate,
    WaitClientCertificateVerify,
    WaitClientFinished,
    Connected,
  };

  Result<void> handle(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> post_handshake(uint8_t type, std::span<const uint8_t> body);

  // Client.
  Result<std::vector<uint8_t>> client_hello(std::span<const uint8_t> cookie);
  Result<void> on_server_hello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_encrypted_extensions(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_certificate_request(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> client_flight();

  // Server. A ClientHello is answered in three steps: parse (what the client offers), select
  // (what this side takes of it) and respond (a HelloRetryRequest, or the ServerHello and the
  // server's flight).
  struct ClientOffer;
  struct ServerChoice;
  Result<void> on_client_hello(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<ClientOffer> parse_client_hello(std::span<const uint8_t> body);
  // One extension of the ClientHello into the offer; last: it is the final one.
  Result<void> parse_client_extension(uint16_t type, std::span<const uint8_t> data, bool last, ClientOffer& offer);
  Result<ServerChoice> select_for(const ClientOffer& offer);
  Result<void> respond_to_client_hello(const ClientOffer& offer, const ServerChoice& choice,
                                       std::span<const uint8_t> whole);
  std::vector<uint8_t> server_hello_body(std::span<const uint8_t> random, uint16_t suite_id, uint16_t group,
                                         std::span<const uint8_t> share, bool retry) const;

  // Both.
  Result<void> on_certificate(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_certificate_verify(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> on_finished(std::span<const uint8_t> body, std::span<const uint8_t> whole);
  Result<void> write_certificate_and_verify(std::vector<uint8_t>& flight, const Signer& signer,
                                            std::string_view context_string);
  void write_finished(std::vector<uint8_t>& flight, std::span<const uint8_t> base_secret);
  std::vector<uint8_t> verify_content(std::string_view context_string) const;

  void emit_data(Level level, std::vector<uint8_t> bytes);
  void emit_secret(HandshakeEvent::Kind kind, Level level, const crypto::SecretBytes& secret);
  Result<void> add_message(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& body);

  Config cfg_;
  State state_ = State::Start;
  Level read_level_ = Level::Initial;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  std::vector<HandshakeEvent> events_;
  std::optional<Error> error_;
  std::optional<uint8_t> alert_;

  Transcript transcript_;
  KeySchedule ks_;
  SessionInfo info_;

  // Client.
  std::vector<uint8_t> random_;
  std::vector<std::unique_ptr<kx::ClientShare>> shares_;
  bool hrr_ = false;
  uint16_t hrr_suite_ = 0;
  uint16_t hrr_group_ = 0;
  bool certificate_requested_ = false;
  std::vector<uint16_t> request_schemes_;
  bool sni_sent_ = false;

  // Server.
  std::vector<uint8_t> session_id_;
  std::optional<Signer> signer_;

  bool hello_seen_ = false;
  bool peer_finished_ = false;
  std::vector<uint8_t> peer_tp_;
};

// True when name is an IPv4 or IPv6 literal (with or without brackets).
bool is_ip_literal(std::string_view name);

}  // namespace vorna::transport::tls
