#pragma once
// The reader of a signaling session: turns every message of the server into at most one
// SignalEvent, in arrival order, and keeps the state that "turn", "limits" and
// "upgradeRequired" errors carry. Messages that do not decode are passed over silently; the
// reader only counts them, and notes how the connection ended, for a holder that asks.
//
// The event queue is bounded: relayed datagrams beyond their bound push out the oldest queued
// datagram; when the holder leaves kInboundBounds.max_control other events unread, the loop
// queues one last SignalEvent::Error with kEventOverflowText and ends, which ends the session.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <vorna/rt/stream.hpp>
#include <vorna/signal/limits.hpp>
#include <vorna/signal/offer.hpp>
#include <vorna/signal/reauth.hpp>
#include <vorna/signal/records.hpp>
#include <vorna/signal/sascommit.hpp>
#include <vorna/signal/session_queue.hpp>
#include <vorna/signal/tagevent.hpp>
#include <vorna/signal/ws.hpp>

namespace vorna::signal {

struct SignalEvent {
  struct PeerJoined {
    bool operator==(const PeerJoined&) const = default;
  };
  // "offer" and "answer" alike.
  struct Offer {
    ::vorna::signal::Offer offer;
    bool operator==(const Offer&) const = default;
  };
  struct Candidate {
    std::string candidate;
    bool operator==(const Candidate&) const = default;
  };
  struct Fingerprint {
    std::string fingerprint;
    bool operator==(const Fingerprint&) const = default;
  };
  struct SasCommit {
    std::array<uint8_t, 32> commit{};
    std::optional<PhaseAnnouncement> announcement;
    bool operator==(const SasCommit&) const = default;
  };
  // "relayData" and every binary message.
  struct RelayData {
    std::vector<uint8_t> bytes;
    bool operator==(const RelayData&) const = default;
  };
  struct Bye {
    bool operator==(const Bye&) const = default;
  };
  // The message of the server's SignalError, nothing else.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Assign {
    std::string room;
    bool operator==(const Assign&) const = default;
  };
  struct TagEvent {
    ::vorna::signal::TagEvent event;
    bool operator==(const TagEvent&) const = default;
  };

  using Variant = std::variant<PeerJoined, Offer, Candidate, Fingerprint, SasCommit, RelayData, Bye,
                               Error, Assign, TagEvent>;
  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const SignalEvent&) const = default;
};

// "PeerJoined", "Offer", ... for diagnostics.
std::string_view event_name(const SignalEvent& e);

// A value shared between the reader, which writes it, and readers through the handle; held
// only while a copy goes in or out.
template <class T>
class SharedSlot {
 public:
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }
  std::optional<T> get() const {
    std::lock_guard lk(m_);
    return v_;
  }

 private:
  mutable std::mutex m_;
  std::optional<T> v_;
};

using TurnConfigSlot = std::shared_ptr<SharedSlot<TurnConfig>>;
using LimitsSlot = std::shared_ptr<SharedSlot<Limits>>;

// How a reader's connection ended. The reader words none of it; its holder may.
struct ReaderEnd {
  enum class Cause : uint8_t {
    CloseFrame,   // the server's close frame, in close
    StreamEnd,    // the stream ended without a close frame
    ReadFailure,  // the WebSocket layer's error, in failure
    Stopped,      // the reader ended the session itself: its holder was gone or left too much unread
  };
  Cause cause = Cause::StreamEnd;
  WsClose close;
  std::optional<Error> failure;
  bool operator==(const ReaderEnd&) const = default;
};

// What a reader notes beside its events, for the session's handle: how many messages it
// passed over because they did not decode, and, once it has ended, how.
class ReaderNotes {
 public:
  void passed_over() { undecoded_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t undecoded() const { return undecoded_.load(std::memory_order_relaxed); }
  void set_end(ReaderEnd e) { end_.set(std::move(e)); }
  std::optional<ReaderEnd> end() const { return end_.get(); }

 private:
  std::atomic<uint64_t> undecoded_{0};
  SharedSlot<ReaderEnd> end_;
};
using ReaderNotesSlot = std::shared_ptr<ReaderNotes>;

// The end that a read which gave no message means: a failure, or the close frame if one came.
ReaderEnd reader_end_of(const Result<std::optional<WsMessage>>& read, const WsConn& ws);

inline constexpr QueueBounds kInboundBounds{4096, 4096, 8u << 20};
inline constexpr std::string_view kEventOverflowText =
    "signal: 4096 events from the server were left unread; the session was closed";

using EventSender = QueueSender<SignalEvent>;
using EventReceiver = QueueReceiver<SignalEvent>;

// What one server message makes of the session: the event to deliver (if any) and the state
// it changes. Exposed for the tag reader and for tests; the loop is made of it.
struct InboundState {
  TurnConfigSlot turn;
  LimitsSlot limits;
  ReauthInterval* reauth = nullptr;
  NoticeOwner owner;
  ReaderNotes* notes = nullptr;  // counts the messages that do not decode
};
std::optional<SignalEvent> handle_text_message(std::string_view text, InboundState& state);

// Runs until the connection ends, a read fails, a close frame arrives, or an event cannot be
// delivered because the receiver is gone. At its end it notes how it ended (when given notes),
// then drops the event sender and the interval (which ends reauth_task).
rt::Task<void> signal_inbound_loop(std::shared_ptr<WsConn> ws, EventSender events,
                                   TurnConfigSlot turn, ReauthInterval reauth, LimitsSlot limits,
                                   NoticeOwner owner, ReaderNotesSlot notes = nullptr);

}  // namespace vorna::signal
