#pragma once
// MD5 (libcrypto), only for the ETags and content digests that object stores report.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorna::crypto {

using Md5Digest = std::array<uint8_t, 16>;

Md5Digest md5(std::span<const uint8_t> data);
inline Md5Digest md5(std::string_view text) {
  return md5(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Incremental form, for files read block by block.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the state starts over.
  Md5Digest finish();

 private:
  void* ctx_;
};

}  // namespace vorna::crypto
