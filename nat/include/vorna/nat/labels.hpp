#pragma once
// Fixed ASCII labels of the LAN beacon and the LAN security code. Once shipped they never
// change: every device that must find another uses the same bytes. Each one's length is pinned
// by a test.
#include <string_view>

namespace vorna::nat::labels {
// The first four bytes of every LAN beacon.
inline constexpr std::string_view kBeaconMagic = "VRNL";
// Hashed (after its length) into the salt of the LAN key derivation (12 bytes).
inline constexpr std::string_view kLanKeySalt = "vorna-lan-v1";
// Fed first, without a length, into the LAN security code's digest (16 bytes).
inline constexpr std::string_view kLanSas = "vorna-lan-sas-v1";
}  // namespace vorna::nat::labels
