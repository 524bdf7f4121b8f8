#include "vorna/core/code.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "vorna/core/bip39.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/base/text.hpp"

namespace vorna::core {
namespace {

// Hands out 64-bit values from one getrandom call per batch; the buffer is wiped when done.
class BatchedRandom {
 public:
  ~BatchedRandom() { crypto::secure_wipe(std::span<uint64_t>(buf_)); }
  uint64_t next() {
    if (pos_ == buf_.size()) {
      crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()),
                                              buf_.size() * sizeof(uint64_t)));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

 private:
  std::array<uint64_t, 32> buf_{};
  size_t pos_ = buf_.size();
};

bool link_code_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_';
}


}  // namespace

uint64_t uniform_below(uint64_t n, const Random64& next) {
  if (n == 0) std::abort();  // no index below 0: a caller's fault
  // 2^64 mod n, computed without 128-bit arithmetic; values below 2^64 - rem are accepted.
  const uint64_t rem = (0 - n) % n;
  const uint64_t limit = 0 - rem;  // 0 stands for 2^64 (n a power of two): accept everything
  for (;;) {
    uint64_t x = next();
    if (limit == 0 || x < limit) return x % n;
  }
}

uint64_t secure_random_u64() {
  uint64_t v = 0;
  crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

std::string random_base32_code(const Random64& next) {
  std::string code;
  code.reserve(kBase32CodeLength);
  for (size_t i = 0; i < kBase32CodeLength; ++i)
    code.push_back(kBase32Alphabet[uniform_below(kBase32Alphabet.size(), next)]);
  return code;
}

std::string random_code_words(const Random64& next) {
  std::string code;
  for (size_t i = 0; i < kCodeWordCount; ++i) {
    if (i) code += kCodeWordSeparator;
    code += kBip39English[uniform_below(kBip39WordCount, next)];
  }
  return code;
}

std::string random_base32_code() {
  BatchedRandom r;
  return random_base32_code([&r] { return r.next(); });
}

std::string random_code_words() {
  BatchedRandom r;
  return random_code_words([&r] { return r.next(); });
}

const std::array<uint8_t, 32>& process_label_key() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    crypto::random_bytes(k);
    return k;
  }();
  return key;
}

size_t KeyedStringHash::operator()(std::string_view s) const {
  static const std::array<uint8_t, crypto::kBlake3KeyLen> key = [] {
    std::array<uint8_t, crypto::kBlake3KeyLen> k{};
    crypto::random_bytes(k);
    return k;
  }();
  const auto h = crypto::blake3_keyed(key, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  size_t out = 0;
  std::memcpy(&out, h.data(), sizeof(out));
  return out;
}

bool is_tag_code(std::string_view code) { return code.starts_with(kTagCodePrefix); }

bool is_link_code(std::string_view code) {
  if (code.size() < kLinkCodeMinLength || code.size() > kLinkCodeMaxLength) return false;
  for (char c : code)
    if (!link_code_char(c)) return false;
  return true;
}

bool is_deep_link(std::string_view text) {
  const size_t n = kDeepLinkPrefix.size();
  if (text.size() <= n) return false;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return false;  // inside a character
  for (size_t i = 0; i < n; ++i)
    if (ascii_lower(text[i]) != kDeepLinkPrefix[i]) return false;
  return true;
}

std::optional<std::string> code_from_link(std::string_view link) {
  if (!is_deep_link(link)) return std::nullopt;
  std::string_view rest = link.substr(kDeepLinkPrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view code = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view first = rest.substr(0, slash);
    std::string_view second = rest.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    if (first != "r" && first != "R" && first != "receive" && first != "Receive") return std::nullopt;
    code = second;
  }
  if (!is_link_code(code)) return std::nullopt;
  return std::string(code);
}

}  // namespace vorna::core
