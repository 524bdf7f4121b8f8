// Clash keys: relative paths folded the way case-insensitive, normalising file systems compare
// names (NFD, full upper then lower case mapping, trailing dots and spaces dropped).
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "vorna/crypto/siphash.hpp"
#include "vorna/recv/saver.hpp"

namespace vorna::recv {

namespace {

void feed(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void feed_component(std::vector<uint8_t>& out, std::string_view c) {
  while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.remove_suffix(1);
  bool ascii = true;
  for (unsigned char ch : c)
    if (ch >= 0x80) ascii = false;
  if (ascii) {
    for (unsigned char ch : c) feed(out, ch >= 'A' && ch <= 'Z' ? ch + 32u : ch);
    return;
  }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(c.data(), static_cast<int32_t>(c.size())));
  icu::UnicodeString d = U_SUCCESS(err) ? nfd->normalize(s, err) : s;
  if (U_FAILURE(err)) d = s;
  // Full mappings, one character at a time (a character may map to several).
  for (int32_t i = 0; i < d.length();) {
    const UChar32 cp = d.char32At(i);
    i += U16_LENGTH(cp);
    icu::UnicodeString one(cp);
    icu::UnicodeString upper = one;
    upper.toUpper(icu::Locale::getRoot());
    for (int32_t j = 0; j < upper.length();) {
      const UChar32 u = upper.char32At(j);
      j += U16_LENGTH(u);
      icu::UnicodeString lower(u);
      lower.toLower(icu::Locale::getRoot());
      for (int32_t k = 0; k < lower.length();) {
        const UChar32 l = lower.char32At(k);
        k += U16_LENGTH(l);
        feed(out, static_cast<uint32_t>(l));
      }
    }
  }
}

}  // namespace

uint64_t clash_key(std::span<const std::string> components) {
  std::vector<uint8_t> bytes;
  for (const auto& c : components) {
    feed_component(bytes, c);
    feed(bytes, '/');
  }
  return crypto::siphash13(0, 0, bytes);
}

}  // namespace vorna::recv
