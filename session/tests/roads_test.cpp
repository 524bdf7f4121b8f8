#include "vorna/session/roads.hpp"

#include <gtest/gtest.h>

namespace vorna::session {
namespace {

// The link's facts reach the ledger's connect row: label, roles, the relay's throttle count
// as it stands when the row is built, and the rungs with an absent error as an empty one.
TEST(LedgerFacts, FromTheLinkToTheConnectRow) {
  struct Case {
    uint8_t transport;
    bool relayed, turn, bonded;
    uint8_t native_ipv6;
    const char* role;
    uint64_t throttled;
    std::string want_label;
  } cases[] = {
      {kLinkQuic, true, true, false, kNativeIpv6NotApplicable, "sender", 2, "quic-turn"},
      {kLinkQuic, false, false, true, kNativeIpv6Yes, "receiver", 0, "quic-direct-v6"},
      {kLinkLanes, false, false, false, kNativeIpv6No, "sender", 0, "https-direct"},
      {kLinkLanes, true, false, false, kNativeIpv6NotApplicable, "receiver", 0, "https-relay"},
      {kLinkQuic, true, false, false, kNativeIpv6NotApplicable, "receiver", 1, "ws-relay"},
  };
  for (const Case& c : cases) {
    SessionLink link;
    link.transport = c.transport;
    link.relayed = c.relayed;
    link.turn = c.turn;
    link.bonded = c.bonded;
    link.native_ipv6 = c.native_ipv6;
    link.rungs = {{"ice", 1200, std::string("Io")}, {"https", 80, std::nullopt}};
    const diag::ConnFacts f = ledger_facts(link, c.role);
    link.shared_counter->fetch_add(c.throttled);  // counted after the facts were taken: shared
    const diag::ConnSummary s = diag::ledger_connect_row(f);
    EXPECT_EQ(s.transport, c.want_label) << c.want_label;
    EXPECT_EQ(s.is_sender, std::string(c.role) == "sender");
    EXPECT_EQ(s.relay_limited, c.throttled != 0) << c.want_label;
    EXPECT_EQ(s.vizezaradare, c.bonded);
    ASSERT_EQ(s.rungs.size(), 2u);
    EXPECT_EQ(s.rungs[0].err, "Io");
    EXPECT_EQ(s.rungs[1].err, "");
    EXPECT_EQ(s.rungs[1].ms, 80u);
  }
}

}  // namespace
}  // namespace vorna::session
