/*
 * Lends out chunk buffers and takes them back. A buffer from take() holds a shared reference to
 * its pool, so the pool outlives the buffers it lent; release() returns the block through
 * give_back(), which parks or frees it. Blocks without a pool are freed directly. The mutex covers
 * the idle list and the count, while blocks are allocated and freed outside it.
 */
#include "vorna/transfer/chunk_pool.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace vorna::transfer {

namespace {

// From here on a buffer is a mapping of its own; below it malloc serves it well.
constexpr size_t kMapFrom = 256 * 1024;

uint8_t* alloc_block(size_t cap) {
  if (cap == 0) return nullptr;
  if (cap >= kMapFrom) {
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  void* p = std::malloc(cap);
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void free_block(uint8_t* p, size_t cap) {
  if (!p) return;
  // Needs the capacity the block was allocated with: 262144 bytes were mapped, 262143 came from
  // malloc, and the two must not be mixed.
  if (cap >= kMapFrom)
    ::munmap(p, cap);
  else
    std::free(p);
}

}  // namespace

ChunkBuffer::ChunkBuffer(size_t len) : data_(alloc_block(len)), size_(len), capacity_(len) {}

ChunkBuffer::ChunkBuffer(ChunkBuffer&& o) noexcept
    : pool_(std::move(o.pool_)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

ChunkBuffer::~ChunkBuffer() { release(); }

void ChunkBuffer::resize(size_t n) {
  if (n > capacity_) throw std::length_error("chunk buffer past its capacity");
  size_ = n;
}

void ChunkBuffer::release() {
  if (pool_)
    pool_->give_back(data_);
  else
    free_block(data_, capacity_);
  // Dropped only after the give-back: if this was the last reference, the pool's destructor runs
  // here and frees the block if it was parked.
  pool_.reset();
  data_ = nullptr;
  size_ = capacity_ = 0;
}

std::shared_ptr<ChunkPool> ChunkPool::create(size_t buffer_capacity, size_t keep) {
  return std::shared_ptr<ChunkPool>(new ChunkPool(buffer_capacity, keep));
}

ChunkPool::~ChunkPool() {
  for (auto* p : idle_) free_block(p, capacity_);
}

ChunkBuffer ChunkPool::take(size_t len) {
  // Such a buffer is not counted in made() and never becomes idle here.
  if (len > capacity_) return ChunkBuffer(len);
  ChunkBuffer b;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      b.data_ = idle_.back();
      idle_.pop_back();
    }
  }
  if (!b.data_) {
    b.data_ = alloc_block(capacity_);
    std::lock_guard lk(mu_);
    made_ += 1;
  }
  // Attached only once a block exists, so a failed allocation leaves nothing to give back.
  b.pool_ = shared_from_this();
  b.capacity_ = capacity_;
  b.size_ = len;
  return b;
}

size_t ChunkPool::made() const {
  std::lock_guard lk(mu_);
  return made_;
}

size_t ChunkPool::idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void ChunkPool::give_back(uint8_t* p) {
  if (!p) return;
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < keep_) {
      idle_.push_back(p);
      return;
    }
  }
  free_block(p, capacity_);
}

}  // namespace vorna::transfer
