#pragma once
// The LAN security code: the 8 digits both people compare after a LAN connection, computed on
// each side from keying material exported from the connection's TLS session, bound to the
// transfer code and to both certificate fingerprints (in byte order, so both sides agree).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::nat {

// SHA-256 over the LAN code label (raw), then the code, the smaller and the larger fingerprint
// and the keying material, each after its 4-byte big-endian length; the first 8 digest bytes
// modulo 100,000,000 as 8 digits.
std::string lan_sas_code(std::span<const uint8_t, 32> keying_material, std::string_view code,
                         std::string_view own_fingerprint, std::string_view peer_fingerprint);

// The code of an established connection; "export keying material failed" when its TLS
// session cannot export.
Result<std::string> lan_sas_keying(const transport::QuicConnection& conn, std::string_view code,
                                   std::string_view own_fingerprint, std::string_view peer_fingerprint);

}  // namespace vorna::nat
