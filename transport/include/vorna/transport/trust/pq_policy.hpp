#pragma once
// The post-quantum policy as this layer reads it: the process-wide PqMode byte, the VORNA_PQ
// override, and the key-exchange groups of each policy.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorna/core/pq_mode.hpp"
#include "vorna/transport/trust/crypto_provider.hpp"

namespace vorna::transport {

namespace pq = core::pq;
using core::pq_mode;
using core::set_pq_mode;

// Trims Unicode white space, lower-cases ASCII: "on"/"auto"/"prefer" 0; "only"/"strict"/"require"/
// "required" 1; "off"/"none"/"classical" 2; anything else (the empty text too) 255.
uint8_t parse_pq_mode(std::string_view text);
// parse_pq_mode of a VORNA_PQ value; 255 when unset or empty.
uint8_t pq_mode_from_env(std::optional<std::string_view> value);
// VORNA_PQ as parsed, read once for the whole process.
uint8_t pq_env_mode();

// The policy a peer TLS configuration uses for the byte it read: 1 and 2 stand; 255 takes the
// VORNA_PQ value env_mode (255 there counts as prefer); anything else is prefer.
uint8_t resolve_pq_mode(uint8_t byte, uint8_t env_mode);

// 0: X25519MLKEM768, x25519, secp256r1, secp384r1; 1: X25519MLKEM768; others: the three
// classical groups.
std::vector<uint16_t> kx_groups_for_policy(uint8_t mode);

// The default provider: the nine suites in their default order and the groups of "off" when
// the policy is off (2, or 255 while VORNA_PQ says off), of "prefer" otherwise.
CryptoProvider crypto_provider();
// The same for given policy inputs.
CryptoProvider crypto_provider_for(uint8_t byte, uint8_t env_mode);

}  // namespace vorna::transport
