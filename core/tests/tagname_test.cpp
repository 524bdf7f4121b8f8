/*
 * Runs validate_tag_name over a table of typed names and checks either the normalised name or the
 * exact error text. The expected errors also pin the order of the checks: characters, then length,
 * then the first letter.
 */
#include "vorna/core/tagname.hpp"

#include <gtest/gtest.h>

namespace vorna::core {
namespace {

struct Case {
  std::string typed;
  std::string want;  // the normalised name, or the error text
  bool ok;
};

TEST(ValidateTagName, Table) {
  // Only one leading '@' is dropped, so "@@bob" keeps one and fails on it, while "@ab" counts as
  // two characters and is too short.
  const Case cases[] = {
      {"@Alice_1", "alice_1", true},
      {"alice_1", "alice_1", true},
      {"ALICE", "alice", true},
      {"abc", "abc", true},
      {"a_9", "a_9", true},
      {std::string(32, 'q'), std::string(32, 'q'), true},
      {"@" + std::string(32, 'Q'), std::string(32, 'q'), true},  // the '@' does not count
      {"", "empty", false},
      {"@", "invalid character", false},
      {"@@bob", "invalid character", false},
      {"bob@", "invalid character", false},
      {"al ice", "invalid character", false},
      {" alice", "invalid character", false},
      {"al-ice", "invalid character", false},
      {"al.ice", "invalid character", false},
      {"caf\xc3\xa9", "invalid character", false},
      {"\xc3\x89lise", "invalid character", false},
      {"ab", "too short", false},
      {"@ab", "too short", false},
      {"1a", "too short", false},  // length is checked before the first letter
      {std::string(33, 'q'), "too long", false},
      {std::string(40, 'q') + " ", "invalid character", false},  // characters come first
      {"1abc", "must start with a letter", false},
      {"_abc", "must start with a letter", false},
      {"@9lives", "must start with a letter", false},
  };
  for (const Case& c : cases) {
    auto r = validate_tag_name(c.typed);
    if (c.ok) {
      // ASSERT ends the table at the first wrong outcome, because the lines after it read r in the
      // state they expect.
      ASSERT_TRUE(r) << c.typed << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.typed;
    } else {
      ASSERT_FALSE(r) << c.typed << " gave " << *r;
      EXPECT_EQ(r.error().text, c.want) << c.typed;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    }
  }
}

// Validating a stored result again must not alter it: "@Alice_1" gives "alice_1", which gives
// "alice_1".
TEST(ValidateTagName, NormalisedNamesAreFixedPoints) {
  for (std::string_view typed : {"@Alice_1", "BOB", "carol_xyz"}) {
    auto once = validate_tag_name(typed);
    ASSERT_TRUE(once);
    auto twice = validate_tag_name(*once);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
  }
}

}  // namespace
}  // namespace vorna::core
