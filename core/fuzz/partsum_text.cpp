// parse_partsum_text on arbitrary bytes: never crashes, and what it accepts writes back to a
// text that reads as the same checksum.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorna/core/partsum.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = vorna::core::parse_partsum_text(text);
  if (p) {
    if (p->part_size < 1048576) std::abort();
    auto again = vorna::core::parse_partsum_text(vorna::core::partsum_to_text(*p));
    if (!again || !(*again == *p)) std::abort();
  }
  return 0;
}
