#include "vorna/session/tcp_candidates.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/nat/dialable.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/https_endpoints.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::session {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Peer texts shown inside an error are cut to this many characters.
constexpr size_t kShownPeerText = 256;

bool contains(const std::vector<tcp::endpoint>& list, const tcp::endpoint& ep) {
  return std::find(list.begin(), list.end(), ep) != list.end();
}

std::string timed_out_text(const tcp::endpoint& ep) {
  return "https connect " + socket_address_text(ep) + ": no response (timed out)";
}

}  // namespace

rt::Task<CandidateList> collect_https_candidates(std::string_view address_text) {
  CandidateList out;
  std::vector<std::string> pieces;
  std::string_view rest = address_text;
  while (pieces.size() < kMaxAddressEntries) {
    const size_t comma = rest.find(',');
    const std::string_view piece = utf8::trim_space(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (std::string& piece : pieces) {
    auto ep = co_await resolve_https_host(std::move(piece));
    if (!ep) {
      out.last_error = ep.error().text;
      continue;
    }
    if (!nat::is_dialable_addr(ep->address())) {
      out.last_error = "https: refusing to dial non-routable peer address " + socket_address_text(*ep);
      continue;
    }
    if (!contains(out.addrs, *ep)) out.addrs.push_back(*ep);
  }
  co_return out;
}

bool needs_nat64_prefix(const CandidateList& list) {
  return std::any_of(list.addrs.begin(), list.addrs.end(), [](const tcp::endpoint& ep) {
    return ep.address().is_v4() && nat64_eligible(ep.address().to_v4());
  });
}

void add_nat64_candidates(CandidateList& list, const std::optional<Nat64Prefix>& prefix) {
  if (!prefix) return;
  const size_t n = list.addrs.size();
  for (size_t i = 0; i < n; ++i) {
    const tcp::endpoint ep = list.addrs[i];
    if (!ep.address().is_v4() || !nat64_eligible(ep.address().to_v4())) continue;
    tcp::endpoint six = nat64_synthesize(*prefix, ep);
    if (!contains(list.addrs, six)) list.addrs.push_back(six);
  }
}

rt::Task<Result<tcp::endpoint>> probe_https_candidate(tcp::endpoint addr, uint32_t index, HttpsLimits limits) {
  if (index > 0) co_await rt::sleep_for(limits.probe_stagger * index);
  auto ex = co_await asio::this_coro::executor;
  auto connect = [](tcp::endpoint to, asio::any_io_executor on) -> rt::Task<Result<void>> {
    tcp::socket s(on);
    boost::system::error_code ec;
    co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(transport::socket_error(ec));
    s.close(ec);
    co_return Result<void>{};
  };
  auto r = co_await rt::select_timeout(limits.probe_connect, connect(addr, ex));
  if (!r) co_return fail(ErrorKind::TimedOut, timed_out_text(addr));
  if (!*r) co_return fail(r->error().kind, "https connect " + socket_address_text(addr) + ": " + r->error().text);
  co_return addr;
}

bool full_redial_from(std::optional<std::string_view> value) {
  return value && utf8::trim_space(*value) == "1";
}

std::string unreachable_receiver_text(std::string_view address_text, std::string_view last_error) {
  return "https: could not reach the receiver at any advertised address [" +
         core::sanitize_peer_text(address_text, kShownPeerText) +
         "] \u2014 make sure both machines are on the same LAN and the firewall allows vorna (last: " +
         core::sanitize_peer_text(last_error, kShownPeerText) + ")";
}

namespace {

using ProbeResult = Result<tcp::endpoint>;

// A probe as a task of its own: its result, or the text of an exception it ended with, goes to
// the collector.
rt::Task<void> run_probe(tcp::endpoint addr, uint32_t index, HttpsLimits limits, rt::Sender<ProbeResult> out) {
  ProbeResult r = fail("probe did not finish");
  try {
    r = co_await probe_https_candidate(addr, index, limits);
  } catch (const std::exception& e) {
    r = fail(std::string("probe task failed: ") + e.what());
  } catch (...) {
    r = fail("probe task failed");
  }
  co_await out.send(std::move(r));
}

// The first probe to succeed, cancelling the rest then; the last failure text otherwise.
rt::Task<std::optional<tcp::endpoint>> race_probes(const std::vector<tcp::endpoint>& addrs, const HttpsLimits& limits,
                                                    std::string& last_error) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::channel<ProbeResult>(addrs.size());
  std::vector<rt::JoinHandle<void>> probes;
  probes.reserve(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    probes.push_back(rt::spawn(ex, run_probe(addrs[i], static_cast<uint32_t>(i), limits, tx)));
  }
  tx.reset();
  for (size_t done = 0; done < addrs.size(); ++done) {
    auto r = co_await rx.recv();
    if (!r) break;
    if (*r) co_return **r;  // the handles abort the other probes
    last_error = r->error().text;
  }
  co_return std::nullopt;
}

}  // namespace

rt::Task<Result<HttpsDialed>> dial_https_candidates(std::string address_text, HttpsDialParams params,
                                                    HttpsLimits limits, Nat64PrefixCache* nat64,
                                                    std::optional<bool> full_redial) {
  CandidateList list = co_await collect_https_candidates(address_text);
  // The prefix is looked up only when a candidate could get a counterpart: on a network without
  // a resolver the lookup waits out the resolver's own time limits, and a LAN of private
  // addresses must not pay that.
  if (needs_nat64_prefix(list)) {
    Nat64PrefixCache& cell = nat64 ? *nat64 : Nat64PrefixCache::process();
    add_nat64_candidates(list, co_await cell.prefix());
  }
  if (list.addrs.empty()) co_return fail(unreachable_receiver_text(address_text, list.last_error));

  const auto winner = co_await race_probes(list.addrs, limits, list.last_error);
  bool redial = false;
  if (full_redial) {
    redial = *full_redial;
  } else if (const auto v = env_text("VORNA_HTTPS_FULL_REDIAL")) {
    redial = full_redial_from(std::string_view(*v));
  }
  if (!winner && !redial) co_return fail(unreachable_receiver_text(address_text, list.last_error));

  std::vector<tcp::endpoint> order;
  if (winner) order.push_back(*winner);
  for (const auto& a : list.addrs)
    if (!winner || a != *winner) order.push_back(a);

  for (const tcp::endpoint& addr : order) {
    auto dial = transport::https_connect(params.interfaces, addr, params.cert, params.peer_fingerprint, params.token,
                                         false, limits.lanes);
    auto r = co_await rt::select_timeout(limits.lanes_dial, std::move(dial));
    if (!r) {
      list.last_error = timed_out_text(addr);
      continue;
    }
    if (!*r) {
      list.last_error = r->error().text;
      continue;
    }
    co_return HttpsDialed{std::move(**r), addr};
  }
  co_return fail(unreachable_receiver_text(address_text, list.last_error));
}

}  // namespace vorna::session
