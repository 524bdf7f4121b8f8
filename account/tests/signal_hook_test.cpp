// The signaling client's bearer token from the sign-in: a refused dial is reported as
// unauthorized, and every dial asks for the token again, so one after the provider recovered
// carries it.
#include "vorna/account/signal_hook.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::account {
namespace {

using namespace test;

TEST(SignalHook, RefusedDialsAreUnauthorizedAndEachDialRefreshesAgain) {
  ServiceServer server({"--require-auth"});
  rt::Runtime rt{2, 2};
  FakeClock clock;
  platform::CredentialStoreContext stores{[](const char*) { return std::optional<std::string>(); }};
  stores.choose(std::make_shared<platform::MemoryCredentialStore>());
  auto store = std::make_shared<KeychainTokenStore>(stores);
  Json s = server.session({{"sub", "alice"}});
  Stored st{s["refresh_token"], "alice", "alice", std::nullopt, std::nullopt, std::nullopt, server.issuer(), "vorna-native"};
  ASSERT_TRUE(store->write(kSessionKey, write_stored_json(st)));
  AuthContext auth(store, clock.fn(), AuthContext::Hooks{});
  signal::set_signal_token(std::nullopt);
  signal::set_signal_token_provider(signal_token_provider(auth));
  struct Unregister {
    ~Unregister() { signal::set_signal_token_provider(std::nullopt); }
  } unregister;

  server.oidc({{"faults", {{"token", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}}}});
  const uint64_t since = server.last_seq();
  auto refreshes = [&] { return server.log("since=" + std::to_string(since) + "&kind=oidc&endpoint=token").size(); };
  auto dial = [&] {
    return run(rt, signal::signal_connect(server.ws_url(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", signal::SignalRole::Sender, false));
  };
  for (size_t i = 1; i <= 3; ++i) {
    auto c = dial();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, signal::kDialUnauthorized);
    EXPECT_TRUE(signal::is_unauthorized_error(c.error().text));
    EXPECT_EQ(refreshes(), i) << "every dial asks the provider again";
  }

  // Once the provider takes the token again, the next dial carries it, with no wait.
  server.oidc({{"faults", {{"token", nullptr}}}});
  auto ok = dial();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->reauthenticates()) << "the dial attached the token";
  EXPECT_EQ(refreshes(), 4u);
}

}  // namespace
}  // namespace vorna::account
