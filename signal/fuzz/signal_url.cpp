// parse_signal_url and the trust decision on any text. An accepted URL's text form parses back
// to the same URL, and its request target never holds a byte that could break the request line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vorna/signal/policy.hpp>

using namespace vorna::signal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = parse_signal_url(text);
  if (!u) return 0;
  (void)is_trusted_signal_url(*u);
  for (char c : u->target) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) std::abort();
  }
  if (u->host.empty() || u->target.empty() || u->target[0] != '/') std::abort();
  auto again = parse_signal_url(u->text());
  if (!again || !(*again == *u)) std::abort();
  (void)u->bare_host();
  (void)u->port_or_default();
  return 0;
}
