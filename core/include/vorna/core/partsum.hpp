#pragma once
// Part checksums: one 32-byte digest over the BLAKE3 hashes of a file's fixed-size parts,
// bound to the file size and the part size, with its "v1:{part size}:{64 hex}" text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/crypto/blake3.hpp"

namespace vorna::core {

struct Partsum {
  crypto::Blake3Hash digest{};
  uint64_t part_size = 0;

  // Equal part sizes and equal digests; the digests are compared in constant time.
  bool operator==(const Partsum& o) const;
};

// The checksum of a file of `total` bytes cut into parts of `part_size` bytes, from the part
// hashes in part order. Nothing when part_size is 0 or the number of hashes is not
// ceil(total / part_size).
std::optional<Partsum> partsum_digest(uint64_t total, uint64_t part_size,
                                      std::span<const crypto::Blake3Hash> part_hashes);

// Computes a Partsum from bytes fed in order, in pieces of any size.
class PartsumHasher {
 public:
  // part_size must be above 0.
  explicit PartsumHasher(uint64_t part_size);

  void update(std::span<const uint8_t> bytes);
  Partsum finish();

  uint64_t total() const { return total_; }
  uint64_t part_size() const { return part_size_; }
  const std::vector<crypto::Blake3Hash>& part_hashes() const { return parts_; }

 private:
  std::vector<crypto::Blake3Hash> parts_;
  crypto::Blake3 current_;
  uint64_t in_part_ = 0;
  uint64_t total_ = 0;
  uint64_t part_size_;
};

inline void partsum_update(PartsumHasher& h, std::span<const uint8_t> bytes) { h.update(bytes); }
inline Partsum finish_partsum(PartsumHasher&& h) { return h.finish(); }
inline Partsum finish_partsum(PartsumHasher& h) { return h.finish(); }

// "v1:{part size}:{digest as 64 lowercase hex digits}".
std::string partsum_to_text(const Partsum& p);

// The Partsum a text names, or nothing: white space around it is ignored, the part size must
// be at least 1 MiB, the hex digits may be capitals.
std::optional<Partsum> parse_partsum_text(std::string_view text);

}  // namespace vorna::core
