#pragma once
// The one text form of hashes and fingerprints: 64 lowercase hexadecimal characters.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>

namespace vorna::core {

// A BLAKE3 root, chunk hash or chaining value, or a SHA-256 fingerprint.
using Hash32 = std::array<uint8_t, 32>;

// The 64-character lowercase text of a 32-byte value.
std::string hash_hex(const Hash32& h);

// Strict reader for hash fields: exactly 64 characters of 0-9 and a-f.
Result<Hash32> parse_hash_hex(std::string_view text);

// Lenient reader for fingerprints people may have copied: drops spaces, tabs, CR, LF and ':',
// lowers A-F; returns the normalised 64-character text.
Result<std::string> parse_fingerprint(std::string_view text);

// SHA-256 of a certificate's DER bytes in the text form.
std::string cert_fingerprint_hex(std::span<const uint8_t> der);

}  // namespace vorna::core
