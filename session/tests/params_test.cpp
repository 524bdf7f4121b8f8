/*
 * Builds session parameters twice from one options object, changing a scoped environment variable
 * in between, and compares the results. The first build runs with a TURN URL set and the second
 * with none, so the order of the overrides and the two calls matters.
 */
#include "vorna/session/params.hpp"

#include <gtest/gtest.h>

#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::session {
namespace {

using testsupport::ScopedEnv;

// The builder keeps the caller's options, takes the TURN servers from the environment at each
// call and gives every transfer an identity of its own.
TEST(SessionParamsBuilder, FreshIdentityAndTheEnvironmentsTurnServers) {
  ScopedEnv url("VORNA_TURN_URL", "turn:192.0.2.10:3478");
  ScopedEnv secret("VORNA_TURN_SECRET", nullptr);
  ScopedEnv user("VORNA_TURN_USER", "u");
  ScopedEnv pass("VORNA_TURN_PASS", "p");
  SessionOptions o;
  o.relay_only = true;
  o.transport = kTransportHttps;
  // This entry must vanish from both results: the environment's list replaces the caller's, it is
  // not appended.
  o.turn_servers = {{"turn:stale:1", "x", "y"}};
  auto a = make_session_params("ws://127.0.0.1:9/ws", "ABC", kRoleReceiver, o);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->signal_url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(a->room_code, "ABC");
  EXPECT_EQ(a->role, kRoleReceiver);
  EXPECT_TRUE(a->options.relay_only);
  EXPECT_EQ(a->options.transport, kTransportHttps);
  const std::vector<TurnServer> want = {{"turn:192.0.2.10:3478", "u", "p"}};
  EXPECT_EQ(a->options.turn_servers, want);
  ASSERT_TRUE(a->options.turn_source);
  EXPECT_EQ(a->options.turn_source(), want);
  ASSERT_TRUE(a->identity);

  // Hides the first URL for the rest of the test; the options still hold the stale entry, so an
  // empty list proves it is no fallback.
  ScopedEnv none("VORNA_TURN_URL", nullptr);
  auto b = make_session_params("ws://127.0.0.1:9/ws", "ABC", kRoleSender, o);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->options.turn_servers.empty());
  ASSERT_TRUE(b->identity);
  EXPECT_NE(a->identity->fingerprint, b->identity->fingerprint);
}

}  // namespace
}  // namespace vorna::session
