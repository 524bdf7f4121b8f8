#pragma once
// TLS 1.3 record protection (RFC 8446 section 5) and record header parsing.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "key_schedule.hpp"
#include "vorna/base/result.hpp"

namespace vorna::transport::tls {

namespace content {
inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
}  // namespace content

inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr size_t kAeadTag = 16;

struct RecordHeader {
  uint8_t type;
  uint16_t length;
};

// Reads the header at the front of buf: nullopt when fewer than 5 bytes are there; an error
// (with the alert) for an unknown content type or a length above what the type allows.
struct HeaderError {
  uint8_t alert;
  const char* text;
};
std::optional<RecordHeader> peek_header(std::span<const uint8_t> buf, bool encrypted, HeaderError& err, bool& bad);

// One direction's AEAD state: key, IV and sequence number.
class RecordCipher {
 public:
  static std::unique_ptr<RecordCipher> create(const SuiteInfo& s, std::span<const uint8_t> traffic_secret, bool seal);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Appends one protected record carrying data of the given inner type (data <= 2^14 bytes).
  Result<void> seal(uint8_t type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Decrypts a record body in place given its header; on success the inner type and the length
  // of the content (padding and type removed). False means bad_record_mac.
  bool open(std::span<const uint8_t> header, std::span<uint8_t> body, uint8_t& type, size_t& length);
  // The same, decrypting into out (at least the body less its tag); out is wiped on failure.
  bool open_into(std::span<const uint8_t> header, std::span<const uint8_t> body, std::span<uint8_t> out,
                 uint8_t& type, size_t& length);
  uint64_t sequence() const { return seq_; }

 private:
  RecordCipher() = default;
  void nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
};

}  // namespace vorna::transport::tls
