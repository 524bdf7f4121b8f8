#pragma once
// Sending the offer and answer, the SAS commitment and the usage statistics on a signaling
// session. Nothing here waits: each call queues one message and fails only with
// "signal: connection closed" once the session's writer has ended.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/signal/offer.hpp>
#include <vorna/signal/sascommit.hpp>
#include <vorna/signal/session.hpp>
#include <vorna/signal/stats.hpp>

namespace vorna::signal {

// The capability words every offer lists, in this order, minus those the server disabled.
inline constexpr std::array<std::string_view, 6> kCapabilityWords = {"redial", "fec", "cv",
                                                                       "cvlayer", "st-invite", "skip"};

// Completes an offer that a connection path filled: an offer that already carries a wire
// revision is returned unchanged; otherwise wire revisions 2..2, the post-quantum word of
// current_pq_mode() and the capability words less server_disabled_caps() (exact matches).
Offer build_local_offer(const Offer& base);

// kind: MessageType::Offer or MessageType::Answer.
Result<void> send_offer_message(const SignalSender& sender, MessageType kind, const Offer& offer);
Result<void> send_offer(const SignalSender& sender, const Offer& base);
Result<void> send_answer(const SignalSender& sender, const Offer& base);

Result<void> send_sas_commit(const SignalSender& sender, std::span<const uint8_t, 32> commit,
                             const std::optional<PhaseAnnouncement>& announcement = std::nullopt);
Result<void> send_stats(const SignalClient& client, const StatsReport& report);

}  // namespace vorna::signal
