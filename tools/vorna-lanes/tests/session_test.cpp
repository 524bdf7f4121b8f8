// vorna-lanes as two processes on loopback: the control stream and 1, 4 or 16 data lanes,
// directly and through the rendezvous relay, with every byte checked both ways; and the
// failures a dialler reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanes_fixture.hpp"

namespace vorna::lanes_tool {
namespace {

using testing::Child;
using testing::LanePeers;
using testing::report_fields;
using namespace std::chrono_literals;

constexpr uint64_t kBytes = 3 << 20;  // per lane and direction; not a multiple of the chunk

std::string fresh_token() {
  std::array<uint8_t, 32> t{};
  crypto::random_bytes(t);
  return to_hex(t);
}

TEST(LanesToolSession, MovesCheckedBytesOverEveryLane) {
  LanePeers peers;
  std::optional<Child> relay;
  const std::string relay_at = peers.start_relay(relay, "127.0.0.1");
  ASSERT_FALSE(relay_at.empty()) << relay->transcript();

  const struct {
    bool via_relay;
    uint32_t lanes;
    bool reverse;
    const char* host = "127.0.0.1";  // direct only
    const char* bind = "";
  } rows[] = {{false, 1, true},  {false, 4, true}, {false, 16, true},
              {false, 4, false}, {true, 1, true},  {true, 4, true},
              {true, 16, true},  {true, 1, false}, {false, 4, true, "[::1]", "lo"}};
  for (const auto& row : rows) {
    const std::string name = std::string(row.via_relay ? "relay" : "direct to ") + (row.via_relay ? "" : row.host) +
                             " lanes=" + std::to_string(row.lanes) + (row.reverse ? " both ways" : " one way") +
                             (*row.bind ? std::string(" bound to ") + row.bind : "");
    SCOPED_TRACE(name);
    peers.token = fresh_token();
    std::optional<Child> listener;
    std::vector<std::string> path;
    if (row.via_relay) {
      listener.emplace(peers.listen_args({"--relay", relay_at}), peers.dir.path(), "listener");
      ASSERT_TRUE(listener->wait_out("parking at relay " + relay_at)) << listener->transcript();
      path = {"--relay", relay_at};
    } else {
      const uint16_t port = peers.start_listener(listener);
      ASSERT_NE(port, 0) << listener->transcript();
      path = {"--connect", row.host + (":" + std::to_string(port))};
      if (*row.bind) path.insert(path.end(), {"--bind", row.bind});
    }
    std::vector<std::string> extra = path;
    extra.insert(extra.end(),
                 {"--lanes", std::to_string(row.lanes), "--bytes", std::to_string(kBytes), "--chunk", "256K"});
    if (row.reverse) extra.push_back("--reverse");
    Child dialler(peers.dial_args(extra), peers.dir.path(), "dialler");

    ASSERT_EQ(dialler.wait_exit_code(), 0) << dialler.transcript() << listener->transcript();
    ASSERT_EQ(listener->wait_exit_code(), 0) << listener->transcript();
    const uint64_t one_way = kBytes * row.lanes;
    auto ok = report_fields(dialler.out(), "ok");
    EXPECT_EQ(ok["lanes"], std::to_string(row.lanes)) << dialler.out();
    EXPECT_EQ(ok["bytes"], std::to_string(row.reverse ? 2 * one_way : one_way)) << dialler.out();
    EXPECT_GT(std::stod(ok["seconds"]), 0.0);
    EXPECT_GT(std::stod(ok["goodput_mbit"]), 0.0);
    // One link line per bound interface, counting at least the payload the lanes sent on it.
    const auto links = testing::link_bytes(dialler.out());
    if (*row.bind) {
      ASSERT_EQ(links.size(), 1u) << dialler.out();
      EXPECT_GE(links.at(row.bind), one_way) << dialler.out();
      EXPECT_LT(links.at(row.bind), one_way + one_way / 100) << "framing costs little: " << dialler.out();
    } else {
      EXPECT_TRUE(links.empty()) << "no bonded interface, no link lines: " << dialler.out();
    }
    auto served = report_fields(listener->out(), "served");
    EXPECT_EQ(served["lanes"], std::to_string(row.lanes)) << listener->out();
    EXPECT_EQ(served["bytes_in"], std::to_string(one_way));
    EXPECT_EQ(served["bytes_out"], std::to_string(row.reverse ? one_way : 0));
  }
}

TEST(LanesToolSession, FailuresEndTheDialWithTheirText) {
  LanePeers peers;
  std::optional<Child> relay;
  const std::string relay_at = peers.start_relay(relay, "127.0.0.1");
  ASSERT_FALSE(relay_at.empty()) << relay->transcript();
  const std::string wrong_fp(64, 'e');

  enum class Fault { DiallerPin, ListenerPin, Token };
  const struct {
    const char* name;
    bool via_relay;
    Fault fault;
    std::vector<std::string> dialler_says;  // on stderr, each
    const char* listener_says;              // on stderr; "" for nothing to look for
  } rows[] = {
      {"the dialler pins another listener",
       false,
       Fault::DiallerPin,
       {"vorna-lanes: https tls: ", "peer certificate fingerprint mismatch (pin failed)"},
       ""},
      {"the dialler pins another listener, through the relay",
       true,
       Fault::DiallerPin,
       {"vorna-lanes: https relay tls: ", "peer certificate fingerprint mismatch (pin failed)"},
       ""},
      {"the listener pins another dialler",
       false,
       Fault::ListenerPin,
       {"vorna-lanes: control stream: ", "received fatal alert: bad_certificate"},
       ""},
      {"another session's token",
       false,
       Fault::Token,
       {"vorna-lanes: control stream: "},
       "[https] dropping an accepted connection: preamble token mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peers.token = fresh_token();
    const std::string good_listener_fp = peers.listener_fp, good_dialler_fp = peers.dialler_fp;
    if (row.fault == Fault::ListenerPin) peers.dialler_fp = wrong_fp;  // what the listener is told
    std::optional<Child> listener;
    std::vector<std::string> path;
    if (row.via_relay) {
      listener.emplace(peers.listen_args({"--relay", relay_at}), peers.dir.path(), "listener");
      ASSERT_TRUE(listener->wait_out("parking at relay")) << listener->transcript();
      path = {"--relay", relay_at};
    } else {
      const uint16_t port = peers.start_listener(listener);
      ASSERT_NE(port, 0) << listener->transcript();
      path = {"--connect", "127.0.0.1:" + std::to_string(port)};
    }
    peers.dialler_fp = good_dialler_fp;
    if (row.fault == Fault::DiallerPin) peers.listener_fp = wrong_fp;  // what the dialler is told
    const std::string good_token = peers.token;
    if (row.fault == Fault::Token) peers.token = fresh_token();
    path.insert(path.end(), {"--bytes", "64K"});
    Child bad(peers.dial_args(path), peers.dir.path(), "bad-dialler");
    EXPECT_EQ(bad.wait_exit_code(), 1) << bad.transcript();
    for (const std::string& text : row.dialler_says)
      EXPECT_NE(bad.err().find(text), std::string::npos) << text << "\n" << bad.transcript();
    EXPECT_EQ(bad.out().find("ok "), std::string::npos) << "a failed dial reports no success";
    if (*row.listener_says) {
      EXPECT_TRUE(listener->wait_err(row.listener_says, 5s)) << listener->transcript();
    }
    peers.listener_fp = good_listener_fp;
    peers.token = good_token;

    // The listener outlives a bad dial, and serves a good one after it, unless it pins
    // another dialler.
    if (row.fault == Fault::ListenerPin) continue;
    Child good(peers.dial_args(path), peers.dir.path(), "dialler");
    EXPECT_EQ(good.wait_exit_code(), 0) << good.transcript() << listener->transcript();
    EXPECT_EQ(listener->wait_exit_code(), 0) << listener->transcript();
  }

  // Nobody at the address.
  std::optional<Child> gone;
  const uint16_t port = peers.start_listener(gone);
  ASSERT_NE(port, 0);
  gone.reset();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  Child refused(peers.dial_args({"--connect", target}), peers.dir.path(), "refused");
  EXPECT_EQ(refused.wait_exit_code(), 1) << refused.transcript();
  EXPECT_NE(refused.err().find("vorna-lanes: https connect " + target + ": "), std::string::npos)
      << refused.transcript();
}

}  // namespace
}  // namespace vorna::lanes_tool
