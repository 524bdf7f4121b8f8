#pragma once
// Display names of the TLS key-exchange group codes.
#include <cstdint>
#include <string>

namespace vorna::nat {

// "X25519MLKEM768", "secp256r1", ...; any other code as "group 0x001e".
std::string kx_group_name(uint16_t code);

}  // namespace vorna::nat
