#pragma once
// The signaling pumps: while a connection is set up, one task is the only reader of the
// signaling session's events and routes each to the slot or queue where the waiting code
// expects it, so that nothing that arrives early is lost. The ICE road's pump also feeds remote
// candidates and writes the throttling notice; the relay-only road's drops candidates.
//
// A pump ends when its stop signal completes (sent, or its sender dropped), when the signaling
// session ends, when the peer leaves after relayed data came, or on an error other than a rate
// limit. It then drops what it holds: unused slots read as closed, the candidate task ends and
// the relay link reports "relay closed" once its queue is drained.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/rt/channel.hpp>
#include <vorna/rt/oneshot.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/signal/offer.hpp>
#include <vorna/signal/session.hpp>

namespace vorna::nat {

inline constexpr std::string_view kRelayThrottledNotice =
    "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) — progress will "
    "be slow. For full-speed relayed transfers, run your own signaling server with a higher "
    "`--relay-bytes-per-sec` (0 = unlimited).";

// How many times the signaling relay said it throttled this connection (non-zero: limited).
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;
using SasCommitBytes = std::array<uint8_t, 32>;
using SharedSignalClient = std::shared_ptr<signal::SignalClient>;

// The pump's ends.
struct PumpFeed {
  rt::OneshotSender<signal::Offer> offer;        // the peer's offer or answer, the first only
  rt::OneshotSender<SasCommitBytes> commit;      // the peer's SAS commitment, the first only
  std::optional<rt::Sender<std::string>> candidates;  // ICE road only
  rt::Sender<std::vector<uint8_t>> datagrams;
  SharedCounter relay_limited;
  rt::OneshotReceiver<void> stop;
};

// The waiting side's ends of the same channels.
struct PumpInbox {
  rt::OneshotReceiver<signal::Offer> offer;
  rt::OneshotReceiver<SasCommitBytes> commit;
  rt::Receiver<std::string> candidates;  // empty on the relay-only road
  rt::Receiver<std::vector<uint8_t>> datagrams;
  SharedCounter relay_limited;
  rt::OneshotSender<void> stop;
};

// Fresh channels; with_candidates adds the candidate queue.
std::pair<PumpFeed, PumpInbox> make_pump_channels(bool with_candidates);

rt::Task<void> ice_signal_pump(SharedSignalClient client, PumpFeed feed);
rt::Task<void> relay_signal_pump(SharedSignalClient client, PumpFeed feed);

}  // namespace vorna::nat
