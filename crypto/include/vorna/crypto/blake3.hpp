#pragma once
// BLAKE3: the streaming hasher in its three modes, one-shot hashes, and the tree pieces a
// chunked file needs: the chaining value of a chunk as a node of the whole file's tree, and
// the root rebuilt from the ordered chaining values of all chunks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::crypto {

inline constexpr size_t kBlake3OutLen = 32;
inline constexpr size_t kBlake3KeyLen = 32;
// Bytes per leaf of the BLAKE3 tree; chunk counters count these.
inline constexpr size_t kBlake3ChunkLen = 1024;

using Blake3Hash = std::array<uint8_t, kBlake3OutLen>;

// Incremental BLAKE3. Keyed and derive-key states are wiped when the hasher goes away.
class Blake3 {
 public:
  Blake3();  // the plain (unkeyed) hash
  static Blake3 keyed(std::span<const uint8_t, kBlake3KeyLen> key);
  // Key derivation: the context string is hashed first, the key material is what update feeds.
  static Blake3 derive_key(std::string_view context);

  Blake3(const Blake3&);
  Blake3& operator=(const Blake3&);
  ~Blake3();

  Blake3& update(std::span<const uint8_t> bytes);
  Blake3& update(std::string_view text);
  // The 32-byte hash of everything fed so far; the hasher can go on being fed.
  Blake3Hash finalize() const;
  // Extended output of any length.
  void finalize(std::span<uint8_t> out) const;
  // Back to the state right after construction (same mode and key).
  void reset();

 private:
  struct Uninit {};
  explicit Blake3(Uninit) {}
  void* state() { return state_; }
  const void* state() const { return state_; }
  alignas(8) unsigned char state_[1912];
};

// One-shot forms.
Blake3Hash blake3(std::span<const uint8_t> bytes);
Blake3Hash blake3_keyed(std::span<const uint8_t, kBlake3KeyLen> key, std::span<const uint8_t> bytes);
Blake3Hash blake3_derive_key(std::string_view context, std::span<const uint8_t> material);

// The chunk hash: BLAKE3 of one chunk's bytes hashed alone (an ordinary hash).
inline Blake3Hash chunk_hash(std::span<const uint8_t> chunk) { return blake3(chunk); }

// Non-root chaining value of `bytes` as the subtree that starts at leaf `chunk_counter`.
// The bytes form one node of a larger tree only when chunk_counter is a multiple of their
// leaf count rounded up to a power of two; the caller guarantees that.
Blake3Hash subtree_cv(std::span<const uint8_t> bytes, uint64_t chunk_counter);

// True when chunks of this size are whole subtrees of the file's tree: a power of two of at
// least 1024 bytes.
constexpr bool cv_chunk_size_ok(uint64_t chunk_size) {
  return chunk_size >= kBlake3ChunkLen && (chunk_size & (chunk_size - 1)) == 0;
}

// The chunk chaining value: chunk `index` of a file cut into chunks of `chunk_size` bytes, as
// a node of the whole file's tree (leaf counter index * chunk_size / 1024). Only a file's last
// chunk may be shorter than chunk_size. Fails with InvalidInput for a chunk size that is not a
// power of two of at least 1024, a chunk longer than the chunk size, or an offset beyond 2^64.
Result<Blake3Hash> chunk_cv(std::span<const uint8_t> chunk, uint64_t index, uint64_t chunk_size);

// The root of a file of two or more chunks from its chunk chaining values in chunk order: the
// same value as BLAKE3 of the whole file. Fewer than two values is a programming error and
// stops the program with "root_from_cvs needs >= 2 chunks".
Blake3Hash root_from_cvs(std::span<const Blake3Hash> cvs);

// Non-root chaining value of a parent node over two child chaining values (plain mode).
Blake3Hash parent_cv(const Blake3Hash& left, const Blake3Hash& right);

}  // namespace vorna::crypto
