#pragma once
// Reading a JSON value tree with the strict core reader, and writing one compactly.
#include <cstddef>
#include <string>

#include <vorna/core/json.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal::detail {

// Reads one value whose containers would sit at nesting level `level` (the envelope's own
// object or array being level 1); a container beyond kMaxEnvelopeDepth fails. In objects a key
// given twice keeps its last value.
Result<Value> read_value(core::json::Reader& r, size_t level);

void write_value(core::json::Writer& w, const Value& v);

// Shortest text that reads back to the same double: fixed notation for decimal exponents from
// -5 to 16 (an integral value keeps ".0"), else d.ddde±x without a plus sign ("1e21",
// "1.5e-7"). Only for finite values.
std::string format_double(double d);

}  // namespace vorna::signal::detail
