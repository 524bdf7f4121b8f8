// The small text readers on arbitrary bytes (the first byte picks one): base64, file nonce,
// hash and fingerprint text, names and relative paths. Whatever reads is written back to the
// same canonical text.
#include <cstddef>
#include <cstdint>

#include <vorna/base/text.hpp>
#include <vorna/core/control.hpp>
#include <vorna/core/hashtext.hpp>
#include <vorna/core/manifest.hpp>

#include "fuzz_common.hpp"

using namespace vorna::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto b = vorna::base64_decode(in)) FUZZ_CHECK(vorna::base64_encode(*b) == in);
      break;
    case 1:
      if (auto n = parse_file_nonce(in)) FUZZ_CHECK(parse_file_nonce(format_file_nonce(*n)) == n);
      break;
    case 2: {
      if (auto h = parse_hash_hex(in)) FUZZ_CHECK(hash_hex(*h) == in);
      if (auto f = parse_fingerprint(in)) FUZZ_CHECK(parse_hash_hex(*f).has_value());
      break;
    }
    case 3: {
      if (auto parts = validate_rel_path(in)) {
        std::string joined;
        for (auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
        FUZZ_CHECK(joined == in);
        for (auto& p : *parts) FUZZ_CHECK(is_safe_name_component(p));
      }
      break;
    }
    case 4: FUZZ_CHECK(parse_codec(in) <= 2); break;
  }
  return 0;
}
