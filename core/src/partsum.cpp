/*
 * Computes a BLAKE3 digest over the hashes of a file's fixed-size parts, and converts the result
 * to and from text. PartsumHasher cuts streamed bytes into parts and finish() passes their hashes
 * to partsum_digest, which also accepts hashes made elsewhere. Total size and part size go into
 * the digest, so the same hashes under another split give another result.
 */
#include "vorna/core/partsum.hpp"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/base/text.hpp"

namespace vorna::core {

namespace {

constexpr uint64_t kMinTextPartSize = 1024 * 1024;

void put_le64(crypto::Blake3& h, uint64_t v) {
  uint8_t b[8];
  store_le64(b, v);
  h.update(b);
}


}  // namespace

bool Partsum::operator==(const Partsum& o) const {
  // The digests are compared before the part sizes are looked at, so a size mismatch does not skip
  // the constant-time comparison.
  bool same_digest = crypto::ct_equal(digest, o.digest);
  return part_size == o.part_size && same_digest;
}

std::optional<Partsum> partsum_digest(uint64_t total, uint64_t part_size,
                                      std::span<const crypto::Blake3Hash> part_hashes) {
  if (part_size == 0) return std::nullopt;
  // Rounded up without adding first, so a total near the uint64_t limit cannot overflow: 10 bytes
  // in parts of 4 is 2 + 1 = 3. An empty file has 0 parts.
  uint64_t parts = total / part_size + (total % part_size != 0);
  if (part_hashes.size() != parts) return std::nullopt;
  auto h = crypto::Blake3::derive_key(labels::kPartsumContext);
  put_le64(h, total);
  put_le64(h, part_size);
  for (const auto& ph : part_hashes) h.update(ph);
  return Partsum{h.finalize(), part_size};
}

PartsumHasher::PartsumHasher(uint64_t part_size) : part_size_(part_size) {
  if (part_size == 0) {
    diag::write_stderr("PartsumHasher: part size must be above 0");
    std::abort();
  }
}

void PartsumHasher::update(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // The full-part branch below resets in_part_, so room is at least 1 here and the loop makes
    // progress.
    uint64_t room = part_size_ - in_part_;
    size_t take = bytes.size() < room ? bytes.size() : static_cast<size_t>(room);
    current_.update(bytes.first(take));
    bytes = bytes.subspan(take);
    in_part_ += take;
    total_ += take;
    if (in_part_ == part_size_) {
      parts_.push_back(current_.finalize());
      current_.reset();
      in_part_ = 0;
    }
  }
}

Partsum PartsumHasher::finish() {
  // Closes a short last part, so no bytes may be added afterwards: with parts of 4, two bytes,
  // finish, two more bytes and finish give 2 parts where a total of 4 allows 1, and the program
  // aborts.
  if (in_part_ > 0) {
    parts_.push_back(current_.finalize());
    current_.reset();
    in_part_ = 0;
  }
  auto p = partsum_digest(total_, part_size_, parts_);
  if (!p) {
    diag::write_stderr("the hasher cut exactly the parts a file of this size has");
    std::abort();
  }
  return *p;
}

std::string partsum_to_text(const Partsum& p) {
  return "v1:" + std::to_string(p.part_size) + ":" + to_hex(p.digest);
}

std::optional<Partsum> parse_partsum_text(std::string_view text) {
  text = utf8::trim_space(text);
  size_t a = text.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // Exactly two colons are accepted, as in v1:1048576:<hex digest>.
  if (text.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  if (text.substr(0, a) != "v1") return std::nullopt;
  auto part_size = plus_decimal_value(text.substr(a + 1, b - a - 1));
  if (!part_size || *part_size < kMinTextPartSize) return std::nullopt;
  std::string_view hex = text.substr(b + 1);
  // The length is fixed before decoding, so the copy below fills the digest exactly.
  if (hex.size() != 2 * crypto::kBlake3OutLen) return std::nullopt;
  auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  Partsum p;
  std::copy(bytes->begin(), bytes->end(), p.digest.begin());
  p.part_size = *part_size;
  return p;
}

}  // namespace vorna::core
