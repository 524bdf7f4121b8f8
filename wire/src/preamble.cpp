/*
 * Builds and checks the fixed-size preambles that open a lane and a relay connection. Each encoder
 * writes its fields at fixed offsets and the matching reader takes them from the same offsets, so
 * the two must change together. A reader fills its result only once every check has passed.
 */
#include "vorna/wire/preamble.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "vorna/base/bytes.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::wire {

LanePreambleBytes encode_lane_preamble(const LanePreamble& p) {
  LanePreambleBytes out{};
  std::memcpy(out.data(), kLanePreambleMagic.data(), kLanePreambleMagic.size());
  out[4] = kLanePreambleVersion;
  out[5] = p.kind;
  // Big-endian at offsets 6 and 7: index 258 is stored as 01 02.
  store_be16(out.data() + 6, p.lane_index);
  std::copy(p.token.begin(), p.token.end(), out.begin() + 8);
  return out;
}

Result<LanePreamble> check_lane_preamble(std::span<const uint8_t, kLanePreambleSize> bytes,
                                         const SessionToken& expected) {
  if (std::memcmp(bytes.data(), kLanePreambleMagic.data(), kLanePreambleMagic.size()) != 0) {
    return fail(ErrorKind::InvalidData, std::string(kBadPreambleMagic));
  }
  if (bytes[4] != kLanePreambleVersion) {
    return fail(ErrorKind::Unsupported, std::string(kUnsupportedPreambleVersion));
  }
  const auto token = bytes.subspan<8, kSessionTokenSize>();
  if (!crypto::ct_equal(token, expected)) {
    return fail(ErrorKind::InvalidData, std::string(kPreambleTokenMismatch));
  }
  LanePreamble p;
  // Kind and index are taken as sent, with no range check; LanePreamble::role() gives them their
  // meaning.
  p.kind = bytes[5];
  p.lane_index = load_be16(bytes.data() + 6);
  std::copy(token.begin(), token.end(), p.token.begin());
  return p;
}

RelayPreambleBytes encode_relay_preamble(const RelayPreamble& p) {
  RelayPreambleBytes out{};
  std::memcpy(out.data(), kRelayPreambleMagic.data(), kRelayPreambleMagic.size());
  out[4] = kRelayPreambleVersion;
  out[5] = static_cast<uint8_t>(p.role);
  // The token starts at 6 here, against 8 in the lane preamble, which also carries an index.
  std::copy(p.token.begin(), p.token.end(), out.begin() + 6);
  return out;
}

Result<RelayPreamble> parse_relay_preamble(std::span<const uint8_t> bytes) {
  // The span has no fixed size here, so this test must come before the reads at fixed offsets.
  if (bytes.size() != kRelayPreambleSize) {
    return fail(ErrorKind::InvalidData, "relay preamble of " + std::to_string(bytes.size()) +
                                            " bytes, expected " + std::to_string(kRelayPreambleSize));
  }
  if (std::memcmp(bytes.data(), kRelayPreambleMagic.data(), kRelayPreambleMagic.size()) != 0) {
    return fail(ErrorKind::InvalidData, "bad relay preamble magic");
  }
  if (bytes[4] != kRelayPreambleVersion) {
    return fail(ErrorKind::Unsupported, "unsupported relay preamble version");
  }
  // Bounds the byte before the cast below, so that p.role holds a named RelayRole; 2 is refused.
  if (bytes[5] > static_cast<uint8_t>(RelayRole::Listener)) {
    return fail(ErrorKind::InvalidData, "bad relay role");
  }
  RelayPreamble p;
  p.role = static_cast<RelayRole>(bytes[5]);
  std::copy_n(bytes.begin() + 6, kSessionTokenSize, p.token.begin());
  return p;
}

}  // namespace vorna::wire
