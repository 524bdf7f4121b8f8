// Lint of the translation tables against the sources and the languages: every key the sources
// look up exists, every translated word is in Debian's hunspell dictionary of its language or
// the project's word list, and a text whose English holds a glossary term carries the term's
// translation.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <hunspell/hunspell.hxx>
#include <nlohmann/json.hpp>

#include "tables_lint.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;

struct SourceKey {
  std::string key;
  bool with_fallback;  // tr_or / tr_fill: an English text is given at the call site
  bool prefix;         // the literal is joined to more text ("bench.stage_" + stage)
  std::string where;
};

bool key_like(std::string_view s) {
  static const std::regex re(R"([a-z0-9]+\.[a-z0-9_-]+)");
  return std::regex_match(s.begin(), s.end(), re);
}

// The key literals in the first argument of each tr, tr_or and tr_fill call of the text
// (both branches of a condition count).
std::vector<SourceKey> keys_in_source(const std::string& src, const std::string& where) {
  std::vector<SourceKey> out;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = src.find("tr"); at != std::string::npos; at = src.find("tr", at + 2)) {
    if (at > 0 && ident(src[at - 1])) continue;
    size_t open = at + 2;
    bool fallback = false;
    for (std::string_view tail : {"_or", "_fill"})
      if (src.compare(open, tail.size(), tail) == 0) {
        open += tail.size();
        fallback = true;
      }
    if (open >= src.size() || src[open] != '(') continue;
    size_t i = open + 1;
    int depth = 0;
    for (; i < src.size(); ++i) {
      const char c = src[i];
      if (c == '"') {
        const size_t start = ++i;
        while (i < src.size() && src[i] != '"') i += src[i] == '\\' ? 2 : 1;
        const std::string lit = src.substr(start, i - start);
        size_t after = src.find_first_not_of(" \t\n", i + 1);
        if (depth > 0 && after != std::string::npos && src[after] == ')') after = src.find_first_not_of(" \t\n", after + 1);
        const bool joined = after != std::string::npos && src[after] == '+';
        if (key_like(lit)) out.push_back({lit, fallback, joined, where});
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth-- == 0) break;
      } else if (c == ',' && depth == 0) {
        break;
      } else if (c == ';') {
        break;
      }
    }
  }
  return out;
}

TEST(I18nLint, SourceScanFindsTheKeysOfEveryLookup) {
  const std::string src = R"(
    a = tr("cloud.title");
    b = app::tr(on ? "pq.on_tip" : "pq.off_tip");
    c = tr_or("s3.only_here", "Fallback. Text");
    d = tr_fill(folder ? "s3.up_folder" : "s3.up", "Uploading {n}", {{"n", "x.y"}});
    e = tr("bench.stage_" + stage) + tr("nav.send") + " ·";
    h = tr(std::string("settings.storage_") + unit);
    f = tr(key);
    g = attr("not.a_lookup");
  )";
  std::vector<std::string> got;
  for (const SourceKey& k : keys_in_source(src, "t"))
    got.push_back(k.key + (k.with_fallback ? "/or" : "") + (k.prefix ? "/prefix" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"cloud.title", "pq.on_tip", "pq.off_tip", "s3.only_here/or", "s3.up_folder/or",
                                           "s3.up/or", "bench.stage_/prefix", "nav.send",
                                           "settings.storage_/prefix"}));
}

std::vector<SourceKey> project_keys() {
  std::vector<SourceKey> out;
  for (const char* dir : {"app/src", "app/include", "gui/src", "gui/include"}) {
    const fs::path root = fs::path(VORNA_REPO_ROOT) / dir;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      const auto found = keys_in_source(lint::read_text(e.path().string()), fs::relative(e.path(), VORNA_REPO_ROOT).string());
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

// A key looked up without a fallback must be in the English table (else the window shows the
// key); one with a fallback may live in no table only when it is declared as such.
TEST(I18nLint, EveryKeyTheSourcesLookUpExists) {
  const TextTable& en = lint::english();
  const nlohmann::json declared = lint::i18n_json("lint_declared.json");
  std::set<std::string> fallback_keys;
  for (const auto& k : declared["fallback_keys"]) fallback_keys.insert(k.get<std::string>());
  const auto keys = project_keys();
  ASSERT_GT(keys.size(), 500u) << "the scan found too few lookups to be reading the sources";
  std::set<std::string> used_fallbacks;
  for (const SourceKey& k : keys) {
    if (k.prefix) {
      bool any = false;
      for (const auto& [key, text] : en) any = any || key.starts_with(k.key);
      EXPECT_TRUE(any) << k.where << ": no key begins with " << k.key;
    } else if (!en.count(k.key)) {
      EXPECT_TRUE(k.with_fallback && fallback_keys.count(k.key))
          << k.where << ": " << k.key << (k.with_fallback ? " is in no table and not a declared fallback key" : " is in no table");
      if (k.with_fallback) used_fallbacks.insert(k.key);
    }
  }
  for (const std::string& k : fallback_keys) {
    EXPECT_FALSE(en.count(k)) << k << " is in the tables; it is no fallback key";
    EXPECT_TRUE(used_fallbacks.count(k)) << k << " is declared a fallback key but no tr_or or tr_fill uses it";
  }
}

// ---- hunspell ----

// Converts UTF-8 to a dictionary's 8-bit encoding; empty when a character has no place in it.
std::string from_utf8(const std::string& text, const std::string& encoding) {
  if (encoding == "UTF-8") return text;
  iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
  if (cd == iconv_t(-1)) return "";
  std::string out(text.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size(), out_left = out.size();
  char* o = out.data();
  const size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == size_t(-1)) return "";
  out.resize(out.size() - out_left);
  return out;
}

const std::map<std::string, std::string>& dictionary_names() {
  static const std::map<std::string, std::string> m = {
      {"en", "en_US"}, {"de", "de_DE"}, {"es", "es_ES"}, {"fr", "fr_FR"}, {"it", "it_IT"},
      {"pl", "pl_PL"}, {"sv", "sv_SE"}, {"uk", "uk_UA"}, {"ru", "ru_RU"},
  };
  return m;
}

// The words of a text that a spell checker sees: placeholders gone; split at white space and
// punctuation; dots, hyphens and apostrophes trimmed at the ends; tokens with digits, "@" or
// "_" (codes, tags, file names) and single letters left out.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::u32string cur;
  auto flush = [&] {
    const std::u32string trim = U".-'\u2019";
    size_t b = cur.find_first_not_of(trim), e = cur.find_last_not_of(trim);
    std::u32string w = b == std::u32string::npos ? U"" : cur.substr(b, e - b + 1);
    cur.clear();
    size_t letters = 0;
    for (char32_t c : w) {
      if ((c >= '0' && c <= '9') || c == '@' || c == '_') return;
      letters += lint::is_letter(c);
    }
    if (letters >= 2) out.push_back(lint::utf8(w));
  };
  std::u32string cps = lint::code_points(lint::strip_placeholders(text));
  // A plural ending in parentheses stays with its word: file(s), Datei(en).
  for (size_t p = cps.find(U'('); p != std::u32string::npos; p = cps.find(U'(', p + 1)) {
    const size_t close = cps.find(U')', p);
    if (p > 0 && lint::is_letter(cps[p - 1]) && close != std::u32string::npos && close - p <= 4)
      cps.erase(p, close - p + 1);
  }
  for (char32_t c : cps) {
    const bool part = lint::is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '\'' ||
                      c == U'\u2019' || c == '@' || c == '_';
    if (part) cur.push_back(c);
    else flush();
  }
  flush();
  return out;
}

class Speller {
 public:
  explicit Speller(const std::string& code) {
    const std::string base = "/usr/share/hunspell/" + dictionary_names().at(code);
    if (!fs::exists(base + ".aff") || !fs::exists(base + ".dic")) return;
    h_ = std::make_unique<Hunspell>((base + ".aff").c_str(), (base + ".dic").c_str());
    encoding_ = h_->get_dict_encoding();
    for (const std::string& w : project_words(code)) {
      words_.insert(w);
      h_->add(from_utf8(w, encoding_));
    }
  }
  bool ready() const { return h_ != nullptr; }

  bool known(const std::string& word) const {
    if (check(word)) return true;
    // French and Italian elisions (l'…, dell'…): the word after the apostrophe.
    for (const char* apostrophe : {"'", "\u2019"}) {
      const size_t p = word.rfind(apostrophe);
      if (p != std::string::npos) return known(word.substr(p + std::string_view(apostrophe).size()));
    }
    // A compound of known words: QUIC-Upload, multicast-signal.
    const size_t hyphen = word.find('-');
    if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == word.size()) return false;
    return known(word.substr(0, hyphen)) && known(word.substr(hyphen + 1));
  }

  static std::vector<std::string> project_words(const std::string& code) {
    std::vector<std::string> out;
    std::istringstream in(lint::read_text(std::string(VORNA_APP_I18N_DIR) + "/words_" + code + ".txt"));
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
  }

 private:
  bool check(const std::string& word) const {
    if (word.size() < 2 || words_.count(word)) return true;
    // A list word written in lower case also stands capitalised at the start of a sentence.
    const std::u32string cps = lint::code_points(word);
    if (words_.count(lint::utf8(std::u32string(1, lint::lower(cps[0])) + cps.substr(1)))) return true;
    const std::string w = from_utf8(word, encoding_);
    return !w.empty() && h_->spell(w);
  }
  std::unique_ptr<Hunspell> h_;
  std::string encoding_;
  std::set<std::string> words_;
};

// One speller per language, loaded at its first use and kept for the process. Loading is one
// at a time: the library sets up a shared table without a lock while it loads a dictionary.
const Speller& speller(const std::string& code) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Speller>> loaded;
  std::lock_guard<std::mutex> hold(lock);
  auto& s = loaded[code];
  if (!s) s = std::make_unique<Speller>(code);
  return *s;
}

TEST(I18nLint, WordSplitLeavesOutPlaceholdersCodesAndSingleLetters) {
  EXPECT_EQ(words_of("Send {n} files to @tag — l’appareil (Thumbs.db, 64 KiB, AES-256, a_b), x. Done…"),
            (std::vector<std::string>{"Send", "files", "to", "l’appareil", "Thumbs.db", "KiB", "Done"}));
  EXPECT_EQ(words_of("Upload- und Download-Tempo"), (std::vector<std::string>{"Upload", "und", "Download-Tempo"}));
  EXPECT_EQ(words_of("{n} Datei(en) (alle)"), (std::vector<std::string>{"Datei", "alle"}));
}

TEST(I18nLint, SpellerFlagsAMisspellingAndKnowsTheProjectWords) {
  struct Case {
    const char* code;
    const char* word;
    bool known;
  };
  const Case cases[] = {
      {"de", "Übertragung", true}, {"de", "Übertragnug", false}, {"de", "Vorna", true},      {"fr", "l’appareil", true},
      {"fr", "apareil", false},    {"pl", "Wyślij", true},       {"pl", "Wyslij", false},    {"ru", "Отправить", true},
      {"ru", "Отправитъ", false},  {"uk", "Надіслати", true},    {"en", "Nubra", true},      {"en", "recieve", false},
  };
  for (const Case& c : cases) {
    const Speller& s = speller(c.code);
    ASSERT_TRUE(s.ready()) << c.code << ": no hunspell dictionary (scripts/setup.sh installs them)";
    EXPECT_EQ(s.known(c.word), c.known) << c.code << " " << c.word;
  }
}

// Every word of a text written in its language (the English table, and the other tables' texts
// that are not English copies) is in the dictionary or the project's word list; the misspellings
// known today are declared per language and word in lint_declared.json.
TEST(I18nLint, NoWordIsMisspelled) {
  const auto copies = lint::english_copies();
  const nlohmann::json declared = lint::i18n_json("lint_declared.json")["misspellings"];
  std::map<std::string, std::map<std::string, std::string>> unknown;  // code → word → first key
  for (const auto& [code, table] : lint::tables()) {
    ASSERT_TRUE(speller(code).ready()) << code << ": no hunspell dictionary (scripts/setup.sh installs them)";
    unknown[code];
  }
  // One language after the other: the library gives up on a compound word after a twentieth of a
  // second of the process's CPU time, which other threads of the process would use up too.
  for (auto& [code, found] : unknown) {
    const Speller& s = speller(code);
    for (const auto& [key, text] : lint::tables().at(code)) {
      if (code != "en" && !lint::translated(code, key, text, copies)) continue;
      for (const std::string& w : words_of(text))
        if (!s.known(w) && !(declared.contains(code) && declared[code].contains(w))) found.emplace(w, key);
    }
  }
  for (const auto& [code, found] : unknown) {
    std::string list;
    for (const auto& [w, key] : found) list += "\n  " + w + "  (" + key + ")";
    EXPECT_TRUE(found.empty()) << code << ": " << found.size() << " words in neither the dictionary nor words_" << code
                               << ".txt:" << list;
  }
}

// ---- glossary ----

// Where the English text names the term: a whole word (an "s" or "es" plural allowed), not
// inside a placeholder, case ignored.
bool names_term(const std::u32string& english_lower, const std::u32string& term) {
  auto word_char = [](char32_t c) { return lint::is_letter(c) || (c >= '0' && c <= '9') || c == '@'; };
  for (size_t p = english_lower.find(term); p != std::u32string::npos; p = english_lower.find(term, p + 1)) {
    if (p > 0 && word_char(english_lower[p - 1]) && term[0] != '@') continue;
    size_t e = p + term.size();
    if (e < english_lower.size() && english_lower[e] == 's') ++e;
    else if (e + 1 < english_lower.size() && english_lower[e] == 'e' && english_lower[e + 1] == 's') e += 2;
    if (e < english_lower.size() && word_char(english_lower[e])) continue;
    return true;
  }
  return false;
}

// The translation carries the term: each of its words, cut to a stem (two thirds of it, at
// least four letters; three of a four-letter word), appears in the text, so inflected and derived forms count (Übertragungen,
// sincronizar for sincronización). Short words (de, du, di) are left out where the term has a
// longer one, as articles and prepositions change with the phrase.
bool carries_term(const std::u32string& text_lower, const std::u32string& translation) {
  std::vector<std::u32string> words(1);
  for (char32_t c : lint::lower(translation)) {
    if (c == ' ' || c == '-') words.emplace_back();
    else words.back().push_back(c);
  }
  std::erase(words, std::u32string());
  const bool has_long = std::any_of(words.begin(), words.end(), [](const auto& w) { return w.size() >= 4; });
  for (const std::u32string& w : words) {
    if (has_long && w.size() < 4) continue;
    const std::u32string stem = w.size() < 4    ? w
                                : w.size() == 4 ? w.substr(0, 3)
                                                : w.substr(0, std::max<size_t>(4, w.size() * 2 / 3));
    if (text_lower.find(stem) == std::u32string::npos) return false;
  }
  return true;
}

TEST(I18nLint, GlossaryMatchAllowsInflectionButNotAnotherWord) {
  struct Case {
    const char* english;
    const char* term;
    const char* text;
    const char* translation;
    bool fault;
  };
  const Case cases[] = {
      {"Enter the transfer code", "transfer code", "Übertragungscode eingeben", "Übertragungscode", false},
      {"Two transfers", "transfer", "Zwei Übertragungen", "Übertragung", false},
      {"Relay used", "relay", "Se usó el relé", "relé", false},
      {"Security code", "security code", "Код безпеки", "код безпеки", false},
      {"Folder sync ready", "folder sync", "Ordner-Sync bereit", "Ordner-Sync", false},
      {"Sync now", "sync", "Sincronizar ahora", "sincronización", false},
      {"Firewall exception added", "firewall exception", "Exception de pare-feu ajoutée", "exception du pare-feu", false},
      {"Checksum", "checksum", "Comprobación", "suma de comprobación", true},
      {"Transfer code", "transfer code", "Code eingeben", "Übertragungscode", true},
      {"Ask the receiver", "receiver", "Frag den Absender", "Empfänger", true},
      {"Retransferred", "transfer", "Neu gesendet", "Übertragung", false},  // not the word
      {"New from {sender}", "sender", "Neu von {sender}", "Absender", false},   // a placeholder
  };
  for (const Case& c : cases) {
    const std::u32string en = lint::lower(lint::code_points(lint::strip_placeholders(c.english)));
    const bool fault = names_term(en, lint::lower(lint::code_points(c.term))) &&
                       !carries_term(lint::lower(lint::code_points(lint::strip_placeholders(c.text))), lint::code_points(c.translation));
    EXPECT_EQ(fault, c.fault) << c.english << " → " << c.text;
  }
}

// A translated text whose English names a glossary term carries that term's translation, but
// where the glossary's "_exceptions" (key → term → reason) say otherwise.
TEST(I18nLint, TranslationsUseTheGlossaryTerms) {
  const auto copies = lint::english_copies();
  for (const auto& [code, table] : lint::tables()) {
    if (code == "en") continue;
    const nlohmann::json glossary = lint::i18n_json("glossary_" + code + ".json");
    ASSERT_TRUE(glossary.is_object()) << code;
    const nlohmann::json exceptions = glossary.value("_exceptions", nlohmann::json::object());
    for (const auto& [key, terms] : exceptions.items()) {
      EXPECT_TRUE(table.count(key)) << code << " glossary exception for an unknown key " << key;
      for (const auto& [term, reason] : terms.items())
        EXPECT_TRUE(glossary.contains(term) && reason.is_string() && !reason.get<std::string>().empty())
            << code << " " << key << ": exception for " << term << " needs a glossary term and a reason";
    }
    struct Term {
      std::string name;
      std::u32string lower, translation;
    };
    std::vector<Term> terms;
    for (const auto& [term, translation] : glossary.items())
      if (term != "_exceptions")
        terms.push_back({term, lint::lower(lint::code_points(term)), lint::code_points(translation.get<std::string>())});
    size_t faults = 0;
    for (const auto& [key, text] : table) {
      if (!lint::translated(code, key, text, copies)) continue;
      const std::u32string en = lint::lower(lint::code_points(lint::strip_placeholders(lint::english().at(key))));
      const std::u32string tx = lint::lower(lint::code_points(lint::strip_placeholders(text)));
      for (const Term& t : terms) {
        if (!names_term(en, t.lower) || carries_term(tx, t.translation)) continue;
        if (exceptions.contains(key) && exceptions[key].contains(t.name)) continue;
        ADD_FAILURE() << code << " " << key << ": \"" << text << "\" lacks \"" << lint::utf8(t.translation) << "\" for \""
                      << t.name << "\" of \"" << lint::english().at(key) << "\"";
        if (++faults == 30) break;
      }
      if (faults == 30) break;
    }
  }
}

}  // namespace
}  // namespace vorna::app
