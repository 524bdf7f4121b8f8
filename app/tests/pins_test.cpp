// The security-code hook's decision: the verdict table over level, enforcement, pin and the
// presented key, and the hook itself accepting what a pin vouches for, queueing the warning a
// pin calls for, pinning an accepted key, and refusing a prompt nobody answers.
#include "vorna/app/runners/pins.hpp"

#include <gtest/gtest.h>

#include <map>

#include "runners/sas_routes.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/security.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using V = PinVerdict;

TEST(PinVerdict, BaseFromLevelAndEnforcement) {
  struct Case {
    bool enforce;
    uint8_t level;
    bool ask;
    V want;
  } cases[] = {{false, 0, false, V::Accept}, {false, 0, true, V::Accept},  {false, 1, false, V::Accept},
               {false, 1, true, V::Ask},     {false, 2, false, V::Ask},    {true, 0, false, V::Ask},
               {true, 1, false, V::Ask}};
  for (const auto& c : cases)
    EXPECT_EQ(base_verdict(c.enforce, c.level, c.ask), c.want) << c.enforce << " " << int(c.level) << " " << c.ask;
}

TEST(PinVerdict, PinAgainstThePresentedKey) {
  // A 32-byte key, and the 64-byte form that begins with it.
  std::vector<uint8_t> bytes(64, 7);
  bytes[40] = 9;
  const std::string key32 = core::identity_base64(std::span(bytes).first(32)), key64 = core::identity_base64(bytes);
  struct Case {
    const char* what;
    V base;
    bool lookup;
    std::optional<TagPin> pin;
    std::optional<std::string> presented;
    V want;
  } cases[] = {
      {"no tag", V::Accept, false, TagPin{key32, true}, key32, V::Ask},
      {"no key, verified pin", V::Accept, true, TagPin{key32, true}, std::nullopt, V::KeyMissing},
      {"no key, unverified pin", V::Accept, true, TagPin{key32, false}, std::nullopt, V::Ask},
      {"no key, no pin", V::Accept, true, std::nullopt, std::nullopt, V::Ask},
      {"first contact", V::Accept, true, std::nullopt, key32, V::FirstContact},
      {"changed", V::Accept, true, TagPin{key32, true}, std::string(43, 'C'), V::KeyChanged},
      {"equal, verified, simple", V::Accept, true, TagPin{key32, true}, key32, V::Accept},
      {"equal, verified, paranoid", V::Ask, true, TagPin{key32, true}, key32, V::Ask},
      {"equal, unverified", V::Accept, true, TagPin{key32, false}, key32, V::FirstContact},
      {"other form, verified", V::Accept, true, TagPin{key32, true}, key64, V::Ask},
      {"other form, unverified", V::Accept, true, TagPin{key32, false}, key64, V::FirstContact},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_verdict(c.base, c.lookup, c.pin, c.presented), c.want) << c.what;
}

class MemoryPins final : public PinStore {
 public:
  std::optional<TagPin> find(std::string_view tag) override {
    auto it = pins.find(std::string(tag));
    return it == pins.end() ? std::nullopt : std::optional<TagPin>(it->second);
  }
  void pin(std::string_view tag, std::string_view key) override { pins[std::string(tag)] = {std::string(key), true}; }
  std::map<std::string, TagPin> pins;
};

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override { session::set_security_level(session::kLevelSimple); }
  void TearDown() override { session::set_security_level(session::kLevelStandard); }

  runners::SasRoute route(std::string code) {
    runners::SasRoute r{std::move(code), session::kRoleReceiver, false, queue};
    r.tag_target = target;
    r.pins = pins;
    r.answer_wait = std::chrono::milliseconds(200);
    return r;
  }
  session::SasPrompt prompt(std::string code, std::optional<std::string> key) {
    session::SasPrompt p;
    p.sas = "00421337";
    p.code = std::move(code);
    p.role = session::kRoleReceiver;
    p.peer_identity_key = std::move(key);
    return p;
  }
  // Runs the hook; answers the queued prompt with `answer` when given.
  bool ask(session::SasPrompt p, std::optional<bool> answer) {
    auto asked = rt::spawn(rt_.executor(), runners::SasRoutes::process().ask(std::move(p)));
    if (answer) {
      EXPECT_TRUE(testsupport::eventually([&] { return !queue->copy().empty(); }));
      auto head = queue->with([](std::vector<SasRequest>& q) {
        auto h = q.front();
        q.clear();
        return h;
      });
      shown.push_back(head);
      head.responder(*answer);
    }
    return rt_.block_on(asked.join()).value_or(false);
  }

  rt::Runtime rt_{1, 1};
  Shared<std::vector<SasRequest>> queue = make_shared_record<std::vector<SasRequest>>();
  Shared<SessionPending> target = make_shared_record<SessionPending>(SessionPending{"kite", false});
  std::shared_ptr<MemoryPins> pins = std::make_shared<MemoryPins>();
  std::vector<SasRequest> shown;
};

TEST_F(HookTest, APinnedTagIsAcceptedAndANewOneAskedAndPinned) {
  const std::string key(43, 'K');
  auto token = runners::SasRoutes::process().add(route("t#room1"));
  // First contact: asked with the note, and the accepted key becomes the pin.
  EXPECT_TRUE(ask(prompt("t#room1", key), true));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].first_time);
  EXPECT_EQ(shown[0].peer_tag, "kite");
  ASSERT_TRUE(pins->find("kite"));
  EXPECT_EQ(pins->find("kite")->key, key);
  // Now the pin vouches for it: no prompt, and the peer shows as verified.
  EXPECT_TRUE(ask(prompt("t#room1", key), std::nullopt));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(target->copy().verified);
  // Another key: the changed-key warning, and a refusal keeps the old pin.
  EXPECT_FALSE(ask(prompt("t#room1", std::string(43, 'X')), false));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1].key_changed);
  EXPECT_EQ(pins->find("kite")->key, key);
  // No key at all against the verified pin.
  EXPECT_FALSE(ask(prompt("t#room1", std::nullopt), false));
  EXPECT_TRUE(shown.back().key_missing);
}

TEST_F(HookTest, APlainCodeAlwaysAsksAndAnUnansweredPromptIsRefused) {
  auto token = runners::SasRoutes::process().add(route("PLAINCODE"));
  EXPECT_TRUE(ask(prompt("PLAINCODE", std::string(43, 'K')), true));
  EXPECT_FALSE(shown.back().first_time || shown.back().key_changed || shown.back().peer_tag);
  EXPECT_TRUE(pins->pins.empty()) << "a plain code pins nothing";
  // Nobody answers within the wait: refused, and the prompt is gone with it.
  EXPECT_FALSE(ask(prompt("PLAINCODE", std::nullopt), std::nullopt));
  EXPECT_TRUE(queue->copy().empty()) << "no dead prompt is left";
}

// A session that ends while its prompt is open (stopped, reconnected) takes the prompt away;
// the one of the session still asking stays.
TEST_F(HookTest, APromptGoesWithTheSessionThatAsked) {
  auto r = route("PLAINCODE");
  r.answer_wait = std::chrono::minutes(10);
  auto long_wait = runners::SasRoutes::process().add(r);
  auto first = rt::spawn(rt_.executor(), runners::SasRoutes::process().ask(prompt("PLAINCODE", std::nullopt)));
  ASSERT_TRUE(testsupport::eventually([&] { return queue->copy().size() == 1; }));
  auto second = rt::spawn(rt_.executor(), runners::SasRoutes::process().ask(prompt("PLAINCODE", std::nullopt)));
  ASSERT_TRUE(testsupport::eventually([&] { return queue->copy().size() == 2; }));
  const uint64_t live = queue->copy().back().id;
  const SasRequest dead = queue->copy().front();
  ASSERT_TRUE(dead.waiting);
  EXPECT_TRUE(dead.waiting()) << "asking";
  first.abort();
  ASSERT_TRUE(testsupport::eventually([&] { return queue->copy().size() == 1; }));
  EXPECT_EQ(queue->copy().front().id, live) << "the live prompt is the one shown";
  EXPECT_FALSE(dead.waiting()) << "the window can tell that session stopped waiting";
  queue->copy().front().responder(true);
  EXPECT_TRUE(rt_.block_on(second.join()).value_or(false));
  EXPECT_TRUE(queue->copy().empty());
}

// Stop empties the prompt queue: the hook that waits on a dropped prompt refuses at once,
// long before its own wait would end.
TEST_F(HookTest, EmptyingTheQueueRefusesTheWaitingPrompt) {
  auto r = route("PLAINCODE");
  r.answer_wait = std::chrono::minutes(10);
  auto token = runners::SasRoutes::process().add(r);
  auto asked = rt::spawn(rt_.executor(), runners::SasRoutes::process().ask(prompt("PLAINCODE", std::nullopt)));
  ASSERT_TRUE(testsupport::eventually([&] { return queue->copy().size() == 1; }));
  queue->with([](std::vector<SasRequest>& q) { q.clear(); });
  // Only a hang reaches this bound.
  auto got = rt_.block_on(rt::select_timeout(std::chrono::seconds(120), asked.join()));
  ASSERT_TRUE(got.has_value()) << "the hook still waits for a prompt nobody can answer";
  EXPECT_FALSE(got->value_or(true));
}

}  // namespace
}  // namespace vorna::app
