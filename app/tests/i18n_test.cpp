/*
 * Checks how a text key becomes shown text: a JSON table is parsed, a language is made current,
 * and a lookup goes from that language to English and then to the key itself, with placeholders
 * filled last. The lookups run against SmallTables, whose few entries make each fallback step
 * visible, while the built-in languages and the locale variables have tests of their own.
 * Environment variables belong to the whole process, so the test that changes them puts the old
 * values back.
 */
#include "vorna/app/i18n.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorna::app {
namespace {

// Two small tables and the preferred languages the test chooses.
struct SmallTables {
  std::vector<std::string> preferred;
  // The gaps are deliberate: "only.en" and "twice" are in English alone, so another language has
  // to fall back for them. The Polish table holds a number where a text belongs, which leaves it
  // empty.
  std::vector<Language> languages = {
      {"en", "English", R"({"cloud.delete_n": "Delete {n} items", "only.en": "English only", "same.key": "same.key",
          "cloud.column_access": "Access", "twice": "{n} and {n}"})"},
      {"de", "Deutsch", R"({"cloud.delete_n": "{n} Objekte löschen", "cloud.column_access": "Zugriff"})"},
      {"sv", "Svenska", R"({"cloud.delete_n": "Radera {n} objekt"})"},
      {"pl", "Polski", R"({"broken": 1})"},
  };
  // The lambda holds this, so a SmallTables must stay where it was built. It reads preferred when
  // called, which lets a test assign new preferences after construction. languages is declared
  // above tr because members are built in that order and tr's constructor takes it.
  Translations tr{languages, [this] { return preferred; }};
};

TEST(Translations, LookupFallsBackToEnglishThenTheKey) {
  SmallTables t;
  t.tr.set_language("de");
  EXPECT_EQ(t.tr.current_language(), "de");
  EXPECT_EQ(t.tr.tr("cloud.delete_n"), "{n} Objekte löschen");
  EXPECT_EQ(t.tr.tr("only.en"), "English only");
  EXPECT_EQ(t.tr.tr("nowhere.key"), "nowhere.key");
  EXPECT_EQ(t.tr.tr("Cloud.delete_n"), "Cloud.delete_n") << "keys compare byte for byte";

  // A table that does not parse is empty: every lookup shows English.
  t.tr.set_language("pl");
  EXPECT_EQ(t.tr.tr("cloud.delete_n"), "Delete {n} items");

  EXPECT_EQ(t.tr.tr_or("cloud.column_access", "Access"), "Access");
  t.tr.set_language("de");
  EXPECT_EQ(t.tr.tr_or("cloud.column_access", "Access"), "Zugriff");
  EXPECT_EQ(t.tr.tr_or("not.in.any", "Fallback"), "Fallback");
  // German lacks "same.key", so the lookup reaches English, whose text is "same.key" again, and
  // the fallback is returned.
  EXPECT_EQ(t.tr.tr_or("same.key", "Fallback"), "Fallback") << "a text equal to its key counts as missing";
}

TEST(Translations, FillReplacesEveryPlaceholderInOnePass) {
  SmallTables t;
  t.tr.set_language("en");
  EXPECT_EQ(t.tr.tr_fill("cloud.delete_n", "unused", {{"n", "3"}}), "Delete 3 items");
  EXPECT_EQ(t.tr.tr_fill("twice", "unused", {{"n", "7"}}), "7 and 7");
  EXPECT_EQ(t.tr.tr_fill("cloud.delete_n", "unused", {}), "Delete {n} items") << "no pair leaves it as written";
  EXPECT_EQ(t.tr.tr_fill("missing.key", "Drop into “{folder}”", {{"folder", "2024"}}), "Drop into “2024”");
  // A value is text as it is: a file named "{n}.txt" stays so whatever the later pairs.
  EXPECT_EQ(fill_placeholders("{a}", {{"a", "{b}"}, {"b", "x"}}), "{b}");
  EXPECT_EQ(fill_placeholders("{a}{a}", {{"a", "{a}"}}), "{a}{a}") << "a value is not replaced again by its own pair";
  const std::vector<std::pair<std::string, std::string>> pairs = {{"name", "{n} {items}.txt"}, {"n", "2"}, {"items", "x"}};
  // The file name brings "{n}" and "{items}" into the output, but the pass does not go back over
  // inserted text. Only the placeholders of the template itself become 2 and x.
  EXPECT_EQ(fill_placeholders("{name}: {n} item(s) skipped ({items})", pairs), "{n} {items}.txt: 2 item(s) skipped (x)");
  // In "{{n}}" the outer braces are plain text around a known name, giving "{7}". The last "{n"
  // has no closing brace and stays.
  EXPECT_EQ(fill_placeholders("{{n}} {unknown} {n", {{"n", "7"}}), "{7} {unknown} {n") << "only whole known names";
}

TEST(Translations, SetLanguageTakesOnlySupportedCodesAndResolvesAuto) {
  struct Case {
    std::vector<std::string> preferred;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {{}, "de", "de"},
      {{}, "EN", "sv"},      // unsupported: stays at the previous language
      {{}, "en-US", "sv"},
      {{}, "", "sv"},
      {{"de-AT"}, "auto", "de"},
      {{"pt-BR", "de-DE"}, "auto", "en"},  // only the first preference counts
      {{"SV-se"}, "auto", "sv"},
      {{"de_AT.UTF-8"}, "auto", "de"},
      {{"C"}, "auto", "en"},
      {{"POSIX"}, "auto", "en"},
      {{}, "auto", "en"},
      {{"uk_UA"}, "AUTO", "sv"},  // "auto" is exact
  };
  for (const Case& c : cases) {
    SmallTables t;
    // Starting from Swedish tells two outcomes apart: a refused code leaves "sv", while "auto"
    // without a match goes to "en".
    t.tr.set_language("sv");
    t.preferred = c.preferred;
    t.tr.set_language(c.code);
    EXPECT_EQ(t.tr.current_language(), c.want) << "code=" << c.code << " first=" << (c.preferred.empty() ? "" : c.preferred[0]);
  }
}

TEST(Translations, TablesParseStrictly) {
  struct Case {
    const char* json;
    size_t size;
  };
  const Case cases[] = {
      {R"({"a.b": "x", "c.d": "y"})", 2},
      {R"({"a.b": "x", "a.b": "y"})", 1},
      {R"({"a.b": 1})", 0},
      {R"({"a.b": "x"} trailing)", 0},
      {R"(["a.b"])", 0},
      {R"({"a.b": "x"}   )", 1},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_table(c.json).size(), c.size) << c.json;
  EXPECT_EQ(parse_table(R"({"a.b": "x", "a.b": "y"})").at("a.b"), "y") << "a repeated key keeps its last text";
}

TEST(Translations, EnvironmentLanguagesFollowTheLocaleVariables) {
  struct Case {
    // An unset variable (no value) and one set to an empty text are different inputs.
    std::optional<const char*> language, lc_all, lc_messages, lang;
    std::vector<std::string> want;
  };
  // LANGUAGE comes first and is split at colons; when empty or unset it gives way to LC_ALL, then
  // LC_MESSAGES, then LANG. Suffixes such as ".UTF-8" are kept.
  const Case cases[] = {
      {"pt_BR:de_DE", "fr_FR.UTF-8", {}, "en_US.UTF-8", {"pt_BR", "de_DE"}},
      {"", "fr_FR.UTF-8", "it_IT", "en_US", {"fr_FR.UTF-8"}},
      {{}, {}, "it_IT.UTF-8", "en_US", {"it_IT.UTF-8"}},
      {{}, {}, {}, "uk_UA.UTF-8", {"uk_UA.UTF-8"}},
      {{}, {}, {}, {}, {}},
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  // Saved as std::string copies, since the pointer from getenv may not survive a later setenv.
  for (const char* n : names) saved.push_back(getenv(n) ? std::optional<std::string>(getenv(n)) : std::nullopt);
  for (const Case& c : cases) {
    // Must list the fields in the order of names, because both are read with the same index.
    const std::optional<const char*>* values[] = {&c.language, &c.lc_all, &c.lc_messages, &c.lang};
    for (int i = 0; i < 4; ++i) {
      if (*values[i]) setenv(names[i], **values[i], 1);
      else unsetenv(names[i]);
    }
    EXPECT_EQ(environment_languages(), c.want);
  }
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

TEST(Translations, LookupsRaceWithLanguageChangesSafely) {
  SmallTables t;
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) t.tr.set_language(i % 2 ? "de" : "sv");
  });
  for (int i = 0; i < 20000; ++i) {
    std::string s = t.tr.tr("cloud.delete_n");
    // English is accepted too, for a lookup that comes before the changer's first switch.
    ASSERT_TRUE(s == "{n} Objekte löschen" || s == "Radera {n} objekt" || s == "Delete {n} items") << s;
  }
  // Set before join, as the changer loops until it sees the flag.
  stop = true;
  changer.join();
}

TEST(Translations, BuiltInLanguagesAreTheNineInOrder) {
  const char* codes[] = {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"};
  auto langs = builtin_languages();
  ASSERT_EQ(langs.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(langs[i].code, codes[i]);
    EXPECT_TRUE(is_supported(codes[i]));
  }
  EXPECT_EQ(langs[7].display_name, "Українська");
  EXPECT_FALSE(is_supported("pt"));
  EXPECT_FALSE(is_supported("De"));
}

}  // namespace
}  // namespace vorna::app
