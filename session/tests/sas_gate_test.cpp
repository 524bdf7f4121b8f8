/*
 * Checks when a session must ask the user to confirm the SAS, what the gate remembers of the
 * answers, and what happens when the peer leaves during a prompt. sas_must_ask is the bare
 * decision, SasGate adds the policy, the handler and the memory of confirmed peers, and
 * confirm_unless_closed ties an open prompt to its connection. The gate tests count the recorded
 * prompts to tell a remembered confirmation from a new one.
 */
#include "vorna/session/sas_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "vorna/rt/runtime.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/testsupport/memory_conn.hpp"

namespace vorna::session {
namespace {

const std::string kFp(64, 'a');
const std::string kOtherFp(64, 'b');

TEST(SasGate, DecisionTable) {
  struct Case {
    bool enforce;
    uint8_t level;
    bool verify_requested;
    const char* code;
    bool ask;
  };
  // Enforcement or level 2 asks whatever the rest says. At level 1 either a verification request
  // or a code starting with "t#" is enough. At level 0 a request asks for a "t#" code but not for
  // a plain one. The prefix must match exactly: neither "t" nor "T#bob" has it.
  const Case cases[] = {
      {true, 0, false, "plain-code", true},   {false, 2, false, "plain-code", true},
      {false, 0, true, "t#alice", true},      {false, 0, true, "plain-code", false},
      {false, 0, false, "t", false},          {false, 1, true, "plain-code", true},
      {false, 1, false, "t#bob-x", true},     {false, 1, false, "plain-code", false},
      {false, 1, false, "T#bob", false},      {false, 7, true, "plain", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sas_must_ask(c.enforce, c.level, c.verify_requested, c.code), c.ask)
        << c.enforce << " " << int(c.level) << " " << c.verify_requested << " " << c.code;
  }
}

struct GateFixture {
  // The gate is built from the policy and the policy from published, so the members below must
  // keep this order.
  GateFixture() : policy(core::pq::kNotSet, published), gate(policy) {}
  // A handler that records each prompt and answers with the next of `answers`.
  void answer_with(std::vector<bool> list) {
    answers = std::move(list);
    // The handler keeps a pointer to the fixture, so the fixture must stay in place while the gate
    // can still call it.
    gate.set_handler([this](SasPrompt p) -> rt::Task<bool> {
      prompts.push_back(p);
      // The answer's index is the number of prompts so far, less one. With more prompts than
      // answers, at() throws, so an unexpected prompt cannot pass unnoticed.
      bool a = answers.at(prompts.size() - 1);
      co_return a;
    });
  }
  bool confirm(SasPrompt p) { return runtime.block_on(gate.confirm_sas(std::move(p))); }

  core::PqModeContext published;
  SecurityPolicy policy;
  SasGate gate;
  rt::Runtime runtime{1, 1};
  std::vector<SasPrompt> prompts;
  std::vector<bool> answers;
};

// Verification is requested by default, which is enough to make the gate ask for a plain code at
// the level a fresh policy has.
SasPrompt prompt(std::string code, uint8_t role, std::string fp, bool verify = true) {
  SasPrompt p;
  p.sas = "01234567";
  p.code = std::move(code);
  p.role = role;
  p.peer_fingerprint = std::move(fp);
  p.verify_requested = verify;
  return p;
}

TEST(SasGate, ConfirmationIsRememberedPerCodeRoleAndPeer) {
  GateFixture f;
  // One answer for each prompt expected below: the first confirmation, then another peer, another
  // room and another role.
  f.answer_with({true, true, true, true});
  EXPECT_TRUE(f.confirm(prompt("room-1", 0, kFp)));
  ASSERT_EQ(f.prompts.size(), 1u);
  EXPECT_EQ(f.prompts[0].sas, "01234567");
  // The same key at any level: no prompt.
  f.policy.set_security_level(kLevelParanoid);
  EXPECT_TRUE(f.confirm(prompt("room-1", 0, kFp)));
  EXPECT_EQ(f.prompts.size(), 1u);
  // Another peer, room or role: asked again. Roles 1 and 5 share the text "receiving".
  EXPECT_TRUE(f.confirm(prompt("room-1", 0, kOtherFp)));
  EXPECT_TRUE(f.confirm(prompt("room-2", 0, kFp)));
  EXPECT_TRUE(f.confirm(prompt("room-1", 1, kFp)));
  EXPECT_EQ(f.prompts.size(), 4u);
  // The memory is keyed by the role's text and not its number, so role 5 finds what role 1
  // confirmed.
  EXPECT_TRUE(f.confirm(prompt("room-1", 5, kFp)));
  EXPECT_EQ(f.prompts.size(), 4u);
  EXPECT_TRUE(f.gate.is_confirmed("room-1", 1, kFp));
}

TEST(SasGate, RefusalIsNotRememberedAndNoHandlerRefuses) {
  GateFixture f;
  EXPECT_FALSE(f.gate.has_handler());
  // A confirmation is needed here and nobody can give one, so the answer is no.
  EXPECT_FALSE(f.confirm(prompt("room", 1, kFp)));
  // Standard level, no verification requested, plain code: passes without a handler.
  EXPECT_TRUE(f.confirm(prompt("room", 1, kFp, false)));
  // The first prompt is refused and the second accepted. The second one appears at all only
  // because a refusal leaves nothing behind in the memory.
  f.answer_with({false, true});
  EXPECT_FALSE(f.confirm(prompt("room", 1, kFp)));
  EXPECT_FALSE(f.gate.is_confirmed("room", 1, kFp));
  EXPECT_TRUE(f.confirm(prompt("room", 1, kFp)));
  EXPECT_EQ(f.prompts.size(), 2u);
}

TEST(SasGate, EnforcedVerificationAsksWhateverTheLevel) {
  GateFixture f;
  f.answer_with({true});
  f.policy.set_security_level(kLevelSimple);
  f.policy.set_enforce_verification(true);
  // A plain code with no verification requested gives no other reason to ask, so the one prompt
  // comes from enforcement.
  EXPECT_TRUE(f.confirm(prompt("plain", 0, kFp, false)));
  EXPECT_EQ(f.prompts.size(), 1u);
}

TEST(SasGate, RegisteringAgainReplacesTheHandler) {
  GateFixture f;
  std::atomic<int> first{0};
  f.gate.set_handler([&](SasPrompt) -> rt::Task<bool> {
    ++first;
    co_return false;
  });
  f.answer_with({true});
  EXPECT_TRUE(f.confirm(prompt("room", 0, kFp)));
  // The earlier handler is not called at all: setting a new one replaces it and does not add to
  // it.
  EXPECT_EQ(first.load(), 0);
}

// A prompt left open while the peer goes away: the confirmation is cancelled (the prompt's own
// wait unwinds, which takes it off the screen) and the session hears no. An answer given while
// the peer is there is passed on.
TEST(SasGate, APeerThatLeavesTakesItsPromptWithIt) {
  struct Case {
    const char* name;
    bool closed_before, peer_leaves_while_asked, answer;
    bool want, want_unwound;
  };
  const Case cases[] = {
      {"the peer refuses while the prompt is open", false, true, true, false, true},
      {"the code confirmed, the peer still there", false, false, true, true, false},
      {"the code refused, the peer still there", false, false, false, false, false},
      {"the peer gone before the prompt", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime{1, 1};
    auto [here, there] = testsupport::memory_conn_pair();
    if (c.closed_before) there->close(0, "SAS not confirmed");
    // Sets its flag when the coroutine's frame is unwound, by cancellation as well as by a normal
    // return. The flag is therefore checked only where a cancellation is expected.
    struct Unwound {
      bool* flag;
      ~Unwound() { *flag = true; }
    };
    bool asked = false, unwound = false;
    // The value stays false throughout, so a wait for true can end only by being cancelled.
    rt::Watch<bool> never(false);
    // The coroutine uses the captures stored in this closure, so the closure must outlive it. As a
    // named variable it does: block_on returns before the loop body ends.
    auto asking = [&, there = there]() -> rt::Task<bool> {
      asked = true;
      Unwound guard{&unwound};
      if (c.peer_leaves_while_asked) {
        // The peer leaves from inside the prompt, so the close is certain to come while the answer
        // is still pending.
        there->close(0, "SAS not confirmed");
        (void)co_await never.wait_for([](bool b) { return b; });
      }
      co_return c.answer;
    };
    const bool got = runtime.block_on(confirm_unless_closed(asking(), here));
    // In the first and last cases the scripted answer is yes and the result is still no: a closed
    // connection outweighs the answer.
    EXPECT_EQ(got, c.want);
    // With the peer gone beforehand, whether the prompt ever started is left open.
    if (!c.closed_before) EXPECT_TRUE(asked);
    if (c.want_unwound) EXPECT_TRUE(unwound) << "the open prompt's wait was cancelled";
    EXPECT_EQ(here->is_closed(), c.closed_before || c.peer_leaves_while_asked);
  }
}

}  // namespace
}  // namespace vorna::session
