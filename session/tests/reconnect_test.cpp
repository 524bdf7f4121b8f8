/*
 * Runs reconnect_session over scripted roads instead of a network and checks two things: that the
 * peer's fingerprint is held against an expected one, and that a last-path hint decides which
 * phase comes first. Both tests go through the Reconnect fixture, whose roads, policy and runtime
 * live on between runs. A second run in the same fixture therefore adds to the phases already
 * recorded.
 */
#include "vorna/session/reconnect.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/rt/runtime.hpp"
#include "walk_fixture.hpp"

namespace vorna::session {
namespace {

using test::ScriptedRoads;

// The scripted links carry the fingerprint "f" x 64.
const std::string kSeen(64, 'f');
// No scripted link carries this one, so expecting it must end in a refusal.
const std::string kOld(64, 'a');

struct Reconnect {
  // ICE times out each time, so a walk without a hint has to go on to HTTPS. Three entries per
  // phase leave enough for a test that runs more than once.
  ScriptedRoads roads{{{Phase::Ice, {"ice: timed out", "ice: timed out", "ice: timed out"}},
                       {Phase::Https, {"", "", ""}}}};
  // Must stay above policy, which is constructed from it: members are initialised in the order of
  // their declaration.
  core::PqModeContext published;
  SecurityPolicy policy{core::pq::kNotSet, published};
  rt::Runtime runtime{2, 1};

  Result<SessionLink> run(std::optional<LastPathHint> hint, std::optional<std::string> expected) {
    EstablishEnv env;
    env.walk = roads.env(test::short_limits());
    // Joins at once with a null session, so no signaling server is needed.
    env.walk.join = [](std::string room) -> rt::Task<Result<JoinedRoom>> { co_return JoinedRoom{nullptr, room}; };
    env.policy = &policy;
    // Reports no budget setting, so the environment of the machine cannot change the result.
    env.auto_budget_env = [] { return std::optional<std::string>(); };
    SessionParams p;
    p.room_code = "re-room";
    return signal::test::run(runtime, reconnect_session(env, p, hint, expected));
  }
};

TEST(ReconnectSession, FingerprintPin) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    bool ok;
  };
  for (const Case& c : {Case{"first connection accepts any peer", std::nullopt, true},
                        Case{"same peer", kSeen, true}, Case{"new certificate refused", kOld, false}}) {
    SCOPED_TRACE(c.name);
    Reconnect r;
    auto link = r.run(std::nullopt, c.expected);
    ASSERT_EQ(bool(link), c.ok);
    if (!c.ok) {
      EXPECT_EQ(link.error().text, "peer fingerprint changed on reconnect (expected " + kOld + ", got " + kSeen +
                                       ") \u2014 aborting for safety");
      EXPECT_EQ(core::classify_error_text(link.error().text), core::FailureKind::FingerprintChanged);
    }
    // The establishment released its post-quantum hold either way.
    EXPECT_EQ(r.policy.live_counters(), (std::array<uint64_t, 3>{0, 0, 0}));
  }
}

TEST(ReconnectSession, TriesTheLastPathFirst) {
  Reconnect r;
  auto first = r.run(std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(r.roads.phases(), (std::vector<Phase>{Phase::Ice, Phase::Https}));
  auto again = r.run(last_path_of(*first), first->peer_fingerprint);
  ASSERT_TRUE(again) << again.error().text;
  // The list covers both runs: the second added only the last Https, without trying ICE again.
  EXPECT_EQ(r.roads.phases(), (std::vector<Phase>{Phase::Ice, Phase::Https, Phase::Https}));
  // The rungs belong to the second link alone, unlike the recorded phases.
  ASSERT_EQ(again->rungs.size(), 1u);
  EXPECT_EQ(again->rungs[0].rung, "https");
}

}  // namespace
}  // namespace vorna::session
