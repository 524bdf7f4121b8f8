#pragma once
// The LAN beacon: the small authenticated UDP datagram two devices that share a transfer code
// exchange on the local network to find each other. Every beacon carries an HMAC-SHA-256 tag
// under the LAN key, which is derived from the transfer code alone, and the sender's 30-second
// time window.
//
// Layout (big-endian, 50 + L1 + L2 bytes): "VRNL", format version 3, kind, window (8 bytes),
// min and max connection-protocol version, L1 and the fingerprint, L2 and the addresses, and
// the 32-byte tag over everything before it.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::nat {

inline constexpr uint8_t kBeaconFormatVersion = 3;
inline constexpr size_t kBeaconTagSize = 32;
inline constexpr size_t kBeaconMinSize = 50;  // both texts empty
inline constexpr size_t kBeaconMaxText = 255;
// How far apart (in windows) the sender's and the receiver's time windows may be, exclusive.
inline constexpr uint64_t kBeaconWindowSpread = 3;
inline constexpr uint32_t kLanKeyIterations = 200'000;

// Any byte value may arrive; discovery judges the kind.
enum class BeaconKind : uint8_t { Claim = 0, Announce = 1 };

struct LanBeacon {
  BeaconKind kind = BeaconKind::Claim;
  uint64_t window = 0;
  uint8_t min_version = 0;
  uint8_t max_version = 0;
  std::string fingerprint;  // the sender's certificate fingerprint
  std::string addresses;    // Announce: "a.b.c.d:port,..."; Claim: empty
  bool operator==(const LanBeacon&) const = default;
};

using LanKey = std::array<uint8_t, 32>;

// PBKDF2-HMAC-SHA-256 of the code's bytes exactly as given (200,000 iterations, one block)
// with the salt SHA-256(be32(12) || the salt label).
LanKey derive_lan_key(std::string_view code);

// Keeps the key of each code it was asked for, so that repeated attempts (tests) derive once.
class LanKeyCache {
 public:
  LanKeyCache() = default;
  LanKeyCache(const LanKeyCache&) = delete;
  LanKeyCache& operator=(const LanKeyCache&) = delete;
  ~LanKeyCache();
  LanKey get(std::string_view code);

 private:
  std::mutex mu_;
  std::map<std::string, LanKey, std::less<>> keys_;
};

// Whole 30-second periods since the Unix epoch; 0 before it.
uint64_t lan_time_window_at(std::chrono::system_clock::time_point t);
uint64_t lan_time_window();

// The datagram. A text over 255 bytes is cut at the last UTF-8 character boundary that fits.
std::vector<uint8_t> lan_beacon_encode(const LanKey& key, const LanBeacon& beacon);

// The beacon when the datagram is one made with this key within two windows of local_window;
// nothing otherwise (no reason is given). Bytes after the tag are ignored.
std::optional<LanBeacon> lan_beacon_decode(const LanKey& key, std::span<const uint8_t> datagram,
                                           uint64_t local_window);

}  // namespace vorna::nat
