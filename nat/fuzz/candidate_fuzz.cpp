// Candidate texts: whatever parses formats to a text that parses back to the same candidate,
// and formatting that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorna/nat/candidate.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = vorna::nat::parse_candidate(text);
  if (!c) return 0;
  const std::string once = vorna::nat::format_candidate(*c);
  auto again = vorna::nat::parse_candidate(once);
  if (!again || !(*again == *c)) std::abort();
  if (vorna::nat::format_candidate(*again) != once) std::abort();
  (void)c->ip();
  return 0;
}
