#include "vorna/relay/preamble.hpp"

#include <algorithm>
#include <cstring>

#include "vorna/base/hex.hpp"

namespace vorna::relay {

Result<Preamble> parse_preamble(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPreambleSize) {
    return fail(ErrorKind::InvalidData, "relay preamble of " + std::to_string(bytes.size()) +
                                            " bytes, expected " + std::to_string(kPreambleSize));
  }
  if (std::memcmp(bytes.data(), kPreambleMagic.data(), kPreambleMagic.size()) != 0) {
    return fail(ErrorKind::InvalidData, "bad relay preamble magic");
  }
  if (bytes[4] != kPreambleVersion) {
    return fail(ErrorKind::Unsupported, "unsupported relay preamble version");
  }
  if (bytes[5] > 1) return fail(ErrorKind::InvalidData, "bad relay role");
  Preamble p;
  p.role = static_cast<Role>(bytes[5]);
  std::copy_n(bytes.begin() + 6, kTokenSize, p.token.begin());
  return p;
}

PreambleBytes encode_preamble(const Preamble& p) {
  PreambleBytes out{};
  std::memcpy(out.data(), kPreambleMagic.data(), kPreambleMagic.size());
  out[4] = kPreambleVersion;
  out[5] = static_cast<std::uint8_t>(p.role);
  std::copy(p.token.begin(), p.token.end(), out.begin() + 6);
  return out;
}

std::string token_tag(const Token& t) {
  return to_hex(std::span<const std::uint8_t>(t.data(), 4)) + "...";
}

std::string_view role_name(Role r) { return r == Role::Dialler ? "dialler" : "listener"; }

}  // namespace vorna::relay
