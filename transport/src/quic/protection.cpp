/*
 * Supplies the QUIC library with packet keys and the callbacks that encrypt, decrypt and mask
 * packets through OpenSSL. Secrets become keys by HKDF, keys become cipher contexts, and the
 * install functions hand those contexts to a connection, which returns them through the delete
 * callbacks. While a SealBatch lives, outgoing packets are only noted in a thread-local list, then
 * sealed and masked together. A noted packet's buffer and contexts must therefore stay in place
 * until the list is sealed. That happens on seal(), when the outermost batch ends, or earlier when
 * a mask needs real ciphertext or a noted context is about to be freed.
 */
#include "quic/protection.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "vorna/transport/tls/keys.hpp"

namespace vorna::transport::quic_detail {
namespace {

using crypto::SecretBytes;

// HKDF salt for the Initial secrets. Both peers must use the same bytes, or neither can open the
// other's Initial packets.
constexpr std::array<uint8_t, 20> kInitialSaltV1{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 16> kRetryKeyV1{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                              0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};

// Each row gives suite, AEAD, header cipher, key length, hash length, encryption limit and
// failed-decryption limit. Lengths differ per suite: AES-256 takes a 32-byte key but 48-byte
// secrets, since its hash is SHA-384. The library is given pointers to these rows, so the table
// must outlive all connections.
const SuiteCrypto kSuites[] = {
    {tls::suite::kAes128GcmSha256, EVP_aes_128_gcm, EVP_aes_128_ecb, 16, 32, uint64_t(1) << 23, uint64_t(1) << 52},
    {tls::suite::kAes256GcmSha384, EVP_aes_256_gcm, EVP_aes_256_ecb, 32, 48, uint64_t(1) << 23, uint64_t(1) << 52},
    {tls::suite::kChacha20Poly1305Sha256, EVP_chacha20_poly1305, EVP_chacha20, 32, 32, uint64_t(1) << 62,
     uint64_t(1) << 36},
};

bool is_chacha(const SuiteCrypto& s) { return s.suite == tls::suite::kChacha20Poly1305Sha256; }

EVP_CIPHER_CTX* ctx_of(const ngtcp2_crypto_aead_ctx* c) { return static_cast<EVP_CIPHER_CTX*>(c->native_handle); }

// An AEAD and a header-protection context for one direction, freed unless handed over.
struct KeyedContexts {
  ngtcp2_crypto_aead_ctx aead{nullptr};
  ngtcp2_crypto_cipher_ctx hp{nullptr};
  SecretBytes iv;
  KeyedContexts() = default;
  // A copy would free the same two contexts twice.
  KeyedContexts(const KeyedContexts&) = delete;
  KeyedContexts& operator=(const KeyedContexts&) = delete;
  ~KeyedContexts() {
    if (aead.native_handle) EVP_CIPHER_CTX_free(ctx_of(&aead));
    if (hp.native_handle) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(hp.native_handle));
  }
  // Call only once the connection has accepted the contexts; from then on it frees them, and the
  // destructor finds null and does nothing.
  void release() {
    aead.native_handle = nullptr;
    hp.native_handle = nullptr;
  }
  bool ok() const { return aead.native_handle && hp.native_handle; }
};

// Expects an empty out, since handles already in it would be overwritten and leak. If only one
// context can be built, the result is false and out's destructor frees that one.
bool make_contexts(const SuiteCrypto& s, std::span<const uint8_t> secret, bool encrypt, KeyedContexts& out) {
  auto keys = derive_packet_keys(s.suite, secret);
  if (!keys) return false;
  out.aead.native_handle = new_aead_context(s, keys->key, encrypt);
  out.hp.native_handle = new_hp_context(s, keys->hp);
  out.iv = std::move(keys->iv);
  return out.ok();
}

// The context already carries cipher and key, so only the nonce is set per packet. dest may equal
// plaintext, and needs room for kAeadTagLength more bytes: a 100-byte payload leaves ciphertext at
// offsets 0 to 99 and the tag from 100.
int aead_seal(EVP_CIPHER_CTX* ctx, uint8_t* dest, const uint8_t* plaintext, size_t plaintextlen,
              const uint8_t* nonce, const uint8_t* aad, size_t aadlen) {
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (aadlen && EVP_EncryptUpdate(ctx, nullptr, &len, aad, int(aadlen)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (plaintextlen && EVP_EncryptUpdate(ctx, dest, &len, plaintext, int(plaintextlen)) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The tag through the parameter call itself: the control call would build the same
  // parameter list on every packet.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dest + plaintextlen, kAeadTagLength),
                      OSSL_PARAM_construct_end()};
  // The tag exists only after the final step, so the order of these two calls matters.
  if (EVP_EncryptFinal_ex(ctx, dest + plaintextlen, &len) != 1 || EVP_CIPHER_CTX_get_params(ctx, tag) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// ChaCha20 writes NGTCP2_HP_MASKLEN bytes, but the AES branch writes a whole block of
// kHpSampleLength, so dest must have room for the larger.
int mask_of(uint8_t* dest, const SuiteCrypto& s, EVP_CIPHER_CTX* ctx, const uint8_t* sample) {
  int len = 0;
  if (is_chacha(s)) {
    // ChaCha20 with the sample as counter (4 bytes, little-endian) and nonce: OpenSSL's 16-byte IV.
    static constexpr uint8_t kZeros[NGTCP2_HP_MASKLEN] = {};
    // Encrypting zeros yields the bare keystream, which is the mask.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sample) != 1 ||
        EVP_EncryptUpdate(ctx, dest, &len, kZeros, int(sizeof kZeros)) != 1)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  if (EVP_EncryptUpdate(ctx, dest, &len, sample, int(kHpSampleLength)) != 1 || len != int(kHpSampleLength))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// ---------------------------------------------------------------- sealing in batches

// One packet noted by a SealBatch: sealed in place, then its header masked.
struct SealJob {
  // Borrowed, like the header and context pointers below: the packet buffer may not move or be
  // reused before the job is sealed.
  uint8_t* payload;
  size_t len;
  // Copied, because the caller's nonce need only last for the duration of the encrypt call.
  std::array<uint8_t, 16> nonce;
  const uint8_t* aad;  // the header, from its first byte
  size_t aadlen;
  EVP_CIPHER_CTX* aead;
  // Set by the mask call that follows the packet.
  const SuiteCrypto* hp_suite = nullptr;
  EVP_CIPHER_CTX* hp = nullptr;
  size_t sample_offset = 0;  // from the header's first byte
};

struct ThreadBatch {
  // Nested batches share one list, and only the outermost one seals it on destruction.
  int depth = 0;  // live SealBatch objects on this thread
  std::vector<SealJob> jobs;
  // Keeps a failure from an implicit sealing, whose result may have gone unseen, for the next
  // seal() to report.
  bool failed = false;  // a sealing failed since the last seal()
};
// Being per thread, the list needs no lock, but a batch must be created, sealed and destroyed on
// the same thread.
thread_local ThreadBatch t_batch;

int seal_job(EVP_CIPHER_CTX* ctx, const SealJob& j) {
  return aead_seal(ctx, j.payload, j.payload, j.len, j.nonce.data(), j.aad, j.aadlen);
}

// Header protection of a sealed packet, as the library would have applied it.
int mask_job(const SealJob& j) {
  // No mask call followed this packet, so its header stays as written.
  if (!j.hp) return 0;
  uint8_t mask[kHpSampleLength];
  if (mask_of(mask, *j.hp_suite, j.hp, j.aad + j.sample_offset) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t* h = const_cast<uint8_t*>(j.aad);
  // Read before the first byte is masked, since the mask also covers these two length bits.
  // Example: a short header of 1 flag byte, an 8-byte connection ID and a 2-byte packet number has
  // the number at offset 9 and the sample at 13. So pn_offset is 13 - 4 = 9, the low bits hold 1,
  // pnlen is 2, and bytes 9 and 10 are XORed with mask[1] and mask[2].
  const size_t pnlen = size_t(h[0] & 0x03) + 1;
  const size_t pn_offset = j.sample_offset - 4;
  // A long header (top bit set) hides its low four bits, a short one its low five; the top bit
  // itself stays readable.
  h[0] = uint8_t(h[0] ^ (mask[0] & ((h[0] & 0x80) ? 0x0f : 0x1f)));
  for (size_t i = 0; i < pnlen; ++i) h[pn_offset + i] = uint8_t(h[pn_offset + i] ^ mask[1 + i]);
  return 0;
}

// Seals in one tight loop, then masks: the cipher's code and key stay hot over the run.
int seal_all(std::vector<SealJob>& jobs) {
  // Sealing must precede masking for each packet: the header is authenticated unmasked, and the
  // mask is computed from ciphertext. After the first error the remaining jobs are skipped and
  // still dropped from the list, so some buffers may hold plaintext and none of the run may be
  // sent.
  int rv = 0;
  for (const auto& j : jobs)
    if (rv == 0) rv = seal_job(j.aead, j);
  for (const auto& j : jobs)
    if (rv == 0) rv = mask_job(j);
  jobs.clear();
  if (rv != 0) t_batch.failed = true;
  return rv;
}

}  // namespace

SealBatch::SealBatch() { ++t_batch.depth; }

// The outermost batch seals what is left but has no way to report an error, so a caller that needs
// the outcome calls seal() first. An inner batch leaves its packets to the outer one.
SealBatch::~SealBatch() {
  if (t_batch.depth == 1) {
    (void)seal_all(t_batch.jobs);
    t_batch.failed = false;
  }
  --t_batch.depth;
}

// Seals everything noted on this thread, including packets from an enclosing batch. It can fail
// with an empty list, when an earlier implicit sealing failed; reporting clears that state.
int SealBatch::seal() {
  const int rv = seal_all(t_batch.jobs);
  const bool failed = t_batch.failed;
  t_batch.failed = false;
  return failed ? NGTCP2_ERR_CALLBACK_FAILURE : rv;
}

size_t SealBatch::pending() const { return t_batch.jobs.size(); }

// The result points into the static table and is null for a suite not listed there.
const SuiteCrypto* suite_crypto(uint16_t suite) {
  for (const auto& s : kSuites)
    if (s.suite == suite) return &s;
  return nullptr;
}

// The header-protection key has the same length as the AEAD key, so AES-128 gives 16 bytes for
// each and AES-256 gives 32.
Result<PacketKeys> derive_packet_keys(uint16_t suite, std::span<const uint8_t> secret) {
  const SuiteCrypto* s = suite_crypto(suite);
  if (!s) return fail(ErrorKind::InvalidInput, "quic: cipher suite without packet protection");
  PacketKeys k;
  auto key = tls::hkdf_expand_label(suite, secret, "quic key", {}, s->key_length);
  auto iv = tls::hkdf_expand_label(suite, secret, "quic iv", {}, tls::kAeadIvLength);
  auto hp = tls::hkdf_expand_label(suite, secret, "quic hp", {}, s->key_length);
  if (!key) return tl::unexpected<Error>(key.error());
  if (!iv) return tl::unexpected<Error>(iv.error());
  if (!hp) return tl::unexpected<Error>(hp.error());
  k.key = std::move(*key);
  k.iv = std::move(*iv);
  k.hp = std::move(*hp);
  return k;
}

// The next secret is as long as the suite's hash output, so it can itself be the input of the
// following update.
Result<SecretBytes> next_traffic_secret(uint16_t suite, std::span<const uint8_t> secret) {
  const SuiteCrypto* s = suite_crypto(suite);
  if (!s) return fail(ErrorKind::InvalidInput, "quic: cipher suite without packet protection");
  return tls::hkdf_expand_label(suite, secret, "quic ku", {}, s->hash_length);
}

// Both sides feed in the same client-chosen connection ID and so reach the same pair of secrets.
// The 32 is the SHA-256 output length of the fixed suite.
Result<InitialSecrets> initial_secrets(std::span<const uint8_t> client_dcid) {
  constexpr uint16_t suite = tls::suite::kAes128GcmSha256;
  auto initial = VORNA_TRY(tls::hkdf_extract(suite, kInitialSaltV1, client_dcid));
  InitialSecrets out;
  out.client = VORNA_TRY(tls::hkdf_expand_label(suite, initial, "client in", {}, 32));
  out.server = VORNA_TRY(tls::hkdf_expand_label(suite, initial, "server in", {}, 32));
  return out;
}

// The cipher is selected first, then the IV length, then the key; the nonce follows with each
// packet. OpenSSL takes no key length here, so key must hold at least s.key_length bytes. The
// caller owns the result, which is null on failure.
EVP_CIPHER_CTX* new_aead_context(const SuiteCrypto& s, std::span<const uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, s.aead(), nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(ctx, s.aead(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(tls::kAeadIvLength), nullptr) != 1 ||
      (encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr)
               : EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr)) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Set up for encryption in both directions, because a receiver computes the same mask as the
// sender and XORs it away.
EVP_CIPHER_CTX* new_hp_context(const SuiteCrypto& s, std::span<const uint8_t> hp_key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_EncryptInit_ex(ctx, s.hp(), nullptr, hp_key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

ngtcp2_crypto_aead aead_of(const SuiteCrypto& s) {
  ngtcp2_crypto_aead a{};
  a.native_handle = const_cast<SuiteCrypto*>(&s);
  a.max_overhead = kAeadTagLength;
  return a;
}

// The hp handle is what header_protection_mask casts back to a SuiteCrypto. The const_cast only
// fits the library's field type; the row is never written through it.
ngtcp2_crypto_ctx crypto_context(const SuiteCrypto& s) {
  ngtcp2_crypto_ctx c{};
  c.aead = aead_of(s);
  c.md.native_handle = const_cast<SuiteCrypto*>(&s);
  c.hp.native_handle = const_cast<SuiteCrypto*>(&s);
  c.max_encryption = s.max_encryption;
  c.max_decryption_failure = s.max_decryption_failure;
  return c;
}

int encrypt_packet(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                   const uint8_t* aad, size_t aadlen) {
  // A nonce too long for the job's array is not noted; that packet is sealed at once.
  if (t_batch.depth > 0 && noncelen <= 16) {
    // The payload must sit at its final place now, as the later sealing works in place; memmove
    // allows the two ranges to overlap.
    if (dest != plaintext) std::memmove(dest, plaintext, plaintextlen);
    SealJob j{dest, plaintextlen, {}, aad, aadlen, ctx_of(aead_ctx)};
    std::memcpy(j.nonce.data(), nonce, noncelen);
    t_batch.jobs.push_back(j);
    return 0;
  }
  return aead_seal(ctx_of(aead_ctx), dest, plaintext, plaintextlen, nonce, aad, aadlen);
}

// Failed authentication returns NGTCP2_ERR_DECRYPT, which concerns just this packet, while a
// failure to set up the cipher is a callback failure. dest already holds output before the tag is
// checked, so it may be used only when the result is 0.
int decrypt_packet(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t,
                   const uint8_t* aad, size_t aadlen) {
  // Input shorter than a tag would make the subtraction below wrap around. Exactly one tag is
  // allowed and means an empty payload.
  if (ciphertextlen < kAeadTagLength) return NGTCP2_ERR_DECRYPT;
  EVP_CIPHER_CTX* ctx = ctx_of(aead_ctx);
  const size_t n = ciphertextlen - kAeadTagLength;
  std::array<uint8_t, kAeadTagLength> tag;
  std::memcpy(tag.data(), ciphertext + n, tag.size());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                         OSSL_PARAM_construct_end()};
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 || EVP_CIPHER_CTX_set_params(ctx, params) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (aadlen && EVP_DecryptUpdate(ctx, nullptr, &len, aad, int(aadlen)) != 1) return NGTCP2_ERR_DECRYPT;
  if (n && EVP_DecryptUpdate(ctx, dest, &len, ciphertext, int(n)) != 1) return NGTCP2_ERR_DECRYPT;
  if (EVP_DecryptFinal_ex(ctx, dest + n, &len) != 1) return NGTCP2_ERR_DECRYPT;
  return 0;
}

int header_protection_mask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                           const uint8_t* sample) {
  const auto* s = static_cast<const SuiteCrypto*>(hp->native_handle);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(hp_ctx->native_handle);
  if (t_batch.depth > 0 && !t_batch.jobs.empty()) {
    SealJob& j = t_batch.jobs.back();
    // The packet just noted, whose ciphertext the sample is taken from: its mask waits too.
    if (!j.hp && sample >= j.payload && sample + kHpSampleLength <= j.payload + j.len + kAeadTagLength &&
        size_t(sample - j.aad) >= 4 + 1) {
      // Deferral requires that this job has no mask yet, that the sample lies within its payload
      // and tag, and that the packet number (4 bytes before the sample) starts after the first
      // header byte.
      j.hp_suite = s;
      j.hp = ctx;
      j.sample_offset = size_t(sample - j.aad);
      // The library XORs this mask into the header at once. Zeros leave the header unchanged,
      // which the pending sealing needs for its authenticated data and mask_job for the packet
      // number length.
      std::memset(dest, 0, NGTCP2_HP_MASKLEN);
      return 0;
    }
    // Anything else needs real ciphertext: what is noted is sealed first.
    if (seal_all(t_batch.jobs) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return mask_of(dest, *s, ctx, sample);
}

// A context the library lets go of while packets noted under it wait: they are sealed first.
void seal_before_delete(const void* ctx) {
  // Jobs hold raw context pointers, so freeing one still in use would leave them dangling. One
  // match seals the whole list, and an error there is kept for the next seal().
  if (t_batch.depth == 0) return;
  for (const auto& j : t_batch.jobs) {
    if (j.aead == ctx || j.hp == ctx) {
      (void)seal_all(t_batch.jobs);
      return;
    }
  }
}

void delete_aead_context(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  seal_before_delete(ctx->native_handle);
  if (ctx->native_handle) EVP_CIPHER_CTX_free(ctx_of(ctx));
  ctx->native_handle = nullptr;
}

void delete_cipher_context(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
  seal_before_delete(ctx->native_handle);
  if (ctx->native_handle) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

// A server reads with the client secret and writes with its own; a client does the reverse. On any
// error the local holders free whatever contexts were built.
int install_initial_keys(ngtcp2_conn* conn, std::span<const uint8_t> client_dcid, bool server,
                         std::optional<uint32_t> vneg_version) {
  // Only version 1 is spoken: its salt is the only one known here.
  if (vneg_version && *vneg_version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
  const SuiteCrypto& s = *suite_crypto(tls::suite::kAes128GcmSha256);
  auto secrets = initial_secrets(client_dcid);
  if (!secrets) return NGTCP2_ERR_CALLBACK_FAILURE;
  const SecretBytes& rx_secret = server ? secrets->client : secrets->server;
  const SecretBytes& tx_secret = server ? secrets->server : secrets->client;
  KeyedContexts rx, tx;
  if (!make_contexts(s, rx_secret, false, rx) || !make_contexts(s, tx_secret, true, tx))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  int rv;
  if (vneg_version) {
    rv = ngtcp2_conn_install_vneg_initial_key(conn, *vneg_version, &rx.aead, rx.iv.data(), &rx.hp, &tx.aead,
                                              tx.iv.data(), &tx.hp, tls::kAeadIvLength);
  } else {
    const ngtcp2_crypto_ctx ctx = crypto_context(s);
    ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
    rv = ngtcp2_conn_install_initial_key(conn, &rx.aead, rx.iv.data(), &rx.hp, &tx.aead, tx.iv.data(), &tx.hp,
                                         tls::kAeadIvLength);
  }
  if (rv != 0) return rv;
  rx.release();
  tx.release();
  return 0;
}

int install_traffic_keys(ngtcp2_conn* conn, tls::Level level, bool receive, uint16_t suite,
                         std::span<const uint8_t> secret) {
  const SuiteCrypto* s = suite_crypto(suite);
  if (!s) return NGTCP2_ERR_CALLBACK_FAILURE;
  KeyedContexts k;
  // Receiving keys need a decrypting context, sending keys an encrypting one.
  if (!make_contexts(*s, secret, !receive, k)) return NGTCP2_ERR_CALLBACK_FAILURE;
  const ngtcp2_crypto_ctx ctx = crypto_context(*s);
  ngtcp2_conn_set_crypto_ctx(conn, &ctx);
  int rv;
  if (level == tls::Level::Handshake) {
    rv = receive ? ngtcp2_conn_install_rx_handshake_key(conn, &k.aead, k.iv.data(), k.iv.size(), &k.hp)
                 : ngtcp2_conn_install_tx_handshake_key(conn, &k.aead, k.iv.data(), k.iv.size(), &k.hp);
  } else if (level == tls::Level::Application) {
    // Application keys are installed along with their secret, because the library passes it back
    // to update_traffic_keys to derive the next generation. Handshake keys are not updated and
    // need none.
    rv = receive ? ngtcp2_conn_install_rx_key(conn, secret.data(), secret.size(), &k.aead, k.iv.data(), k.iv.size(),
                                              &k.hp)
                 : ngtcp2_conn_install_tx_key(conn, secret.data(), secret.size(), &k.aead, k.iv.data(), k.iv.size(),
                                              &k.hp);
  } else {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (rv != 0) return rv;
  k.release();
  return 0;
}

int install_retry_aead(ngtcp2_conn* conn) {
  const SuiteCrypto& s = *suite_crypto(tls::suite::kAes128GcmSha256);
  // An encrypting context, though it serves to check Retry packets: the tag is recomputed and
  // compared. The connection takes it over, so nothing is freed here.
  ngtcp2_crypto_aead_ctx ctx{new_aead_context(s, kRetryKeyV1, true)};
  if (!ctx.native_handle) return NGTCP2_ERR_CALLBACK_FAILURE;
  const ngtcp2_crypto_aead aead = aead_of(s);
  ngtcp2_conn_set_retry_aead(conn, &aead, &ctx);
  return 0;
}

int update_traffic_keys(uint16_t suite, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                        uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                        const uint8_t* current_rx_secret, const uint8_t* current_tx_secret, size_t secretlen) {
  const SuiteCrypto* s = suite_crypto(suite);
  // This length check also bounds the copies into the library's secret buffers below.
  if (!s || secretlen != s->hash_length) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto rx_next = next_traffic_secret(suite, {current_rx_secret, secretlen});
  auto tx_next = next_traffic_secret(suite, {current_tx_secret, secretlen});
  if (!rx_next || !tx_next) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The header-protection keys derived here are dropped, since QUIC keeps those unchanged across
  // key updates.
  auto rx_keys = derive_packet_keys(suite, *rx_next);
  auto tx_keys = derive_packet_keys(suite, *tx_next);
  if (!rx_keys || !tx_keys) return NGTCP2_ERR_CALLBACK_FAILURE;
  EVP_CIPHER_CTX* rx = new_aead_context(*s, rx_keys->key, false);
  EVP_CIPHER_CTX* tx = new_aead_context(*s, tx_keys->key, true);
  if (!rx || !tx) {
    // Either pointer may be null; OpenSSL's free ignores that.
    EVP_CIPHER_CTX_free(rx);
    EVP_CIPHER_CTX_free(tx);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Outputs are written only after every step that can fail, so an error leaves the caller's
  // secrets, IVs and contexts untouched.
  std::memcpy(rx_secret, rx_next->data(), secretlen);
  std::memcpy(tx_secret, tx_next->data(), secretlen);
  std::memcpy(rx_iv, rx_keys->iv.data(), rx_keys->iv.size());
  std::memcpy(tx_iv, tx_keys->iv.data(), tx_keys->iv.size());
  rx_aead_ctx->native_handle = rx;
  tx_aead_ctx->native_handle = tx;
  return 0;
}

}  // namespace vorna::transport::quic_detail
