/*
 * Turns JSON text into a tree of nodes and back, and converts number literals to and from doubles
 * and integers. Reading is a recursive descent over one shared reader, and both writers walk the
 * tree the same way, appending to the caller's string. Numbers stay as text in the tree, so an
 * integer too large for a double keeps all its digits. The writers copy that text unchanged and
 * rely on read_node having normalised it.
 */
#include "json_tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vorna::settings::detail {

using core::json::Reader;
using core::json::Type;

namespace {

// Goes by spelling, not value: "1e3" and "2.0" do not count as integers.
bool is_integer_literal(std::string_view lit) { return lit.find_first_of(".eE") == std::string_view::npos; }

// For example "1.50" becomes "1.5" and "1e3" becomes "1000.0". A literal beyond the range of a
// double, such as "1e999", ends up as the text "null" in a node whose type is still Number.
std::string normalized_number(std::string_view lit) {
  if (!is_integer_literal(lit)) return float_text(number_value(lit));
  if (lit.size() == 2 && lit == "-0") return "0";
  return std::string(lit);
}

}  // namespace

Result<JsonNode> read_node(Reader& r) {
  JsonNode n;
  n.type = VORNA_TRY(r.peek());
  switch (n.type) {
    case Type::Null:
      VORNA_TRY(r.read_null());
      break;
    case Type::Bool:
      n.scalar = VORNA_TRY(r.read_bool()) ? "true" : "false";
      break;
    case Type::Number:
      n.scalar = normalized_number(VORNA_TRY(r.read_number_literal()));
      break;
    case Type::String:
      n.scalar = VORNA_TRY(r.read_string());
      break;
    case Type::Array:
      VORNA_TRY(r.read_array([&]() -> Result<void> {
        n.items.push_back(VORNA_TRY(read_node(r)));
        return {};
      }));
      break;
    case Type::Object: {
      VORNA_TRY(r.begin_object());
      bool first = true;
      while (VORNA_TRY(r.object_more(first))) {
        // The key is taken out before the value is read, because a nested object moves the same
        // reader on to keys of its own.
        std::string key = r.key();
        n.members.emplace_back(std::move(key), VORNA_TRY(read_node(r)));
      }
      break;
    }
  }
  return n;
}

Result<JsonNode> parse_node(std::string_view text) {
  return core::json::read_document(text, [](Reader& r) { return read_node(r); });
}

std::string quoted(std::string_view text) {
  core::json::Writer w;
  w.string(text);
  return w.take();
}

void write_compact(std::string& out, const JsonNode& n) {
  switch (n.type) {
    case Type::Null: out += "null"; break;
    case Type::Bool:
    case Type::Number: out += n.scalar; break;
    case Type::String: out += quoted(n.scalar); break;
    case Type::Array:
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        write_compact(out, n.items[i]);
      }
      out += ']';
      break;
    case Type::Object:
      out += '{';
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i) out += ',';
        out += quoted(n.members[i].first);
        out += ':';
        write_compact(out, n.members[i].second);
      }
      out += '}';
      break;
  }
}

void write_indented(std::string& out, const JsonNode& n, int depth) {
  // Children are indented by `inner`, the closing bracket by `outer`. An array holding 1 at depth
  // 0 gives "[", then "1" after two spaces, then "]" at the margin, with no newline after it.
  const std::string inner(2 * (depth + 1), ' '), outer(2 * depth, ' ');
  if (n.type == Type::Array && !n.items.empty()) {
    out += "[\n";
    for (size_t i = 0; i < n.items.size(); ++i) {
      out += inner;
      write_indented(out, n.items[i], depth + 1);
      out += i + 1 < n.items.size() ? ",\n" : "\n";
    }
    out += outer + "]";
  } else if (n.type == Type::Object && !n.members.empty()) {
    out += "{\n";
    for (size_t i = 0; i < n.members.size(); ++i) {
      out += inner + quoted(n.members[i].first) + ": ";
      write_indented(out, n.members[i].second, depth + 1);
      out += i + 1 < n.members.size() ? ",\n" : "\n";
    }
    out += outer + "}";
  } else {
    // Scalars and empty containers take this path, so the latter stay on one line as [] or {}.
    write_compact(out, n);
  }
}

std::string float_text(double v) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. In this notation
  // that is at most 24 characters for a double, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e±XX
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp >= -4 && exp <= 15) {
    if (exp < 0) {
      // 0.00015 arrives as 1.5e-04: digits "15" and exponent -4 give "0.", three zeros and "15".
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
      // The number of digits before the point. 1234.5 has digits "12345" and exponent 3, so the
      // point goes after four digits; 1500 has only "15" and is padded to "1500.0".
      const size_t point = static_cast<size_t>(exp) + 1;
      if (digits.size() <= point) {
        out += digits + std::string(point - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out + ebuf;
}

double number_value(std::string_view lit) {
  double v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // On a range error from_chars leaves `v` untouched, so it cannot tell overflow from underflow
  // and the literal itself has to be examined.
  if (res.ec != std::errc::result_out_of_range) return v;
  // Beyond a double: overflow or underflow, by the decimal exponent of the first non-zero digit.
  const bool negative = !lit.empty() && lit[0] == '-';
  std::string_view body = negative ? lit.substr(1) : lit;
  const size_t e = body.find_first_of("eE");
  long long exp = e == std::string_view::npos ? 0 : std::atoll(std::string(body.substr(e + 1)).c_str());
  std::string_view mant = body.substr(0, e);
  const size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot), fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
  long long lead;  // position of the first non-zero digit relative to the point
  const size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    lead = static_cast<long long>(ip.size() - nz);
  } else {
    const size_t fnz = fp.find_first_not_of('0');
    lead = fnz == std::string_view::npos ? 0 : -static_cast<long long>(fnz);
  }
  // The value is already known to be out of range, so the sign of the sum settles it. "1e400" has
  // lead 1 and sum 401, giving infinity; "0.001e-400" has lead -2 and sum -402, giving zero.
  const double mag = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -mag : mag;
}

Result<uint64_t> integer_value(std::string_view lit, uint64_t max) {
  if (!is_integer_literal(lit)) return fail(ErrorKind::InvalidData, "expected an integer, found " + std::string(lit));
  // Has to come before the sign check, which would refuse it.
  if (lit == "-0") return uint64_t{0};
  if (!lit.empty() && lit[0] == '-') return fail(ErrorKind::InvalidData, "expected a non-negative integer, found " + std::string(lit));
  uint64_t v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Three separate failures: no digits or more than 64 bits, characters left over after the
  // digits, and a value that parsed well but exceeds `max`, such as 300 against 255.
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size() || v > max)
    return fail(ErrorKind::InvalidData, "integer out of range: " + std::string(lit));
  return v;
}

}  // namespace vorna::settings::detail
