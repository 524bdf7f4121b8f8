/*
 * Adapts hybrid signing and verification to the callback types of the TLS engine.
 */
#include "vorna/transport/trust/hybrid_tls.hpp"

namespace vorna::transport {

tls::SignerHook hybrid_signer_hook(const CertifiedKey& key) {
  // The key and the chain's first certificate are captured by value, so the hook does not depend
  // on the CertifiedKey staying alive. An empty chain becomes an empty certificate, for which the
  // hook offers no signer.
  return [key = key.key, certificate = key.chain.empty() ? std::vector<uint8_t>{} : key.chain.front()](
             std::span<const uint16_t> peer_schemes) -> std::optional<tls::Signer> {
    auto signer = key.choose_scheme(peer_schemes);
    if (!signer || certificate.empty()) return std::nullopt;
    tls::Signer out;
    out.scheme = signer->scheme();
    out.certificate_der = certificate;
    out.sign = [s = *signer](std::span<const uint8_t> content) { return s.sign(content); };
    return out;
  };
}

tls::SignatureHook hybrid_signature_hook() {
  return [](std::span<const uint8_t> certificate_der, uint16_t scheme, std::span<const uint8_t> content,
            std::span<const uint8_t> signature) {
    return verify_hybrid_signature(certificate_der, scheme, content, signature);
  };
}

}  // namespace vorna::transport
