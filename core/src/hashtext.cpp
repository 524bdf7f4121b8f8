/*
 * Converts 32-byte hashes to and from hex text, strictly for hashes and leniently for fingerprints
 * that may carry separators or capitals.
 */
#include <vorna/core/hashtext.hpp>

#include <openssl/sha.h>

#include <vorna/base/hex.hpp>

namespace vorna::core {

std::string hash_hex(const Hash32& h) { return to_hex(h); }

Result<Hash32> parse_hash_hex(std::string_view text) {
  bool capital = false;
  // Capitals are refused so that a hash has one accepted spelling.
  for (char c : text) capital |= (c >= 'A' && c <= 'Z');
  if (text.size() != 64 || capital)
    return fail(ErrorKind::InvalidData, "invalid hash: want 64 lowercase hex chars");
  Hash32 out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(ErrorKind::InvalidData, "invalid hash: not hex");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> parse_fingerprint(std::string_view text) {
  std::string out;
  out.reserve(64);
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':') continue;
    // "AB:CD" becomes "abcd"; G to Z stay as they are and fail the check below.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    // One character past 64 is enough to fail the length check, so the rest of a long input is not
    // copied.
    if (out.size() > 64) break;
  }
  bool ok = out.size() == 64;
  for (char c : out) ok &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  if (!ok) return fail(ErrorKind::InvalidData, "invalid fingerprint: need 64 lowercase hex chars");
  return out;
}

std::string cert_fingerprint_hex(std::span<const uint8_t> der) {
  Hash32 d{};
  SHA256(der.data(), der.size(), d.data());
  return to_hex(d);
}

}  // namespace vorna::core
