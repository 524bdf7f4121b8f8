/*
 * Converts base64 both ways and finds and fills user-interface texts. Encoder and decoder work
 * group by group through a 24-bit value, 3 bytes against 4 symbols, and the decoder takes only the
 * form the encoder writes. look_up_fill chains look_up and fill_placeholders, which passes its
 * pairs to fill_each_placeholder as a callback.
 */
#include "vorna/base/text.hpp"
#include "vorna/base/texts.hpp"

namespace vorna {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, so that base64_decode can judge padding by its position.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> b) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // "foo" is 0x666F6F, cut into 25, 38, 61 and 47: "Zm9v".
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], kB64[v & 63]};
  }
  if (b.size() - i == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += {kB64[v >> 18], kB64[v >> 12 & 63], '=', '='};
  } else if (b.size() - i == 2) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
    out += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], '='};
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view t) {
  if (t.size() % 4 != 0) return fail(ErrorKind::InvalidData, "invalid base64: length is not a multiple of 4");
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') pad = (t.size() >= 2 && t[t.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = t[i + k];
      int d = b64_value(c);
      if (d < 0) {
        // '=' counts as zero bits, and only in the last `pad` places of the last group. "=Zg=" has
        // pad 1, so its '=' at k = 0 is refused.
        if (c == '=' && last && k >= 4 - pad) d = 0;
        else if (c == '=') return fail(ErrorKind::InvalidData, "invalid base64: invalid padding");
        else return fail(ErrorKind::InvalidData, "invalid base64: invalid symbol at offset " + std::to_string(i + k));
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    size_t keep = last ? 3 - pad : 3;
    // Two '=' keep only the top byte, so the 16 bits below must be zero: "Zg==" gives 0x660000 and
    // passes, "Zh==" gives 0x661000 and fails.
    if (last && pad == 2 && (v & 0xFFFF) != 0) return fail(ErrorKind::InvalidData, "invalid base64: trailing bits are not zero");
    if (last && pad == 1 && (v & 0xFF) != 0) return fail(ErrorKind::InvalidData, "invalid base64: trailing bits are not zero");
    for (size_t k = 0; k < keep; ++k) out.push_back(static_cast<uint8_t>(v >> (16 - 8 * k)));
  }
  return out;
}

}  // namespace vorna

namespace vorna {

std::string look_up(const TextLookup& texts, std::string_view key, std::string_view english) {
  if (texts) {
    std::string text = texts(key);
    // An empty answer or the key itself counts as no translation.
    if (!text.empty() && text != key) return text;
  }
  return std::string(english);
}

std::string fill_each_placeholder(std::string_view text,
                                  const std::function<std::optional<std::string_view>(std::string_view name)>& value_of) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    // Stopping at either brace keeps a name from containing '{'. With no further brace the loop
    // ends and the rest is copied as it stands.
    const size_t close = text.find_first_of("{}", open + 1);
    if (close == std::string_view::npos) break;
    out.append(text, i, open - i);
    if (text[close] == '{') {  // "{{x}": the first brace is plain text
      out += '{';
      // The second brace is tried as an opening one in the next round: with x = 1, "{{x}" gives
      // "{1".
      i = open + 1;
      continue;
    }
    if (auto value = value_of(text.substr(open + 1, close - open - 1)))
      out += *value;
    else
      out.append(text, open, close + 1 - open);
    i = close + 1;
  }
  out.append(text, i);
  return out;
}

std::string fill_placeholders(std::string text, FillPairs pairs) {
  return fill_each_placeholder(text, [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [n, value] : pairs)
      if (n == name) return value;
    return std::nullopt;
  });
}

std::string look_up_fill(const TextLookup& texts, std::string_view key, std::string_view english, FillPairs pairs) {
  return fill_placeholders(look_up(texts, key, english), pairs);
}

}  // namespace vorna
