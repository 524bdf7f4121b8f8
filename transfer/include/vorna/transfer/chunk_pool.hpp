#pragma once
// Chunk buffers reused across the chunks of one file. Large buffers are mapped from the system
// on their own, so a buffer freed on one thread is never left in another thread's malloc arena;
// a pool keeps a bounded number of idle ones and hands them out again without clearing them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vorna::transfer {

class ChunkPool;

// A buffer of up to capacity() bytes holding size() of them. Move-only; on destruction it goes
// back to its pool (or is freed when the pool is full or it has none).
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  // A buffer of `len` bytes outside any pool; the bytes are not cleared.
  explicit ChunkBuffer(size_t len);
  ChunkBuffer(ChunkBuffer&& o) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&& o) noexcept;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Within the capacity only; new bytes are not cleared.
  void resize(size_t n);
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  std::span<uint8_t> span() { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return {data_, size_}; }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

 private:
  friend class ChunkPool;
  void release();
  std::shared_ptr<ChunkPool> pool_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// Buffers of one capacity. take() hands out an idle buffer or makes a new one (it never waits);
// at most `keep` returned buffers are held idle, the rest are freed.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  static std::shared_ptr<ChunkPool> create(size_t buffer_capacity, size_t keep);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A buffer of `len` bytes; one above the pool's capacity is made outside the pool.
  ChunkBuffer take(size_t len);
  size_t buffer_capacity() const { return capacity_; }
  // Buffers made by the pool so far, and those idle in it now.
  size_t made() const;
  size_t idle() const;

 private:
  friend class ChunkBuffer;
  ChunkPool(size_t capacity, size_t keep) : capacity_(capacity), keep_(keep) {}
  void give_back(uint8_t* p);
  const size_t capacity_, keep_;
  mutable std::mutex mu_;
  std::vector<uint8_t*> idle_;
  size_t made_ = 0;
};

}  // namespace vorna::transfer
