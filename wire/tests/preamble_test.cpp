// The lane preamble (layout and the listener's validation table) and the relay preamble bytes
// the peers write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/wire/preamble.hpp"

namespace vorna::wire {
namespace {

// Steps of 7 modulo 256 do not repeat within 32 bytes, so each byte of a token is different and a
// shifted or reordered copy is noticed. Base 0x11 gives 11, 18, 1f and so on; the cast wraps
// larger sums.
SessionToken token_of(uint8_t base) {
  SessionToken t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(base + i * 7);
  return t;
}

// Four bytes of magic, one of version, one of kind, two of index and 32 of token add up to 40.
// Index 0x0102 has two different bytes, so the wrong byte order would show.
TEST(LanePreamble, LayoutIsMagicVersionKindIndexToken) {
  const SessionToken t = token_of(0x11);
  const auto b = encode_lane_preamble(LanePreamble{1, 0x0102, t});
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(to_hex(b), "56524e5401010102" + to_hex(t));  // "VRNT", 01, kind 01, index 01 02 big-endian
  // Sixteen hex digits cover the eight bytes in front of the token.
  EXPECT_EQ(to_hex(encode_lane_preamble(LanePreamble{0, 0xFFFF, t})).substr(0, 16), "56524e540100ffff");
}

TEST(LanePreamble, ValidationTable) {
  const SessionToken mine = token_of(0x30);
  // Each of these tokens differs from the expected one by a single bit, at either end, so a
  // comparison that skipped the first or last byte would accept it.
  SessionToken last_differs = mine;
  last_differs[31] ^= 0x01;
  SessionToken first_differs = mine;
  first_differs[0] ^= 0x80;

  auto make = [](uint8_t kind, uint16_t index, const SessionToken& t) {
    auto b = encode_lane_preamble(LanePreamble{kind, index, t});
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  // Takes the vector by value, so control stays intact and calls can be nested to spoil two fields
  // at once.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const auto control = make(0, 0, mine);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: accepted
    LaneRole role;
    uint16_t index;
  };
  // Kind 0 is the control connection at index 0 and a data lane at other indexes; the nonzero
  // kinds listed are send-only, with index 0 too. Rows with two faults fix the order of checks:
  // magic, then version, then token.
  const std::vector<Case> cases = {
      {"control connection", control, nullptr, LaneRole::Control, 0},
      {"data lane 7", make(0, 7, mine), nullptr, LaneRole::DataLane, 7},
      {"data lane 65535", make(0, 0xFFFF, mine), nullptr, LaneRole::DataLane, 0xFFFF},
      {"send-only kind 1", make(1, 0, mine), nullptr, LaneRole::SendOnly, 0},
      {"send-only kind 5", make(5, 3, mine), nullptr, LaneRole::SendOnly, 3},
      {"send-only kind 255", make(255, 9, mine), nullptr, LaneRole::SendOnly, 9},
      {"lower-case magic", with(control, 0, 'v'), "bad preamble magic", {}, 0},
      {"relay magic", with(control, 3, 'R'), "bad preamble magic", {}, 0},
      {"wrong magic and version", with(with(control, 0, 'X'), 4, 2), "bad preamble magic", {}, 0},
      {"version 0", with(control, 4, 0), "unsupported preamble version", {}, 0},
      {"version 2 and wrong token", with(make(0, 0, last_differs), 4, 2), "unsupported preamble version", {}, 0},
      {"token differs in its last byte", make(0, 0, last_differs), "preamble token mismatch", {}, 0},
      {"token differs in its first byte", make(1, 4, first_differs), "preamble token mismatch", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to stop the test on a mismatch, because the fixed-size span below takes the length on
    // trust and would reach past a shorter vector.
    ASSERT_EQ(c.bytes.size(), kLanePreambleSize);
    auto r = check_lane_preamble(std::span<const uint8_t, kLanePreambleSize>(c.bytes.data(), kLanePreambleSize), mine);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->role(), c.role);
      EXPECT_EQ(r->lane_index, c.index);
      EXPECT_EQ(r->token, mine);
    }
  }
}

// The relay form has a role byte where the lane form has its kind, and no index, hence 38 bytes
// instead of 40. The two magics differ only in their fourth letter.
TEST(RelayPreamble, BytesOfBothRoles) {
  const SessionToken t = token_of(0xA0);
  const auto dial = encode_relay_preamble(RelayPreamble{RelayRole::Dialler, t});
  const auto park = encode_relay_preamble(RelayPreamble{RelayRole::Listener, t});
  ASSERT_EQ(dial.size(), 38u);
  EXPECT_EQ(to_hex(dial), "56524e520100" + to_hex(t));  // "VRNR", 01, role 00, token
  EXPECT_EQ(to_hex(park), "56524e520101" + to_hex(t));
  auto back = parse_relay_preamble(park);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, (RelayPreamble{RelayRole::Listener, t}));
  // The lane preamble is not a relay preamble, whatever its length.
  const auto lane = encode_lane_preamble(LanePreamble{0, 0, t});
  // Cut to the relay size, so that the length is right and the magic is what gets it refused.
  auto wrong = parse_relay_preamble(std::span<const uint8_t>(lane.data(), kRelayPreambleSize));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "bad relay preamble magic");
}

}  // namespace
}  // namespace vorna::wire
