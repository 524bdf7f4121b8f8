#include "vorna/account/signal_hook.hpp"

namespace vorna::account {

namespace {

// A coroutine of its own, so that its frame holds what it needs and not the closure that
// started it.
rt::Task<std::optional<std::string>> token_or_nothing(AuthContext& auth) {
  auto t = co_await auth.access_token();
  if (!t) co_return std::nullopt;
  co_return std::move(*t);
}

}  // namespace

signal::SignalTokenProvider signal_token_provider(AuthContext& auth) {
  return [&auth] { return token_or_nothing(auth); };
}

}  // namespace vorna::account
