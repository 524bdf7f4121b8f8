// Waiting for the peer's offer: scripted event streams, with the settle window and the long
// wait set so that a wrong wait shows as a hang or as the wrong offer, never as a near miss.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/offer_wait.hpp"
#include "vorna/signal/exchange.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using signal::SignalEvent;

signal::Offer offer(std::string fingerprint, uint32_t wire_rev = 0) {
  signal::Offer base;
  base.fingerprint = std::move(fingerprint);
  base.transport = "https";
  base.wire_rev = wire_rev;
  base.wire_min = wire_rev;
  return signal::build_local_offer(base);
}

SignalEvent offer_event(std::string fp, uint32_t rev = 0) { return {SignalEvent::Offer{offer(std::move(fp), rev)}}; }

struct Script {
  rt::Sender<SignalEvent> tx;
  rt::Receiver<SignalEvent> rx;
  Script(std::vector<SignalEvent> events, bool close) {
    auto [s, r] = rt::unbounded_channel<SignalEvent>();
    for (auto& e : events) s.try_send(std::move(e));
    if (close) s.close();
    tx = std::move(s);
    rx = std::move(r);
  }
  SignalEventSource source() const {
    auto rx_copy = rx;
    return [rx_copy] { return rx_copy.recv(); };
  }
};

TEST(HttpsLimitsDefaults, AreTheRealValues) {
  const HttpsLimits l;
  EXPECT_EQ(l.offer_wait, 30s);
  EXPECT_EQ(l.offer_settle, 120ms);
  EXPECT_EQ(l.commit_wait, 30s);
  EXPECT_EQ(l.commit_resend, 1s);
  EXPECT_EQ(l.direct_listen, 25s);
  EXPECT_EQ(l.relay_listen, 30s);
  EXPECT_EQ(l.peer_left_grace, 5s);
  EXPECT_EQ(l.probe_stagger, 300ms);
  EXPECT_EQ(l.probe_connect, 4s);
  EXPECT_EQ(l.lanes_dial, 4s);
  EXPECT_EQ(kMaxAddressEntries, 8u);
}

TEST(OfferWait, ScriptedStreams) {
  const std::string mismatch_start = "version mismatch: the other side speaks p2p wire rev 1..1";
  struct Case {
    const char* name;
    std::vector<SignalEvent> events;
    bool close;                          // the stream ends after the events
    std::chrono::milliseconds wait, settle;
    std::optional<std::string> want_fp;  // the offer returned
    std::optional<std::string> error;    // or the start of the error
    bool bye_back = false;               // the Bye is handed back to the source
  };
  const std::vector<Case> cases = {
      // The second offer replaces the first within the settle window.
      {"newer offer wins", {offer_event("a"), offer_event("b")}, false, 1h, 2s, "b", std::nullopt},
      // Other events keep the window open and the offer held.
      {"other events settle on",
       {offer_event("a"), {SignalEvent::PeerJoined{}}, {SignalEvent::Candidate{"c"}}, offer_event("b")},
       false, 1h, 2s, "b", std::nullopt},
      {"incompatible offer ends the wait", {offer_event("a"), offer_event("b", 1)}, false, 1h, 1h, std::nullopt,
       mismatch_start},
      // Bye returns the held offer at once, however long the settle window, and stays for the
      // listen phase that reads on.
      {"bye returns the held offer", {offer_event("a"), {SignalEvent::Bye{}}}, false, 1h, 1h, "a", std::nullopt,
       true},
      {"end of stream returns the held offer", {offer_event("a")}, true, 1h, 1h, "a", std::nullopt},
      {"bye without an offer", {{SignalEvent::PeerJoined{}}, {SignalEvent::Bye{}}}, false, 1h, 1h, std::nullopt,
       std::string(kOfferSignalClosedText)},
      {"end of stream without an offer", {}, true, 1h, 1h, std::nullopt, std::string(kOfferSignalClosedText)},
      {"error event", {{SignalEvent::Error{"room full"}}, offer_event("a")}, false, 1h, 1h, std::nullopt,
       "signal: room full"},
      {"silence", {{SignalEvent::PeerJoined{}}}, false, 300ms, 1h, std::nullopt, std::string(kOfferTimeoutText)},
      {"offer then silence", {offer_event("a")}, false, 1h, 300ms, "a", std::nullopt},
  };
  rt::Runtime r(2, 1);
  for (const auto& c : cases) {
    Script script(c.events, c.close);
    HttpsLimits limits;
    limits.offer_wait = c.wait;
    limits.offer_settle = c.settle;
    std::vector<SignalEvent> back;
    EventPutBack put_back = [&back](SignalEvent e) { back.push_back(std::move(e)); };
    const auto start = std::chrono::steady_clock::now();
    auto got = signal::test::run(r, wait_for_peer_offer(script.source(), limits, put_back));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.want_fp) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->fingerprint, *c.want_fp) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text.rfind(*c.error, 0), 0u) << c.name << ": " << got.error().text;
    }
    if (c.bye_back) {
      ASSERT_EQ(back.size(), 1u) << c.name;
      EXPECT_TRUE(back[0].is<SignalEvent::Bye>()) << c.name;
    } else {
      EXPECT_TRUE(back.empty()) << c.name;
    }
    // A wait that ends by a limit ends no earlier than that limit.
    if (std::string(c.name) == "silence") EXPECT_GE(took, 300ms);
    if (std::string(c.name) == "offer then silence" || std::string(c.name) == "newer offer wins")
      EXPECT_GE(took, c.settle) << c.name;
  }
}

}  // namespace
}  // namespace vorna::session
