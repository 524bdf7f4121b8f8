// The binary chunk-value layer on arbitrary bytes: no crash, and a body that decodes is written
// back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <vorna/core/control.hpp>

#include "fuzz_common.hpp"

using namespace vorna::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto l = parse_cv_layer({data, size});
  if (!l) {
    FUZZ_CHECK(l.error().text == "cv layer: short header" || l.error().text == "cv layer: body length mismatch");
    return 0;
  }
  auto bytes = cv_layer_to_bytes(*l);
  FUZZ_CHECK(bytes == std::vector<uint8_t>(data, data + size));
  FileManifest m;
  m.chunk_size = 1 << 20;
  m.chunk_count = static_cast<int64_t>(l->cvs.size());
  auto first = [](std::span<const Hash32> cvs) { return cvs.empty() ? Hash32{} : cvs.front(); };
  (void)check_cv_layer(*l, m, first);
  return 0;
}
