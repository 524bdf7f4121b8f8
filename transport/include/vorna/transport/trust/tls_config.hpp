#pragma once
// The TLS 1.3 configurations between peers and for the speed test, built anew at every call from
// the process-wide cipher choice, benchmark rates and post-quantum policy.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"
#include "vorna/transport/trust/crypto_provider.hpp"
#include "vorna/transport/trust/pinning.hpp"
#include "vorna/transport/tls/config.hpp"

namespace vorna::transport {

inline constexpr std::string_view kPeerAlpn = "vorna/1";
inline constexpr std::string_view kNoInitialSuiteText = "no initial cipher suite found";

// VORNA_CIPHER_AUTO_HW: off only when its trimmed value is exactly "0".
bool cipher_auto_hw_from_env(std::optional<std::string_view> value);
// Once per process: the variable as above.
bool cipher_auto_hw_enabled();
// Once per process: the processor has the AES instructions.
bool cpu_has_aes();

// The "auto" rule: enabled, and either no AES instructions or both rates above 0 with the
// ChaCha20 rate above 1.15 times the general rate.
bool cipher_hw_rule(bool auto_hw_enabled, bool has_aes, BenchRates rates);

// Everything a provider is built from.
struct ProviderInputs {
  CipherChoice choice = CipherChoice::Auto;
  uint8_t pq_mode = 0;  // as resolved by resolve_pq_mode
  bool auto_hw_enabled = true;
  bool has_aes = true;
  BenchRates rates;
};

struct PeerProvider {
  SharedCryptoProvider provider;
  bool server_preference = false;  // Auto with the hardware rule holding: the listener's order
};

// The provider of given inputs.
PeerProvider build_peer_provider(const ProviderInputs& in);
// The inputs as the process holds them now for a choice.
ProviderInputs current_provider_inputs(CipherChoice choice);
// The provider for a choice with the process-wide policy, rates and hardware rule.
SharedCryptoProvider peer_crypto_provider(CipherChoice choice);

// Listener: pins the dialler (mandatory client certificate, hybrid scheme only), serves the
// session certificate whatever the server name, ALPN "vorna/1", no tickets.
Result<tls::Config> peer_tls_config(const SessionCert& cert, std::span<const uint8_t> peer_fp);
// Dialler: pins the listener, presents the session certificate when asked, ALPN "vorna/1".
Result<tls::Config> peer_tls_client_config(const SessionCert& cert, std::span<const uint8_t> peer_fp);
// The same two over a given provider.
Result<tls::Config> peer_tls_config(const SessionCert& cert, std::span<const uint8_t> peer_fp, const PeerProvider& p);
Result<tls::Config> peer_tls_client_config(const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                           const PeerProvider& p);

// The QUIC forms: the TLS side of a QUIC connection, with the transport parameters of this
// side. "no initial cipher suite found" when TLS_AES_128_GCM_SHA256 is not offered.
Result<tls::Config> quic_server_crypto(const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                       std::vector<uint8_t> transport_parameters = {});
Result<tls::Config> quic_client_crypto(const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                       std::vector<uint8_t> transport_parameters = {});
// Wraps a peer configuration for QUIC.
Result<tls::Config> quic_crypto_from(Result<tls::Config> peer, std::vector<uint8_t> transport_parameters);

// Speed test: suites of the current choice, the default provider's groups, the server
// certificate pinned classically, no client certificate, one application protocol.
Result<tls::Config> speedtest_tls_config(std::span<const uint8_t> server_fp, std::string_view alpn);

}  // namespace vorna::transport
