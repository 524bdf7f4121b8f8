#pragma once
// Helpers of the translation-table checks: the project's i18n files, the nine parsed tables
// and a little UTF-8 handling (code points, lower case, letters) for the text rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/app/i18n.hpp"

namespace vorna::app::lint {

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A file of app/i18n as JSON; a missing or broken file fails the calling test.
inline nlohmann::json i18n_json(const std::string& name) {
  const std::string text = read_text(std::string(VORNA_APP_I18N_DIR) + "/" + name);
  EXPECT_FALSE(text.empty()) << name << " is missing or empty";
  if (text.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(text);
}

// The nine tables by code, parsed once.
inline const std::map<std::string, TextTable>& tables() {
  static const std::map<std::string, TextTable> t = [] {
    std::map<std::string, TextTable> m;
    for (const Language& l : builtin_languages()) m.emplace(std::string(l.code), parse_table(l.table_json));
    return m;
  }();
  return t;
}
inline const TextTable& english() { return tables().at("en"); }
// The English text of a key; null for a key English lacks (the key-parity test reports it).
inline const std::string* english_of(std::string_view key) {
  auto it = english().find(key);
  return it == english().end() ? nullptr : &it->second;
}

// The families the window never shows, but for the two route texts beside the route choice.
inline bool never_shown(std::string_view key) {
  if (key == "web.route" || key == "web.route_hint") return false;
  return key.starts_with("web.") || key.starts_with("mobile.");
}

// Keys per language that are still English copies (english_copies.json).
inline std::map<std::string, std::set<std::string>> english_copies() {
  std::map<std::string, std::set<std::string>> out;
  const nlohmann::json doc = i18n_json("english_copies.json");
  for (const auto& [code, keys] : doc.items())
    for (const auto& k : keys) out[code].insert(k.get<std::string>());
  return out;
}

// The text as written in that language: its own text, not an English copy.
inline bool translated(const std::string& code, const std::string& key, const std::string& text,
                       const std::map<std::string, std::set<std::string>>& copies) {
  const std::string* en = english_of(key);
  if (!en || text == *en) return false;
  auto it = copies.find(code);
  return it == copies.end() || !it->second.count(key);
}

inline std::string strip_placeholders(const std::string& text, const char* with = " ") {
  static const std::regex re(R"(\{[a-zA-Z_]+\})");
  return std::regex_replace(text, re, with);
}

// Code points of UTF-8 text; a broken sequence gives U+FFFD for its first byte.
inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

inline std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

inline bool is_cyrillic(char32_t c) { return c >= 0x400 && c <= 0x4FF; }
inline bool is_latin_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}
inline bool is_letter(char32_t c) { return is_latin_letter(c) || is_cyrillic(c); }

// Lower case for the Latin and Cyrillic letters the nine languages use.
inline char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs are upper/lower in turn; the block shifts parity at U+0139 and U+0179.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x490 && c <= 0x4BF && c % 2 == 0) return c + 1;
  return c;
}
inline std::u32string lower(std::u32string s) {
  for (char32_t& c : s) c = lower(c);
  return s;
}


// How a translation differs from its English text in form: the number of line breaks, white
// space at either end, and the closing punctuation ("." ":" "?" "!" "…", or none).
inline std::vector<std::string> format_faults(const std::string& en, const std::string& text) {
  std::vector<std::string> out;
  auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  if (count(en, '\n') != count(text, '\n')) out.push_back("line breaks");
  auto lead = [](const std::string& s) { return s.substr(0, s.find_first_not_of(" \t\n")); };
  auto trail = [](const std::string& s) {
    const size_t e = s.find_last_not_of(" \t\n");
    return e == std::string::npos ? s : s.substr(e + 1);
  };
  if (lead(en) != lead(text)) out.push_back("leading white space");
  if (trail(en) != trail(text)) out.push_back("trailing white space");
  auto closing = [](const std::string& s) -> std::string {
    const size_t e = s.find_last_not_of(" \t\n");
    if (e == std::string::npos) return "";
    const std::string body = s.substr(0, e + 1);
    if (body.ends_with("\u2026") || body.ends_with("...")) return "\u2026";
    const char c = body.back();
    return std::string(".:?!").find(c) != std::string::npos ? std::string(1, c) : "";
  };
  if (closing(en) != closing(text)) out.push_back("final punctuation");
  return out;
}

// What breaks the script rule of a language, empty when nothing: uk and ru texts are Cyrillic
// (uk without ы э ъ ё, ru without і ї є ґ); the Latin-script languages hold no Cyrillic.
inline std::string script_fault(std::string_view code, const std::string& text) {
  const std::u32string cps = code_points(strip_placeholders(text, ""));
  const bool cyrillic_language = code == "uk" || code == "ru";
  bool any_cyrillic = false;
  for (char32_t c : cps) {
    if (!is_cyrillic(c)) continue;
    any_cyrillic = true;
    if (!cyrillic_language) return "Cyrillic letter " + utf8(std::u32string(1, c));
    const std::u32string banned = code == "uk" ? U"ыэъёЫЭЪЁ" : U"іїєґІЇЄҐ";
    if (banned.find(c) != std::u32string::npos) return "letter " + utf8(std::u32string(1, c)) + " of the other language";
  }
  if (cyrillic_language && !any_cyrillic) return "no Cyrillic letter";
  return "";
}

}  // namespace vorna::app::lint
