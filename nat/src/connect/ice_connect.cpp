// The ICE road: configuring (agent and its servers), committing, offering, verifying, then the
// connectivity checks, and on failure the fallback decision (the signaling relay or an error).
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "exchange.hpp"
#include "race.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/nat/ice_connect.hpp"
#include "vorna/nat/ice_link.hpp"
#include "vorna/nat/ice_url.hpp"
#include "vorna/nat/relay_link.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/signal/exchange.hpp"

namespace vorna::nat {
namespace {

using boost::asio::ip::udp;

// A server whose host does not resolve in time only loses its own candidates: ICE goes on with
// the host candidates and the servers that did resolve.
rt::Task<Result<IceAgentConfig>> agent_config(const IceConnectRequest& req, const IceEnvSettings& env) {
  IceAgentConfig cfg;
  // The dialling side controls and the answering side is controlled, so the two ends take opposite
  // ICE roles.
  cfg.controlling = !req.answering;
  cfg.disconnected_timeout = env.disconnected_timeout;
  cfg.failed_timeout = env.failed_timeout;
  // wanted and urls must grow in step: the loop over the results names server i by urls[i].
  std::vector<IceServerRequest> wanted;
  std::vector<std::string> urls;
  if (!req.stun_url.empty()) {
    auto url = parse_ice_url(req.stun_url);
    // A bad STUN URL ends the whole setup, while a bad TURN entry is only skipped with a
    // diagnostic line.
    if (!url) co_return fail("ice stun url: " + url.error().text);
    wanted.push_back({std::move(*url), "", ""});
    urls.push_back(req.stun_url);
  }
  for (const TurnServerEntry& t : req.turn_servers) {
    auto skip = [&](const std::string& why) {
      // The URL may come from the signaling server's TURN settings.
      diag::line("[turn] ignoring bad TURN url " + clean_peer_text(t.url) + ": " + clean_peer_text(why));
    };
    auto url = parse_ice_url(t.url);
    if (!url) {
      skip(url.error().text);
      continue;
    }
    if (url->kind == IceServer::Kind::Stun) {
      skip("not a TURN url");
      continue;
    }
    wanted.push_back({std::move(*url), t.username, t.credential});
    urls.push_back(t.url);
  }
  std::vector<Result<IceServer>> resolved =
      co_await resolve_ice_servers(std::move(wanted), req.timings.resolve_wait, req.lookup_host);
  size_t turn_accepted = 0;
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (!resolved[i]) {
      // The STUN request, when there is one, was pushed first, so only index 0 can be it.
      const bool stun = i == 0 && !req.stun_url.empty();
      diag::line(std::string(stun ? "[ice] leaving out STUN server " : "[turn] leaving out TURN server ") +
                 clean_peer_text(urls[i]) + ": " + clean_peer_text(resolved[i].error().text) +
                 (stun ? " (no server-reflexive candidates)" : " (no relay candidates from it)"));
      continue;
    }
    if (resolved[i]->kind != IceServer::Kind::Stun) ++turn_accepted;
    cfg.servers.push_back(std::move(*resolved[i]));
  }
  // Relay-only gathering needs a TURN server to gather from, so the wish is dropped when none
  // resolved. With two TURN entries, one resolved is enough to keep it.
  cfg.relay_only = req.relay_candidates_only && turn_accepted > 0;
  co_return cfg;
}

// Empty when the address or port is absent, or when the address is not a literal IP; make_address
// looks up no names.
std::optional<udp::endpoint> related_endpoint(const Candidate& c) {
  if (!c.related_address || !c.related_port) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(*c.related_address, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, *c.related_port);
}

// Holds references to the request, the settings and the inbox, so all three must outlive run_ice;
// ice_connect keeps them in its own frame while it awaits.
struct IceAttempt {
  const IceConnectRequest& req;
  const IceEnvSettings& env;
  SharedIceAgent agent;
  signal::SignalSender sender;
  SharedCandidateCounts local_counts;
  IceCredentials credentials;
  PumpInbox& inbox;
};

void write_no_connectivity_line(const IceAttempt& a, const CandidateCounts& remote, rt::Clock::duration elapsed) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(elapsed).count());
  diag::line(std::string("[ice] no connectivity after ") + secs + "s — local " + a.local_counts->text() + " | peer " +
             remote.text() + (a.local_counts->host.load() == 0 ? std::string(kNoHostCandidatesText) : std::string()));
}

// The order of the messages matters: the offer, which reveals the SAS key, leaves only once the
// peer's commitment is held, so the peer cannot fit its key to ours. The result is an IceLink, a
// RelayLink or an error.
rt::Task<Result<NatConnection>> run_ice(IceAttempt& a) {
  const IceConnectRequest& req = a.req;
  const SetupTimings& t = req.timings;
  auto ex = co_await boost::asio::this_coro::executor;

  VORNA_CO_TRY_ASSIGN(transport::SasKeyPair keys, transport::sas_x25519_keygen());
  const core::SasCommitment commit = core::sas_commit(req.local_fingerprint, keys.public_key);
  const auto announcement = detail::announcement_of(req.sas_phase);
  VORNA_CO_CHECK(signal::send_sas_commit(a.sender, commit, announcement));

  SasCommitBytes peer_commit{};
  // The phase may already bring the peer's commitment; then nothing is awaited from the inbox.
  if (req.sas_phase && req.sas_phase->peer_commit) {
    peer_commit = *req.sas_phase->peer_commit;
  } else {
    // Each tick without an answer sends the same commitment again. The deadline is looked at only
    // after a tick, so the wait can overrun: with a tick of 2 s and a limit of 5 s, it fails at
    // about 6 s.
    const auto deadline = rt::deadline_after(t.commit_wait);
    for (;;) {
      // Two layers of emptiness: got is empty when the tick passed, *got when the pump dropped its
      // sender.
      auto got = co_await rt::select_timeout(t.tick, a.inbox.commit.recv());
      if (got) {
        if (!*got) co_return fail("connect: signaling closed before SAS commit");
        peer_commit = **got;
        break;
      }
      if (rt::Clock::now() >= deadline) co_return fail("connect: timed out waiting for the peer's SAS commit");
      (void)signal::send_sas_commit(a.sender, commit, announcement);
    }
  }

  signal::Offer own = detail::own_offer(req, keys.public_key);
  own.ufrag = a.credentials.ufrag;
  own.pwd = a.credentials.pwd;
  own.mc_udp_port = req.mc_udp_port;
  own.mc_paths = req.mc_paths;
  VORNA_CO_CHECK(detail::send_own_offer(a.sender, req.answering, own));

  auto offered = co_await rt::select_timeout(t.offer_wait, a.inbox.offer.recv());
  if (!offered) co_return fail("connect: timed out waiting for the peer's offer/answer");
  if (!*offered) co_return fail("connect: signaling closed before offer/answer");
  const signal::Offer peer = std::move(**offered);

  // Uses up keys, so the pair must not be read after this. The connection below is filled only
  // from an offer that passed.
  VORNA_CO_TRY_ASSIGN(detail::PeerFacts facts, detail::verify_peer_offer("connect", peer, peer_commit, req.signal->code(),
                                                                          req.local_fingerprint, std::move(keys)));
  NatConnection c;
  c.peer_fingerprint = std::move(facts.fingerprint);
  c.sas = facts.sas;
  c.peer_identity = std::move(facts.identity);
  c.relay_limited = a.inbox.relay_limited;
  c.peer_mc_udp_port = peer.mc_udp_port;
  c.peer_mc_paths = peer.mc_paths;
  c.peer_require_verify = peer.require_verify;
  c.peer_mobile = peer.mobile;

  auto remote_counts = std::make_shared<CandidateCounts>();
  // Candidates that came before the offer was verified have waited in the inbox queue until now.
  // The detached task ends by itself when the pump drops the queue's sender.
  rt::spawn(ex, remote_candidate_task(std::move(a.inbox.candidates), remote_counts, a.agent)).detach();

  if (auto g = a.agent->gather(); !g) co_return fail("ice gather: " + g.error().text);

  // Subscribed to twice: by the race below, and by the finished link to learn of a later failure.
  IceFailureFlag flag = make_ice_failure_flag();
  a.agent->on_state(ice_failed_handler(flag));
  const auto start = rt::Clock::now();

  std::shared_ptr<IceConnection> conn;
  // When the fallback is forced no checks run and conn stays null, which leads straight to the
  // fallback below.
  if (!a.env.force_relay_fallback) {
    // Named first: g++ 12 destroys a temporary handed to a coroutine inside a co_await twice.
    const IceCredentials peer_credentials{peer.ufrag, peer.pwd};
    auto checks = a.agent->connect(peer_credentials);
    auto failed = detail::flag_set(flag->subscribe());
    // out is empty when the time limit came first. A connection is kept only if the failure flag
    // was not reported set along with it.
    auto out = co_await rt::select_timeout(req.connect_timeout, detail::race(std::move(checks), std::move(failed)));
    // A dial or accept error, the time limit and the failure flag all count as no path.
    if (out && out->first && *out->first && !(out->second && *out->second)) conn = **out->first;
    if (!conn) write_no_connectivity_line(a, *remote_counts, rt::Clock::now() - start);
  }

  // The agent is closed before the fallback is decided, so this happens on the error return as
  // well.
  if (!conn) {
    co_await a.agent->close();
    if (!req.relay_fallback) co_return fail(std::string(kFallbackDisabledText));
    c.relayed = true;
    // The stop sender moves into the link, which keeps the pump feeding datagrams after
    // ice_connect has returned.
    c.link = std::make_shared<RelayLink>(a.sender, std::move(a.inbox.datagrams), std::move(a.inbox.stop));
    co_return c;
  }

  // A relay candidate at either end means the traffic passes through a TURN server, so no direct
  // addresses are reported. relayed is set here as well as in the signaling fallback; via_turn
  // tells the two apart.
  if (auto pair = a.agent->selected_pair()) {
    if (pair->local.type == CandidateType::Relay || pair->remote.type == CandidateType::Relay) {
      c.relayed = true;
      c.via_turn = true;
    } else {
      c.local_addr = pair->local_address;
      c.remote_addr = pair->remote_address;
      c.remote_related_addr = related_endpoint(pair->remote);
    }
  }
  c.link = std::make_shared<IceLink>(std::move(conn), flag->subscribe(), a.agent);
  co_return c;
}

}  // namespace

rt::Task<Result<NatConnection>> ice_connect(IceConnectRequest req) {
  if (req.relay_only) co_return co_await relay_connect(std::move(req));
  const IceEnvSettings env = read_ice_env();

  VORNA_CO_TRY_ASSIGN(IceAgentConfig cfg, co_await agent_config(req, env));
  // The conditional makes a temporary, and binding it to a const reference keeps it alive until
  // the coroutine ends.
  const IceAgentFactory& factory = req.make_agent ? req.make_agent : IceAgentFactory(make_ice_agent);
  auto made = factory(std::move(cfg));
  if (!made) co_return fail("ice agent: " + made.error().text);
  SharedIceAgent agent = std::move(*made);

  const signal::SignalSender sender = req.signal->sender();
  auto local_counts = std::make_shared<CandidateCounts>();
  // Set before run_ice calls gather(), so that no local candidate is found without a handler to
  // send it.
  agent->on_local_candidate(local_candidate_handler(sender, local_counts));
  const IceCredentials credentials = agent->local_credentials();

  // The pump must run before the commitment goes out, so that a quick reply finds its slot.
  // run_ice reads only the inbox, never the session's events.
  auto [feed, inbox] = make_pump_channels(true);
  auto ex = co_await boost::asio::this_coro::executor;
  rt::JoinHandle<void> pump = rt::spawn(ex, ice_signal_pump(req.signal, std::move(feed)));

  // A named attempt: g++ 12 destroys an aggregate handed to a coroutine as a prvalue twice.
  IceAttempt attempt{req, env, std::move(agent), sender, std::move(local_counts), credentials, inbox};
  Result<NatConnection> r = co_await run_ice(attempt);
  // Tests the type of the link and not relayed, which is also true over TURN, where the pump has
  // to end.
  if (r && dynamic_cast<const RelayLink*>(r->link.get())) {
    pump.detach();  // the relay link owns the stop signal now
  } else {
    // Over ICE and on every failure the pump ends; the session is the caller's to read again
    // once it has.
    inbox.stop = {};
    (void)co_await pump.join();
  }
  co_return r;
}

}  // namespace vorna::nat
