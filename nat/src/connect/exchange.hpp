#pragma once
// What both roads share of the authenticated exchange: the own commitment and offer, and the
// checks of the peer's offer against its commitment.
#include <optional>
#include <string>
#include <string_view>

#include "vorna/nat/ice_connect.hpp"
#include "vorna/signal/offer.hpp"
#include "vorna/signal/sascommit.hpp"
#include "vorna/transport/trust/sasdh.hpp"

namespace vorna::nat::detail {

// The announcement of the commitment message: the phase and epoch when a phase is given.
std::optional<signal::PhaseAnnouncement> announcement_of(const std::optional<SasPhase>& phase);

// The own offer before the road adds its own fields: fingerprint, SAS key, the two flags and
// the identity proof for the room.
signal::Offer own_offer(const IceConnectRequest& req, const core::SasPublicKey& public_key);

// Sends the offer when dialling, the answer when answering.
Result<void> send_own_offer(const signal::SignalSender& sender, bool answering, const signal::Offer& offer);

// What the checks establish about the peer.
struct PeerFacts {
  std::string fingerprint;
  std::array<uint8_t, 32> sas{};
  std::optional<std::string> identity;
};

// The checks in their order; every text of this Part's own begins with prefix ("connect",
// "relay"), the compatibility, key and agreement texts are passed on unchanged. Uses up the
// own secret.
Result<PeerFacts> verify_peer_offer(std::string_view prefix, const signal::Offer& peer, const SasCommitBytes& peer_commit,
                                    std::string_view room_code, std::string_view local_fingerprint,
                                    transport::SasKeyPair own);

}  // namespace vorna::nat::detail
