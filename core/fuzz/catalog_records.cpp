// Catalog record decoders on arbitrary bytes (the first byte picks the decoder): no crash,
// errors carry a position, and a record that reads survives writing and reading again.
#include <cstddef>
#include <cstdint>

#include <vorna/core/proto.hpp>

#include "fuzz_common.hpp"

using namespace vorna;
using namespace vorna::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip(in, parse_catalog, catalog_to_json);
      if (auto c = parse_catalog(in)) {
        CatalogIntake intake;
        (void)intake.add_page(*c, in.size());
      }
      break;
    case 1: round_trip(in, parse_catalog_more, catalog_more_to_json); break;
    case 2:
      round_trip(in, parse_catalog_delta, catalog_delta_to_json);
      if (auto d = parse_catalog_delta(in)) (void)catalog_delta_acceptable(*d);
      break;
    case 3: {
      auto parse = [](std::string_view s) { return parse_file_manifest(s); };
      round_trip(in, parse, file_manifest_to_json);
      if (auto m = parse(in)) (void)validate_manifest(*m);
      break;
    }
  }
  return 0;
}
