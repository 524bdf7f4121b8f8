#include "vorna/session/security.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorna::session {
namespace {

namespace pq = core::pq;

struct PolicyFixture {
  explicit PolicyFixture(uint8_t env) : policy(env, published) {}
  core::PqModeContext published;
  SecurityPolicy policy;
};

// Each case: the VORNA_PQ byte, the steps applied, the effective mode expected after each step.
struct PqCase {
  std::string name;
  uint8_t env;
  std::vector<std::pair<std::function<void(SecurityPolicy&, std::vector<uint8_t>&)>, uint8_t>> steps;
};

auto level(uint8_t l) {
  return [l](SecurityPolicy& p, std::vector<uint8_t>&) { p.set_security_level(l); };
}
auto setting(uint8_t m) {
  return [m](SecurityPolicy& p, std::vector<uint8_t>&) { p.set_pq_setting(m); };
}
auto acquire() {
  return [](SecurityPolicy& p, std::vector<uint8_t>& held) { held.push_back(p.pq_mode_acquire()); };
}
// Releases the oldest hold.
auto release() {
  return [](SecurityPolicy& p, std::vector<uint8_t>& held) {
    p.pq_mode_release(held.front());
    held.erase(held.begin());
  };
}

TEST(SecurityPolicy, EffectiveModeFollowsLevelOverrideSettingAndLiveSessions) {
  const std::vector<PqCase> cases = {
      {"paranoid beats off setting and off override", pq::kOff, {{setting(pq::kOff), pq::kOff}, {level(2), pq::kRequire}}},
      {"live require survives a switch to off", pq::kNotSet,
       {{setting(pq::kPrefer), pq::kPrefer},
        {setting(pq::kRequire), pq::kRequire},
        {acquire(), pq::kRequire},
        {setting(pq::kOff), pq::kRequire},
        {release(), pq::kOff}}},
      {"off setting with prefer and off sessions gives prefer", pq::kNotSet,
       {{setting(pq::kOff), pq::kOff},
        {acquire(), pq::kOff},
        {setting(pq::kPrefer), pq::kPrefer},
        {acquire(), pq::kPrefer},
        {setting(pq::kOff), pq::kPrefer},
        {release(), pq::kPrefer},  // the off hold goes; prefer still held
        {release(), pq::kOff}}},
      {"prefer base with a live off session stays prefer", pq::kNotSet,
       {{setting(pq::kOff), pq::kOff},
        {acquire(), pq::kOff},
        {setting(pq::kPrefer), pq::kPrefer},
        {acquire(), pq::kPrefer},
        {setting(pq::kPrefer), pq::kPrefer}}},  // a live prefer does not raise a prefer base
      {"override wins over the stored setting", pq::kRequire, {{setting(pq::kOff), pq::kRequire}}},
      {"leaving paranoid drops back to the setting", pq::kNotSet,
       {{setting(pq::kOff), pq::kOff}, {level(2), pq::kRequire}, {level(1), pq::kOff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyFixture f(c.env);
    std::vector<uint8_t> held;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].first(f.policy, held);
      EXPECT_EQ(f.policy.current_pq_mode(), c.steps[i].second) << "step " << i;
      EXPECT_EQ(f.published.get(), c.steps[i].second) << "step " << i;
    }
  }
}

TEST(SecurityPolicy, CountersBySlotAndReleaseAtZero) {
  PolicyFixture f(pq::kNotSet);
  EXPECT_EQ(f.policy.pq_mode_acquire(), pq::kPrefer);
  f.policy.set_pq_setting(pq::kRequire);
  EXPECT_EQ(f.policy.pq_mode_acquire(), pq::kRequire);
  f.policy.set_pq_setting(pq::kOff);
  // prefer and require are live: the off setting cannot lower the mode.
  EXPECT_EQ(f.policy.pq_mode_acquire(), pq::kRequire);
  EXPECT_EQ(f.policy.live_counters(), (std::array<uint64_t, 3>{0, 1, 2}));
  f.policy.pq_mode_release(pq::kOff);  // nothing held under off: stays 0
  EXPECT_EQ(f.policy.live_counters(), (std::array<uint64_t, 3>{0, 1, 2}));
  f.policy.pq_mode_release(pq::kRequire);
  f.policy.pq_mode_release(pq::kRequire);
  EXPECT_EQ(f.policy.current_pq_mode(), pq::kPrefer);
  f.policy.pq_mode_release(pq::kPrefer);
  EXPECT_EQ(f.policy.current_pq_mode(), pq::kOff);
  EXPECT_EQ(f.policy.live_counters(), (std::array<uint64_t, 3>{0, 0, 0}));
}

TEST(SecurityPolicy, ReaderBeforeAnyComputation) {
  struct Case {
    uint8_t env;
    uint8_t expected;
  };
  for (const Case& c : {Case{pq::kNotSet, pq::kPrefer}, Case{pq::kRequire, pq::kRequire}, Case{pq::kOff, pq::kOff},
                        Case{pq::kPrefer, pq::kPrefer}}) {
    PolicyFixture f(c.env);
    EXPECT_EQ(f.policy.current_pq_mode(), pq::kNotSet);
    EXPECT_EQ(f.policy.effective_pq_mode(), c.expected) << int(c.env);
  }
}

TEST(SecurityPolicy, ParsesModesAndLevelWords) {
  struct Case {
    const char* text;
    uint8_t mode;
  };
  for (const Case& c : {Case{"  StRiCt \t", pq::kRequire}, Case{"required", pq::kRequire}, Case{"only", pq::kRequire},
                        Case{"on", pq::kPrefer}, Case{"AUTO", pq::kPrefer}, Case{"classical", pq::kOff},
                        Case{"none", pq::kOff}, Case{"", pq::kNotSet}, Case{"strictly", pq::kNotSet}}) {
    EXPECT_EQ(parse_pq_mode(c.text), c.mode) << c.text;
  }
  EXPECT_EQ(security_level_from_word("paranoid"), kLevelParanoid);
  EXPECT_EQ(security_level_from_word("simple"), kLevelSimple);
  EXPECT_EQ(security_level_from_word("standard"), kLevelStandard);
  EXPECT_EQ(security_level_from_word("Paranoid"), std::nullopt);

  PolicyFixture f(pq::kNotSet);
  f.policy.apply_pq_setting_word("off");
  EXPECT_EQ(f.policy.pq_setting(), pq::kOff);
  f.policy.apply_pq_setting_word("bogus");  // unrecognised: the setting stays
  EXPECT_EQ(f.policy.pq_setting(), pq::kOff);
}

TEST(SecurityPolicy, StrictSecurity) {
  PolicyFixture f(pq::kNotSet);
  EXPECT_FALSE(f.policy.strict_security());
  f.policy.set_security_level(kLevelParanoid);
  EXPECT_TRUE(f.policy.strict_security());
  f.policy.set_security_level(kLevelSimple);
  EXPECT_FALSE(f.policy.strict_security());
  f.policy.set_enforce_verification(true);
  EXPECT_TRUE(f.policy.strict_security());
}

TEST(PqHold, ReleasesExactlyOnceOnDropMoveAndEarlyRelease) {
  PolicyFixture f(pq::kNotSet);
  f.policy.set_pq_setting(pq::kRequire);
  {
    PqHold a = PqHold::acquire(f.policy);
    EXPECT_EQ(a.mode(), pq::kRequire);
    PqHold b = std::move(a);
    EXPECT_FALSE(a.held());
    EXPECT_EQ(f.policy.live_counters()[2], 1u);
    PqHold c = PqHold::acquire(f.policy);
    c = std::move(b);  // c's own hold is released, b's moves in
    EXPECT_EQ(f.policy.live_counters()[2], 1u);
    c.release();
    c.release();
    EXPECT_EQ(f.policy.live_counters()[2], 0u);
    PqHold d = PqHold::acquire(f.policy);
    f.policy.set_pq_setting(pq::kOff);
    EXPECT_EQ(f.policy.current_pq_mode(), pq::kRequire);
  }
  EXPECT_EQ(f.policy.live_counters(), (std::array<uint64_t, 3>{0, 0, 0}));
  EXPECT_EQ(f.policy.current_pq_mode(), pq::kOff);
}

}  // namespace
}  // namespace vorna::session
