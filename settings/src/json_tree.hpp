#pragma once
// A JSON value kept whole (member order and repeated keys included) for the settings files, and
// the two layouts they are written in: compact, and indented by two spaces per level.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/json.hpp"

namespace vorna::settings::detail {

struct JsonNode {
  core::json::Type type = core::json::Type::Null;
  std::string scalar;  // a string's text, a number's literal, "true" or "false"
  std::vector<std::pair<std::string, JsonNode>> members;
  std::vector<JsonNode> items;
};

// Reads one value. Numbers are normalised: an integer keeps its digits (a negative zero loses
// its sign), any other number becomes float_text of its value.
Result<JsonNode> read_node(core::json::Reader& r);
// A whole document.
Result<JsonNode> parse_node(std::string_view text);

void write_compact(std::string& out, const JsonNode& n);
// The node at `depth` levels of indentation; the caller has written the indentation of its
// first line.
void write_indented(std::string& out, const JsonNode& n, int depth);

// The shortest text that reads back as the same double: fixed notation for decimal exponents
// -4 to 15, with ".0" on whole values, otherwise d.ddde±XX; "null" when not finite.
std::string float_text(double v);
// A JSON number literal's value; beyond the range of a double it is ±infinity or ±0.
double number_value(std::string_view literal);
// A JSON integer literal with no fraction or exponent that is not negative ("-0" counts as 0)
// and not above `max`; the error names what was expected.
Result<uint64_t> integer_value(std::string_view literal, uint64_t max);

// A JSON string literal, quoted and escaped.
std::string quoted(std::string_view text);

}  // namespace vorna::settings::detail
