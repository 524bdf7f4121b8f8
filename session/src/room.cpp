#include "vorna/session/room.hpp"

#include "vorna/rt/time.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::session {

namespace {

using signal::SignalClient;
using signal::SignalEvent;

struct JoinState {
  std::string room;
  bool fanout = false;
  uint32_t assignments = 0;
  uint32_t retries = 0;
};

// What waiting on one joined session came to.
struct WaitOutcome {
  bool joined = false;
  std::optional<std::string> reassigned;  // the sub-room to join next
  std::string error;
};

rt::Task<WaitOutcome> wait_on_session(SignalClient& client, std::chrono::milliseconds wait) {
  for (;;) {
    auto next = co_await rt::select_timeout(wait, client.recv());
    if (!next) co_return WaitOutcome{false, std::nullopt, std::string(kPeerWaitTimedOut)};
    if (!*next) co_return WaitOutcome{false, std::nullopt, std::string(kSignalClosedBeforePeer)};
    SignalEvent& ev = **next;
    if (ev.is<SignalEvent::PeerJoined>()) co_return WaitOutcome{true, std::nullopt, {}};
    if (auto* e = std::get_if<SignalEvent::Error>(&ev.value))
      co_return WaitOutcome{false, std::nullopt, "signal: " + e->message};
    if (auto* a = std::get_if<SignalEvent::Assign>(&ev.value)) co_return WaitOutcome{false, a->room, {}};
  }
}

}  // namespace

signal::SignalRole signal_role(uint8_t role) {
  return role == kRoleSender ? signal::SignalRole::Sender : signal::SignalRole::Receiver;
}

rt::Task<Result<JoinedRoom>> wait_for_peer_join(std::string url, std::string room, SessionOptions options,
                                                uint8_t role, RoomLimits limits) {
  const auto wait = options.peer_wait.value_or(limits.peer_wait);
  const auto deadline = rt::deadline_after(wait);
  JoinState st{room, options.allow_fanout, 0, 0};
  for (;;) {
    auto joined = co_await signal::signal_connect(url, st.room, signal_role(role), st.fanout);
    if (!joined) co_return tl::unexpected(joined.error());
    auto client = std::make_shared<SignalClient>(std::move(*joined));
    WaitOutcome out = co_await wait_on_session(*client, wait);
    if (out.joined) {
      client->hold_room(url);
      co_return JoinedRoom{std::move(client), st.room};
    }
    if (out.reassigned) {
      client.reset();
      if (++st.assignments > limits.max_assignments) co_return fail(ErrorKind::Other, std::string(kTooManyReassignments));
      st.room = *out.reassigned;
      st.fanout = false;
      continue;
    }
    bool retry = false;
    if (out.error.find("already in use") != std::string::npos) {
      bool own = role != kRoleSender || signal::room_recently_held(url, st.room, signal::SignalRole::Sender);
      auto pause = (role != kRoleSender || st.retries < limits.short_retries) ? limits.retry_pause
                                                                              : limits.long_retry_pause;
      retry = own && rt::Clock::now() + pause < deadline;
      if (retry) {
        client.reset();
        co_await rt::sleep_for(pause);
        ++st.retries;
      }
    }
    if (!retry) co_return fail(ErrorKind::Other, std::move(out.error));
  }
}

rt::Task<void> room_keeper(std::string url, std::string room, RoomLimits limits) {
  for (;;) {
    auto joined = co_await signal::signal_connect(url, room, signal::SignalRole::Receiver, false);
    if (joined) {
      // A refused join (the room still held by its last member, say) leaves the connection
      // open but outside the room: it is closed and the join tried again after the pause.
      while (auto ev = co_await joined->recv())
        if (std::holds_alternative<SignalEvent::Error>(ev->value)) break;
    }
    joined = fail(ErrorKind::Other, "");  // closes the session before the pause
    co_await rt::sleep_for(limits.keeper_pause);
  }
}

}  // namespace vorna::session
