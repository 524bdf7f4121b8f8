/*
 * Builds this side's offer and checks the peer's. The peer's fingerprint and ephemeral key must
 * match its commitment, and its identity proof is then checked against those same values and the
 * room code. Only after that is the shared secret agreed and the SAS digest computed. The first
 * failed check returns its error, so a PeerFacts exists only when all of them passed.
 */
#include "exchange.hpp"

#include <utility>

#include "vorna/core/hashtext.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/signal/exchange.hpp"

namespace vorna::nat::detail {

std::optional<signal::PhaseAnnouncement> announcement_of(const std::optional<SasPhase>& phase) {
  if (!phase) return std::nullopt;
  return signal::PhaseAnnouncement{phase->phase, phase->epoch};
}

// public_key must be the key the SAS commitment was made over, because the peer checks the offer's
// epk against that commitment.
signal::Offer own_offer(const IceConnectRequest& req, const core::SasPublicKey& public_key) {
  signal::Offer o;
  o.fingerprint = req.local_fingerprint;
  signal::set_offer_epk(o, public_key);
  o.require_verify = req.require_verify;
  o.mobile = req.mobile;
  core::OfferIdentity id;
  core::local_identity_proof(id, req.signal->code(), req.local_fingerprint, public_key);
  o.idk = std::move(id.idk);
  o.idsig = std::move(id.idsig);
  o.idpq = std::move(id.idpq);
  return o;
}

Result<void> send_own_offer(const signal::SignalSender& sender, bool answering, const signal::Offer& offer) {
  return answering ? signal::send_answer(sender, offer) : signal::send_offer(sender, offer);
}

Result<PeerFacts> verify_peer_offer(std::string_view prefix, const signal::Offer& peer, const SasCommitBytes& peer_commit,
                                    std::string_view room_code, std::string_view local_fingerprint,
                                    transport::SasKeyPair own) {
  const std::string p(prefix);
  if (auto incompatible = signal::check_peer_compat(peer)) return fail(std::move(*incompatible));
  auto fingerprint = core::parse_fingerprint(peer.fingerprint);
  if (!fingerprint) return fail(p + ": peer offer/answer has an invalid fingerprint");
  const auto key = signal::decode_key32(peer.epk);
  if (!key) return fail(p + ": peer offer/answer missing/invalid SAS ephemeral key");
  // Ties the offer to the earlier message: a fingerprint or key changed since the commitment was
  // made fails here, before either is used for the agreement.
  if (!core::verify_sas_commit(peer_commit, *fingerprint, *key))
    return fail(p + ": SAS commitment mismatch — possible man-in-the-middle; aborting");
  auto identity = core::verify_peer_identity_binding(core::OfferIdentity{peer.idk, peer.idsig, peer.idpq}, room_code,
                                                     *fingerprint, *key);
  if (!identity) return fail(p + ": " + identity.error().text);
  // Copied before the private half is moved out of own, as the digest below still needs the public
  // one.
  const core::SasPublicKey own_public = own.public_key;
  auto shared = transport::sas_x25519_agree(std::move(own.private_key), *key);
  if (!shared) return fail(shared.error());
  PeerFacts f;
  f.sas = core::sas_digest(room_code, local_fingerprint, *fingerprint, own_public, *key, shared->bytes());
  f.fingerprint = std::move(*fingerprint);
  f.identity = std::move(*identity);
  return f;
}

}  // namespace vorna::nat::detail
