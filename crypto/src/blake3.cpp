#include "vorna/crypto/blake3.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorna/base/diag.hpp"
#include "vorna/crypto/secure.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
extern "C" {
#include "blake3.h"
#include "blake3_impl.h"
}
#pragma GCC diagnostic pop

namespace vorna::crypto {

static_assert(sizeof(blake3_hasher) <= sizeof(Blake3) && alignof(blake3_hasher) <= 8,
              "Blake3 state storage too small for blake3_hasher");

namespace {

blake3_hasher* H(void* p) { return static_cast<blake3_hasher*>(p); }
const blake3_hasher* H(const void* p) { return static_cast<const blake3_hasher*>(p); }

void store_words(uint8_t* out, const uint32_t w[8]) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(w[i]);
    out[4 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(w[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(w[i] >> 24);
  }
}

// Chaining value of one leaf of up to 1024 bytes at the given counter, not finalised as root.
void leaf_cv(const uint8_t* in, size_t len, uint64_t counter, uint8_t* out) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    if (b + 1 == blocks) flags |= CHUNK_END;
    size_t off = b * BLAKE3_BLOCK_LEN;
    size_t n = len - off < BLAKE3_BLOCK_LEN ? len - off : BLAKE3_BLOCK_LEN;
    if (n == BLAKE3_BLOCK_LEN) {
      blake3_compress_in_place(cv, in + off, BLAKE3_BLOCK_LEN, counter, flags);
    } else {
      uint8_t block[BLAKE3_BLOCK_LEN] = {};
      if (n) std::memcpy(block, in + off, n);
      blake3_compress_in_place(cv, block, static_cast<uint8_t>(n), counter, flags);
    }
  }
  store_words(out, cv);
}

// Up to the SIMD degree of whole leaves at once, then a short last leaf if any.
// Returns the number of chaining values written.
size_t leaves_parallel(const uint8_t* in, size_t len, uint64_t counter, uint8_t* out) {
  const uint8_t* ptrs[MAX_SIMD_DEGREE];
  size_t n = 0;
  while (len - n * BLAKE3_CHUNK_LEN >= BLAKE3_CHUNK_LEN) {
    ptrs[n] = in + n * BLAKE3_CHUNK_LEN;
    ++n;
  }
  if (n) {
    blake3_hash_many(ptrs, n, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, counter, true, 0,
                     CHUNK_START, CHUNK_END, out);
  }
  size_t done = n * BLAKE3_CHUNK_LEN;
  if (len > done) {
    leaf_cv(in + done, len - done, counter + n, out + n * BLAKE3_OUT_LEN);
    ++n;
  }
  return n;
}

// Pairs adjacent chaining values into parents (an odd last one is carried up unchanged).
size_t parents_parallel(const uint8_t* cvs, size_t n, uint8_t* out) {
  const uint8_t* ptrs[MAX_SIMD_DEGREE_OR_2];
  size_t pairs = n / 2;
  for (size_t i = 0; i < pairs; ++i) ptrs[i] = cvs + 2 * i * BLAKE3_OUT_LEN;
  blake3_hash_many(ptrs, pairs, 1, IV, 0, false, PARENT, 0, 0, out);
  if (n & 1) {
    std::memcpy(out + pairs * BLAKE3_OUT_LEN, cvs + (n - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    return pairs + 1;
  }
  return pairs;
}

// Bytes in the left subtree of a node over len > 1024 bytes: the largest power-of-two number
// of leaves that leaves at least one byte to the right.
size_t left_len(size_t len) {
  size_t full = (len - 1) / BLAKE3_CHUNK_LEN;
  return round_down_to_power_of_2(full) * BLAKE3_CHUNK_LEN;
}

// Hashes a subtree of len > 1024 bytes down to a wide row of chaining values (at least two,
// at most MAX_SIMD_DEGREE_OR_2), merging parents as the tree itself does, so that the SIMD
// kernels work on as many leaves and parents at once as they can.
size_t subtree_wide(const uint8_t* in, size_t len, uint64_t counter, uint8_t* out) {
  size_t degree = blake3_simd_degree();
  if (len <= degree * BLAKE3_CHUNK_LEN) return leaves_parallel(in, len, counter, out);

  size_t left = left_len(len);
  uint8_t row[2 * MAX_SIMD_DEGREE_OR_2 * BLAKE3_OUT_LEN];
  if (left > BLAKE3_CHUNK_LEN && degree == 1) degree = 2;
  uint8_t* right_row = row + degree * BLAKE3_OUT_LEN;
  size_t ln = subtree_wide(in, left, counter, row);
  size_t rn = subtree_wide(in + left, len - left, counter + left / BLAKE3_CHUNK_LEN, right_row);
  if (ln == 1) {  // degree 1: keep two values so the caller does the last merge
    std::memcpy(out, row, 2 * BLAKE3_OUT_LEN);
    return 2;
  }
  return parents_parallel(row, ln + rn, out);
}

void parent_compress(const uint8_t* left, const uint8_t* right, uint8_t flags, uint8_t* out) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left, BLAKE3_OUT_LEN);
  std::memcpy(block + BLAKE3_OUT_LEN, right, BLAKE3_OUT_LEN);
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, flags);
  store_words(out, cv);
}

}  // namespace

Blake3::Blake3() { blake3_hasher_init(H(state())); }

Blake3 Blake3::keyed(std::span<const uint8_t, kBlake3KeyLen> key) {
  Blake3 h{Uninit{}};
  blake3_hasher_init_keyed(H(h.state()), key.data());
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 h{Uninit{}};
  blake3_hasher_init_derive_key_raw(H(h.state()), context.data(), context.size());
  return h;
}

Blake3::Blake3(const Blake3& o) { std::memcpy(state_, o.state_, sizeof(blake3_hasher)); }

Blake3& Blake3::operator=(const Blake3& o) {
  if (this != &o) std::memcpy(state_, o.state_, sizeof(blake3_hasher));
  return *this;
}

Blake3::~Blake3() { secure_wipe(state_, sizeof(blake3_hasher)); }

Blake3& Blake3::update(std::span<const uint8_t> bytes) {
  blake3_hasher_update(H(state()), bytes.data(), bytes.size());
  return *this;
}

Blake3& Blake3::update(std::string_view text) {
  blake3_hasher_update(H(state()), text.data(), text.size());
  return *this;
}

Blake3Hash Blake3::finalize() const {
  Blake3Hash out;
  blake3_hasher_finalize(H(state()), out.data(), out.size());
  return out;
}

void Blake3::finalize(std::span<uint8_t> out) const {
  blake3_hasher_finalize(H(state()), out.data(), out.size());
}

void Blake3::reset() { blake3_hasher_reset(H(state())); }

Blake3Hash blake3(std::span<const uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Blake3Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Blake3Hash blake3_keyed(std::span<const uint8_t, kBlake3KeyLen> key, std::span<const uint8_t> bytes) {
  return Blake3::keyed(key).update(bytes).finalize();
}

Blake3Hash blake3_derive_key(std::string_view context, std::span<const uint8_t> material) {
  return Blake3::derive_key(context).update(material).finalize();
}

Blake3Hash subtree_cv(std::span<const uint8_t> bytes, uint64_t chunk_counter) {
  Blake3Hash out;
  if (bytes.size() <= BLAKE3_CHUNK_LEN) {
    leaf_cv(bytes.data(), bytes.size(), chunk_counter, out.data());
    return out;
  }
  uint8_t row[MAX_SIMD_DEGREE_OR_2 * BLAKE3_OUT_LEN];
  uint8_t next[MAX_SIMD_DEGREE_OR_2 * BLAKE3_OUT_LEN];
  size_t n = subtree_wide(bytes.data(), bytes.size(), chunk_counter, row);
  while (n > 2) {
    n = parents_parallel(row, n, next);
    std::memcpy(row, next, n * BLAKE3_OUT_LEN);
  }
  parent_compress(row, row + BLAKE3_OUT_LEN, PARENT, out.data());
  return out;
}

Result<Blake3Hash> chunk_cv(std::span<const uint8_t> chunk, uint64_t index, uint64_t chunk_size) {
  if (!cv_chunk_size_ok(chunk_size))
    return fail(ErrorKind::InvalidInput,
                "chunk size " + std::to_string(chunk_size) + " is not a power of two of at least 1024 bytes");
  if (chunk.size() > chunk_size)
    return fail(ErrorKind::InvalidInput, "chunk of " + std::to_string(chunk.size()) +
                                             " bytes is longer than the chunk size " + std::to_string(chunk_size));
  uint64_t leaves = chunk_size / BLAKE3_CHUNK_LEN;
  if (index != 0 && index > (UINT64_MAX / chunk_size))
    return fail(ErrorKind::InvalidInput, "chunk offset beyond 2^64 bytes");
  return subtree_cv(chunk, index * leaves);
}

Blake3Hash parent_cv(const Blake3Hash& left, const Blake3Hash& right) {
  Blake3Hash out;
  parent_compress(left.data(), right.data(), PARENT, out.data());
  return out;
}

Blake3Hash root_from_cvs(std::span<const Blake3Hash> cvs) {
  if (cvs.size() < 2) {
    diag::write_stderr("root_from_cvs needs >= 2 chunks");
    std::abort();
  }
  // Pairing neighbours level by level (an odd last value moves up unchanged) builds the same
  // tree as splitting at the largest power of two below the count: every left subtree is
  // complete. The many-input kernel does each level's parents in parallel.
  size_t n = cvs.size();
  std::vector<uint8_t> a(n * BLAKE3_OUT_LEN), b((n / 2 + 1) * BLAKE3_OUT_LEN);
  std::memcpy(a.data(), cvs.data(), n * BLAKE3_OUT_LEN);
  while (n > 2) {
    size_t pairs = n / 2;
    std::vector<const uint8_t*> ptrs(pairs);
    for (size_t i = 0; i < pairs; ++i) ptrs[i] = a.data() + 2 * i * BLAKE3_OUT_LEN;
    blake3_hash_many(ptrs.data(), pairs, 1, IV, 0, false, PARENT, 0, 0, b.data());
    if (n & 1) std::memcpy(b.data() + pairs * BLAKE3_OUT_LEN, a.data() + (n - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    n = pairs + (n & 1);
    std::swap(a, b);
  }
  Blake3Hash root;
  parent_compress(a.data(), a.data() + BLAKE3_OUT_LEN, PARENT | ROOT, root.data());
  return root;
}

}  // namespace vorna::crypto
