#pragma once
// Shared helpers of the record fuzz harnesses.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

// Every reader error ends with " at line L column C".
inline bool has_position(std::string_view text) {
  auto p = text.rfind(" at line ");
  if (p == std::string_view::npos) return false;
  auto q = text.find(" column ", p + 9);
  if (q == std::string_view::npos || q == p + 9) return false;
  for (size_t i = p + 9; i < q; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (q + 8 >= text.size()) return false;
  for (size_t i = q + 8; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Decodes, checks the error form, and on success checks that writing and re-reading gives the
// same record and that writing is stable.
template <class Parse, class Write>
void round_trip(std::string_view input, Parse parse, Write write) {
  auto rec = parse(input);
  if (!rec) {
    FUZZ_CHECK(has_position(rec.error().text));
    return;
  }
  auto bytes = write(*rec);
  auto again = parse(std::string_view(bytes));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *rec);
  FUZZ_CHECK(write(*again) == bytes);
}
