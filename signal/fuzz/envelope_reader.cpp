// parse_envelope on any text; what it accepts must write and read back to the same envelope,
// and writing is then stable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorna/signal/message.hpp>

using namespace vorna::signal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = parse_envelope(text);
  if (!e) return 0;
  std::string once = write_envelope(*e);
  auto again = parse_envelope(once);
  if (!again) std::abort();
  if (!(*again == *e)) std::abort();
  if (write_envelope(*again) != once) std::abort();
  return 0;
}
