// The strict JSON reader on arbitrary bytes: no crash, errors carry a position, and a document
// that reads can be written compactly, read again and written to the same bytes.
#include <cstddef>
#include <cstdint>

#include <vorna/core/json.hpp>

#include "fuzz_common.hpp"

using namespace vorna;
using namespace vorna::core;

namespace {

// Moves one value from r to w and calls itself for nested values. On an error w is left half
// written, so the caller must drop its contents.
Result<void> copy(json::Reader& r, json::Writer& w) {
  auto t = r.peek();
  if (!t) return tl::unexpected(t.error());
  switch (*t) {
    case json::Type::Null: {
      auto v = r.read_null();
      if (!v) return v;
      w.null();
      return {};
    }
    case json::Type::Bool: {
      auto v = r.read_bool();
      if (!v) return tl::unexpected(v.error());
      w.boolean(*v);
      return {};
    }
    case json::Type::Number: {
      // The number travels as its literal, so no conversion to a floating type can round it
      // between passes.
      auto v = r.read_number_literal();
      if (!v) return tl::unexpected(v.error());
      w.raw_number(*v);
      return {};
    }
    case json::Type::String: {
      auto v = r.read_string();
      if (!v) return tl::unexpected(v.error());
      w.string(*v);
      return {};
    }
    case json::Type::Array: {
      w.begin_array();
      // The callback copies one element per call, and its error ends the array before end_array is
      // written.
      auto ok = r.read_array([&] { return copy(r, w); });
      if (!ok) return ok;
      w.end_array();
      return {};
    }
    case json::Type::Object: {
      if (auto b = r.begin_object(); !b) return b;
      w.begin_object();
      bool first = true;
      for (;;) {
        auto more = r.object_more(first);
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        // The key has to be written before copy runs, since copy writes only the member's value.
        w.key(r.key());
        if (auto c = copy(r, w); !c) return c;
      }
      w.end_object();
      return {};
    }
  }
  return {};
}

Result<std::string> reformat(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) -> Result<std::string> {
    // The writer is local to the callback, so partial output disappears when copy fails.
    json::Writer w;
    auto ok = copy(r, w);
    if (!ok) return tl::unexpected(ok.error());
    return w.take();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto once = reformat(in);
  if (!once) {
    FUZZ_CHECK(has_position(once.error().text));
    // Validating alone gives the same verdict.
    auto skipped = json::read_document(in, [](json::Reader& r) { return r.skip_value(); });
    // The whole text is compared, position included, so skip_value must stop at the same place and
    // for the same reason as the reading calls.
    FUZZ_CHECK(!skipped && skipped.error().text == once.error().text);
    return 0;
  }
  // The input itself may hold extra whitespace, so only the outputs are compared: "[ 1 ]" becomes
  // "[1]", which must then stay "[1]".
  auto twice = reformat(*once);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(*twice == *once);
  return 0;
}
