#include <vorna/signal/exchange.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <vorna/signal/limits.hpp>
#include <vorna/signal/pqmode.hpp>

namespace vorna::signal {

Offer build_local_offer(const Offer& base) {
  if (base.wire_rev != 0) return base;
  Offer o = base;
  o.wire_rev = kWireRevMax;
  o.wire_min = kWireRevMin;
  o.pq = std::string(pq_offer_word(current_pq_mode()));
  const std::vector<std::string> disabled = server_disabled_caps();
  o.caps.clear();
  for (std::string_view w : kCapabilityWords)
    if (std::find(disabled.begin(), disabled.end(), w) == disabled.end()) o.caps.emplace_back(w);
  return o;
}

Result<void> send_offer_message(const SignalSender& sender, MessageType kind, const Offer& offer) {
  return sender.send_envelope(offer_envelope(kind, sender.code(), sender.role(), offer));
}

Result<void> send_offer(const SignalSender& sender, const Offer& base) {
  return send_offer_message(sender, MessageType::Offer, build_local_offer(base));
}

Result<void> send_answer(const SignalSender& sender, const Offer& base) {
  return send_offer_message(sender, MessageType::Answer, build_local_offer(base));
}

Result<void> send_sas_commit(const SignalSender& sender, std::span<const uint8_t, 32> commit,
                             const std::optional<PhaseAnnouncement>& announcement) {
  return sender.send_envelope(sas_commit_envelope(sender.code(), sender.role(), commit, announcement));
}

Result<void> send_stats(const SignalClient& client, const StatsReport& report) {
  return client.sender().send_envelope(stats_envelope(client.code(), client.role(), report));
}

}  // namespace vorna::signal
