/*
 * Runs a speed test between the two ends of a session and builds its view. Starting a run notes
 * the engine's count of started tests, sends the ask and spawns a lookup of addresses and places.
 * Each later update compares the engine's counters with that baseline, so it must follow a start,
 * and returns nothing once the run is closed. The lookup task writes into text slots that the
 * update reads as copies, so places can appear while the test is already on screen.
 */
#include "vorna/app/screens/peer_speedtest.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "vorna/account/tokens.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/speedtest.hpp"
#include "vorna/app/state.hpp"
#include "vorna/http/client.hpp"
#include "vorna/http/text.hpp"
#include "vorna/speedtest/http.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::app {

namespace {

constexpr std::chrono::seconds kLookupTimeout{6};
constexpr std::chrono::seconds kPeerStartWait{6};

bool connected(const AppState& app) {
  return app.session->copy().phase == 2;
}

// A nonzero batch_hidden is taken as the sign of a running test; without a progress handle there
// is none.
bool test_running(const transfer::ProgressHandle& p) { return p && p->batch_hidden.load() != 0; }

// The running connection's smoothed round-trip time, none before the first sample or over
// TLS-over-TCP lanes.
std::optional<double> link_rtt_ms(const AppState& app) {
  // The handle is taken out first, so the stats are read outside the session's callback.
  auto quic = app.session->with([](SessionShared& s) { return s.link_handle; });
  if (!quic) return std::nullopt;
  const auto rtt = quic->stats().smoothed_rtt;
  if (rtt <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(rtt).count();
}

}  // namespace

PeerSpeedTestButton peer_speedtest_button(const AppState& app, bool running) {
  PeerSpeedTestButton b;
  const Page page = session_side(app);
  // The button shows only on the page that matches the session's side, so switching to the other
  // page hides it.
  if (!running || (app.page != Page::Send && app.page != Page::Receive) || page != app.page) return b;
  b.shown = true;
  b.hover = tr("client.speedtest_tip");
  const bool idle = connected(app) && !test_running(app.progress);
  if (page == Page::Receive) {
    // Not while files are asked for.
    b.enabled = idle && !a_file_marked_requested(app);
    return b;
  }
  const bool supported = app.progress && app.progress->invite_accepted.load() != 0;
  // Only this side depends on invite_accepted. When connected without it, the button stays visible
  // but disabled, and the hover text gives the reason.
  b.enabled = idle && supported;
  if (connected(app) && !supported) b.hover = tr("speedtest.peer_old");
  return b;
}

std::optional<std::string> lookup_address(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return speedtest::canonical_ip_text(*text);
}

void start_peer_speed_test(AppState& app) {
  if (!app.progress) return;
  PeerSpeedTest t;
  // Read before the ask goes out: the engine may start the test before this thread reads on.
  t.baseline = app.progress->speedtest_started.load();
  // The receiving side asks through a file request whose only entry is the largest uint64_t value;
  // the other side sets a flag in the shared progress.
  if (session_side(app) == Page::Receive) {
    if (app.runners)
      if (auto r = app.runners->receive()) (void)r->request_files({std::numeric_limits<uint64_t>::max()});
  } else {
    app.progress->speedtest_request = 1;
  }
  const SessionShared s = app.session->copy();
  std::optional<boost::asio::ip::address> far_end;
  if (s.link_handle) far_end = s.link_handle->remote_address().address();
  t.peer_address = session_peer_address(s.lan, s.relayed, far_end, app.progress->peer_ip());
  t.started_at = app.now();
  // Must come before the spawn: the task reads this slot first and skips the echo server when it
  // is already filled.
  if (auto mine = lookup_address(app.progress->public_ip())) t.my_address->with([&](auto& v) { v = mine; });
  if (app.runtime)
    rt::spawn(app.runtime->executor(), lookup_public_ip_geo(check_signal_url(app.settings.signal), t.peer_address,
                                                            t.my_address, t.my_place, t.peer_place, speedtest_echo_url()))
        .detach();
  // Moved only now, because the spawn above still reads the address and the slots from t.
  app.speedtest_run = std::move(t);
}

std::optional<std::string> session_peer_address(bool lan, bool relayed, std::optional<boost::asio::ip::address> far_end,
                                                const std::optional<std::string>& reported) {
  // Off the LAN the reported address counts. On the LAN it is the link's own far end, unless a
  // relay sits there instead of the peer.
  if (!lan) return lookup_address(reported);
  if (relayed || !far_end) return std::nullopt;
  // An IPv4 address mapped into IPv6 is turned back, so that it reads as plain IPv4.
  if (far_end->is_v6() && far_end->to_v6().is_v4_mapped())
    far_end = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, far_end->to_v6());
  return far_end->to_string();
}

std::string endpoint_text(const std::optional<std::string>& address, const std::optional<std::string>& place) {
  if (!address) return "\u2014";
  return place ? *address + "  \u00B7 " + *place : *address;
}

std::optional<PeerSpeedTestView> peer_speedtest_update(AppState& app) {
  if (!app.speedtest_run) return std::nullopt;
  PeerSpeedTest& t = *app.speedtest_run;
  PeerSpeedTestView v;
  const transfer::ProgressHandle& p = app.progress;
  v.running = test_running(p);
  const bool started = p && p->speedtest_started.load() > t.baseline;
  // With a baseline of 2, only a finished count of 3 or more belongs to this run. The result is
  // taken once, so later changes of the engine's rate leave the average alone; a negative rate
  // becomes 0.
  if (!t.done && p && p->speedtest_finished.load() > t.baseline) {
    t.done = true;
    t.average = static_cast<double>(std::max<int64_t>(p->speedtest_rate.load(), 0));
  }
  v.done = t.done;
  v.rate = t.done ? t.average : v.running ? app.live_rate.rate : 0;
  // Not latched: if the test starts after the wait has passed, the next update clears it.
  v.too_old = !t.done && !started && app.now() - t.started_at > kPeerStartWait;
  v.host_is_me = session_side(app) == Page::Send;
  const std::string me = endpoint_text(t.my_address->copy(), t.my_place->copy());
  const std::string peer = endpoint_text(t.peer_address, t.peer_place->copy());
  v.host = v.host_is_me ? me : peer;
  v.client = v.host_is_me ? peer : me;
  v.rtt_ms = link_rtt_ms(app);
  // Keeps the updates coming for as long as the run is open, even after the result, so places
  // found late still show.
  if (app.repaint) app.repaint->request_after(std::chrono::milliseconds(100));
  return v;
}

void close_peer_speed_test(AppState& app) {
  if (!app.speedtest_run) return;
  // Closing a finished result must not stop anything, so done is checked before the run is
  // dropped.
  if (!app.speedtest_run->done && test_running(app.progress)) app.progress->speedtest_stop = 1;
  app.speedtest_run.reset();
}

std::optional<std::string> place_text(std::string_view json) {
  // Parsing without exceptions: malformed text gives a discarded value, which is not an object and
  // so ends in nullopt.
  const nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto country = j.find("country");
  if (country == j.end() || !country->is_string()) return std::nullopt;
  auto city = j.find("city");
  // City "Oslo" with country "NO" gives "Oslo, NO"; without a city it is "NO", and without a
  // country there is no text at all.
  if (city != j.end() && city->is_string()) return city->get<std::string>() + ", " + country->get<std::string>();
  return country->get<std::string>();
}

namespace {

rt::Task<std::optional<std::string>> lookup_geo(std::string address, std::optional<std::string> base,
                                                TokenSource token_source) {
  if (!base) co_return std::nullopt;
  const std::string url = *base + "/geo?ip=" + address;
  // The token goes only where the signaling check trusted the server, and never in clear text
  // off this machine.
  if (!http::check_bearer_url(url)) co_return std::nullopt;
  Result<std::string> token = fail("no token");
  if (token_source) token = co_await token_source();
  else token = co_await account::access_token();
  if (!token) co_return std::nullopt;
  http::ClientOptions o;
  o.connect_timeout = o.request_timeout = kLookupTimeout;
  auto client = http::Client::create(o);
  if (!client) co_return std::nullopt;
  http::Request req(http::Method::Get, url, {{"Authorization", "Bearer " + *token}});
  auto r = co_await client->send(std::move(req));
  if (!r || r->body_error) co_return std::nullopt;
  co_return place_text(r->body);
}

}  // namespace

rt::Task<void> lookup_public_ip_geo(std::optional<std::string> http_base, std::optional<std::string> peer_address,
                                    TextSlot my_address, TextSlot my_place, TextSlot peer_place, std::string echo_url,
                                    TokenSource token) {
  std::optional<std::string> mine = my_address->copy();
  if (!mine) {
    if (auto made = speedtest::http_client_getters()(kLookupTimeout))
      mine = co_await speedtest::lookup_public_address(*made, echo_url);
    // Stored before the slower place lookup, so the address can show on its own first. A failed
    // lookup leaves its slot untouched and does not hold back the peer's.
    if (mine) my_address->with([&](auto& v) { v = mine; });
  }
  if (mine)
    if (auto place = co_await lookup_geo(*mine, http_base, token)) my_place->with([&](auto& v) { v = place; });
  if (peer_address)
    if (auto place = co_await lookup_geo(*peer_address, http_base, token)) peer_place->with([&](auto& v) { v = place; });
}

}  // namespace vorna::app
