#pragma once
// Bounds-checked reading and writing of TLS wire structures. A Reader never reads past its
// span: every accessor returns false once the data runs out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vorna::transport::tls::wire {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = uint16_t(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (left() < 3) return false;
    v = uint32_t(b_[pos_]) << 16 | uint32_t(b_[pos_ + 1]) << 8 | b_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Length-prefixed vectors (1, 2 or 3 length bytes).
  bool vec8(std::span<const uint8_t>& out) {
    uint8_t n;
    return u8(n) && bytes(n, out);
  }
  bool vec16(std::span<const uint8_t>& out) {
    uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool vec24(std::span<const uint8_t>& out) {
    uint32_t n;
    return u24(n) && bytes(n, out);
  }
  size_t left() const { return b_.size() - pos_; }
  bool empty() const { return left() == 0; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u24(uint32_t v) {
    out_.push_back(uint8_t(v >> 16));
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // A length prefix of `width` bytes filled in by close(); ok() turns false when a body outgrew it.
  struct Mark {
    size_t at;
    int width;
  };
  Mark open(int width) {
    Mark m{out_.size(), width};
    out_.insert(out_.end(), size_t(width), 0);
    return m;
  }
  void close(Mark m) {
    const size_t n = out_.size() - m.at - size_t(m.width);
    if (m.width < 4 && n >= (size_t(1) << (8 * m.width))) ok_ = false;
    for (int i = 0; i < m.width; ++i) out_[m.at + size_t(i)] = uint8_t(n >> (8 * (m.width - 1 - i)));
  }
  bool ok() const { return ok_; }

 private:
  std::vector<uint8_t>& out_;
  bool ok_ = true;
};

}  // namespace vorna::transport::tls::wire
