#include "vorna/session/https_path.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/text.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/https_endpoints.hpp"
#include "vorna/session/offer_wait.hpp"
#include "vorna/session/security.hpp"
#include "vorna/session/tcp_candidates.hpp"
#include "vorna/signal/exchange.hpp"
#include "vorna/signal/offer.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/sasdh.hpp"
#include "vorna/rt/race.hpp"

namespace vorna::session {

namespace asio = boost::asio;
using asio::ip::tcp;
using signal::SignalEvent;

namespace {

constexpr size_t kShownPeerText = 512;


using LaneResult = Result<transport::SharedLaneConn>;

LaneResult flatten(Result<LaneResult> joined) {
  if (!joined) return fail(std::move(joined.error()));
  return std::move(*joined);
}

std::vector<transport::BondedInterface> bonded(const std::vector<InterfaceBinding>& list) {
  std::vector<transport::BondedInterface> out;
  for (const auto& b : list) {
    transport::BondedInterface i;
    if (!b.name.empty()) i.name = b.name;
    i.index = b.index;
    i.address = b.addr;
    out.push_back(std::move(i));
  }
  return out;
}

// ---------------------------------------------------------------- committing

rt::Task<Result<std::array<uint8_t, 32>>> exchange_commitments(signal::SignalClient& s,
                                                               const core::SasCommitment& own,
                                                               const PhaseContext& phase, const HttpsLimits& limits) {
  std::optional<signal::PhaseAnnouncement> ann;
  if (phase.label) ann = signal::PhaseAnnouncement{phase.label->phase, phase.label->epoch};
  const auto sender = signal::make_signal_sender(s);
  if (auto sent = signal::send_sas_commit(sender, own, ann); !sent) co_return fail(std::move(sent.error()));
  if (phase.peer_commit) co_return *phase.peer_commit;

  const auto deadline = rt::deadline_after(limits.commit_wait);
  auto resend_at = rt::deadline_after(limits.commit_resend);
  for (;;) {
    auto next = signal::signal_recv(s);
    auto got = co_await rt::select_until(std::min(deadline, resend_at), std::move(next));
    if (got) {
      const std::optional<SignalEvent>& ev = *got;
      if (!ev) co_return fail(ErrorKind::UnexpectedEof, std::string(kCommitClosedText));
      if (const auto* c = ev->get<SignalEvent::SasCommit>()) co_return c->commit;
      if (const auto* e = ev->get<SignalEvent::Error>()) co_return fail("signal: " + e->message);
      // A peer that leaves before committing is still on its previous phase (a follower leaves
      // the room after each failed attempt and joins it again): wait on, and ask again as soon
      // as it is back, as the announcement it waits for went to its old session.
      if (ev->is<SignalEvent::PeerJoined>()) (void)signal::send_sas_commit(sender, own, ann);
      resend_at = rt::deadline_after(limits.commit_resend);
      continue;
    }
    if (rt::Clock::now() >= resend_at && rt::Clock::now() < deadline) {
      (void)signal::send_sas_commit(sender, own, ann);
      resend_at = rt::deadline_after(limits.commit_resend);
      continue;
    }
    if (rt::Clock::now() >= deadline) co_return fail(ErrorKind::TimedOut, std::string(kCommitTimeoutText));
  }
}

// ---------------------------------------------------------------- the peer's offer

struct PeerFacts {
  signal::Offer offer;
  std::string fingerprint;  // normalised
  std::array<uint8_t, 32> sas_public{};
};

rt::Task<Result<PeerFacts>> peer_offer(signal::SignalClient& s, const HttpsLimits& limits) {
  auto offer = co_await wait_for_peer_offer(event_source(s), limits, event_put_back(s));
  if (!offer) co_return fail(std::move(offer.error()));
  PeerFacts f;
  f.offer = std::move(*offer);
  auto fp = core::parse_fingerprint(f.offer.fingerprint);
  if (!fp) co_return fail(ErrorKind::InvalidData, std::string(kBadPeerFingerprintText));
  f.fingerprint = std::move(*fp);
  auto key = decode_peer_sas_key(f.offer.epk);
  if (!key) co_return fail(std::move(key.error()));
  f.sas_public = *key;
  co_return f;
}

signal::Offer own_offer(const HttpsAttempt& a, const core::SasPublicKey& pub) {
  signal::Offer o;
  o.fingerprint = a.identity->fingerprint;
  o.transport = "https";
  signal::set_offer_epk(o, pub);
  o.require_verify = strict_security();
  o.mobile = a.mobile;
  core::OfferIdentity id;
  core::local_identity_proof(id, a.room, a.identity->fingerprint, pub);
  o.idk = std::move(id.idk);
  o.idsig = std::move(id.idsig);
  o.idpq = std::move(id.idpq);
  return o;
}

// ---------------------------------------------------------------- listening

}  // namespace

rt::Task<Result<transport::SharedLaneConn>> run_listen_phase(SignalEventSource events, EventPutBack put_back,
                                                             rt::JoinHandle<LaneResult>& listener,
                                                             transport::InProgressCounter counter,
                                                             std::chrono::milliseconds limit,
                                                             std::string limit_text, HttpsLimits limits) {
  const auto deadline = rt::deadline_after(limit);
  for (;;) {
    auto join = listener.join();
    auto next = events();
    auto both = rt::race(std::move(join), std::move(next));
    auto r = co_await rt::select_until(deadline, std::move(both));
    if (!r) co_return fail(ErrorKind::TimedOut, limit_text);
    auto& [joined, event] = *r;
    if (joined) {
      if (event && *event && put_back) put_back(std::move(**event));
      co_return flatten(std::move(*joined));
    }
    const std::optional<SignalEvent>& ev = *event;
    if (!ev || ev->is<SignalEvent::Bye>()) break;
    // Anything else, an Error event too, leaves the listener running.
  }

  // The grace. A sender leaves the room when its dial has succeeded as well as when it gives
  // up, and its dial succeeds only once this side has accepted the connection: so while a
  // connection is in progress the grace holds (up to the limit), and it runs afresh from the
  // moment none is, so that a control connection handed over just then still reaches the
  // listener's result instead of being dropped under a sender that has taken it.
  auto progress = counter->subscribe();
  auto grace_end = rt::deadline_after(limits.peer_left_grace);
  bool busy = progress.get() != 0;
  bool watching = true;
  for (;;) {
    const auto until = busy ? deadline : std::min(deadline, grace_end);
    std::optional<LaneResult> done;
    bool timed_out = false;
    if (watching) {
      auto join = listener.join();
      auto change = progress.changed();
      auto both = rt::race(std::move(join), std::move(change));
      auto r = co_await rt::select_until(until, std::move(both));
      if (!r) {
        timed_out = true;
      } else if (r->first) {
        done = flatten(std::move(*r->first));
      } else if (r->second && !*r->second) {
        watching = false;  // the counter is gone: no more news of connections in progress
      }
    } else {
      auto join = listener.join();
      auto r = co_await rt::select_until(until, std::move(join));
      if (!r) timed_out = true;
      else done = flatten(std::move(*r));
    }
    if (done) co_return std::move(*done);
    if (timed_out) {
      if (rt::Clock::now() >= deadline) co_return fail(ErrorKind::TimedOut, limit_text);
      break;
    }
    const bool now_busy = watching && progress.get() != 0;
    if (busy && !now_busy) grace_end = rt::deadline_after(limits.peer_left_grace);
    busy = now_busy;
  }
  if (listener.is_finished()) {
    auto done = listener.join();
    Result<LaneResult> joined = co_await std::move(done);
    co_return flatten(std::move(joined));
  }
  co_return fail(ErrorKind::ConnectionAborted, std::string(kSenderLeftText));
}

namespace {

wire::SessionToken fresh_token() {
  wire::SessionToken t{};
  crypto::random_bytes(t);
  return t;
}

struct Connected {
  transport::SharedLaneConn conn;
  std::optional<tcp::endpoint> peer;  // a direct link's peer address, when known
  PeerFacts facts;
};

// ---------------------------------------------------------------- the two roles

rt::Task<Result<Connected>> run_sender(HttpsAttempt& a, const core::SasPublicKey& pub, const HttpsLimits& limits) {
  signal::SignalClient& s = *a.session;
  const auto sender = signal::make_signal_sender(s);
  if (auto sent = signal::send_offer(sender, own_offer(a, pub)); !sent) co_return fail(std::move(sent.error()));
  auto facts = co_await peer_offer(s, limits);
  if (!facts) co_return fail(std::move(facts.error()));
  const signal::Offer& peer = facts->offer;
  if (!a.via_relay && (peer.transport != "https" || peer.tcp.empty()))
    co_return fail(std::string(kNoDirectEndpointText));
  if (a.via_relay && (peer.transport != "https" || peer.relay_tcp.empty()))
    co_return fail(std::string(kNoRelayEndpointText));
  std::optional<tcp::endpoint> relay;
  if (a.via_relay) {
    auto ep = co_await resolve_https_host(peer.relay_tcp);
    if (!ep) co_return fail(ep.error().kind, core::sanitize_peer_text(ep.error().text, kShownPeerText));
    relay = *ep;
  }
  auto token = decode_peer_token(peer.token);
  if (!token) co_return fail(std::move(token.error()));

  Connected c;
  if (!a.via_relay) {
    HttpsDialParams p{bonded(a.bond_interfaces), *a.identity, facts->fingerprint, *token};
    auto dialled = co_await dial_https_candidates(peer.tcp, std::move(p), limits);
    if (!dialled) co_return fail(std::move(dialled.error()));
    c.conn = std::move(dialled->conn);
    c.peer = dialled->peer;
  } else {
    auto dial = transport::https_connect({}, *relay, *a.identity, facts->fingerprint, *token, true, limits.lanes);
    auto conn = co_await std::move(dial);
    if (!conn) co_return fail(std::move(conn.error()));
    c.conn = std::move(*conn);
  }
  c.facts = std::move(*facts);
  co_return c;
}

signal::Offer receiver_answer(const HttpsAttempt& a, const core::SasPublicKey& pub, const wire::SessionToken& token) {
  signal::Offer o = own_offer(a, pub);
  o.token = base64_encode(token);
  return o;
}

rt::Task<Result<Connected>> run_receiver(HttpsAttempt& a, const core::SasPublicKey& pub, const HttpsLimits& limits) {
  signal::SignalClient& s = *a.session;
  auto ex = co_await asio::this_coro::executor;
  const auto sender = signal::make_signal_sender(s);
  const wire::SessionToken token = fresh_token();
  signal::Offer answer = receiver_answer(a, pub, token);

  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::endpoint> relay;
  if (!a.via_relay) {
    auto bound = transport::bind_dual_stack(ex, https_listen_port());
    if (!bound) co_return fail(bound.error().kind, "https: cannot bind a listener: " + bound.error().text);
    boost::system::error_code ec;
    const auto local = bound->local_endpoint(ec);
    if (ec) co_return fail(transport::socket_error(ec));
    acceptor.emplace(std::move(*bound));
    answer.tcp = advertised_tcp_addresses(local.port());
  } else {
    const std::string text = relay_tcp_address(a.signal_url);
    auto ep = co_await resolve_https_host(text);
    if (!ep) co_return fail(std::move(ep.error()));
    relay = *ep;
    answer.relay_tcp = text;
  }
  if (auto sent = signal::send_answer(sender, answer); !sent) co_return fail(std::move(sent.error()));

  auto facts = co_await peer_offer(s, limits);
  if (!facts) co_return fail(std::move(facts.error()));

  auto counter = transport::make_in_progress_counter();
  rt::JoinHandle<LaneResult> listener;
  if (!a.via_relay) {
    listener = rt::spawn(ex, transport::https_listen(std::move(*acceptor), *a.identity, facts->fingerprint, counter,
                                                     token, limits.lanes));
  } else {
    listener = rt::spawn(ex, transport::https_listen_via_relay(*relay, *a.identity, facts->fingerprint, counter,
                                                               token, limits.lanes));
  }
  const auto limit = a.via_relay ? limits.relay_listen : limits.direct_listen;
  const std::string_view limit_text = a.via_relay ? kSenderNeverPairedText : kSenderNeverConnectedText;
  auto conn = co_await run_listen_phase(event_source(s), event_put_back(s), listener, counter, limit,
                                        std::string(limit_text), limits);
  if (!conn) co_return fail(std::move(conn.error()));

  Connected c;
  c.conn = std::move(*conn);
  if (!a.via_relay) c.peer = c.conn->peer_address();
  c.facts = std::move(*facts);
  co_return c;
}

// ---------------------------------------------------------------- verifying

Result<SessionLink> finish(HttpsAttempt& a, Connected c, const std::array<uint8_t, 32>& peer_commit,
                           transport::SasKeyPair keys) {
  auto refuse = [&c](std::string text) {
    c.conn->close(0, "SAS not confirmed");
    return fail(std::move(text));
  };
  if (!core::verify_sas_commit(peer_commit, c.facts.fingerprint, c.facts.sas_public))
    return refuse(std::string(kCommitMismatchText));
  const signal::Offer& peer = c.facts.offer;
  core::OfferIdentity id{peer.idk, peer.idsig, peer.idpq};
  auto identity = core::verify_peer_identity_binding(id, a.room, c.facts.fingerprint, c.facts.sas_public);
  if (!identity) return refuse("https: " + identity.error().text);
  auto secret = transport::sas_x25519_agree(std::move(keys.private_key), c.facts.sas_public);
  if (!secret) return refuse(secret.error().text);

  SessionLink link;
  link.sas = core::sas_hash(a.room, a.identity->fingerprint, c.facts.fingerprint, keys.public_key, c.facts.sas_public,
                            secret->bytes());
  link.peer_fingerprint = c.facts.fingerprint;
  link.peer_identity_key = std::move(*identity);
  link.role = a.role;
  link.relayed = a.via_relay;
  link.bonded = !a.bond_interfaces.empty();
  link.verify_requested = peer.require_verify;
  link.peer_mobile = peer.mobile;
  link.turn = false;
  link.transport = kLinkLanes;
  link.native_ipv6 = kNativeIpv6NotApplicable;
  if (!a.via_relay && c.peer) link.native_ipv6 = is_native_ipv6(c.peer->address()) ? kNativeIpv6Yes : kNativeIpv6No;
  link.pq_hold = PqHold::acquire();
  link.pq_mode = link.pq_hold.mode();
  link.conn = std::move(c.conn);
  return link;
}

}  // namespace

rt::Task<Result<SessionLink>> connect_https(HttpsAttempt attempt, HttpsLimits limits) {
  if (!attempt.session || !attempt.identity) co_return fail(ErrorKind::InvalidInput, "https: no signaling session");
  auto keys = transport::sas_x25519_keygen();
  if (!keys) co_return fail(std::move(keys.error()));
  const core::SasPublicKey pub = keys->public_key;
  const core::SasCommitment own = core::sas_commit(attempt.identity->fingerprint, pub);
  auto peer_commit = co_await exchange_commitments(*attempt.session, own, attempt.phase, limits);
  if (!peer_commit) co_return fail(std::move(peer_commit.error()));

  Result<Connected> connected = fail("https: no attempt made");
  if (attempt.role == kRoleReceiver) {
    connected = co_await run_receiver(attempt, pub, limits);
  } else {
    connected = co_await run_sender(attempt, pub, limits);
  }
  if (!connected) co_return fail(std::move(connected.error()));
  Result<SessionLink> link = finish(attempt, std::move(*connected), *peer_commit, std::move(*keys));
  co_return link;
}

HttpsAttempt https_attempt_for(HttpsPhaseCall call) {
  HttpsAttempt a;
  a.session = std::move(call.joined.session);
  a.room = std::move(call.joined.room);
  a.identity = std::move(call.identity);
  a.signal_url = std::move(call.signal_url);
  a.bond_interfaces = std::move(call.bond_interfaces);
  a.phase = std::move(call.context);
  a.role = call.role;
  a.via_relay = call.via_relay;
  a.mobile = call.mobile;
  return a;
}

HttpsRoad https_road(HttpsLimits limits) {
  return [limits](HttpsPhaseCall call) { return connect_https(https_attempt_for(std::move(call)), limits); };
}

}  // namespace vorna::session
