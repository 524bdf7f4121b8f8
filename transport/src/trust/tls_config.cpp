/*
 * Builds the TLS 1.3 configurations for peer connections, QUIC and the speed test. Cipher choice,
 * post-quantum mode, benchmark rates and CPU features are gathered into ProviderInputs, which
 * build_peer_provider turns into ranked suites and groups. For peers, peer_config then adds the
 * pin, the hybrid key and the ALPN name. QUIC configurations start from a finished peer
 * configuration and add transport parameters. A configuration passes tls::validate before it is
 * returned, so callers get a checked one or an error.
 */
#include "vorna/transport/trust/tls_config.hpp"

#include <algorithm>
#include <mutex>

#include "vorna/base/env.hpp"
#include "vorna/transport/trust/hybrid_tls.hpp"
#include "vorna/transport/trust/pq_policy.hpp"

namespace vorna::transport {
namespace {

// The engine's refusals of a configuration read as the library's own errors.
Result<tls::Config> validated(tls::Config cfg) {
  if (auto ok = tls::validate(cfg); !ok)
    return fail(ok.error().kind, std::string(tls::kHookErrorPrefix) + ok.error().text);
  return cfg;
}

// TLS 1.3 only: the provider's TLS 1.3 suites and its groups.
tls::Config tls13_config(tls::Role role, const CryptoProvider& provider) {
  tls::Config cfg;
  cfg.role = role;
  cfg.cipher_suites = tls13_suites(provider);
  cfg.groups = provider.kx_groups;
  return cfg;
}

Result<tls::Config> peer_config(tls::Role role, const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                const PeerProvider& p) {
  auto verifier = PinnedVerifier::create(peer_fp, p.provider, PinAuth::Hybrid);
  tls::Config cfg = tls13_config(role, *p.provider);
  PinnedVerifier::install(verifier, cfg);
  // The provider is refused before the key is loaded.
  if (cfg.cipher_suites.empty() || cfg.groups.empty()) return validated(std::move(cfg));
  auto key = load_hybrid_key(cert);
  if (!key) return tl::unexpected<Error>(key.error());
  cfg.signer = hybrid_signer_hook(*key);
  cfg.alpn = {std::string(kPeerAlpn)};
  if (role == tls::Role::Server) cfg.server_preference = p.server_preference;
  return validated(std::move(cfg));
}

}  // namespace

// Only "0", with or without surrounding blanks, switches the rule off; unset, empty or "false"
// leave it on.
bool cipher_auto_hw_from_env(std::optional<std::string_view> value) { return !(value && utf8::trim_space(*value) == "0"); }

bool cipher_auto_hw_enabled() {
  static const bool enabled = [] {
    auto v = env_get("VORNA_CIPHER_AUTO_HW");
    return v ? cipher_auto_hw_from_env(*v) : cipher_auto_hw_from_env(std::nullopt);
  }();
  return enabled;
}

bool cpu_has_aes() {
  static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
    // Needed when the first call comes before static constructors have run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
#else
    return false;
#endif
  }();
  return has;
}

bool cipher_hw_rule(bool auto_hw_enabled, bool has_aes, BenchRates rates) {
  if (!auto_hw_enabled) return false;
  // Without AES instructions ChaCha20 goes first, whatever the benchmark says.
  if (!has_aes) return true;
  // ChaCha20 has to win by more than 15 percent: against a crypto_bps of 1000, 1100 is not enough
  // and 1200 is. A zero rate gives false.
  return rates.crypto_bps > 0 && rates.crypto_chacha_bps > 0 && rates.crypto_chacha_bps > 1.15 * rates.crypto_bps;
}

PeerProvider build_peer_provider(const ProviderInputs& in) {
  CryptoProvider p{default_cipher_suites(), kx_groups_for_policy(in.pq_mode), default_signature_schemes()};
  bool own_order = false;
  switch (in.choice) {
    // A fixed choice leaves a single suite, so there is no ranking to enforce and own_order stays
    // false.
    case CipherChoice::Aes128: p.cipher_suites = {tls::suite::kAes128GcmSha256}; break;
    case CipherChoice::Aes256: p.cipher_suites = {tls::suite::kAes256GcmSha384}; break;
    case CipherChoice::ChaCha20: p.cipher_suites = {tls::suite::kChacha20Poly1305Sha256}; break;
    case CipherChoice::Auto:
      if (cipher_hw_rule(in.auto_hw_enabled, in.has_aes, in.rates)) {
        // Moves the TLS 1.3 ChaCha20 suite to the front and keeps the rest in order: AES-256,
        // AES-128, ChaCha20 becomes ChaCha20, AES-256, AES-128.
        std::stable_partition(p.cipher_suites.begin(), p.cipher_suites.end(),
                              [](uint16_t s) { return s == tls::suite::kChacha20Poly1305Sha256; });
        // Reaches the configuration as server_preference, which peer_config sets for the server
        // role alone.
        own_order = true;
      }
      break;
  }
  return PeerProvider{std::make_shared<const CryptoProvider>(std::move(p)), own_order};
}

ProviderInputs current_provider_inputs(CipherChoice choice) {
  ProviderInputs in;
  in.choice = choice;
  // The mode has to be resolved here, since kx_groups_for_policy treats an unset one like off.
  in.pq_mode = resolve_pq_mode(pq_mode(), pq_env_mode());
  in.rates = bench_rates();
  // For a fixed suite build_peer_provider does not read these two fields, so neither the
  // environment nor the CPU is queried.
  if (choice == CipherChoice::Auto) {
    in.auto_hw_enabled = cipher_auto_hw_enabled();
    in.has_aes = cpu_has_aes();
  }
  return in;
}

SharedCryptoProvider peer_crypto_provider(CipherChoice choice) {
  return build_peer_provider(current_provider_inputs(choice)).provider;
}

Result<tls::Config> peer_tls_config(const SessionCert& cert, std::span<const uint8_t> peer_fp, const PeerProvider& p) {
  return peer_config(tls::Role::Server, cert, peer_fp, p);
}

Result<tls::Config> peer_tls_client_config(const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                           const PeerProvider& p) {
  return peer_config(tls::Role::Client, cert, peer_fp, p);
}

Result<tls::Config> peer_tls_config(const SessionCert& cert, std::span<const uint8_t> peer_fp) {
  return peer_tls_config(cert, peer_fp, build_peer_provider(current_provider_inputs(cipher_choice())));
}

Result<tls::Config> peer_tls_client_config(const SessionCert& cert, std::span<const uint8_t> peer_fp) {
  return peer_tls_client_config(cert, peer_fp, build_peer_provider(current_provider_inputs(cipher_choice())));
}

Result<tls::Config> quic_crypto_from(Result<tls::Config> peer, std::vector<uint8_t> transport_parameters) {
  if (!peer) return peer;
  tls::Config cfg = std::move(*peer);
  // QUIC protects its Initial packets with AES-128-GCM. A choice of Aes256 or ChaCha20 leaves one
  // other suite and is refused here, while Auto and Aes128 pass.
  if (std::find(cfg.cipher_suites.begin(), cfg.cipher_suites.end(), tls::suite::kAes128GcmSha256) ==
      cfg.cipher_suites.end())
    return fail(ErrorKind::InvalidInput, std::string(kNoInitialSuiteText));
  cfg.quic = true;
  cfg.quic_transport_parameters = std::move(transport_parameters);
  // Validated a second time because the QUIC fields changed after the first check.
  return validated(std::move(cfg));
}

Result<tls::Config> quic_server_crypto(const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                       std::vector<uint8_t> transport_parameters) {
  return quic_crypto_from(peer_tls_config(cert, peer_fp), std::move(transport_parameters));
}

Result<tls::Config> quic_client_crypto(const SessionCert& cert, std::span<const uint8_t> peer_fp,
                                       std::vector<uint8_t> transport_parameters) {
  return quic_crypto_from(peer_tls_client_config(cert, peer_fp), std::move(transport_parameters));
}

Result<tls::Config> speedtest_tls_config(std::span<const uint8_t> server_fp, std::string_view alpn) {
  const PeerProvider suites = build_peer_provider(current_provider_inputs(cipher_choice()));
  CryptoProvider p = *suites.provider;
  // The groups are replaced by those of crypto_provider: the hybrid group plus the classical ones,
  // even under kRequire, or just the classical ones when the mode is off. The suites still follow
  // the cipher choice.
  p.kx_groups = crypto_provider().kx_groups;
  auto provider = std::make_shared<const CryptoProvider>(std::move(p));
  // In Classical mode the server signs with one of the provider's ordinary schemes. No signer is
  // set below, so this client presents no certificate of its own.
  auto verifier = PinnedVerifier::create(server_fp, provider, PinAuth::Classical);
  tls::Config cfg = tls13_config(tls::Role::Client, *provider);
  PinnedVerifier::install(verifier, cfg);
  cfg.alpn = {std::string(alpn)};
  return validated(std::move(cfg));
}

}  // namespace vorna::transport
