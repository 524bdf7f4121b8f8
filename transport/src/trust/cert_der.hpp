#pragma once
// A small strict DER reader (definite minimal lengths, low tag numbers only) and the walk of an
// X.509 certificate down to the two keys the hybrid check needs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::transport::der {

namespace tag {
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kContext0 = 0xA0;  // [0] constructed
inline constexpr uint8_t kContext1 = 0x81;  // [1] primitive
inline constexpr uint8_t kContext2 = 0x82;  // [2] primitive
inline constexpr uint8_t kContext3 = 0xA3;  // [3] constructed
}  // namespace tag

struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  // The next element; nullopt when it is not well-formed DER or runs past the end.
  std::optional<Tlv> next();
  // The next element when it has this tag (else nullopt, consuming nothing when the tag differs).
  std::optional<Tlv> next(uint8_t want);
  // The tag of the next element, if any.
  std::optional<uint8_t> peek_tag() const;

 private:
  std::span<const uint8_t> in_;
};

// A BIT STRING's unused-bit count and its bytes; nullopt when not valid DER.
struct Bits {
  uint8_t unused = 0;
  std::span<const uint8_t> bytes;
};
std::optional<Bits> bit_string(std::span<const uint8_t> content);

// A SubjectPublicKeyInfo: algorithm OID, the parameters element (if any) and the key bits.
struct Spki {
  std::span<const uint8_t> algorithm;        // OID content octets
  std::optional<Tlv> parameters;
  Bits key;
};
// Exactly one SubjectPublicKeyInfo filling the input; nullopt otherwise.
std::optional<Spki> spki(std::span<const uint8_t> in);

// The parts of a certificate the hybrid check reads.
struct HybridCertView {
  std::span<const uint8_t> ec_point;          // 65 bytes, 0x04 first
  std::span<const uint8_t> mldsa_public_key;  // 1952 bytes
};
// Walks the certificate through the key checks; the error texts are bare (no "vorna: ").
Result<HybridCertView> read_hybrid_cert(std::span<const uint8_t> der);

}  // namespace vorna::transport::der
