/*
 * Compares file and folder names with fixed lists: the junk lists are globs matched with ASCII
 * case ignored, while the .vorna names must match byte for byte. glob_match itself is case
 * sensitive, so matches_any lowers both sides before calling it. Patterns and names are compared
 * by code point, not by byte.
 */
#include "vorna/catalog/filter.hpp"

#include <optional>
#include <string>
#include <vector>

#include "walk_text.hpp"

namespace vorna::catalog {

namespace {

using Cps = std::vector<char32_t>;

// The class starting at pat[p] == '[': the index of its closing ']' and whether c is a member,
// or nothing when it never closes.
std::optional<std::pair<size_t, bool>> match_class(const Cps& pat, size_t p, char32_t c) {
  size_t j = p + 1;
  bool negate = false;
  if (j < pat.size() && (pat[j] == U'!' || pat[j] == U'^')) {
    negate = true;
    ++j;
  }
  // A ']' in this first place is an ordinary member, so "[]a]" holds ']' and 'a'.
  size_t first = j;
  bool member = false;
  while (j < pat.size()) {
    if (pat[j] == U']' && j != first) return std::pair{j, member != negate};
    char32_t lo = pat[j];
    // A '-' makes a range only when something other than ']' follows; in "[a-]" both 'a' and '-'
    // are plain members.
    if (j + 2 < pat.size() && pat[j + 1] == U'-' && pat[j + 2] != U']') {
      char32_t hi = pat[j + 2];
      if (c >= lo && c <= hi) member = true;
      j += 3;
    } else {
      if (c == lo) member = true;
      j += 1;
    }
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool matches_any(std::string_view name, std::initializer_list<std::string_view> patterns) {
  std::string lowered = ascii_lower(name);
  for (auto p : patterns)
    if (glob_match(ascii_lower(p), lowered)) return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  Cps pat = text::code_points(pattern_text);
  Cps name = text::code_points(name_text);
  size_t p = 0, n = 0;
  // Only the latest '*' is remembered, which avoids recursion. With "*ab" against "aab", 'b' fails
  // on the second 'a', so the star swallows one character more, matching restarts at n = 1, and
  // the rest fits.
  std::optional<size_t> star_p;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < pat.size()) {
      char32_t c = pat[p];
      if (c == U'*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (c == U'?') {
        ++p;
        ++n;
        continue;
      }
      if (c == U'[') {
        if (auto cls = match_class(pat, p, name[n])) {
          if (cls->second) {
            p = cls->first + 1;
            ++n;
            continue;
          }
        } else if (name[n] == U'[') {
          // An unclosed '[' stands for itself.
          ++p;
          ++n;
          continue;
        }
      } else if (c == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p + 1;
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  // The name is used up here, so whatever pattern remains after the stars means no match.
  return p == pat.size();
}

bool is_download_artefact_file(std::string_view name) {
  return name.ends_with(".vorna") || name.ends_with(".vorna-resume") || name.ends_with(".vorna-resume.tmp");
}

bool is_download_artefact_folder(std::string_view name) { return name == ".vorna-old"; }

bool is_junk_folder(std::string_view name) {
  return matches_any(name, {"$RECYCLE.BIN", "System Volume Information", ".Spotlight-V100", ".Trashes", ".Trash-*",
                            ".fseventsd", ".TemporaryItems", ".DocumentRevisions-V100", ".AppleDouble", ".AppleDB",
                            ".AppleDesktop", "__MACOSX", "Temporary Items"});
}

bool is_junk_file(std::string_view name) {
  return matches_any(name, {"Thumbs.db", "ehthumbs.db", "ehthumbs_vista.db", "desktop.ini", ".DS_Store", ".localized",
                            ".directory", "._*", "~$*", ".~lock.*#"});
}

}  // namespace vorna::catalog
