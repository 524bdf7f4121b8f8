#pragma once
// The connection offer: the payload of "offer" and "answer" messages, its strict reader and
// default-omitting writer, the peer compatibility check and the SAS key helpers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

// Members in declared order (the order of the array form).
struct Offer {
  std::string ufrag;        // required on reading; always written
  std::string pwd;          // required on reading; always written
  std::string fingerprint;  // required on reading; always written
  std::string direct;
  std::string transport;    // "https" on the TLS-over-TCP path
  std::string tcp;          // "address:port" items joined by ","
  std::string token;        // 32-byte lane token, base64
  std::string relay_tcp;
  uint16_t mc_udp_port = 0;
  uint8_t mc_paths = 0;
  std::string epk;          // 32-byte ephemeral SAS key, base64
  bool require_verify = false;
  bool mobile = false;
  uint32_t wire_rev = 0;
  uint32_t wire_min = 0;
  std::string pq;           // "require", "off", or empty for prefer
  std::vector<std::string> caps;
  std::string idk;          // identity key, base64
  std::string idsig;        // identity binding signature, base64
  std::string idpq;         // ML-DSA-65 identity public key, base64
  bool operator==(const Offer&) const = default;
};

// This build speaks peer wire revision 2 and no lower.
inline constexpr uint32_t kWireRevMax = 2;
inline constexpr uint32_t kWireRevMin = 2;
// Named at the end of the version-mismatch text.
inline constexpr std::string_view kDownloadPageUrl = "https://vorna.app/download";

// Strict reading of an offer payload: object or array (at most 20 values, the first three
// required). Any other value, a member of the wrong type (null included) or a number beyond its
// width fails.
Result<Offer> parse_offer(const Value& payload);
// The written form: the first three members always, every other one only when it differs from
// its default.
Value offer_to_value(const Offer& offer);
// "offer" or "answer" envelope with the session's code and role.
Envelope offer_envelope(MessageType kind, std::string code, std::optional<SignalRole> role,
                        const Offer& offer);

// Replaces "epk" with the padded base64 of the key (44 characters).
void set_offer_epk(Offer& offer, std::span<const uint8_t, 32> key);
// Strict padded standard base64 of exactly 32 bytes, else nothing.
std::optional<std::array<uint8_t, 32>> decode_key32(std::string_view text);

// Nothing when the peer can work with this side; else the version-mismatch or post-quantum
// mismatch text. Reads current_pq_mode() afresh.
std::optional<std::string> check_peer_compat(const Offer& peer);

}  // namespace vorna::signal
