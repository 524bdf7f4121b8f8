// Checks over the nine built-in translation tables: strict JSON objects of strings, the same
// keys everywhere, the family sizes, the same placeholders, line breaks, edge white space and
// closing punctuation as English, the script of each language, and the declared texts equal to
// English (still-English copies, which may only shrink, and words that stay as they are).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tables_lint.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::app {
namespace {

// Maps the part of a key before its first dot to the number of keys in that family. The counts add
// up to 1888, the table size asserted in the first test, so adding or removing a key means
// changing both its family's count and that total.
const std::map<std::string, size_t>& family_sizes() {
  static const std::map<std::string, size_t> m = {
      {"web", 385},     {"mobile", 289},   {"cloud", 230},   {"settings", 116}, {"s3", 136},     {"request", 97},
      {"sync", 72},     {"chat", 51},      {"speedtest", 40}, {"status", 37},   {"tag", 31},     {"start", 26},
      {"bench", 37},    {"brand", 26},     {"common", 24},   {"host", 20},      {"client", 20},  {"offer", 20},
      {"sas", 19},      {"update", 18},    {"conflict", 17}, {"stats", 17},     {"statusbar", 16}, {"firewall", 13},
      {"activity", 13}, {"xfer", 12},      {"security", 11}, {"nav", 10},       {"form", 10},    {"partial", 12},
      {"bn", 8},        {"contacts", 7},   {"account", 7},   {"recv", 6},       {"tabs", 5},     {"notices", 6},
      {"plan", 4},      {"pq", 4},         {"lan", 3},       {"send", 3},       {"app", 2},      {"page", 2},
      {"net", 2},       {"notif", 2},      {"error", 2},
  };
  return m;
}

// Returns the distinct names found in braces, so "{n} of {total}, {n} left" gives {"n", "total"}.
// Order and repetition are lost on purpose: a translation may move or repeat a placeholder. Names
// with digits or hyphens do not match and are not compared.
std::set<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{([a-zA-Z_]+)\})");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

// Member names per object, to catch a key given twice (which parsing would silently merge).
std::vector<std::string> duplicate_keys(std::string_view json) {
  std::vector<std::string> dups;
  // A stack with one set of names for each object still open. A name is a duplicate only within
  // its own object: {"a":1,"b":{"a":2}} reports nothing, {"a":1,"a":2} reports "a".
  std::vector<std::set<std::string>> seen;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) seen.emplace_back();
    else if (ev == E::object_end) seen.pop_back();
    else if (ev == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
      dups.push_back(parsed.get<std::string>());
    // The callback only watches. Returning false would make the parser discard the element it was
    // asked about.
    return true;
  };
  // The parse is run for its callback alone. It throws on malformed text, which gtest reports as a
  // failure of the calling test.
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), cb);
  (void)doc;
  return dups;
}

TEST(I18nTables, EveryTableIsAStrictObjectOfTheSameKeys) {
  // The first built-in language is taken to be English, here and in the other tests that index [0]
  // or skip it with subspan(1).
  const auto langs = builtin_languages();
  const TextTable en = parse_table(langs[0].table_json);
  ASSERT_EQ(en.size(), 1888u);
  for (const Language& l : langs) {
    SCOPED_TRACE(std::string(l.code));
    EXPECT_TRUE(nlohmann::json::accept(l.table_json)) << "not valid JSON";
    EXPECT_EQ(duplicate_keys(l.table_json), std::vector<std::string>{});
    const TextTable t = parse_table(l.table_json);
    // Equal sizes together with each English key being present prove that the key sets are the
    // same. Without the size check a key that exists only in the translation would go unnoticed.
    ASSERT_EQ(t.size(), en.size()) << "a table that is not an object of strings parses empty";
    for (const auto& [k, v] : en) EXPECT_TRUE(t.count(k)) << "missing " << k;
  }
}

TEST(I18nTables, KeysFormTheFamiliesOfTheirSizes) {
  const TextTable en = parse_table(builtin_languages()[0].table_json);
  // Both patterns demand exactly one dot and lower-case names. A hyphen is accepted only after
  // "bn.", which is why the hyphenated keys are counted separately below.
  static const std::regex plain(R"([a-z0-9]+\.[a-z0-9_]+)"), bottleneck(R"(bn\.[a-z0-9_-]+)");
  std::map<std::string, size_t> sizes;
  size_t hyphenated = 0;
  for (const auto& [k, v] : en) {
    const bool ok = std::regex_match(k, plain) || std::regex_match(k, bottleneck);
    EXPECT_TRUE(ok) << k;
    if (k.find('-') != std::string::npos) ++hyphenated;
    // "s3.connection_settings" counts towards "s3". A key without a dot would count under its
    // whole text and so break the comparison with family_sizes().
    ++sizes[k.substr(0, k.find('.'))];
  }
  EXPECT_EQ(sizes, family_sizes());
  EXPECT_EQ(hyphenated, 6u) << "the six bottleneck keys";
  size_t with_breaks = 0;
  // Adds 0 or 1 for each text, so a text with several line breaks still counts once.
  for (const auto& [k, v] : en) with_breaks += v.find('\n') != std::string::npos;
  EXPECT_EQ(with_breaks, 4u);
  for (const char* k : {"common.retry", "common.refresh", "s3.connection_settings"})
    EXPECT_TRUE(en.count(k)) << k << " is shown on the Storages and Nubra pages and must be translated";
}

TEST(I18nTables, TranslationsKeepTheEnglishPlaceholders) {
  const auto langs = builtin_languages();
  const TextTable en = parse_table(langs[0].table_json);
  for (const Language& l : langs.subspan(1)) {
    const TextTable t = parse_table(l.table_json);
    for (const auto& [k, v] : en) {
      auto it = t.find(k);
      // A missing key is already reported by the test of equal keys, so it is passed over here
      // instead of failing twice.
      if (it == t.end()) continue;
      EXPECT_EQ(placeholders(it->second), placeholders(v)) << l.code << " " << k << ": " << it->second;
    }
  }
}

TEST(I18nTables, EnglishCopiesAreListedAndStillEnglish) {
  // The directory is a macro supplied by the build, so the file is read from there whatever the
  // working directory of the test run.
  std::ifstream f(std::string(VORNA_APP_I18N_DIR) + "/english_copies.json");
  ASSERT_TRUE(f) << "english_copies.json";
  std::stringstream ss;
  ss << f.rdbuf();
  const nlohmann::json copies = nlohmann::json::parse(ss.str());
  const auto langs = builtin_languages();
  const TextTable en = parse_table(langs[0].table_json);
  for (const auto& [code, keys] : copies.items()) {
    ASSERT_TRUE(is_supported(code) && code != "en") << code;
    const Language* lang = nullptr;
    for (const Language& l : langs)
      if (l.code == code) lang = &l;
    const TextTable t = parse_table(lang->table_json);
    for (const auto& k : keys) {
      const std::string key = k.get<std::string>();
      // An assertion rather than an expectation: with an unknown key, en.at(key) on the next line
      // would have nothing to compare.
      ASSERT_TRUE(en.count(key)) << code << ": listed key " << key << " is in no table";
      EXPECT_EQ(t.at(key), en.at(key)) << code << ": " << key << " is translated; take it off the list";
    }
  }
}

// A text equal to English is a declared copy (english_copies.json), a word that stays as it is
// (same_as_english.json, with a reason, for one language or all), or in a family never shown.
TEST(I18nTables, EveryTextEqualToEnglishIsDeclared) {
  const nlohmann::json same = lint::i18n_json("same_as_english.json");
  const auto copies = lint::english_copies();
  const TextTable& en = lint::english();
  for (const auto& [key, why] : same.items()) {
    EXPECT_TRUE(en.count(key)) << "same_as_english.json: " << key << " is in no table";
    // An entry has one of two shapes: a string is the reason for all languages, an object gives a
    // reason for each language code it names.
    if (why.is_string()) {
      EXPECT_FALSE(why.get<std::string>().empty()) << key << " needs a reason";
      continue;
    }
    ASSERT_TRUE(why.is_object()) << key << ": a reason, or language → reason";
    for (const auto& [code, reason] : why.items()) {
      EXPECT_TRUE(is_supported(code) && code != "en") << key << ": " << code;
      EXPECT_TRUE(reason.is_string() && !reason.get<std::string>().empty()) << key << " " << code << " needs a reason";
    }
  }
  // Follows the two shapes checked above: a string entry covers whatever language is asked about,
  // an object entry only the codes it contains.
  auto declared_same = [&](const std::string& code, const std::string& key) {
    auto it = same.find(key);
    return it != same.end() && (it->is_string() || it->contains(code));
  };
  for (const auto& [code, table] : lint::tables()) {
    if (code == "en") continue;
    size_t undeclared = 0;
    for (const auto& [key, text] : table) {
      const std::string* english = lint::english_of(key);
      // The null check has to come first, since english_of gives a pointer that the next condition
      // dereferences. Then texts that differ, families never shown and declared words are passed
      // over, which leaves only the list of copies to ask.
      if (!english || text != *english || lint::never_shown(key) || declared_same(code, key)) continue;
      auto c = copies.find(code);
      if (c != copies.end() && c->second.count(key)) continue;
      ADD_FAILURE() << code << ": " << key << " \"" << text << "\" equals English and is declared nowhere";
      // Stops after 20 failures so that one untranslated table does not flood the log. The break
      // leaves the loop over keys only, so the remaining languages are still checked.
      if (++undeclared == 20) break;
    }
  }
}

// The list of English copies may only shrink: no language lists more copies than it did when
// the lint came in, shown and never-shown keys counted apart. Lower a bound as texts get
// translated; the shown copies are to reach none.
TEST(I18nTables, EnglishCopiesOnlyShrink) {
  struct Bound {
    const char* code;
    size_t shown, never_shown;
  };
  // Upper bounds, not exact counts: for "de", 325 shown copies pass and 326 fail. A language that
  // is absent from the list of copies counts as zero and passes.
  const Bound bounds[] = {
      {"de", 325, 672}, {"es", 610, 672}, {"fr", 610, 672}, {"it", 610, 672},
      {"pl", 628, 672}, {"sv", 628, 672}, {"uk", 621, 672}, {"ru", 620, 672},
  };
  const auto copies = lint::english_copies();
  for (const Bound& b : bounds) {
    size_t shown = 0, hidden = 0;
    if (auto it = copies.find(b.code); it != copies.end())
      for (const std::string& k : it->second) ++(lint::never_shown(k) ? hidden : shown);
    EXPECT_LE(shown, b.shown) << b.code << ": more shown keys are listed as English copies than before";
    EXPECT_LE(hidden, b.never_shown) << b.code;
  }
}

// Tries the rule on small pairs, so that a failure in the real tables below can be put down to a
// text and not to the rule.
TEST(I18nTables, FormRulesCatchEachDifference) {
  struct Case {
    const char* en;
    const char* text;
    std::vector<std::string> faults;
  };
  // Each row gives the complete list of faults. Three dots count as the same ending as "…", and an
  // opening "¿" is no fault. "Size: " against "Größe:" yields only the white space fault, so the
  // closing punctuation is compared without the space after it. A mark that was added is a fault
  // just like one that was dropped.
  const Case cases[] = {
      {"Save", "Speichern", {}},
      {"Saving…", "Speichern...", {}},
      {"Delete?", "¿Eliminar?", {}},
      {"Line one\nline two", "Zeile eins\nZeile zwei", {}},
      {"Line one\nline two", "Zeile eins Zeile zwei", {"line breaks"}},
      {" of {n}", "von {n}", {"leading white space"}},
      {"Size: ", "Größe:", {"trailing white space"}},
      {"Done.", "Fertig", {"final punctuation"}},
      {"Done", "Fertig.", {"final punctuation"}},
      {"Loading…", "Laden", {"final punctuation"}},
      {"Remove?", "Entfernen!", {"final punctuation"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lint::format_faults(c.en, c.text), c.faults) << c.en << " → " << c.text;
}

TEST(I18nTables, TranslationsKeepLineBreaksEdgeSpaceAndClosingPunctuation) {
  const nlohmann::json declared = lint::i18n_json("lint_declared.json");
  // Holds language, then key, then the reason for a different ending. The document is const, so []
  // must only be used with members that exist: "final_punctuation" has to be in the file, and the
  // loop asks contains() before it indexes further.
  const nlohmann::json& allowed = declared["final_punctuation"];
  const TextTable& en = lint::english();
  for (const auto& [code, table] : lint::tables()) {
    if (code == "en") continue;
    for (const auto& [key, text] : table) {
      if (!en.count(key)) continue;
      std::vector<std::string> faults = lint::format_faults(en.at(key), text);
      // A declared exception lifts only the punctuation fault. Differences in line breaks or edge
      // white space in the same text still fail.
      if (allowed.contains(code) && allowed[code].contains(key))
        std::erase(faults, std::string("final punctuation"));
      EXPECT_EQ(faults, std::vector<std::string>{}) << code << " " << key << ": \"" << text << "\" against \"" << en.at(key) << "\"";
    }
  }
  // Walks the exceptions themselves, because the loop above never looks at an entry whose key is
  // in no table.
  for (const auto& [code, keys] : allowed.items())
    for (const auto& [key, reason] : keys.items()) {
      EXPECT_TRUE(en.count(key)) << key;
      EXPECT_FALSE(reason.get<std::string>().empty()) << key << " needs a reason";
    }
}

TEST(I18nTables, ScriptRuleCatchesTheWrongAlphabet) {
  struct Case {
    const char* code;
    const char* text;
    bool fault;
  };
  // "Объём" fails as Ukrainian for its letters ъ and ё, "Відправити" as Russian for its і, and
  // "Sеnden" as German because its second letter is a Cyrillic е. Names in braces do not count as
  // Latin text, so the first row passes; "{n} / {total}" fails as Russian because no Cyrillic
  // letter is left in it.
  const Case cases[] = {
      {"uk", "Надіслати {n} файлів", false}, {"uk", "Объём", true},       {"uk", "Send {n}", true},
      {"ru", "Отправить", false},           {"ru", "Відправити", true},   {"ru", "{n} / {total}", true},
      {"de", "Senden über QUIC", false},    {"de", "Sеnden", true},       {"pl", "Wyślij", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!lint::script_fault(c.code, c.text).empty(), c.fault) << c.code << " " << c.text;
}

TEST(I18nTables, EachLanguageIsWrittenInItsScript) {
  for (const auto& [code, table] : lint::tables()) {
    if (code == "en") continue;
    // Only these two languages get the exemption for texts equal to English. In the others such a
    // text goes through script_fault like the rest, since it is in Latin letters anyway.
    const bool cyrillic = code == "uk" || code == "ru";
    for (const auto& [key, text] : table) {
      // A Cyrillic-script text equal to English is one of the declared copies or same words.
      if (cyrillic && lint::english_of(key) && text == *lint::english_of(key)) continue;
      EXPECT_EQ(lint::script_fault(code, text), "") << code << " " << key << ": " << text;
    }
  }
}

}  // namespace
}  // namespace vorna::app
