#include "vorna/nat/dialable.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorna::nat {
namespace {

bool dialable_v4(const std::array<uint8_t, 4>& b) {
  if (b == std::array<uint8_t, 4>{0, 0, 0, 0}) return false;
  if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  if (b[0] == 169 && b[1] == 254) return false;  // link-local
  if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
  return true;
}

std::array<uint8_t, 4> last_four(const boost::asio::ip::address_v6::bytes_type& b) {
  return {b[12], b[13], b[14], b[15]};
}

}  // namespace

bool is_dialable_addr(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return dialable_v4(addr.to_v4().to_bytes());
  const auto b = addr.to_v6().to_bytes();
  auto zero = [&](size_t from, size_t to) { return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t x) { return x == 0; }); };
  // ::ffff:a.b.c.d
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return dialable_v4(last_four(b));
  // 64:ff9b::/96
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return dialable_v4(last_four(b));
  if (zero(0, 12)) {
    const bool unspecified = zero(12, 16);
    const bool loopback = zero(12, 15) && b[15] == 1;
    if (unspecified) return false;
    if (!loopback) return dialable_v4(last_four(b));
    return true;
  }
  if (b[0] == 0xff) return false;                        // multicast
  // The mask keeps the top two bits, so fe80 to febf match: 0xbf & 0xc0 is 0x80.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace vorna::nat
