#pragma once
// Trickled candidates over the signaling room: every gathered local candidate goes to the peer
// at once, and every candidate the peer sends is checked and handed to the agent as it arrives.
// Both directions count what they saw by type, for the line written when no path is found.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <vorna/core/peertext.hpp>
#include <vorna/nat/candidate.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/channel.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/signal/session.hpp>

namespace vorna::nat {

// At most this many remote candidates reach the agent per connection attempt.
inline constexpr uint32_t kMaxRemoteCandidates = 64;
// Longest peer-supplied text, in characters, that a line or an error text shows.
inline constexpr size_t kPeerTextLimit = core::kShownTextLimit;

// Counters updated from several threads and read without a lock.
struct CandidateCounts {
  std::atomic<uint32_t> host{0};
  std::atomic<uint32_t> srflx{0};
  std::atomic<uint32_t> relay{0};
  std::atomic<uint32_t> prflx{0};
  std::atomic<uint32_t> filtered{0};  // remote candidates whose address is not worth dialling

  void count(CandidateType type);
  // "host=1 srflx=0 relay=0 prflx=0", then " filtered=N" when N is not 0.
  std::string text() const;
};

using SharedCandidateCounts = std::shared_ptr<CandidateCounts>;

// A text the peer chose, fit for a line or an error text: controls, direction and zero-width
// characters removed, at most kPeerTextLimit characters.
std::string clean_peer_text(std::string_view text);

// The agent's local-candidate handler: counts each candidate and sends its text form to the
// peer; the end of gathering sends nothing. A closed signaling session drops the candidate
// silently (it was counted all the same).
IceAgent::CandidateHandler local_candidate_handler(signal::SignalSender sender, SharedCandidateCounts counts);

// Hands the peer's candidate texts to the agent until the queue closes: texts that do not parse
// are dropped uncounted, addresses that are not worth dialling (names such as mDNS ".local"
// ones count as 0.0.0.0) are counted as filtered, and after kMaxRemoteCandidates added the rest
// is dropped uncounted.
rt::Task<void> remote_candidate_task(rt::Receiver<std::string> candidates, SharedCandidateCounts counts,
                                     SharedIceAgent agent);

}  // namespace vorna::nat
