// The environment values that tune the QUIC sockets and transport configuration, and the
// configurations built from the environment.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/udp.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::transport {
namespace {

using std::chrono::milliseconds;
using Value = std::optional<std::string_view>;
// Feeds texts straight to the parsing functions, then sets the real variables and builds whole
// configurations from them. The tables separate three outcomes: text that does not parse gives the
// default, a number beyond the limits is clamped, and for the send buffer and ack delay an
// explicit zero gives no value at all. Unset and empty are separate rows. The ScopedEnv objects
// must still be alive when the configuration is built, because it reads the environment during
// that call.
constexpr std::nullopt_t kUnset = std::nullopt;

// Sets (or unsets) an environment variable for the scope, restoring it afterwards.
using testsupport::ScopedEnv;

TEST(QuicEnvValues, UdpSendBuffer) {
  struct Case {
    Value value;
    std::optional<int> want;
  } cases[] = {
      {kUnset, kUdpDefaultSendBuffer},
      {"", kUdpDefaultSendBuffer},
      {"letters", kUdpDefaultSendBuffer},
      {"+", kUdpDefaultSendBuffer},
      {"-", kUdpDefaultSendBuffer},
      {"-2097152", kUdpDefaultSendBuffer},
      {"2e6", kUdpDefaultSendBuffer},
      {" 2097152", kUdpDefaultSendBuffer},
      {"2097152 ", kUdpDefaultSendBuffer},
      {"++2097152", kUdpDefaultSendBuffer},
      {"18446744073709551616", kUdpDefaultSendBuffer},  // overflows 64 bits
      {"+2097152", 2097152},
      {"2097152", 2097152},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"4294967296", INT_MAX},
      {"18446744073709551615", INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : "unset");
    // Parsing uses 64 bits: 4294967296 parses but does not fit an int and becomes INT_MAX, while
    // one more than the 64-bit maximum fails and gives the default. Surrounding spaces are not
    // trimmed here, unlike in the ack delay.
    EXPECT_EQ(udp_send_buffer_from_value(c.value), c.want);
  }
}

TEST(QuicEnvValues, AckDelay) {
  struct Case {
    Value value;
    std::optional<milliseconds> want;
  } cases[] = {
      {kUnset, milliseconds(5)},      {"", milliseconds(5)},     {"abc", milliseconds(5)},
      {"+", milliseconds(5)},         {"-", milliseconds(5)},    {"-3", milliseconds(5)},
      {"99999999999999999999", milliseconds(5)},                 {"0", std::nullopt},
      {" 0 ", std::nullopt},          {"1", milliseconds(1)},    {"+12", milliseconds(12)},
      {"\t7\n", milliseconds(7)},     {"25", milliseconds(25)},  {"26", milliseconds(25)},
      {"18446744073709551615", milliseconds(25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : "unset");
    // Whitespace is trimmed first, so " 0 " is a zero and gives no value. Numbers above 25 are cut
    // to 25, but one too large for 64 bits falls back to 5.
    EXPECT_EQ(ack_delay_from_value(c.value), c.want);
  }
}

TEST(QuicEnvValues, SegmentationOffload) {
  struct Case {
    Value value;
    bool on;
  } cases[] = {{kUnset, true}, {"", true},     {"0", true},     {" 0 ", true},
               {"1", false},   {"00", false},  {"yes", false},  {"false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : "unset");
    // The variable switches offload off, so "false" and "yes" both disable it. After trimming, the
    // value is compared as text: "0" keeps offload on, "00" does not.
    EXPECT_EQ(segmentation_offload_from_value(c.value), c.on);
  }
}

TEST(QuicEnvValues, MtuCeiling) {
  struct Case {
    Value value;
    uint16_t want;
  } cases[] = {
      {kUnset, 1452}, {"", 1452},      {"jumbo", 1452}, {"-1400", 1452}, {"65536", 1452}, {"65535", 9188},
      {"9189", 9188}, {"9188", 9188},  {"1400", 1400},  {"+1400", 1400}, {" 1300 ", 1300}, {"1201", 1201},
      {"1200", 1200}, {"1199", 1200},  {"0", 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : "unset");
    // Results stay within 1200 to 9188. 65535 still fits 16 bits and is clamped to 9188; 65536
    // does not fit and gives the default 1452.
    EXPECT_EQ(mtu_ceiling_from_value(c.value), c.want);
  }
}

TEST(QuicTransportConfigEnv, BuiltFromTheEnvironmentOnEveryCall) {
  struct Case {
    std::optional<std::string> cc, ack, gso;
    CcKind kind;
    uint64_t initial_window;
    std::optional<milliseconds> ack_delay;
    bool offload;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, CcKind::Cubic, 12000, milliseconds(5), true},
      {"bbr", "12", "1", CcKind::Bbr, 240000, milliseconds(12), false},
      {"bbr3", "0", "0", CcKind::Bbr3, 12000, std::nullopt, true},
      {"BBR", "40", "", CcKind::Cubic, 12000, milliseconds(25), true},
      {"cubic", "x", "off", CcKind::Cubic, 12000, milliseconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cc.value_or("unset"));
    ScopedEnv cc("VORNA_CC", c.cc), ack("VORNA_QUIC_ACK_DELAY_MS", c.ack), gso("VORNA_NO_GSO", c.gso);
    const QuicTransportConfig t = build_quic_transport_config();
    // Names are matched by case: "bbr" selects Bbr, "BBR" falls back to Cubic.
    EXPECT_EQ(t.congestion.kind, c.kind);
    // The window in the bbr3 row is a filler and is not compared.
    if (c.kind != CcKind::Bbr3) {
      EXPECT_EQ(t.congestion.initial_window, c.initial_window);
    }
    EXPECT_EQ(t.max_ack_delay, c.ack_delay);
    EXPECT_EQ(t.segmentation_offload, c.offload);
    EXPECT_FALSE(t.mtu_discovery);
  }
}

TEST(QuicTransportConfigEnv, SpeedTestVariantDiscoversThePathMtuUpToTheCeiling) {
  struct Case {
    std::optional<std::string> ceil;
    uint16_t want;
  } cases[] = {{std::nullopt, 1452}, {"1300", 1300}, {"9000", 9000}, {"nonsense", 1452}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ceil.value_or("unset"));
    // 9 differs from the default of 5, so the last check proves that the environment reached this
    // variant through the base configuration.
    ScopedEnv ceil("VORNA_MTU_CEIL", c.ceil), ack("VORNA_QUIC_ACK_DELAY_MS", "9");
    const QuicTransportConfig t = speedtest_transport_config();
    EXPECT_TRUE(t.mtu_discovery);
    // 9000 is below the upper limit of 9188 and is kept as given.
    EXPECT_EQ(t.mtu_ceiling, c.want);
    EXPECT_EQ(t.mtu_probe_interval, std::chrono::seconds(600));
    EXPECT_EQ(t.mtu_black_hole_cooldown, std::chrono::seconds(60));
    EXPECT_EQ(t.mtu_min_change, 20);
    // Everything else is the base configuration's.
    EXPECT_EQ(t.max_ack_delay, milliseconds(9));
  }
}

}  // namespace
}  // namespace vorna::transport
