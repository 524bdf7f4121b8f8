#include <vorna/signal/inbound.hpp>

#include <utility>

#include <vorna/signal/message.hpp>

namespace vorna::signal {

std::string_view event_name(const SignalEvent& e) {
  static constexpr std::string_view names[] = {"PeerJoined", "Offer", "Candidate", "Fingerprint",
                                               "SasCommit",  "RelayData", "Bye", "Error",
                                               "Assign",     "TagEvent"};
  static_assert(std::size(names) == std::variant_size_v<SignalEvent::Variant>);
  return names[e.value.index()];
}

namespace {

SignalEvent event(SignalEvent::Variant v) { return SignalEvent{std::move(v)}; }

// A message passed over because it, or the payload its type needs, does not decode.
std::optional<SignalEvent> undecoded(InboundState& state) {
  if (state.notes) state.notes->passed_over();
  return std::nullopt;
}

}  // namespace

ReaderEnd reader_end_of(const Result<std::optional<WsMessage>>& read, const WsConn& ws) {
  ReaderEnd e;
  if (!read) {
    e.cause = ReaderEnd::Cause::ReadFailure;
    e.failure = read.error();
  } else if (auto close = ws.received_close()) {
    e.cause = ReaderEnd::Cause::CloseFrame;
    e.close = std::move(*close);
  }
  return e;
}

std::optional<SignalEvent> handle_text_message(std::string_view text, InboundState& state) {
  auto parsed = parse_envelope(text);
  if (!parsed) return undecoded(state);
  Envelope env = std::move(*parsed);
  const auto& payload = env.payload;
  switch (env.type) {
    case MessageType::Join:
    case MessageType::Stats:
    case MessageType::TagSub:
    case MessageType::Auth:
      return std::nullopt;
    case MessageType::PeerJoined:
      return event(SignalEvent::PeerJoined{});
    case MessageType::Offer:
    case MessageType::Answer: {
      if (!payload) return undecoded(state);
      auto o = parse_offer(*payload);
      if (!o) return undecoded(state);
      return event(SignalEvent::Offer{std::move(*o)});
    }
    case MessageType::Candidate: {
      if (!payload) return undecoded(state);
      auto c = parse_candidate(*payload);
      if (!c) return undecoded(state);
      return event(SignalEvent::Candidate{std::move(c->candidate)});
    }
    case MessageType::Fingerprint: {
      if (!payload) return undecoded(state);
      auto f = parse_fingerprint(*payload);
      if (!f) return undecoded(state);
      return event(SignalEvent::Fingerprint{std::move(f->fingerprint)});
    }
    case MessageType::Bye:
      return event(SignalEvent::Bye{});
    case MessageType::Error: {
      SignalError err = parse_signal_error(payload).value_or(SignalError{});
      apply_server_error(state.owner, err);
      return event(SignalEvent::Error{std::move(err.message)});
    }
    case MessageType::RelayData: {
      if (!payload) return undecoded(state);
      auto r = parse_relay_data(*payload);
      if (!r) return undecoded(state);
      return event(SignalEvent::RelayData{std::move(r->data)});
    }
    case MessageType::Assign: {
      if (!payload) return undecoded(state);
      auto a = parse_assign(*payload);
      if (!a) return undecoded(state);
      return event(SignalEvent::Assign{std::move(a->room)});
    }
    case MessageType::Turn: {
      if (!payload) return undecoded(state);
      auto t = parse_turn_config(*payload);
      if (!t) return undecoded(state);
      if (state.turn) state.turn->set(std::move(*t));
      return std::nullopt;
    }
    case MessageType::Limits: {
      auto l = parse_limits(payload);
      if (!l) return undecoded(state);
      apply_server_limits(state.owner, *l);
      if (state.reauth) state.reauth->publish(l->reauth_secs);
      if (state.limits) state.limits->set(std::move(*l));
      return std::nullopt;
    }
    case MessageType::SasCommit: {
      if (!payload) return undecoded(state);
      auto s = parse_sas_commit(*payload);
      if (!s) return undecoded(state);
      return event(SignalEvent::SasCommit{s->commit, std::move(s->announcement)});
    }
    case MessageType::TagEvent: {
      auto t = parse_tag_event(env);
      if (!t) return undecoded(state);
      return event(SignalEvent::TagEvent{std::move(*t)});
    }
  }
  return std::nullopt;
}

rt::Task<void> signal_inbound_loop(std::shared_ptr<WsConn> ws, EventSender events,
                                   TurnConfigSlot turn, ReauthInterval reauth, LimitsSlot limits,
                                   NoticeOwner owner, ReaderNotesSlot notes) {
  InboundState state{std::move(turn), std::move(limits), &reauth, std::move(owner), notes.get()};
  ReaderEnd end{ReaderEnd::Cause::Stopped, {}, std::nullopt};
  for (;;) {
    auto m = co_await ws->read();
    if (!m || !*m) {  // a read failure, a close frame or the end of the stream
      end = reader_end_of(m, *ws);
      break;
    }
    WsMessage& msg = **m;
    QueuePush pushed;
    if (msg.kind == WsKind::Binary) {
      SignalEvent e{SignalEvent::RelayData{std::vector<uint8_t>(msg.data.begin(), msg.data.end())}};
      pushed = events.push_datagram(std::move(e), msg.data.size());
    } else {
      auto e = handle_text_message(msg.data, state);
      if (!e) continue;
      if (e->is<SignalEvent::RelayData>()) {
        std::size_t n = e->get<SignalEvent::RelayData>()->bytes.size();
        pushed = events.push_datagram(std::move(*e), n);
      } else {
        pushed = events.push_control(std::move(*e));
      }
    }
    if (pushed == QueuePush::Closed) break;
    if (pushed == QueuePush::Full) {
      // The holder stopped reading: end the session with a clear last word rather than let
      // the server's messages pile up without limit.
      events.push_control(SignalEvent{SignalEvent::Error{std::string(kEventOverflowText)}}, true);
      ws->kill();
      break;
    }
  }
  if (notes) notes->set_end(std::move(end));
  // Leaving drops the event sender (the holder drains, then sees the end) and the interval
  // (reauth_task ends); the slots keep their last contents for the handle.
}

}  // namespace vorna::signal
