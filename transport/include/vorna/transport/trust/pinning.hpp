#pragma once
// Certificate pinning between peers: the verifier that accepts exactly one certificate, named by
// the fingerprint text the peer announced, and checks the handshake signatures classically or
// with the hybrid scheme.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/trust/crypto_provider.hpp"
#include "vorna/transport/tls/config.hpp"

namespace vorna::transport {

inline constexpr std::string_view kPinMismatchText = "vorna: peer certificate fingerprint mismatch (pin failed)";
inline constexpr std::string_view kTls12RefusedText = "vorna: TLS 1.2 is not supported between peers";

enum class PinAuth : uint8_t { Classical, Hybrid };

// SHA-256 of the certificate as lowercase hex, compared with peer_fp over the whole length
// without stopping early; a peer_fp of any other length fails without comparing.
Result<void> check_peer_pin(std::span<const uint8_t> peer_fp, std::span<const uint8_t> certificate_der);

class PinnedVerifier;
using SharedPinnedVerifier = std::shared_ptr<const PinnedVerifier>;

class PinnedVerifier {
 public:
  // peer_fp is copied as given (not parsed or normalised).
  static SharedPinnedVerifier create(std::span<const uint8_t> peer_fp, SharedCryptoProvider provider, PinAuth auth);
  static SharedPinnedVerifier create(std::string_view peer_fp, SharedCryptoProvider provider, PinAuth auth);

  PinAuth auth() const { return auth_; }
  const CryptoProvider& provider() const { return *provider_; }
  std::span<const uint8_t> peer_fp() const { return peer_fp_; }

  // Listener role: client authentication is offered, mandatory, with no CA hints.
  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }
  std::vector<std::vector<uint8_t>> root_hint_subjects() const { return {}; }
  bool requires_raw_public_keys() const { return false; }

  // The end-entity certificate against the pin; intermediates, names and time are ignored.
  Result<void> verify_peer_certificate(std::span<const uint8_t> end_entity,
                                       std::span<const std::vector<uint8_t>> intermediates = {}) const;
  // Classical: the standard check under the provider's schemes. Hybrid: refused.
  Result<void> verify_tls12_signature(std::span<const uint8_t> certificate_der, uint16_t scheme,
                                      std::span<const uint8_t> message, std::span<const uint8_t> signature) const;
  // Classical: the standard check under the provider's schemes. Hybrid: verify_hybrid_signature.
  Result<void> verify_tls13_signature(std::span<const uint8_t> certificate_der, uint16_t scheme,
                                      std::span<const uint8_t> message, std::span<const uint8_t> signature) const;
  // Announced to the peer: Hybrid exactly 0xFE65; Classical the provider's list in its order.
  std::vector<uint16_t> supported_schemes() const;

  // Installs this verifier into an engine configuration: the certificate and signature hooks,
  // the announced schemes and, for a server, the mandatory client certificate.
  static void install(const SharedPinnedVerifier& verifier, tls::Config& cfg);

 private:
  PinnedVerifier(std::vector<uint8_t> peer_fp, SharedCryptoProvider provider, PinAuth auth)
      : peer_fp_(std::move(peer_fp)), provider_(std::move(provider)), auth_(auth) {}

  std::vector<uint8_t> peer_fp_;
  SharedCryptoProvider provider_;
  PinAuth auth_;
};

// egress_pin_notice, the one-time notice of a lane socket that could not be pinned to its
// interface, lives with the socket code (tcp_socket.hpp).

}  // namespace vorna::transport
