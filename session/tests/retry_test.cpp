/*
 * Checks the decisions behind reconnecting: how long to pause, when to give up, which failures are
 * worth another try, how much patience a mobile peer gets, and which path to try first next time.
 * The random part of a pause and the elapsed time are passed in as plain numbers, so no test
 * sleeps or depends on chance. One test changes the stored server notices, which outlive a single
 * call, and clears them before and after.
 */
#include "vorna/session/retry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vorna/signal/limits.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;

// A pause is half the current delay plus the random number reduced to 0..half. For attempt 2 the
// delay is 2000 and half is 1000: random 0 gives 1000, random 1000 gives 2000, and random 1001
// wraps round to 1000 again.
TEST(ReconnectPolicy, PauseDoublesWithinItsHalfAndCaps) {
  struct Case {
    // Attempts 0 and 1 share the first delay, and then it doubles. Attempt 5 reaches 16000;
    // attempt 6 would be 32000 and is capped at 20000, which gives 10000 to 20000. Attempt 400
    // shows that large counts stay at the cap.
    uint32_t attempt;
    int64_t low, high;
  } cases[] = {{0, 500, 1000},   {1, 500, 1000},    {2, 1000, 2000},   {3, 2000, 4000},    {4, 4000, 8000},
               {5, 8000, 16000}, {6, 10000, 20000}, {12, 10000, 20000}, {400, 10000, 20000}};
  for (const auto& c : cases) {
    const uint64_t half = uint64_t(c.high) / 2;
    EXPECT_EQ(backoff_pause(kDefaultReconnectPolicy, c.attempt, 0).count(), c.low) << c.attempt;
    EXPECT_EQ(backoff_pause(kDefaultReconnectPolicy, c.attempt, half).count(), c.high) << c.attempt;
    EXPECT_EQ(backoff_pause(kDefaultReconnectPolicy, c.attempt, half + 1).count(), c.low) << c.attempt;
  }
  // Growth that would overflow saturates and is capped; a zero delay has no pause.
  ReconnectPolicy huge{std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 2),
                       std::chrono::milliseconds(std::numeric_limits<int64_t>::max()), 0ms, 0};
  // The lower half of the saturated delay is about max / 2, well above this bound, while a product
  // that wrapped round could be small or negative.
  EXPECT_GE(backoff_pause(huge, 21, 0).count(), std::numeric_limits<int64_t>::max() / 4);
  EXPECT_EQ(backoff_pause({0ms, 20000ms, 0ms, 12}, 3, 12345).count(), 0);
}

TEST(ReconnectPolicy, WhenToGiveUp) {
  // The default policy limits only the number of failures: an hour gone by does not matter at the
  // eleventh.
  EXPECT_TRUE(may_retry(kDefaultReconnectPolicy, 11, 1h));
  EXPECT_FALSE(may_retry(kDefaultReconnectPolicy, 12, 0s));  // the twelfth failure ends it
  EXPECT_FALSE(may_retry({1000ms, 20000ms, 0ms, 1}, 1, 0s));
  // A zero in the last two fields means no limit on time and none on the number of failures.
  EXPECT_TRUE(may_retry({1000ms, 20000ms, 0ms, 0}, 100000, 1000h));
  // The mobile policy has both limits, and reaching either one ends it: 900 seconds at failure
  // 199, or failure 200 at no elapsed time at all.
  EXPECT_TRUE(may_retry(kMobileReconnectPolicy, 199, 899s));
  EXPECT_FALSE(may_retry(kMobileReconnectPolicy, 199, 900s));
  EXPECT_FALSE(may_retry(kMobileReconnectPolicy, 200, 0s));
}

// Failures are judged by their text. The last row fixes the default: a text that is not recognised
// is not retried, so a new passing failure must be made known before it is tried again.
TEST(ReconnectPolicy, RetryableFailures) {
  struct Case {
    const char* text;
    bool retry;
  } cases[] = {
      {"connection lost", true},
      {"quic: idle timeout", true},
      {"read select: connection reset by peer", true},
      {"unexpected eof", true},
      {"signaling: server went away", true},
      {"peer fingerprint changed on reconnect (expected a, got b) \u2014 aborting for safety", false},
      {"hash mismatch for a.txt", false},
      {"plan limit reached", false},
      {"something nobody expected", false},
  };
  for (const auto& c : cases) EXPECT_EQ(retryable_failure(c.text), c.retry) << c.text;
}

// Once the server has refused this program's version, a signaling error is final: every later
// connect would be refused the same way.
TEST(ReconnectPolicy, ASignalingErrorIsFinalOnceTheServerRefusedThisVersion) {
  const std::string refused = "signal: this version of vorna is no longer served here";
  signal::clear_server_notices();
  // The same text is still retryable here; only the stored notice below changes the answer.
  EXPECT_TRUE(retryable_failure(refused));
  EXPECT_FALSE(version_refused(refused));
  signal::NoticeOwner owner;
  signal::store_upgrade_notice(owner, {"this version of vorna is no longer served here", "upgradeRequired", "9.0", ""});
  EXPECT_FALSE(retryable_failure(refused));
  EXPECT_TRUE(version_refused(refused));
  // A lost connection stays retryable even while the notice is stored, because it is not a
  // signaling error.
  EXPECT_TRUE(retryable_failure("connection lost: reset by peer"));
  EXPECT_FALSE(version_refused("connection lost: reset by peer"));
  signal::clear_server_notices();
  EXPECT_TRUE(retryable_failure(refused));
  // This text counts as a refused version by itself, with no notice stored.
  EXPECT_TRUE(version_refused("version mismatch: the peer speaks 3"));
}

TEST(ReconnectPolicy, MobilePeerAndPeerWait) {
  // The mobile policy replaces only the default one, and only for a mobile peer. A policy that
  // differs in any way, here by its first delay, is kept.
  EXPECT_EQ(live_policy(kDefaultReconnectPolicy, true), kMobileReconnectPolicy);
  EXPECT_EQ(live_policy(kDefaultReconnectPolicy, false), kDefaultReconnectPolicy);
  const ReconnectPolicy own{2000ms, 20000ms, 0ms, 12};
  EXPECT_EQ(live_policy(own, true), own);

  // For a mobile peer under the mobile policy, 900000 ms is a lower bound: a missing wait and
  // 30000 are raised to it, while 1000000 stays.
  EXPECT_EQ(live_peer_wait(std::nullopt, kMobileReconnectPolicy, true), 900000ms);
  EXPECT_EQ(live_peer_wait(30000ms, kMobileReconnectPolicy, true), 900000ms);
  EXPECT_EQ(live_peer_wait(1000000ms, kMobileReconnectPolicy, true), 1000000ms);
  EXPECT_EQ(live_peer_wait(30000ms, kMobileReconnectPolicy, false), 30000ms);
  // A policy without a time limit has nothing to raise the wait to, so a missing wait stays
  // missing.
  EXPECT_EQ(live_peer_wait(std::nullopt, own, true), std::nullopt);
}

TEST(ReconnectPolicy, PathHintIsDroppedWhenTheHintWasTaken) {
  const LastPathHint quic{kLinkQuic, false}, relayed{kLinkQuic, true}, lanes{kLinkLanes, false};
  auto same = [](const std::optional<LastPathHint>& a, const LastPathHint& b) {
    return a && a->transport == b.transport && a->relayed == b.relayed;
  };
  // The second argument becomes the next hint unless it equals the first, in which case there is
  // no hint. Both transport and relayed count: quic followed by relayed quic is a change and gives
  // a new hint.
  EXPECT_TRUE(same(next_path_hint(std::nullopt, quic), quic));
  EXPECT_FALSE(next_path_hint(quic, quic));
  EXPECT_TRUE(same(next_path_hint(quic, relayed), relayed));
  EXPECT_TRUE(same(next_path_hint(relayed, lanes), lanes));
}

}  // namespace
}  // namespace vorna::session
