#pragma once
// Built-in classical signatures: a signer over a libcrypto private key and the verification of a
// peer's CertificateVerify against the public key of its X.509 certificate.
// Schemes: ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, ed25519, rsa_pss_rsae_sha256/384/512.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "vorna/base/result.hpp"
#include "vorna/transport/tls/config.hpp"

namespace vorna::transport::tls {

// The built-in schemes the key can sign with, in a fixed order.
std::vector<uint16_t> schemes_for_key(EVP_PKEY* key);

// Signs content with the key under a built-in scheme (which must fit the key).
Result<std::vector<uint8_t>> sign_classical(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content);

// A signer hook over the key (its reference is taken) and its certificate: the first scheme of
// the peer's list that the key can sign with, or none.
Result<SignerHook> classical_signer(EVP_PKEY* key, std::vector<uint8_t> certificate_der);
// The same from a PEM private key (PKCS#8, or a traditional EC/RSA key).
Result<SignerHook> classical_signer_from_pem(std::string_view key_pem, std::vector<uint8_t> certificate_der);

// Verifies signature over content with the public key of the DER certificate under a built-in
// scheme; the scheme must fit the key (P-256 for 0x0403, P-384 for 0x0503, RSA for PSS).
Result<void> verify_classical(std::span<const uint8_t> certificate_der, uint16_t scheme,
                              std::span<const uint8_t> content, std::span<const uint8_t> signature);

}  // namespace vorna::transport::tls
