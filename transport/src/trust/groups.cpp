/*
 * Maps TLS key-exchange group codes to display names and tells which ones contain ML-KEM, alone or
 * paired with a classical curve.
 */
#include "vorna/transport/trust/groups.hpp"

#include <cstdio>

namespace vorna::transport {

std::string kx_group_name(uint16_t code) {
  switch (code) {
    case 0x0017: return "secp256r1";
    case 0x0018: return "secp384r1";
    case 0x001D: return "X25519";
    case 0x0201: return "MLKEM768";
    case 0x0202: return "MLKEM1024";
    case 0x11EB: return "SecP256r1MLKEM768";
    case 0x11EC: return "X25519MLKEM768";
    case 0x11ED: return "SecP384r1MLKEM1024";
    default: break;
  }
  // Unknown codes still get a readable name: 0x001E gives "group 0x001e", 12 characters plus the
  // terminator.
  char text[16];
  std::snprintf(text, sizeof text, "group 0x%04x", unsigned(code));
  return text;
}

bool is_pq_group(uint16_t code) {
  switch (code) {
    case 0x11EB:  // SecP256r1MLKEM768
    case 0x11EC:  // X25519MLKEM768
    case 0x11ED:  // SecP384r1MLKEM1024
    case 0x0201:  // ML-KEM-768
    case 0x0202:  // ML-KEM-1024
      return true;
    default:
      return false;
  }
}

}  // namespace vorna::transport
