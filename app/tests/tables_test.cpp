// Checks over the nine built-in translation tables: strict JSON objects of strings, the same
// keys everywhere, the family sizes, the same placeholders as English, and the list of texts
// that are still English copies.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorna/app/i18n.hpp"

namespace vorna::app {
namespace {

const std::map<std::string, size_t>& family_sizes() {
  static const std::map<std::string, size_t> m = {
      {"web", 385},     {"mobile", 289},   {"cloud", 226},   {"settings", 115}, {"s3", 103},     {"request", 96},
      {"sync", 72},     {"chat", 51},      {"speedtest", 40}, {"status", 37},   {"tag", 32},     {"start", 26},
      {"bench", 37},    {"brand", 25},     {"common", 22},   {"host", 20},      {"client", 20},  {"offer", 20},
      {"sas", 19},      {"update", 18},    {"conflict", 17}, {"stats", 17},     {"statusbar", 16}, {"firewall", 13},
      {"activity", 13}, {"xfer", 12},      {"security", 11}, {"nav", 10},       {"form", 10},    {"partial", 10},
      {"bn", 8},        {"contacts", 7},   {"account", 7},   {"recv", 6},       {"tabs", 5},     {"notices", 5},
      {"plan", 4},      {"pq", 4},         {"lan", 3},       {"send", 3},       {"app", 2},      {"page", 2},
      {"net", 2},       {"notif", 2},      {"error", 2},
  };
  return m;
}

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
  std::vector<std::set<std::string>> seen;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) seen.emplace_back();
    else if (ev == E::object_end) seen.pop_back();
    else if (ev == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
      dups.push_back(parsed.get<std::string>());
    return true;
  };
  const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), cb);
  (void)doc;
  return dups;
}

TEST(I18nTables, EveryTableIsAStrictObjectOfTheSameKeys) {
  const auto langs = builtin_languages();
  const TextTable en = parse_table(langs[0].table_json);
  ASSERT_EQ(en.size(), 1844u);
  for (const Language& l : langs) {
    SCOPED_TRACE(std::string(l.code));
    EXPECT_TRUE(nlohmann::json::accept(l.table_json)) << "not valid JSON";
    EXPECT_EQ(duplicate_keys(l.table_json), std::vector<std::string>{});
    const TextTable t = parse_table(l.table_json);
    ASSERT_EQ(t.size(), en.size()) << "a table that is not an object of strings parses empty";
    for (const auto& [k, v] : en) EXPECT_TRUE(t.count(k)) << "missing " << k;
  }
}

TEST(I18nTables, KeysFormTheFamiliesOfTheirSizes) {
  const TextTable en = parse_table(builtin_languages()[0].table_json);
  static const std::regex plain(R"([a-z0-9]+\.[a-z0-9_]+)"), bottleneck(R"(bn\.[a-z0-9_-]+)");
  std::map<std::string, size_t> sizes;
  size_t hyphenated = 0;
  for (const auto& [k, v] : en) {
    const bool ok = std::regex_match(k, plain) || std::regex_match(k, bottleneck);
    EXPECT_TRUE(ok) << k;
    if (k.find('-') != std::string::npos) ++hyphenated;
    ++sizes[k.substr(0, k.find('.'))];
  }
  EXPECT_EQ(sizes, family_sizes());
  EXPECT_EQ(hyphenated, 6u) << "the six bottleneck keys";
  size_t with_breaks = 0;
  for (const auto& [k, v] : en) with_breaks += v.find('\n') != std::string::npos;
  EXPECT_EQ(with_breaks, 3u);
  for (const char* k : {"common.retry", "common.refresh", "s3.connection_settings"})
    EXPECT_FALSE(en.count(k)) << k << " is looked up with a fallback and lives in no table";
}

TEST(I18nTables, TranslationsKeepTheEnglishPlaceholders) {
  const auto langs = builtin_languages();
  const TextTable en = parse_table(langs[0].table_json);
  for (const Language& l : langs.subspan(1)) {
    const TextTable t = parse_table(l.table_json);
    for (const auto& [k, v] : en) {
      auto it = t.find(k);
      if (it == t.end()) continue;
      EXPECT_EQ(placeholders(it->second), placeholders(v)) << l.code << " " << k << ": " << it->second;
    }
  }
}

TEST(I18nTables, EnglishCopiesAreListedAndStillEnglish) {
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
      ASSERT_TRUE(en.count(key)) << code << ": listed key " << key << " is in no table";
      EXPECT_EQ(t.at(key), en.at(key)) << code << ": " << key << " is translated; take it off the list";
    }
  }
}

}  // namespace
}  // namespace vorna::app
