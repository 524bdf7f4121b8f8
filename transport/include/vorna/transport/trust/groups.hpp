#pragma once
// The TLS key-exchange groups as people see them: their names, and which are post-quantum.
#include <cstdint>
#include <string>

namespace vorna::transport {

// "X25519MLKEM768", "X25519", "secp256r1", ...; any other code as "group 0x001e".
std::string kx_group_name(uint16_t code);

// The hybrid ML-KEM groups (0x11EB, 0x11EC, 0x11ED), ML-KEM-768 (0x0201) and ML-KEM-1024
// (0x0202). Every other code is classical, ML-KEM-512 (0x0200) included.
bool is_pq_group(uint16_t code);

}  // namespace vorna::transport
