#pragma once
// A signaling session: one WebSocket joined to one room under one role.
//
// signal_connect dials, starts the connection's tasks (reader, writer and, when the dial
// attached the bearer token, re-authentication), queues the "join" and returns the handle.
// The holder takes events with signal_recv, may put events back, and makes send handles for
// other tasks. Sending never waits and fails only with "signal: connection closed" once the
// writer has ended. The client never reconnects; dropping the handle cancels its tasks and
// closes the connection at once.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/signal/inbound.hpp>
#include <vorna/signal/message.hpp>
#include <vorna/signal/reauth.hpp>

namespace vorna::signal {

inline constexpr std::string_view kConnectionClosed = "signal: connection closed";

// The room's entry in the process-wide room registry.
struct RoomLease {
  std::string url;
  std::string code;
  SignalRole role = SignalRole::Sender;
  auto operator<=>(const RoomLease&) const = default;
};

// Live holders of each (url, code, role) and when the last one let go, so that a room that
// the server reports as already in use can be recognised as this process's own for a minute.
class RoomRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRecentlyHeld{60};

  void hold(const RoomLease& key);
  // Lowers the holders (never below 0), stamps the release, then sweeps every entry that no
  // one holds and that was released at least a minute before now.
  void release(const RoomLease& key, Clock::time_point now = Clock::now());
  bool recently_held(const RoomLease& key, Clock::time_point now = Clock::now()) const;
  uint32_t holders(const RoomLease& key) const;
  bool contains(const RoomLease& key) const;

 private:
  struct Entry {
    uint32_t holders = 0;
    std::optional<Clock::time_point> released_at;
  };
  mutable std::mutex m_;
  std::map<RoomLease, Entry> entries_;
};

RoomRegistry& room_registry();
bool room_recently_held(std::string_view url, std::string_view code, SignalRole role);

// Time settings of the connection's tasks; the defaults are those of the product. Tests
// shorten them.
struct SessionTuning {
  std::chrono::milliseconds ping_period = kPingPeriod;
  ReauthTiming reauth{};
};

// The send handle of a session: its room code, its role and one more sender of its outgoing
// queue. May go to another task and outlive the session handle.
class SignalSender {
 public:
  SignalSender() = default;
  const std::string& code() const { return code_; }
  SignalRole role() const { return role_; }

  // Writes the envelope and queues its text.
  Result<void> send_envelope(const Envelope& e) const;
  // Queues an envelope of the given type with this session's code and role.
  Result<void> send(MessageType type, std::optional<Value> payload) const;
  // "candidate" with {"candidate": text}.
  Result<void> send_candidate(std::string candidate) const;
  // "bye" with {"message": ""}.
  Result<void> send_bye() const;
  // One relayed datagram as a binary message. When too many datagrams wait to be written,
  // the oldest waiting one is dropped.
  Result<void> send_datagram(std::span<const uint8_t> datagram) const;
  // True once the session's writer has ended.
  bool is_closed() const { return out_.is_closed(); }

 private:
  friend class SignalClient;
  SignalSender(std::string code, SignalRole role, OutSender out)
      : code_(std::move(code)), role_(role), out_(std::move(out)) {}
  std::string code_;
  SignalRole role_ = SignalRole::Sender;
  OutSender out_;
};

class SignalClient {
 public:
  SignalClient() = default;
  SignalClient(SignalClient&& o) noexcept { *this = std::move(o); }
  SignalClient& operator=(SignalClient&& o) noexcept;
  ~SignalClient();

  const std::string& code() const { return code_; }
  SignalRole role() const { return role_; }
  bool valid() const { return ws_ != nullptr; }
  // Whether the dial attached the bearer token (and re-authentication runs).
  bool reauthenticates() const { return reauth_.valid(); }

  // The next event: put-back events first, then the channel; nothing once the reader has
  // ended and everything is taken. Abandoning the wait loses nothing.
  rt::Task<std::optional<SignalEvent>> recv();
  // Appends events at the back of the put-back queue, in the given order.
  void put_back(std::vector<SignalEvent> events);
  std::size_t returned_count() const { return returned_.size(); }

  SignalSender sender() const { return SignalSender(code_, role_, outgoing_); }
  // Waits (at most `bound`) until what was sent so far is written to the server, so that a
  // side that gives up right after an offer still has it reach the peer.
  rt::Task<void> flush(std::chrono::milliseconds bound);
  std::optional<TurnConfig> turn_config() const { return turn_ ? turn_->get() : std::nullopt; }
  std::optional<Limits> session_limits() const { return limits_ ? limits_->get() : std::nullopt; }
  // Relayed datagrams dropped so far because the holder did not take them in time.
  uint64_t dropped_datagrams() const { return events_.dropped_datagrams(); }
  // Messages of the server passed over so far because they did not decode.
  uint64_t undecoded_messages() const { return notes_ ? notes_->undecoded() : 0; }
  // How the reader's connection ended, once it has (before recv() reports the end of events).
  std::optional<ReaderEnd> reader_end() const { return notes_ ? notes_->end() : std::nullopt; }

  void hold_room(std::string url);
  const std::optional<RoomLease>& lease() const { return lease_; }

 private:
  friend rt::Task<Result<SignalClient>> signal_connect(std::string url, std::string code,
                                                       SignalRole role, bool allow_fanout,
                                                       SessionTuning tuning);
  void drop();

  std::string code_;
  std::deque<SignalEvent> returned_;
  std::optional<RoomLease> lease_;
  OutSender outgoing_;
  EventReceiver events_;
  TurnConfigSlot turn_;
  LimitsSlot limits_;
  ReaderNotesSlot notes_;
  rt::JoinHandle<void> inbound_;
  rt::JoinHandle<void> stream_;
  rt::JoinHandle<void> reauth_;
  SignalRole role_ = SignalRole::Sender;
  std::shared_ptr<WsConn> ws_;
};

rt::Task<Result<SignalClient>> signal_connect(std::string url, std::string code, SignalRole role,
                                              bool allow_fanout, SessionTuning tuning);
rt::Task<Result<SignalClient>> signal_connect(std::string url, std::string code, SignalRole role,
                                              bool allow_fanout);

// The free-function faces of the handle's operations.
rt::Task<std::optional<SignalEvent>> signal_recv(SignalClient& client);
void put_back_events(SignalClient& client, std::vector<SignalEvent> events);
SignalSender make_signal_sender(const SignalClient& client);
std::optional<TurnConfig> signal_turn_config(const SignalClient& client);
void hold_room(SignalClient& client, std::string url);

}  // namespace vorna::signal
