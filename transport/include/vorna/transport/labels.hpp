#pragma once
// Fixed ASCII labels mixed into hashes, key derivations and TLS exporters. Once shipped they never change:
// every peer and every device must use the same bytes. Each one's length is pinned by a test.
#include <string_view>

namespace vorna::transport::labels {
// Hybrid handshake signatures: the ECDSA context (26 characters and a zero byte, 27 bytes) signed
// in front of the message, and the ML-DSA-65 context string (25 bytes).
inline constexpr std::string_view kHybridEcdsaContext{"vorna-hybrid-tls13-ecdsa-1\0", 27};
inline constexpr std::string_view kHybridMldsaContext = "vorna-hybrid-tls13-mldsa1";
// SAS keying material exported from the peer TLS session (18 bytes); private-use exporter
// labels begin with "EXPERIMENTAL" (RFC 5705).
inline constexpr std::string_view kSasExporter = "EXPERIMENTAL-vsas1";
}  // namespace vorna::transport::labels
