#pragma once
// The hybrid key and check as hooks of the peer TLS engine.
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/tls/config.hpp"

namespace vorna::transport {

// A signer under 0xFE65 with the key's one-certificate chain, exactly when the peer's
// signature_algorithms list holds 0xFE65; nothing otherwise (the handshake then fails).
tls::SignerHook hybrid_signer_hook(const CertifiedKey& key);

// verify_hybrid_signature as the engine's CertificateVerify hook.
tls::SignatureHook hybrid_signature_hook();

}  // namespace vorna::transport
