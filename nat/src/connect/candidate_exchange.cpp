/*
 * Carries ICE candidates between the local agent and the peer as text. The local handler sends
 * each gathered candidate through the signaling sender; the remote task parses the peer's texts,
 * drops those that cannot be dialled and hands the rest to the agent. Both tally into shared
 * CandidateCounts, whose atomics let one thread count while another reports.
 */
#include "vorna/nat/candidate_exchange.hpp"

#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "vorna/core/peertext.hpp"
#include "vorna/nat/dialable.hpp"

namespace vorna::nat {

void CandidateCounts::count(CandidateType type) {
  switch (type) {
    case CandidateType::Host: host.fetch_add(1, std::memory_order_relaxed); return;
    case CandidateType::ServerReflexive: srflx.fetch_add(1, std::memory_order_relaxed); return;
    case CandidateType::Relay: relay.fetch_add(1, std::memory_order_relaxed); return;
    case CandidateType::PeerReflexive: break;
  }
  prflx.fetch_add(1, std::memory_order_relaxed);
}

std::string CandidateCounts::text() const {
  std::string out = "host=" + std::to_string(host.load()) + " srflx=" + std::to_string(srflx.load()) +
                    " relay=" + std::to_string(relay.load()) + " prflx=" + std::to_string(prflx.load());
  // Two host candidates and nothing filtered give "host=2 srflx=0 relay=0 prflx=0".
  if (const uint32_t f = filtered.load(); f != 0) out += " filtered=" + std::to_string(f);
  return out;
}

std::string clean_peer_text(std::string_view text) { return core::clean_outside_text(text); }

IceAgent::CandidateHandler local_candidate_handler(signal::SignalSender sender, SharedCandidateCounts counts) {
  return [sender = std::move(sender), counts = std::move(counts)](std::optional<Candidate> c) {
    if (!c) return;  // gathering finished: the peer is told nothing
    counts->count(c->type);
    (void)sender.send_candidate(format_candidate(*c));
  };
}

rt::Task<void> remote_candidate_task(rt::Receiver<std::string> candidates, SharedCandidateCounts counts,
                                     SharedIceAgent agent) {
  uint32_t added = 0;
  for (;;) {
    std::optional<std::string> text = co_await candidates.recv();
    if (!text) co_return;
    // Past the limit the loop goes on receiving and discards, so the queue still drains and its
    // end is still seen.
    if (added >= kMaxRemoteCandidates) continue;
    auto c = parse_candidate(*text);
    if (!c) continue;
    const boost::asio::ip::address addr = c->ip().value_or(boost::asio::ip::address(boost::asio::ip::address_v4::any()));
    if (!is_dialable_addr(addr)) {
      counts->filtered.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Counted first: the agent may fail at once on it, and the failure's line tells the count.
    counts->count(c->type);
    (void)agent->add_remote_candidate(*c);
    // Unparsable and filtered candidates do not use up the limit.
    ++added;
  }
}

}  // namespace vorna::nat
