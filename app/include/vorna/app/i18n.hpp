#pragma once
// Translations: the nine built-in language tables, the current language, and the lookups every
// screen calls while it draws. A change of language shows in the next frame, since every text
// is looked up anew.
#include <array>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/texts.hpp"

namespace vorna::app {

struct Language {
  std::string_view code;          // "en", "de", …
  std::string_view display_name;  // in the language itself
  std::string_view table_json;    // one JSON object of key → text
};

// en de es fr it pl sv uk ru, in this order.
std::span<const Language> builtin_languages();

// One of the nine codes, byte for byte ("EN", "en-US" and "" are not).
bool is_supported(std::string_view code);

// The user's preferred user-interface languages as locale names, first preference first.
using PreferredLanguages = std::function<std::vector<std::string>()>;

// From the environment: the entries of LANGUAGE (a colon list), else the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty.
std::vector<std::string> environment_languages();

// What "auto" means for that list: the first name lower-cased and cut before its first "-" or
// "_" when that is a supported code, else "en". Later preferences are not tried.
std::string resolve_auto_language(const std::vector<std::string>& preferred);

// Key → text; the JSON document's members. A document that is not one object of string
// members (or has anything but white space after it) gives an empty table.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextTable = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
TextTable parse_table(std::string_view json);

// Replaces every "{name}" by its value, pair by pair in order, in the text so far.
using vorna::FillPairs;
using vorna::fill_placeholders;
std::string fill_placeholders(std::string text, std::span<const std::pair<std::string, std::string>> pairs);

// The tables and the current language. The process has one, which the free functions use; a
// test may make its own with tables and a language source of its own.
class Translations {
 public:
  static Translations& process();

  // Tables are parsed at the first lookup, in the order given.
  explicit Translations(std::span<const Language> languages = builtin_languages(),
                        PreferredLanguages preferred = environment_languages);
  Translations(const Translations&) = delete;
  Translations& operator=(const Translations&) = delete;

  // "auto" resolves through the preferred languages; any other text must be a supported code
  // as it is. An unsupported code changes nothing.
  void set_language(std::string_view code);
  std::string current_language() const;

  // The current language's text, else the English one, else the key.
  std::string tr(std::string_view key) const;
  // tr, or the fallback where that gave the key itself.
  std::string tr_or(std::string_view key, std::string_view fallback) const;
  std::string tr_fill(std::string_view key, std::string_view fallback, FillPairs pairs) const;

  // The parsed table of a code; null when the code has none.
  const TextTable* table(std::string_view code) const;

 private:
  void build() const;

  std::vector<Language> languages_;
  PreferredLanguages preferred_;
  mutable std::once_flag built_;
  mutable std::unordered_map<std::string, TextTable, TextHash, std::equal_to<>> tables_;
  mutable std::shared_mutex mu_;
  std::string current_ = "en";
};

void set_language(std::string_view code);
std::string current_language();
std::string tr(std::string_view key);
std::string tr_or(std::string_view key, std::string_view fallback);
std::string tr_fill(std::string_view key, std::string_view fallback, FillPairs pairs);
// tr of the process's translations, for the libraries the window hands texts to; the language
// is the one chosen when the text is looked up.
TextLookup text_lookup();

}  // namespace vorna::app
