/*
 * Authenticates a TLS peer by comparing its certificate's fingerprint with a pinned one and by
 * checking its handshake signature. PinnedVerifier carries the pin, the crypto provider and a
 * mode: Hybrid advertises just the combined scheme and refuses TLS 1.2, while Classical takes the
 * provider's schemes. PinnedVerifier::install wires these checks into a tls::Config as hooks. Both
 * are needed, since a certificate is public and matching the pin does not show that the sender
 * holds its key.
 */
#include "vorna/transport/trust/pinning.hpp"

#include "vorna/core/hashtext.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/tls/signing.hpp"

namespace vorna::transport {
namespace {

tl::unexpected<Error> pin_failed() { return fail(ErrorKind::InvalidData, std::string(kPinMismatchText)); }

bool listed(const std::vector<uint16_t>& list, uint16_t v) {
  for (uint16_t x : list)
    if (x == v) return true;
  return false;
}

Result<void> classical_check(const CryptoProvider& provider, std::span<const uint8_t> certificate_der, uint16_t scheme,
                             std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  // The peer names the scheme itself, so it is held to the list that supported_schemes advertises
  // before any signature work.
  if (!listed(provider.signature_schemes, scheme))
    return fail(ErrorKind::InvalidData, "peer signed with a scheme that was not offered");
  return tls::verify_classical(certificate_der, scheme, message, signature);
}

}  // namespace

Result<void> check_peer_pin(std::span<const uint8_t> peer_fp, std::span<const uint8_t> certificate_der) {
  const std::string actual = core::cert_fingerprint_hex(certificate_der);
  // The pin is compared as hex text, not as raw digest bytes, and letter case counts. Settling the
  // length first gives ct_equal two spans of equal size.
  if (peer_fp.size() != actual.size()) return pin_failed();
  const std::span<const uint8_t> a(reinterpret_cast<const uint8_t*>(actual.data()), actual.size());
  if (!crypto::ct_equal(peer_fp, a)) return pin_failed();
  return {};
}

SharedPinnedVerifier PinnedVerifier::create(std::span<const uint8_t> peer_fp, SharedCryptoProvider provider,
                                            PinAuth auth) {
  // The pin is copied, so the caller's buffer need not outlive the verifier.
  return SharedPinnedVerifier(
      new PinnedVerifier(std::vector<uint8_t>(peer_fp.begin(), peer_fp.end()), std::move(provider), auth));
}

SharedPinnedVerifier PinnedVerifier::create(std::string_view peer_fp, SharedCryptoProvider provider, PinAuth auth) {
  return create(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(peer_fp.data()), peer_fp.size()),
                std::move(provider), auth);
}

// The pin on the end-entity certificate decides alone; the other certificates the peer sent are
// ignored.
Result<void> PinnedVerifier::verify_peer_certificate(std::span<const uint8_t> end_entity,
                                                     std::span<const std::vector<uint8_t>>) const {
  return check_peer_pin(peer_fp_, end_entity);
}

Result<void> PinnedVerifier::verify_tls12_signature(std::span<const uint8_t> certificate_der, uint16_t scheme,
                                                    std::span<const uint8_t> message,
                                                    std::span<const uint8_t> signature) const {
  if (auth_ == PinAuth::Hybrid) return fail(ErrorKind::InvalidData, std::string(kTls12RefusedText));
  return classical_check(*provider_, certificate_der, scheme, message, signature);
}

Result<void> PinnedVerifier::verify_tls13_signature(std::span<const uint8_t> certificate_der, uint16_t scheme,
                                                    std::span<const uint8_t> message,
                                                    std::span<const uint8_t> signature) const {
  if (auth_ == PinAuth::Hybrid) return verify_hybrid_signature(certificate_der, scheme, message, signature);
  return classical_check(*provider_, certificate_der, scheme, message, signature);
}

std::vector<uint16_t> PinnedVerifier::supported_schemes() const {
  if (auth_ == PinAuth::Hybrid) return {kHybridScheme};
  return provider_->signature_schemes;
}

// cfg.role must be set before this call, since the demand for a client certificate is written for
// servers only.
void PinnedVerifier::install(const SharedPinnedVerifier& verifier, tls::Config& cfg) {
  cfg.signature_schemes = verifier->supported_schemes();
  // Each hook holds its own shared pointer, which keeps the verifier alive as long as the config
  // or a copy of it.
  cfg.verify_certificate = [v = verifier](std::span<const uint8_t> der) { return v->verify_peer_certificate(der); };
  cfg.verify_signature = [v = verifier](std::span<const uint8_t> der, uint16_t scheme, std::span<const uint8_t> content,
                                        std::span<const uint8_t> signature) {
    return v->verify_tls13_signature(der, scheme, content, signature);
  };
  if (cfg.role == tls::Role::Server)
    cfg.require_client_certificate = verifier->offer_client_auth() && verifier->client_auth_mandatory();
}

}  // namespace vorna::transport
