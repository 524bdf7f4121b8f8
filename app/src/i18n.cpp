/*
 * Answers text lookups for the interface from JSON tables, one per language, that are linked into
 * the program as byte arrays. Translations parses its tables at the first lookup, then searches
 * the current language, then English, and finally hands back the key itself. The tables are
 * written once under call_once, so lookups read them without a lock; the shared mutex guards just
 * the current language code. The free functions at the end forward to one process-wide instance.
 */
#include "vorna/app/i18n.hpp"

#include <nlohmann/json.hpp>

#include "vorna/base/env.hpp"

namespace vorna::embedded {
// The arrays are declared without a bound, so sizeof cannot work on them and each needs its own
// size symbol.
#define VORNA_TABLE(code)                      \
  extern const unsigned char i18n_##code[];    \
  extern const std::size_t i18n_##code##_size;
VORNA_TABLE(en)
VORNA_TABLE(de)
VORNA_TABLE(es)
VORNA_TABLE(fr)
VORNA_TABLE(it)
VORNA_TABLE(pl)
VORNA_TABLE(sv)
VORNA_TABLE(uk)
VORNA_TABLE(ru)
#undef VORNA_TABLE
}  // namespace vorna::embedded

namespace vorna::app {
namespace {

std::string_view bytes(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

#define VORNA_LANG(code, name) Language{#code, name, bytes(embedded::i18n_##code, embedded::i18n_##code##_size)}
const std::array<Language, 9>& languages() {
  static const std::array<Language, 9> table = {
      VORNA_LANG(en, "English"),    VORNA_LANG(de, "Deutsch"),  VORNA_LANG(es, "Español"),
      VORNA_LANG(fr, "Français"),   VORNA_LANG(it, "Italiano"), VORNA_LANG(pl, "Polski"),
      VORNA_LANG(sv, "Svenska"),    VORNA_LANG(uk, "Українська"), VORNA_LANG(ru, "Русский"),
  };
  return table;
}
#undef VORNA_LANG

// A JSON reader that keeps object members in document order and lets a repeated key keep its
// last text.
bool read_object(std::string_view json, TextTable& out) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  for (auto& [k, v] : doc.items()) {
    // A single member that is not a string rejects the whole table; members read before it are
    // already in out, and parse_table clears them.
    if (!v.is_string()) return false;
    out.insert_or_assign(k, v.get<std::string>());
  }
  return true;
}

}  // namespace

std::span<const Language> builtin_languages() { return languages(); }

bool is_supported(std::string_view code) {
  for (const Language& l : languages())
    if (l.code == code) return true;
  return false;
}

std::vector<std::string> environment_languages() {
  std::vector<std::string> out;
  // LANGUAGE is a colon-separated list in order of preference: "de::en" gives de and en, the empty
  // part being skipped. A value such as ":" yields no parts and falls through to the locale
  // variables.
  if (auto v = env_get("LANGUAGE"); v && !v->empty()) {
    size_t start = 0;
    for (;;) {
      size_t i = v->find(':', start);
      std::string part = v->substr(start, i == std::string::npos ? std::string::npos : i - start);
      if (!part.empty()) out.push_back(part);
      if (i == std::string::npos) break;
      start = i + 1;
    }
    if (!out.empty()) return out;
  }
  // The first of these that is set and not empty wins, and the later ones are not read.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env_get(name); v && !v->empty()) {
      out.push_back(*v);
      break;
    }
  }
  return out;
}

std::string resolve_auto_language(const std::vector<std::string>& preferred) {
  std::string first = preferred.empty() ? std::string() : preferred.front();
  // Locale names are ASCII; other characters cannot lower-case into one of the codes.
  for (char& c : first)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only the first preference counts, cut down to its language part: "de_AT.UTF-8" becomes "de".
  // "C.UTF-8" becomes "c.utf", which is no known code, so the result is "en".
  if (size_t cut = first.find_first_of("-_"); cut != std::string::npos) first.resize(cut);
  return is_supported(first) ? first : std::string("en");
}

TextTable parse_table(std::string_view json) {
  TextTable t;
  if (!read_object(json, t)) t.clear();
  return t;
}

std::string fill_placeholders(std::string text, std::span<const std::pair<std::string, std::string>> pairs) {
  return fill_each_placeholder(text, [&](std::string_view name) -> std::optional<std::string_view> {
    // The view returned points into pairs, so pairs must stay alive during the fill. If a name
    // occurs twice, the first pair is used.
    for (const auto& [n, value] : pairs)
      if (n == name) return value;
    return std::nullopt;
  });
}

Translations& Translations::process() {
  static Translations t;
  return t;
}

Translations::Translations(std::span<const Language> languages, PreferredLanguages preferred)
    : languages_(languages.begin(), languages.end()), preferred_(std::move(preferred)) {}

void Translations::build() const {
  std::call_once(built_, [this] {
    for (const Language& l : languages_) tables_.insert_or_assign(std::string(l.code), parse_table(l.table_json));
  });
}

void Translations::set_language(std::string_view code) {
  std::string chosen(code);
  // The preference callback runs before the lock is taken, so a slow one does not hold up readers
  // of the current language.
  if (code == "auto") chosen = resolve_auto_language(preferred_ ? preferred_() : std::vector<std::string>{});
  // An unknown code leaves the previous language in place.
  if (!is_supported(chosen)) return;
  std::unique_lock lk(mu_);
  current_ = std::move(chosen);
}

std::string Translations::current_language() const {
  std::shared_lock lk(mu_);
  return current_;
}

// The pointer stays good after the return because nothing here changes tables_ once build has run.
// A language whose JSON failed to parse yields an empty table, not null.
const TextTable* Translations::table(std::string_view code) const {
  build();
  auto it = tables_.find(code);
  return it == tables_.end() ? nullptr : &it->second;
}

std::string Translations::tr(std::string_view key) const {
  build();
  // Works on a copy of the code, so a set_language on another thread cannot change it halfway
  // through the search.
  std::string code = current_language();
  for (std::string_view c : {std::string_view(code), std::string_view("en")}) {
    auto t = tables_.find(c);
    if (t == tables_.end() || t->second.empty()) continue;
    auto it = t->second.find(key);
    if (it != t->second.end()) return it->second;
  }
  return std::string(key);
}

std::string Translations::tr_or(std::string_view key, std::string_view fallback) const {
  // A missing text comes back from tr as its own key, and that equality is what selects the
  // fallback. A translation spelled exactly like its key therefore also gives the fallback.
  std::string t = tr(key);
  return t == key ? std::string(fallback) : t;
}

std::string Translations::tr_fill(std::string_view key, std::string_view fallback, FillPairs pairs) const {
  return fill_placeholders(tr_or(key, fallback), pairs);
}

void set_language(std::string_view code) { Translations::process().set_language(code); }
std::string current_language() { return Translations::process().current_language(); }
std::string tr(std::string_view key) { return Translations::process().tr(key); }
std::string tr_or(std::string_view key, std::string_view fallback) {
  return Translations::process().tr_or(key, fallback);
}
std::string tr_fill(std::string_view key, std::string_view fallback, FillPairs pairs) {
  return Translations::process().tr_fill(key, fallback, pairs);
}
TextLookup text_lookup() {
  return [](std::string_view key) { return Translations::process().tr(key); };
}

}  // namespace vorna::app
