/*
 * Carries one speed test from the server's information document to a finished report.
 * run_speedtest_task resets the shared live state, awaits run_speedtest and publishes the outcome;
 * run_speedtest wraps run_speedtest_body so that the spawned address lookup can be ended after the
 * body returns. The body picks the first endpoint that answers, stores it as a TLS or QUIC plane,
 * and hands that plane to the ping and then to the download and upload phases. Live state is
 * written under its mutex, and a shared atomic flag, checked between steps and passed into the
 * waits, stops the run.
 */
#include "vorna/speedtest/run.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "bounded.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/speedtest/info.hpp"
#include "vorna/speedtest/links.hpp"
#include "vorna/speedtest/phase.hpp"
#include "vorna/speedtest/planes.hpp"
#include "vorna/transport/lanes/speedtest_tls.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::speedtest {

using detail::bounded;
using detail::Ended;
using detail::race_cancel;
namespace ip = boost::asio::ip;

namespace {

// The text must stay exactly kCancelled: run_speedtest_task compares it to tell a stopped run from
// a failed one.
tl::unexpected<Error> cancelled() { return fail(ErrorKind::Interrupted, std::string(kCancelled)); }

// A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge unsigned
// number.
uint64_t unix_millis_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? uint64_t(ms) : 0;
}

// Goes through fractional seconds, so parts of a millisecond survive: 3250 microseconds give 3.25.
double millis(rt::Clock::duration d) { return std::chrono::duration<double>(d).count() * 1000; }

// The endpoint probe of the TLS plane: a pinned handshake that is closed at once.
rt::Task<Result<void>> probe_tls(ip::tcp::endpoint server, std::optional<transport::BondedInterface> bind,
                                 std::string pin, std::string sni) {
  auto sock = co_await transport::bind_and_connect_socket(server, std::move(bind));
  if (!sock) co_return tl::unexpected(std::move(sock).error().context("connect"));
  boost::system::error_code ignored;
  // A socket that refuses the option is still good enough for a probe, so the error is dropped.
  sock->set_option(ip::tcp::no_delay(true), ignored);
  VORNA_CO_TRY_ASSIGN(auto tls, co_await transport::tls_connect(std::move(*sock), std::move(pin),
                                                                std::string(kTlsPlaneAlpn), std::move(sni)));
  (void)tls;  // it only proves the endpoint
  co_return Result<void>{};
}

// The reader is taken by value: the coroutine frame then shares ownership and keeps the stream
// alive while the read is suspended.
rt::Task<Result<uint8_t>> read_one(std::shared_ptr<rt::AsyncRead> in) {
  uint8_t b = 0;
  VORNA_CO_CHECK(co_await rt::read_exact(*in, std::span<uint8_t>(&b, 1)));
  co_return b;
}

// Up to three rounds, each a fresh TLS stream whose status byte is timed from the header flush.
rt::Task<std::optional<double>> ping_tls(const TlsPlane& p, const std::atomic<bool>& cancel, SpeedtestLimits limits) {
  std::optional<double> best;
  const std::optional<transport::BondedInterface> bind = p.links.empty() ? std::nullopt : p.links[0].iface;
  for (int round = 0; round < 3 && !cancel.load(); ++round) {
    auto s = co_await open_tls_stream(p.server, p.pin, p.server_name, "ping", 0, bind, cancel, limits);
    // A failed round uses up one of the three and is not fatal; if all fail, the result is empty.
    if (!s) continue;
    auto b = co_await bounded(read_one(s->tls), cancel, rt::deadline_after(limits.ping), "ping: timeout");
    if (!b) continue;
    // Counting from header_at keeps the connection set-up and the TLS handshake out of the figure.
    const double ms = millis(rt::Clock::now() - s->header_at);
    // The smallest sample wins: rounds of 12, 9 and 15 ms give 9.
    best = best ? std::min(*best, ms) : ms;
  }
  co_return best;
}

// Fresh connections; up to three streams on the first, each timed from its opening to the
// status byte; the connection's round-trip estimate when no round gave a sample.
rt::Task<std::optional<double>> ping_quic(const QuicPlane& p, const std::atomic<bool>& cancel, SpeedtestLimits limits) {
  auto links = co_await connect_quic_links(p.server, *p.config, p.links, cancel, limits);
  // A ping that cannot connect yields no figure instead of an error, so the run goes on without
  // one.
  if (!links) co_return std::nullopt;
  auto conn = links->conns.front().conn;
  std::optional<double> best;
  for (int round = 0; round < 3 && !cancel.load(); ++round) {
    const auto t0 = rt::Clock::now();
    auto s = co_await open_quic_stream(conn, "ping", 0, cancel, limits);
    if (!s) continue;
    // The deadline counts from t0, so time spent opening the stream is taken off the wait for the
    // byte.
    auto b = co_await bounded(read_one(s->recv), cancel, t0 + limits.ping, "ping: timeout");
    if (!b) continue;
    const double ms = millis(rt::Clock::now() - t0);
    best = best ? std::min(*best, ms) : ms;
  }
  // Read while the connection is still open, before close_all below.
  if (!best) best = std::chrono::duration<double>(conn->stats().smoothed_rtt).count() * 1000;
  links->close_all();
  co_return best;
}

// Owns the client and the URL by value, because the spawned task can still be running when the
// body's locals are gone.
rt::Task<std::optional<std::string>> lookup_task(std::shared_ptr<HttpGetter> client, std::string url) {
  co_return co_await lookup_public_address(std::move(client), std::move(url));
}

}  // namespace

namespace {

using LookupHandle = std::optional<rt::JoinHandle<std::optional<std::string>>>;

// The lookup handle belongs to the caller, so each early return here still leaves it where
// run_speedtest can end the task.
rt::Task<Result<SpeedtestReport>> run_speedtest_body(SpeedtestRequest req, LookupHandle& lookup) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::atomic<bool>& cancel = *req.cancel;
  // Zero streams or zero seconds become 1, and larger requests stop at the two maximums.
  const uint64_t asked_streams = std::clamp<uint64_t>(req.streams, 1, kMaxStreams);
  const uint64_t secs = std::clamp<uint64_t>(req.secs, 1, kMaxSecs);
  const std::string base = speedtest_base_url(req.server_url);

  // 2. Server information.
  if (!req.http) co_return fail("http client: no HTTP client");
  auto made = req.http(req.limits.http);
  if (!made) co_return fail("http client: " + made.error().text);
  std::shared_ptr<HttpGetter> client = std::move(*made);
  // The client was made with limits.http; this outer bound ends one second later, so it is the
  // backstop for that limit.
  auto fetched = co_await bounded(client->get(speedtest_info_url(base)), cancel,
                                  rt::deadline_after(req.limits.http + std::chrono::seconds(1)), "timeout");
  // Cancellation is tested before the general failure: with the "speedtest-info: " prefix its text
  // would no longer equal kCancelled, and a stopped run would show as failed.
  if (!fetched && detail::is_cancelled(fetched.error())) co_return cancelled();
  if (!fetched) co_return fail("speedtest-info: " + fetched.error().text);
  if (fetched->status < 200 || fetched->status > 299)
    co_return fail("speedtest-info: HTTP " + std::to_string(fetched->status));
  auto parsed = parse_speedtest_info(fetched->body);
  if (!parsed) co_return fail("speedtest-info: " + parsed.error().text);
  const SpeedtestInfo info = std::move(*parsed);
  if (!info.enabled) co_return fail("this server has no speedtest service");
  if (!info.cert_sha256) co_return fail("speedtest-info: no certificate pin");
  const std::string pin = *info.cert_sha256;
  const std::string server_name = info.name.value_or(base);
  {
    std::lock_guard lk(req.live->m);
    req.live->server = server_name;
  }
  if (cancel.load()) co_return cancelled();
  // The server's view of this device's address counts only when it is an address; otherwise
  // the echo service is asked, beside the rest of the run.
  const std::optional<std::string> server_seen_ip = info.client_ip ? canonical_ip_text(*info.client_ip) : std::nullopt;
  // The handle is filled only when the server gave no usable address; the report step at the end
  // relies on that.
  if (!server_seen_ip) lookup = rt::spawn(ex, lookup_task(client, req.echo_url));

  // 3. Links.
  std::vector<SpeedtestLink> links;
  if (req.vizezaradare) links = interfaces_for_addrs(req.link_addrs);
  // From here on links holds at least one entry, which links[0] in the TLS probe needs.
  if (links.empty()) links.push_back(SpeedtestLink::default_route());

  // 4. Endpoints.
  const auto endpoints = speedtest_endpoints(info, req.tls_plane, force_alt_from_env());
  if (endpoints.empty())
    co_return fail(req.tls_plane ? "server does not offer an HTTPS speedtest plane"
                                 : "server does not offer a QUIC speedtest plane");

  // 5. Endpoint choice: the first that proves itself.
  std::optional<SpeedtestPlane> plane;
  std::string last_error;
  std::shared_ptr<const transport::QuicClientConfig> quic_config;
  if (!req.tls_plane) {
    auto tls = transport::speedtest_tls_config(bytes_of(pin), kQuicPlaneAlpn);
    if (!tls) co_return fail(tls.error().text);
    auto crypto = transport::quic_crypto_from(std::move(tls), {});
    if (!crypto) co_return fail(crypto.error().text);
    // Built once, then shared by each dial in the loop below and by the plane that is chosen.
    quic_config = std::make_shared<const transport::QuicClientConfig>(
        transport::QuicClientConfig{std::move(*crypto), transport::speedtest_transport_config()});
  }
  // Endpoints are tried in the order given. An ordinary failure only records its text and moves
  // on, while a cancellation ends the run at once.
  for (const auto& ep : endpoints) {
    if (cancel.load()) co_return cancelled();
    auto server = co_await resolve_speedtest_server(ep.address, links);
    if (!server) {
      last_error = server.error().text;
      continue;
    }
    if (req.tls_plane) {
      // The probe leaves through the first link only; the other links are judged by address in the
      // count below.
      auto probe = co_await bounded(probe_tls(*server, links[0].iface, pin, ep.server_name), cancel,
                                    rt::deadline_after(req.limits.connect), "connect: timeout");
      if (!probe && detail::is_cancelled(probe.error())) co_return cancelled();
      if (!probe) {
        last_error = probe.error().text;
        continue;
      }
      // Every link that can reach the server carries at least one stream.
      uint64_t reachable = 0;
      for (const auto& l : links) reachable += l.reaches(server->address());
      // With 2 streams asked for and 3 links that reach the server, 3 streams run; with 8 asked
      // for it stays 8. Both operands are capped at kMaxStreams, so the result is too.
      const uint64_t streams = std::max(asked_streams, std::min<uint64_t>(reachable, kMaxStreams));
      plane = TlsPlane{ep.server_name, pin, links, *server, streams};
    } else {
      const ip::udp::endpoint udp(server->address(), server->port());
      auto dial = co_await connect_quic_links(udp, *quic_config, links, cancel, req.limits);
      if (!dial && detail::is_cancelled(dial.error())) co_return cancelled();
      if (!dial) {
        last_error = dial.error().text;
        continue;
      }
      // This dial only proves the endpoint. ping_quic connects again from the links and
      // configuration kept in the plane.
      dial->close_all();
      plane = QuicPlane{links, udp, quic_config};
    }
    break;
  }
  // The endpoint list was not empty, so without a plane last_error holds the text of the last
  // endpoint that failed.
  if (!plane) co_return fail(last_error + " — this network may be blocking the speedtest ports");

  // 6. Ping.
  if (cancel.load()) co_return cancelled();
  set_live_phase(*req.live, SpeedtestPhase::Ping);
  std::optional<double> ping;
  if (auto* tls = std::get_if<TlsPlane>(&*plane))
    ping = co_await ping_tls(*tls, cancel, req.limits);
  else
    ping = co_await ping_quic(std::get<QuicPlane>(*plane), cancel, req.limits);

  // 7. Download and upload.
  if (cancel.load()) co_return cancelled();
  set_live_phase(*req.live, SpeedtestPhase::Download);
  // A failed download returns its error here, before the upload starts and without a report.
  VORNA_CO_TRY_ASSIGN(PhaseResult down, co_await run_speedtest_phase(*plane, secs, false, req.cancel, req.live, req.limits));
  if (cancel.load()) co_return cancelled();
  set_live_phase(*req.live, SpeedtestPhase::Upload);
  VORNA_CO_TRY_ASSIGN(PhaseResult up, co_await run_speedtest_phase(*plane, secs, true, req.cancel, req.live, req.limits));
  // Without this check a run stopped during the upload could still be reported and enter the
  // history.
  if (cancel.load()) co_return cancelled();

  // 8. Report. Per-link rows only for the links a stream really used.
  SpeedtestReport r;
  std::vector<size_t> used;
  for (size_t i = 0; i < links.size(); ++i) {
    // The phase vectors may be shorter than links; an index past their end counts as unused.
    const bool d = i < down.link_used.size() && down.link_used[i];
    const bool u = i < up.link_used.size() && up.link_used[i];
    if (d || u) used.push_back(i);
  }
  // With streams on links 0 and 2 of three, two rows are written; with a single used link the list
  // stays empty, as the totals already say it all.
  if (used.size() >= 2)
    for (size_t i : used)
      r.links.push_back({links[i].label(), i < down.link_rates.size() ? down.link_rates[i] : 0,
                         i < up.link_rates.size() ? up.link_rates[i] : 0});
  if (auto* tls = std::get_if<TlsPlane>(&*plane))
    r.streams = tls->streams;
  else
    r.streams = std::max<uint64_t>(links.size(), 1);
  r.secs = secs;
  r.tls_plane = req.tls_plane;
  // Tells what happened, not what was asked: a request over several links that ended up using one
  // reports false.
  r.vizezaradare = used.size() >= 2;
  r.download_bps = down.rate;
  r.upload_bps = up.rate;
  r.ping_ms = ping;
  r.server = server_name;
  r.client_location = client_location(info);
  r.server_location = info.server_location;
  r.finished_at = unix_millis_now();
  if (server_seen_ip) {
    r.my_ip = server_seen_ip;
  } else if (lookup) {
    // A timeout or a Stop during this wait only leaves my_ip empty; the measured report is still
    // returned.
    auto got = co_await race_cancel(lookup->join(), cancel, rt::deadline_after(req.limits.http + std::chrono::seconds(1)));
    if (got.how == Ended::Done && *got.value) r.my_ip = **got.value;
  }
  co_return r;
}

}  // namespace

// The address lookup that runs beside the run ends with it on every road out, so no request of
// it outlives the run.
rt::Task<Result<SpeedtestReport>> run_speedtest(SpeedtestRequest req) {
  LookupHandle lookup;
  auto r = co_await run_speedtest_body(std::move(req), lookup);
  if (lookup) {
    lookup->abort();
    (void)co_await lookup->join();
  }
  co_return r;
}

// Needs a cancel flag and a live state, both used unchecked; history and repaint may be empty.
rt::Task<void> run_speedtest_task(SpeedtestRequest request, std::shared_ptr<SpeedtestHistory> history,
                                  std::function<void()> repaint) {
  // The flag may still be set from an earlier Stop, which would end this run at its first check.
  request.cancel->store(false);
  // Copied before the request is moved into run_speedtest, since the outcome is written through it
  // afterwards.
  SharedLive live = request.live;
  {
    // All fields are reset under one lock, so a reader never sees the Connecting phase beside the
    // figures of the previous run.
    std::lock_guard lk(live->m);
    live->ping_ms.reset();
    live->download_bps.reset();
    live->upload_bps.reset();
    live->server.clear();
    live->links.clear();
    live->error.reset();
    live->live_bps = 0;
    live->phase = SpeedtestPhase::Connecting;
  }
  auto outcome = co_await run_speedtest(std::move(request));
  {
    std::lock_guard lk(live->m);
    live->live_bps = 0;
    // A stopped run goes back to Idle with no error text; other errors are kept for display with
    // the Failed phase.
    if (!outcome && outcome.error().text == kCancelled) {
      live->phase = SpeedtestPhase::Idle;
    } else if (!outcome) {
      live->error = outcome.error().text;
      live->phase = SpeedtestPhase::Failed;
    } else {
      live->phase = SpeedtestPhase::Done;
      live->ping_ms = outcome->ping_ms;
      live->download_bps = outcome->download_bps;
      live->upload_bps = outcome->upload_bps;
      live->server = outcome->server;
      live->links = outcome->links;
    }
  }
  if (outcome && history) {
    std::lock_guard lk(history->m);
    // Newest first. Stopped and failed runs are not stored, and the live lock has been released
    // before this one is taken.
    history->reports.insert(history->reports.begin(), *outcome);
  }
  // Called after both locks are released, so a callback that reads the live state or the history
  // can take them itself.
  if (repaint) repaint();
}

}  // namespace vorna::speedtest
