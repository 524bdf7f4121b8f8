/*
 * Frames and protects TLS 1.3 records. peek_header() checks the five header bytes before a body is
 * awaited, and a RecordCipher then seals or opens records for one direction under one traffic
 * secret. The nonce comes from a counter that moves on only after a success, so both peers must
 * handle records in the same order. A new traffic secret needs a new RecordCipher, which starts
 * again at sequence 0.
 */
#include "record.hpp"

#include <cstring>
#include <stdexcept>

#include "vorna/base/bytes.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::tls {

// A nullopt result has two meanings: with bad false more bytes are needed, with bad true err holds
// the alert to send. The two version bytes are not looked at.
std::optional<RecordHeader> peek_header(std::span<const uint8_t> buf, bool encrypted, HeaderError& err, bool& bad) {
  bad = false;
  if (buf.size() < kRecordHeader) return std::nullopt;
  RecordHeader h{buf[0], load_be16(buf.data() + 3)};
  switch (h.type) {
    case content::kChangeCipherSpec:
    case content::kAlert:
    case content::kHandshake:
    case content::kApplicationData:
      break;
    default:
      bad = true;
      err = {alert::kUnexpectedMessage, "record of unknown content type"};
      return std::nullopt;
  }
  // A protected record is application_data outside; the CCS stays plain.
  const bool protected_record = encrypted && h.type == content::kApplicationData;
  // 16384 bytes for plain records, 16640 for protected ones, which also carry the inner type,
  // padding and tag.
  if (h.length > (protected_record ? kMaxCiphertext : kMaxPlaintext)) {
    bad = true;
    err = {alert::kRecordOverflow, "record too long"};
    return std::nullopt;
  }
  if (h.length == 0 && h.type != content::kApplicationData) {
    bad = true;
    err = {alert::kDecodeError, "empty record"};
    return std::nullopt;
  }
  return h;
}

std::unique_ptr<RecordCipher> RecordCipher::create(const SuiteInfo& s, std::span<const uint8_t> secret, bool seal) {
  // Key and IV come from the same secret under different labels. The key length depends on the
  // suite; the IV has 12 bytes for all of them.
  SecretBytes key = hkdf_expand_label(s, secret, "key", {}, s.key_len);
  SecretBytes iv = hkdf_expand_label(s, secret, "iv", {}, 12);
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  c->ctx_ = EVP_CIPHER_CTX_new();
  if (!c->ctx_ || EVP_CipherInit_ex(c->ctx_, s.cipher(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c->ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(c->ctx_, nullptr, nullptr, key.data(), nullptr, seal ? 1 : 0) != 1)
    throw std::runtime_error("tls: libcrypto refused the record key");
  std::memcpy(c->iv_, iv.data(), 12);
  return c;
}

RecordCipher::~RecordCipher() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  crypto::secure_wipe(iv_, sizeof iv_);
}

void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  // XORs the big-endian sequence number into the last 8 bytes: sequence 1 alters only out[11],
  // sequence 256 only out[10]. No nonce repeats under a key while seq_ does not wrap, hence the
  // UINT64_MAX checks.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(seq_ >> (8 * i));
}

Result<void> RecordCipher::seal(uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (data.size() > kMaxPlaintext) return fail(ErrorKind::InvalidInput, "record content too long");
  if (seq_ == UINT64_MAX) return fail("record sequence number exhausted");
  // Content, one inner type byte and the tag: 2 bytes of data give a body of 19 and a record of
  // 24.
  const size_t body = data.size() + 1 + kAeadTag;
  const size_t at = out.size();
  out.resize(at + kRecordHeader + body);
  uint8_t* h = out.data() + at;
  h[0] = content::kApplicationData;
  h[1] = 3;
  h[2] = 3;
  store_be16(h + 3, uint16_t(body));
  uint8_t n[12];
  nonce(n);
  int len = 0;
  uint8_t* c = h + kRecordHeader;
  // The header is authenticated as associated data, so its length field must already hold the
  // final body size.
  bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &len, h, int(kRecordHeader)) == 1;
  if (ok && !data.empty()) ok = EVP_EncryptUpdate(ctx_, c, &len, data.data(), int(data.size())) == 1 && len == int(data.size());
  ok = ok && EVP_EncryptUpdate(ctx_, c + data.size(), &len, &type, 1) == 1 && len == 1 &&
       EVP_EncryptFinal_ex(ctx_, c + data.size() + 1, &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kAeadTag), c + data.size() + 1) == 1;
  if (!ok) {
    // Drops the partial record, leaving what the caller had in out before.
    out.resize(at);
    return fail("record encryption failed");
  }
  ++seq_;
  return {};
}

bool RecordCipher::open(std::span<const uint8_t> header, std::span<uint8_t> body, uint8_t& type, size_t& length) {
  if (body.size() < kAeadTag + 1) return false;
  // The output is the front of the body itself, so the plaintext overwrites the ciphertext.
  return open_into(header, body, body.first(body.size() - kAeadTag), type, length);
}

bool RecordCipher::open_into(std::span<const uint8_t> header, std::span<const uint8_t> body, std::span<uint8_t> out,
                             uint8_t& type, size_t& length) {
  if (body.size() < kAeadTag + 1 || seq_ == UINT64_MAX) return false;
  const size_t clen = body.size() - kAeadTag;
  if (out.size() < clen) return false;
  uint8_t n[12];
  nonce(n);
  uint8_t tag[kAeadTag];
  std::memcpy(tag, body.data() + clen, kAeadTag);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, n) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &len, header.data(), int(header.size())) == 1 &&
            EVP_DecryptUpdate(ctx_, out.data(), &len, body.data(), int(clen)) == 1 && len == int(clen) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kAeadTag), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx_, out.data() + clen, &len) == 1;
  if (!ok) {
    // Plaintext is written before the tag is checked, so after a failure it must not stay in the
    // buffer.
    crypto::secure_wipe(out.data(), clen);
    return false;
  }
  ++seq_;
  // The inner type is the last non-zero byte; all zeros is no type at all.
  size_t i = clen;
  while (i > 0 && out[i - 1] == 0) --i;
  // The record did authenticate, so this returns true with type 0 and leaves the caller to reject
  // it. Otherwise, content of 2 bytes, type 22 and two zeros give clen 5, i 3, type 22 and length
  // 2.
  if (i == 0) {
    type = 0;
    length = 0;
    return true;
  }
  type = out[i - 1];
  length = i - 1;
  return true;
}

}  // namespace vorna::transport::tls
