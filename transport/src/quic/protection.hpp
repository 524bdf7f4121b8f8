#pragma once
// QUIC packet protection (RFC 9001) for ngtcp2: the Initial secrets, the keys of a traffic
// secret, the AEAD and header-protection contexts ngtcp2 holds, and the crypto callbacks it
// calls. Every context is used under the lock of its connection only.
#include <ngtcp2/ngtcp2.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::quic_detail {

inline constexpr size_t kAeadTagLength = 16;
inline constexpr size_t kHpSampleLength = 16;

// What one TLS 1.3 suite protects packets with.
struct SuiteCrypto {
  uint16_t suite;
  const EVP_CIPHER* (*aead)();
  const EVP_CIPHER* (*hp)();  // header protection: AES-ECB or ChaCha20
  size_t key_length;
  size_t hash_length;
  uint64_t max_encryption;          // packets sealed under one key (RFC 9001, 6.6)
  uint64_t max_decryption_failure;  // forged packets tolerated under one key
};

// nullptr for a suite QUIC cannot use.
const SuiteCrypto* suite_crypto(uint16_t suite);

struct PacketKeys {
  crypto::SecretBytes key;
  crypto::SecretBytes iv;
  crypto::SecretBytes hp;
};

// "quic key", "quic iv" and "quic hp" of a traffic secret.
Result<PacketKeys> derive_packet_keys(uint16_t suite, std::span<const uint8_t> secret);
// The next generation of a 1-RTT secret ("quic ku").
Result<crypto::SecretBytes> next_traffic_secret(uint16_t suite, std::span<const uint8_t> secret);

struct InitialSecrets {
  crypto::SecretBytes client;
  crypto::SecretBytes server;
};
// The QUIC version 1 Initial secrets of the Destination Connection ID the client chose.
Result<InitialSecrets> initial_secrets(std::span<const uint8_t> client_dcid);

// Keyed contexts; nullptr when libcrypto refuses.
EVP_CIPHER_CTX* new_aead_context(const SuiteCrypto& s, std::span<const uint8_t> key, bool encrypt);
EVP_CIPHER_CTX* new_hp_context(const SuiteCrypto& s, std::span<const uint8_t> hp_key);

// The ngtcp2 view of a suite; its native handles point at the SuiteCrypto.
ngtcp2_crypto_ctx crypto_context(const SuiteCrypto& s);
ngtcp2_crypto_aead aead_of(const SuiteCrypto& s);

// The ngtcp2 callbacks of packet protection.
int encrypt_packet(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                   const uint8_t* aad, size_t aadlen);
int decrypt_packet(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                   const uint8_t* aad, size_t aadlen);
int header_protection_mask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                           const uint8_t* sample);
void delete_aead_context(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* user_data);
void delete_cipher_context(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* user_data);

// Installs the Initial keys of client_dcid (both directions) and the Initial crypto context;
// with vneg_version, the keys of that version after compatible version negotiation. Returns 0
// or an ngtcp2 error code.
int install_initial_keys(ngtcp2_conn* conn, std::span<const uint8_t> client_dcid, bool server,
                         std::optional<uint32_t> vneg_version = std::nullopt);
// Installs one direction of a Handshake or 1-RTT secret of the suite.
int install_traffic_keys(ngtcp2_conn* conn, tls::Level level, bool receive, uint16_t suite,
                         std::span<const uint8_t> secret);
// The AES-128-GCM context that checks Retry integrity tags (RFC 9001, 5.8).
int install_retry_aead(ngtcp2_conn* conn);

// Packet protection put off to the end of a run of writes. While a SealBatch lives on a
// thread, encrypt_packet and header_protection_mask called on that thread only note what each
// packet needs: its plaintext stays in place and its header unmasked (the library applies a zero
// mask). seal() then protects every noted packet in one run, with the cipher's code and key hot.
// Until then the packets' bytes must stay as they are; a context the library deletes meanwhile
// has its packets sealed first. Nested batches seal with the outermost.
class SealBatch {
 public:
  SealBatch();
  // Seals what is left.
  ~SealBatch();
  SealBatch(const SealBatch&) = delete;
  SealBatch& operator=(const SealBatch&) = delete;

  // Protects every packet noted so far: 0, or NGTCP2_ERR_CALLBACK_FAILURE when libcrypto failed.
  int seal();
  // Packets noted and not yet sealed.
  size_t pending() const;
};

// The key-update callback: the next secrets, IVs and AEAD contexts of both directions.
int update_traffic_keys(uint16_t suite, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                        uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                        const uint8_t* current_rx_secret, const uint8_t* current_tx_secret, size_t secretlen);

}  // namespace vorna::transport::quic_detail
