#include "vorna/session/reconnect.hpp"

namespace vorna::session {

std::string fingerprint_changed_text(std::string_view expected, std::string_view got) {
  return "peer fingerprint changed on reconnect (expected " + std::string(expected) + ", got " + std::string(got) +
         ") \u2014 aborting for safety";
}

rt::Task<Result<SessionLink>> reconnect_session(EstablishEnv env, SessionParams params,
                                                std::optional<LastPathHint> hint,
                                                std::optional<std::string> expected_fingerprint) {
  auto task = establish_session(std::move(env), std::move(params), hint);
  auto r = co_await std::move(task);
  if (!r) co_return r;
  if (expected_fingerprint && *expected_fingerprint != r->peer_fingerprint) {
    std::string text = fingerprint_changed_text(*expected_fingerprint, r->peer_fingerprint);
    if (r->conn) r->conn->close(0, "peer fingerprint changed");
    co_return fail(std::move(text));
  }
  co_return r;
}

LastPathHint last_path_of(const SessionLink& link) { return LastPathHint{link.transport, link.relayed}; }

}  // namespace vorna::session
