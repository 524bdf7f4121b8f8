/*
 * Cuts element bodies out of XML text by searching for literal open and close tags, without
 * building a tree. The lookup of every body returns views into the caller's text, still encoded,
 * so that text must outlive them. The lookup of one body builds on it: it takes the first match
 * and decodes its entities into a string of its own.
 */
#pragma once
// The little XML reading the storage replies need: element bodies by tag and entity decoding.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/text.hpp"

namespace vorna::storage::xml {

inline std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    // With no semicolon ahead, the rest is copied as it stands: a&b stays a&b.
    if (semi == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      // Both #x41 (base 16, two characters skipped) and #65 (base 10, one skipped) give 65, the
      // letter A.
      unsigned long cp = std::strtoul(std::string(ent.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      utf8::append(out, static_cast<char32_t>(cp));
    } else {
      // An unknown entity keeps its ampersand and semicolon.
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

// Every <tag>…</tag> body at this level of `xml`, in order.
inline std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const size_t body = at + open.size();
    const size_t end = xml.find(close, body);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(body, end - body));
    at = end + close.size();
  }
  return out;
}

inline std::optional<std::string> element(std::string_view xml, std::string_view tag) {
  auto all = elements(xml, tag);
  if (all.empty()) return std::nullopt;
  return xml_unescape(all.front());
}

}  // namespace vorna::storage::xml
