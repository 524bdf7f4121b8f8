/*
 * Turns the raw key exchange secret into the secrets of a TLS 1.3 connection. hmac() is the base:
 * hkdf_extract() and hkdf_expand_label() build on it, and KeySchedule chains those two from zeros
 * through the handshake secret to the master secret. Transcript supplies the hashes that bind the
 * traffic secrets to the messages exchanged, so it must be fed in wire order. derive_handshake()
 * has to run before derive_application(), which reads the master secret it leaves behind, and
 * wipe_handshake() comes last. The overloads taking a suite number report bad arguments as Result,
 * while the SuiteInfo ones throw.
 */
#include "key_schedule.hpp"

#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "codec.hpp"
#include "vorna/transport/tls/keys.hpp"

namespace vorna::transport::tls {
namespace {

// 2^24 is 16,777,216 records under one AES-GCM key. The ChaCha20-Poly1305 limit of 2^60 still lies
// below the end of the 64-bit record sequence.
constexpr uint64_t kAesGcmRecordLimit = uint64_t(1) << 24;
constexpr uint64_t kChachaRecordLimit = uint64_t(1) << 60;

// Columns follow SuiteInfo: id, digest, cipher, key length, hash length, record limit. Key and
// hash lengths are not interchangeable: 0x1302 pairs a 32-byte key with a 48-byte hash.
const SuiteInfo kSuites[] = {
    {0x1301, EVP_sha256, EVP_aes_128_gcm, 16, 32, kAesGcmRecordLimit},
    {0x1302, EVP_sha384, EVP_aes_256_gcm, 32, 48, kAesGcmRecordLimit},
    {0x1303, EVP_sha256, EVP_chacha20_poly1305, 32, 32, kChachaRecordLimit},
};

[[noreturn]] void crypto_failure(const char* what) {
  // libcrypto failing on fixed-size, valid inputs means the process cannot do TLS at all.
  throw std::runtime_error(std::string("tls: libcrypto failed in ") + what);
}

}  // namespace

// The result points into the static table, so callers such as Transcript keep it without owning
// it.
const SuiteInfo* find_suite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<uint8_t> hmac(const SuiteInfo& s, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // An empty span may have a null data(); this byte gives libcrypto a real address to go with the
  // zero length.
  static const uint8_t kEmpty = 0;
  if (!HMAC(s.md(), key.empty() ? &kEmpty : key.data(), int(key.size()), data.empty() ? &kEmpty : data.data(),
            data.size(), out.data(), &len))
    crypto_failure("HMAC");
  // The buffer starts at the largest digest size and is cut to what was written, 32 or 48 bytes
  // for the suites here.
  out.resize(len);
  return out;
}

std::vector<uint8_t> hash_of(const SuiteInfo& s, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, s.md(), nullptr) != 1) crypto_failure("digest");
  out.resize(len);
  return out;
}

// The salt is the HMAC key and the input secret is the message, not the other way round. An empty
// salt stands for hash_len zero bytes.
SecretBytes hkdf_extract(const SuiteInfo& s, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  std::vector<uint8_t> zeros(s.hash_len, 0);
  std::vector<uint8_t> prk = hmac(s, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
  SecretBytes out(prk);
  // hmac() returns an ordinary vector, so the copy left in it is cleared by hand.
  crypto::secure_wipe(prk.data(), prk.size());
  return out;
}

SecretBytes hkdf_expand_label(const SuiteInfo& s, std::span<const uint8_t> secret, std::string_view label,
                              std::span<const uint8_t> context, size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // The length, label and context sizes are written below as 2, 1 and 1 bytes, so larger values
  // would be cut off silently. The cap of 255 blocks also keeps the one-byte counter from wrapping
  // before the output is full.
  if (length > 255 * s.hash_len || kPrefix.size() + label.size() > 255 || context.size() > 255)
    throw std::invalid_argument("tls: HKDF-Expand-Label arguments out of range");
  // For label "key", an empty context and length 16, info is 2 length bytes, the byte 9, "tls13
  // key" and a zero byte: 13 bytes in all.
  std::vector<uint8_t> info;
  wire::Writer w(info);
  w.u16(uint16_t(length));
  w.u8(uint8_t(kPrefix.size() + label.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(kPrefix.data()), kPrefix.size()});
  w.bytes({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  w.u8(uint8_t(context.size()));
  w.bytes(context);

  SecretBytes out(length);
  std::vector<uint8_t> block;  // T(i-1) || info || i
  std::vector<uint8_t> t;
  size_t done = 0;
  // Each block is keyed by the secret and chained to the previous one; t is empty in the first
  // round. With a 32-byte hash and length 48, round 1 yields 32 bytes and round 2 the remaining
  // 16.
  for (uint8_t i = 1; done < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    crypto::secure_wipe(t.data(), t.size());
    t = hmac(s, secret, block);
    const size_t n = std::min(t.size(), length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  crypto::secure_wipe(t.data(), t.size());
  crypto::secure_wipe(block.data(), block.size());
  return out;
}

SecretBytes derive_secret(const SuiteInfo& s, std::span<const uint8_t> secret, std::string_view label,
                          std::span<const uint8_t> transcript_hash) {
  return hkdf_expand_label(s, secret, label, transcript_hash, s.hash_len);
}

Transcript::Transcript() = default;
Transcript::~Transcript() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

// The first suite stays: later calls return at once, so the hash cannot change midway. Messages
// buffered by add() are hashed here in arrival order, then released.
void Transcript::set_suite(const SuiteInfo& s) {
  if (suite_) return;
  suite_ = &s;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, s.md(), nullptr) != 1) crypto_failure("digest init");
  if (!pending_.empty() && EVP_DigestUpdate(ctx_, pending_.data(), pending_.size()) != 1)
    crypto_failure("digest update");
  pending_.clear();
  pending_.shrink_to_fit();
}

void Transcript::add(std::span<const uint8_t> message) {
  if (!suite_) {
    pending_.insert(pending_.end(), message.begin(), message.end());
    return;
  }
  if (!message.empty() && EVP_DigestUpdate(ctx_, message.data(), message.size()) != 1)
    crypto_failure("digest update");
}

std::vector<uint8_t> Transcript::hash() const {
  if (!suite_) throw std::logic_error("tls: transcript hash before the suite is known");
  // Finalising ends a digest context, so a copy is finalised and ctx_ can go on taking messages.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  const bool ok = c && EVP_MD_CTX_copy_ex(c, ctx_) == 1 && EVP_DigestFinal_ex(c, out.data(), &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) crypto_failure("digest final");
  out.resize(len);
  return out;
}

// Must run after set_suite(), or hash() throws, and before the HelloRetryRequest is added, or that
// message would be folded into the digest too.
void Transcript::replace_with_message_hash() {
  const std::vector<uint8_t> h = hash();
  if (EVP_DigestInit_ex(ctx_, suite_->md(), nullptr) != 1) crypto_failure("digest init");
  // A handshake header: type 254 and a 3-byte length. With SHA-256 it is 254, 0, 0, 32, followed
  // by the 32 hash bytes.
  const uint8_t head[4] = {254, 0, 0, uint8_t(h.size())};
  if (EVP_DigestUpdate(ctx_, head, 4) != 1 || EVP_DigestUpdate(ctx_, h.data(), h.size()) != 1)
    crypto_failure("digest update");
}

void KeySchedule::derive_handshake(std::span<const uint8_t> shared_secret, std::span<const uint8_t> hello_hash) {
  const SuiteInfo& s = *suite;
  const std::vector<uint8_t> zeros(s.hash_len, 0);
  const std::vector<uint8_t> empty_hash = hash_of(s, {});
  // Without a PSK both inputs of the first extract are zeros; the (EC)DHE secret enters at the
  // second.
  SecretBytes early = hkdf_extract(s, zeros, zeros);
  SecretBytes derived = derive_secret(s, early, "derived", empty_hash);
  handshake_secret = hkdf_extract(s, derived, shared_secret);
  client_handshake = derive_secret(s, handshake_secret, "c hs traffic", hello_hash);
  server_handshake = derive_secret(s, handshake_secret, "s hs traffic", hello_hash);
  SecretBytes derived2 = derive_secret(s, handshake_secret, "derived", empty_hash);
  // The master secret needs no further transcript, so it is ready before the server Finished is
  // known.
  master_secret = hkdf_extract(s, derived2, zeros);
}

void KeySchedule::derive_application(std::span<const uint8_t> server_finished_hash) {
  const SuiteInfo& s = *suite;
  client_application = derive_secret(s, master_secret, "c ap traffic", server_finished_hash);
  server_application = derive_secret(s, master_secret, "s ap traffic", server_finished_hash);
  exporter_master = derive_secret(s, master_secret, "exp master", server_finished_hash);
}

std::vector<uint8_t> KeySchedule::finished(std::span<const uint8_t> base_secret,
                                           std::span<const uint8_t> transcript_hash) const {
  // The Finished key is derived from the sender's traffic secret, so client and server values
  // differ even over the same transcript hash.
  SecretBytes key = hkdf_expand_label(*suite, base_secret, "finished", {}, suite->hash_len);
  return hmac(*suite, key, transcript_hash);
}

// The application secrets go as well, so they must have been copied out before this.
// exporter_master stays for export_keying_material().
void KeySchedule::wipe_handshake() {
  handshake_secret.wipe();
  client_handshake.wipe();
  server_handshake.wipe();
  master_secret.wipe();
  client_application.wipe();
  server_application.wipe();
  client_application = {};
  server_application = {};
  handshake_secret = {};
  client_handshake = {};
  server_handshake = {};
  master_secret = {};
}

SecretBytes next_traffic_secret(const SuiteInfo& s, std::span<const uint8_t> secret) {
  return hkdf_expand_label(s, secret, "traffic upd", {}, s.hash_len);
}

std::vector<uint8_t> export_keying_material(const SuiteInfo& s, std::span<const uint8_t> exporter_master,
                                            std::string_view label, std::span<const uint8_t> context, size_t length) {
  // Two steps: the label selects a secret of its own, then the hashed context and the length shape
  // the output. An empty context hashes like any other, so it cannot be told from an absent one.
  SecretBytes derived = derive_secret(s, exporter_master, label, hash_of(s, {}));
  SecretBytes out = hkdf_expand_label(s, derived, "exporter", hash_of(s, context), length);
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// Public face of the HKDF steps.
size_t suite_hash_length(uint16_t suite) {
  const SuiteInfo* s = find_suite(suite);
  return s ? s->hash_len : 0;
}
size_t suite_key_length(uint16_t suite) {
  const SuiteInfo* s = find_suite(suite);
  return s ? s->key_len : 0;
}

Result<SecretBytes> hkdf_extract(uint16_t suite, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  const SuiteInfo* s = find_suite(suite);
  if (!s) return fail(ErrorKind::InvalidInput, "unknown cipher suite " + std::to_string(suite));
  return hkdf_extract(*s, salt, ikm);
}

Result<SecretBytes> hkdf_expand_label(uint16_t suite, std::span<const uint8_t> secret, std::string_view label,
                                      std::span<const uint8_t> context, size_t length) {
  const SuiteInfo* s = find_suite(suite);
  if (!s) return fail(ErrorKind::InvalidInput, "unknown cipher suite " + std::to_string(suite));
  // 249 is 255 less the 6 bytes of "tls13 ". Checking here turns what the inner overload would
  // throw as invalid_argument into an error result.
  if (length > 255 * s->hash_len || label.size() > 249 || context.size() > 255)
    return fail(ErrorKind::InvalidInput, "HKDF-Expand-Label arguments out of range");
  return hkdf_expand_label(*s, secret, label, context, length);
}

}  // namespace vorna::transport::tls
