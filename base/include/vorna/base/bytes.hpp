#pragma once
// Big-endian loads and stores (and the few little-endian ones local file formats use), and
// bounds-checked reading and writing of byte structures. A ByteReader never reads past its span:
// every accessor returns false once the data runs out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <algorithm>
#include <vector>

namespace vorna {

// The bytes of a text, viewed in place: valid as long as the text is.
inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// The bytes of a text, copied.
inline std::vector<uint8_t> byte_vector_of(std::string_view s) { return {s.begin(), s.end()}; }

inline uint16_t load_be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
inline uint32_t load_be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
// An unsigned value of n bytes (0 to 8), most significant first.
inline uint64_t load_be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void store_be24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}

// Little-endian forms, for the few local file formats that use them.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t(load_le32(p + 4)) << 32 | load_le32(p); }
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, uint32_t(v));
  store_le32(p + 4, uint32_t(v >> 32));
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> b) : b_(b) {}

  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) { return fixed(2, v, load_be16); }
  bool u24(uint32_t& v) { return fixed(3, v, load_be24); }
  bool u32(uint32_t& v) { return fixed(4, v, load_be32); }
  bool u64(uint64_t& v) { return fixed(8, v, load_be64); }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Copies exactly out.size() bytes.
  bool copy(std::span<uint8_t> out) {
    std::span<const uint8_t> in;
    if (!bytes(out.size(), in)) return false;
    std::copy(in.begin(), in.end(), out.begin());
    return true;
  }
  bool skip(size_t n) {
    std::span<const uint8_t> ignored;
    return bytes(n, ignored);
  }
  // Length-prefixed vectors (1, 2, 3 or 4 length bytes).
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
  bool vec32(std::span<const uint8_t>& out) {
    uint32_t n;
    return u32(n) && bytes(n, out);
  }
  size_t left() const { return b_.size() - pos_; }
  bool empty() const { return left() == 0; }
  size_t pos() const { return pos_; }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  template <class T, class F>
  bool fixed(size_t n, T& v, F load) {
    if (left() < n) return false;
    v = T(load(b_.data() + pos_));
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Appends to a caller's vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(2, v); }
  void u24(uint32_t v) { put(3, v); }
  void u32(uint32_t v) { put(4, v); }
  void u64(uint64_t v) { put(8, v); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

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
    if (m.width < 8 && n >= (uint64_t(1) << (8 * m.width))) ok_ = false;
    for (int i = 0; i < m.width; ++i) out_[m.at + size_t(i)] = uint8_t(uint64_t(n) >> (8 * (m.width - 1 - i)));
  }
  bool ok() const { return ok_; }
  size_t size() const { return out_.size(); }

 private:
  void put(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(uint8_t(v >> (8 * i)));
  }

  std::vector<uint8_t>& out_;
  bool ok_ = true;
};

}  // namespace vorna
