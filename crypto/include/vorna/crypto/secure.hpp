#pragma once
// Secret bytes: wiped on destruction and on demand; random bytes from the OS.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorna::crypto {

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_wipe(void* p, size_t n);
template <class T, size_t N>
void secure_wipe(std::span<T, N> s) { secure_wipe(s.data(), s.size_bytes()); }

// Fills the buffer from the operating system's random source (getrandom). Aborts on failure:
// a process that cannot draw random numbers must not go on making keys.
void random_bytes(std::span<uint8_t> out);

// Constant-time equality of two equally long buffers (false when the lengths differ).
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A heap buffer of key material that is zeroed before it is freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  SecretBytes(std::span<const uint8_t> s) : b_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { wipe(); b_ = o.b_; }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); b_ = std::move(o.b_); o.b_.clear(); }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() { if (!b_.empty()) secure_wipe(b_.data(), b_.size()); }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  const uint8_t& operator[](size_t i) const { return b_[i]; }
  std::span<uint8_t> span() { return b_; }
  std::span<const uint8_t> span() const { return b_; }
  operator std::span<const uint8_t>() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace vorna::crypto
