#include "vorna/session/subflow.hpp"

#include <boost/asio/this_coro.hpp>

#include "quic_race.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/nat/link_quic.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/quic_config.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::session {
namespace {

using boost::asio::ip::udp;

transport::PathResources path_of(const std::shared_ptr<transport::QuicEndpoint>& ep) {
  return transport::PathResources{ep, ep->socket(), std::nullopt, nullptr};
}

bool same_family(const boost::asio::ip::address& a, const udp::endpoint& target) {
  return a.is_v4() == target.address().is_v4();
}

// A dial from the endpoint and its handshake, within the deadline.
rt::Task<std::optional<std::shared_ptr<transport::QuicConnection>>> dial_within(
    std::shared_ptr<transport::QuicEndpoint> ep, transport::QuicClientConfig cfg, udp::endpoint target,
    rt::Clock::time_point deadline) {
  auto dialled = co_await rt::select_until(deadline, ep->dial(cfg, target, kQuicServerName));
  if (!dialled || !*dialled) co_return std::nullopt;
  co_return std::move(**dialled);
}

rt::Task<void> upgrade_dial(SubflowDialPlan plan) {
  const auto deadline = rt::deadline_after(plan.window);
  auto ex = co_await boost::asio::this_coro::executor;
  auto ep = transport::quic_endpoint(ex, std::nullopt);
  if (!ep) co_return;
  auto cfg = udp_quic_client_config(plan.identity, plan.peer_fingerprint);
  if (!cfg) co_return;
  auto conn = co_await dial_within(*ep, std::move(*cfg), plan.target, deadline);
  if (!conn) co_return;
  plan.bonded->admit_subflow(std::move(*conn), path_of(*ep), std::string(kDirectUpgradeLabel));
  diag::line(kUpgradeBondedLine);
}

rt::Task<void> report_dial(rt::Task<std::optional<DialedSubflow>> dial, rt::Sender<std::optional<DialedSubflow>> out) {
  auto r = co_await std::move(dial);
  co_await out.send(std::move(r));
}

rt::Task<void> bonded_dials(SubflowDialPlan plan) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<std::optional<DialedSubflow>>();
  // The dials' set: dropping it (when subflow 0 closes) cancels what still runs.
  std::vector<rt::JoinHandle<void>> dials;
  for (const auto& b : plan.bindings) {
    if (dials.size() >= plan.count) break;
    if (!same_family(b.address, plan.target)) continue;
    auto dial = dial_bound_subflow(plan.identity, plan.peer_fingerprint, b, plan.target, plan.window);
    dials.push_back(rt::spawn(ex, report_dial(std::move(dial), tx)));
  }
  tx.reset();
  size_t admitted = 0;
  // A dial that ends abnormally sends nothing; the channel still ends once every dial has.
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) break;
    if (!*got) continue;
    DialedSubflow s = std::move(**got);
    plan.bonded->admit_subflow(std::move(s.connection), path_of(s.endpoint), std::move(s.label));
    ++admitted;
  }
  if (admitted != 0) diag::line(bonded_count_line(admitted, true));
}

rt::Task<void> accept_within(SubflowAcceptPlan plan) {
  const auto deadline = rt::deadline_after(plan.window);
  std::vector<std::shared_ptr<transport::QuicConnection>> accepted;
  while (accepted.size() < plan.limit) {
    if (rt::Clock::now() >= deadline) break;
    auto incoming = co_await rt::select_until(deadline, plan.endpoint->accept());
    if (!incoming || !*incoming) break;
    std::shared_ptr<transport::QuicConnection> conn = std::move(*incoming);
    auto done = co_await rt::select_until(deadline, conn->established());
    if (done && *done) accepted.push_back(std::move(conn));
  }
  plan.endpoint->close();
  for (auto& c : accepted) plan.bonded->admit_subflow(std::move(c), path_of(plan.endpoint), std::string());
  if (accepted.empty()) co_return;
  diag::line(plan.direct_upgrade ? std::string(kUpgradeAcceptedLine) : bonded_count_line(accepted.size(), false));
}

}  // namespace

std::string bonded_count_line(size_t n, bool dialer) {
  return "[vizezaradare] QUIC bonded " + std::to_string(n) + " extra subflow(s) (" + (dialer ? "dialer" : "listener") + ")";
}

rt::Task<void> watch_ice_link(std::shared_ptr<nat::PacketSocket> socket, std::shared_ptr<transport::QuicConnection> conn) {
  const bool link_ended = co_await detail::unless_closed(socket->wait_closed(), conn);
  if (link_ended) conn->close(0, nat::kLinkClosedText);
}

rt::Task<void> dial_extra_subflows(SubflowDialPlan plan) {
  auto subflow0 = plan.subflow0;
  auto work = plan.direct_upgrade ? upgrade_dial(std::move(plan)) : bonded_dials(std::move(plan));
  (void)co_await detail::unless_closed(std::move(work), std::move(subflow0));
}

rt::Task<std::optional<DialedSubflow>> dial_bound_subflow(transport::SessionCert identity, std::string peer_fingerprint,
                                                          transport::BondedInterface binding, udp::endpoint target,
                                                          std::chrono::milliseconds window) {
  const auto deadline = rt::deadline_after(window);
  auto ex = co_await boost::asio::this_coro::executor;
  auto ep = transport::quic_endpoint(ex, binding);
  if (!ep) co_return std::nullopt;
  auto cfg = udp_quic_client_config(identity, peer_fingerprint);
  if (!cfg) co_return std::nullopt;
  auto conn = co_await dial_within(*ep, std::move(*cfg), target, deadline);
  if (!conn) co_return std::nullopt;
  co_return DialedSubflow{std::move(*ep), std::move(*conn), binding.label()};
}

rt::Task<void> accept_extra_subflows(SubflowAcceptPlan plan) {
  auto subflow0 = plan.subflow0;
  auto endpoint = plan.endpoint;
  const bool finished = co_await detail::unless_closed(accept_within(std::move(plan)), std::move(subflow0));
  if (!finished) endpoint->close();
}

}  // namespace vorna::session
