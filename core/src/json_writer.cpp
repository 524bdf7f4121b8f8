/*
 * Builds compact JSON by appending to one output string, with a single flag, need_comma_, deciding
 * the separators. A key or the start of a value goes through comma(), and finishing a value raises
 * the flag for whatever follows. Text of keys and strings passes through quoted(). Nesting is not
 * tracked, so the caller must pair begin and end calls and write a key before an object member's
 * value.
 */
#include <vorna/core/json.hpp>

#include <charconv>

#include "vorna/base/text.hpp"

namespace vorna::core::json {

void Writer::comma() {
  if (need_comma_) out_.push_back(',');
  // Lowered after use so that the value following a key gets no comma: key a, i64 1, key b, i64 2
  // gives "a":1,"b":2.
  need_comma_ = false;
}

Writer& Writer::begin_object() {
  comma();
  out_.push_back('{');
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  comma();
  out_.push_back('[');
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  comma();
  quoted(k);
  out_.push_back(':');
  return *this;
}

Writer& Writer::string(std::string_view v) {
  comma();
  quoted(v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::i64(int64_t v) {
  comma();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not consulted.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool v) {
  comma();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  comma();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

// The literal is copied verbatim, so the caller must pass text that is already a valid JSON
// number.
Writer& Writer::raw_number(std::string_view literal) {
  comma();
  out_.append(literal);
  need_comma_ = true;
  return *this;
}

void Writer::quoted(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  size_t run = 0, i = 0;
  // Bytes from run up to i are pending and need no escaping; they are copied in one append when an
  // escape or the end is reached.
  auto flush = [&] { out_.append(v.substr(run, i - run)); };
  while (i < v.size()) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      size_t n = utf8::decode(v, i, cp);
      if (n) {
        i += n;
        continue;
      }
      // A byte that starts no valid UTF-8 sequence becomes U+FFFD, and decoding resumes one byte
      // later.
      flush();
      out_.append("\xEF\xBF\xBD");
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 15]);
    }
    run = ++i;
  }
  flush();
  out_.push_back('"');
}

}  // namespace vorna::core::json
