// The relay-only road: the same authenticated exchange as the ICE road, with every own message
// repeated at each tick, ending always in a link over the signaling relay.
#include <boost/asio/this_coro.hpp>

#include "exchange.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/nat/ice_connect.hpp"
#include "vorna/nat/relay_link.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/signal/exchange.hpp"

namespace vorna::nat {
namespace {

rt::Task<Result<NatConnection>> run_relay(const IceConnectRequest& req, PumpInbox& inbox) {
  const signal::SignalSender sender = req.signal->sender();
  const SetupTimings& t = req.timings;
  VORNA_CO_TRY_ASSIGN(transport::SasKeyPair keys, transport::sas_x25519_keygen());
  const core::SasCommitment commit = core::sas_commit(req.local_fingerprint, keys.public_key);
  const auto announcement = detail::announcement_of(req.sas_phase);
  VORNA_CO_CHECK(signal::send_sas_commit(sender, commit, announcement));

  SasCommitBytes peer_commit{};
  if (req.sas_phase && req.sas_phase->peer_commit) {
    peer_commit = *req.sas_phase->peer_commit;
  } else {
    for (uint32_t ticks = 0;;) {
      auto got = co_await rt::select_timeout(t.tick, inbox.commit.recv());
      if (got) {
        if (!*got) co_return fail("relay: signaling closed before SAS commit");
        peer_commit = **got;
        break;
      }
      if (++ticks >= t.relay_ticks) co_return fail("relay: timed out waiting for the peer's SAS commit");
      (void)signal::send_sas_commit(sender, commit, announcement);
    }
  }

  const signal::Offer own = detail::own_offer(req, keys.public_key);  // no ICE credentials, no paths
  VORNA_CO_CHECK(detail::send_own_offer(sender, req.answering, own));
  signal::Offer peer;
  for (uint32_t ticks = 0;;) {
    auto got = co_await rt::select_timeout(t.tick, inbox.offer.recv());
    if (got) {
      if (!*got) co_return fail("relay: signaling closed before offer/answer");
      peer = std::move(**got);
      break;
    }
    if (++ticks >= t.relay_ticks) co_return fail("relay: timed out waiting for the peer's offer/answer");
    (void)detail::send_own_offer(sender, req.answering, own);
  }

  VORNA_CO_TRY_ASSIGN(detail::PeerFacts facts, detail::verify_peer_offer("relay", peer, peer_commit, req.signal->code(),
                                                                          req.local_fingerprint, std::move(keys)));
  NatConnection c;
  c.peer_fingerprint = std::move(facts.fingerprint);
  c.sas = facts.sas;
  c.peer_identity = std::move(facts.identity);
  c.relay_limited = inbox.relay_limited;
  c.peer_require_verify = peer.require_verify;
  c.peer_mobile = peer.mobile;
  c.relayed = true;
  c.link = std::make_shared<RelayLink>(sender, std::move(inbox.datagrams), std::move(inbox.stop));
  co_return c;
}

}  // namespace

std::string sas_digits(const std::array<uint8_t, 32>& sas) { return core::sas_text(core::sas_value(sas)); }

rt::Task<Result<NatConnection>> relay_connect(IceConnectRequest req) {
  auto [feed, inbox] = make_pump_channels(false);
  auto ex = co_await boost::asio::this_coro::executor;
  rt::JoinHandle<void> pump = rt::spawn(ex, relay_signal_pump(req.signal, std::move(feed)));
  Result<NatConnection> r = co_await run_relay(req, inbox);
  if (r) {
    pump.detach();  // the link owns the stop signal now
  } else {
    // The pump ends, and the session is the caller's to read again once it has.
    inbox.stop = {};
    (void)co_await pump.join();
  }
  co_return r;
}

}  // namespace vorna::nat
