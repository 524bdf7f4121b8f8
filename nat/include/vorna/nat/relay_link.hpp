#pragma once
// The datagram link over the signaling connection itself: datagrams to the peer leave as binary
// WebSocket messages, which the signaling server hands to the other member of the room, and
// datagrams from the peer come from the signaling pump's queue. The link owns the pump's stop
// sender: the pump feeds it for as long as the link lives.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <vorna/nat/datagram_link.hpp>
#include <vorna/rt/channel.hpp>
#include <vorna/rt/oneshot.hpp>
#include <vorna/signal/session.hpp>

namespace vorna::nat {

inline constexpr std::string_view kRelayClosedText = "relay closed";

class RelayLink final : public DatagramLink {
 public:
  RelayLink(signal::SignalSender sender, rt::Receiver<std::vector<uint8_t>> datagrams, rt::OneshotSender<void> stop);

  // The next relayed datagram, cut to buf; broken pipe "relay closed" once the pump has ended
  // and the queue is drained.
  rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) override;
  // One binary message; kind other "signal: connection closed" once the session has ended.
  rt::Task<Result<size_t>> send(std::span<const uint8_t> datagram) override;

 private:
  signal::SignalSender sender_;
  rt::Receiver<std::vector<uint8_t>> datagrams_;
  rt::OneshotSender<void> stop_;  // never sent on; dropping it ends the pump
};

}  // namespace vorna::nat
