#include "vorna/session/establish.hpp"

#include <algorithm>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/nat/lan_discovery.hpp"
#include "vorna/session/room.hpp"

namespace vorna::session {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string addr_list(std::span<const boost::asio::ip::address> addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + addrs[i].to_string();
  return out + "]";
}

// The QUIC road: join, then one QUIC attempt with the given options.
rt::Task<Result<SessionLink>> quic_road(const EstablishEnv& env, const SessionParams& params, SessionOptions options) {
  RoomJoiner join = env.walk.join;
  if (!join) {
    join = [&params, &env](std::string room) {
      return wait_for_peer_join(params.signal_url, std::move(room), params.options, params.role, env.walk.limits.room);
    };
  }
  auto joining = join(params.room_code);
  auto joined = co_await std::move(joining);
  if (!joined) co_return tl::unexpected(joined.error());
  if (!env.walk.quic_ice) co_return fail("quic: no connection road is wired");
  auto session = joined->session;
  QuicPhaseCall call{std::move(*joined), std::move(options), params.identity, PhaseContext{}, params.role};
  auto attempt = flushed_on_failure(std::move(session), env.walk.quic_ice(std::move(call)));
  co_return co_await std::move(attempt);
}

// Bonded interfaces of an HTTPS sender, with their diagnostic lines.
Result<std::vector<InterfaceBinding>> resolve_bonding(const EstablishEnv& env, const SessionParams& params) {
  const auto& o = params.options;
  if (params.role != kRoleSender || !o.vizezaradare) return std::vector<InterfaceBinding>{};
  std::vector<InterfaceBinding> b = env.interfaces ? env.interfaces(o.bond_addrs) : std::vector<InterfaceBinding>{};
  if (!o.bond_addrs.empty() && b.empty())
    return fail("vizezaradare: none of the requested interfaces " + addr_list(o.bond_addrs) +
                " are usable local addresses right now \u2014 run `vorna interfaces` to see what's available");
  if (b.size() >= 2)
    diag::line("[vizezaradare] bonding " + std::to_string(b.size()) + " interfaces: " + format_interface_list(b));
  else
    diag::line("[vizezaradare] only " + std::to_string(b.size()) +
               " usable interface(s) resolved \u2014 bonding needs \u22652 separate links to help; continuing on the "
               "available one(s)");
  return b;
}

rt::Task<Result<SessionLink>> choose_road(const EstablishEnv& env, const SessionParams& params,
                                          std::optional<Phase> start, SecurityPolicy& policy) {
  const SessionOptions& o = params.options;
  if (o.lan_mode) {
    auto limit = o.peer_wait.value_or(env.walk.limits.establish.lan_peer_wait);
    auto task = env.lan ? env.lan(limit, params.room_code, params.identity, params.role)
                        : lan_road(limit, params.room_code, params.identity, params.role);
    auto r = co_await std::move(task);
    if (!r) co_return fail(pq_advice_for_lan_error(r.error().text, policy.effective_pq_mode()));
    co_return r;
  }
  uint8_t transport = o.transport;
  if (transport == kTransportAuto && o.vizezaradare) {
    diag::line(kVizezaradareAutoLine);
    transport = kTransportQuic;
  }
  if (transport == kTransportQuic) {
    auto task = quic_road(env, params, o);
    co_return co_await std::move(task);
  }
  if (transport == kTransportAuto && o.relay_only) {
    SessionOptions relay = o;
    relay.relay_only = true;
    relay.no_relay_fallback = false;
    auto task = quic_road(env, params, std::move(relay));
    co_return co_await std::move(task);
  }
  PhasePlan plan;
  plan.ladder = ladder_for(o);
  if (transport == kTransportAuto) {
    auto value = env.auto_budget_env ? env.auto_budget_env() : env_get("VORNA_AUTO_HTTPS_BUDGET_MS");
    plan.label = "auto";
    plan.https_budget = auto_https_budget(value, env.walk.limits.establish.auto_https_budget);
  } else {
    if (o.turn_relay_only) co_return fail(std::string(kHttpsTurnRelayOnlyText));
    auto bonds = resolve_bonding(env, params);
    if (!bonds) co_return tl::unexpected(bonds.error());
    plan.label = "https";
    plan.bond_interfaces = std::move(*bonds);
    plan.https_budget = env.walk.limits.establish.https_budget;
  }
  auto walk = negotiate_transport_phase(env.walk, params, std::move(plan), start);
  co_return co_await std::move(walk);
}

}  // namespace

Ladder ladder_for(const SessionOptions& o) {
  if (o.transport == kTransportHttps) {
    if (o.turn_relay_only) return {};
    if (o.relay_only) return {Phase::HttpsRelay, Phase::Relay};
    if (o.no_relay_fallback) return {Phase::Https};
    return {Phase::Https, Phase::HttpsRelay, Phase::Relay};
  }
  if (o.turn_relay_only) return {Phase::Ice};
  if (o.relay_only) return {};
  if (o.no_relay_fallback) return {Phase::Ice, Phase::Https};
  return {Phase::Ice, Phase::Https, Phase::HttpsRelay, Phase::Relay};
}

bool quic_only_road(const SessionOptions& o) {
  if (o.lan_mode || o.transport == kTransportQuic) return true;
  return o.transport == kTransportAuto && (o.relay_only || o.vizezaradare || o.turn_relay_only);
}

std::optional<std::chrono::milliseconds> auto_https_budget(const std::optional<std::string>& value,
                                                           std::chrono::milliseconds def) {
  if (!value || !utf8::valid(*value)) return def;
  const std::optional<uint64_t> parsed = env_u64(*value);
  if (!parsed) return def;
  const uint64_t n = *parsed;
  if (n == 0) return std::nullopt;
  if (n > static_cast<uint64_t>(std::chrono::milliseconds::max().count())) return def;
  return std::chrono::milliseconds(static_cast<int64_t>(n));
}

std::string format_interface_list(std::span<const InterfaceBinding> bindings) {
  std::string out;
  for (size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    if (i) out += ", ";
    out += b.addr.to_string() + " [" + (b.name.empty() ? std::string("?") : b.name);
    if (b.index) out += " if#" + std::to_string(*b.index);
    out += "]";
  }
  return out;
}

std::string pq_advice_for_lan_error(std::string_view error, uint8_t mode) {
  if (ascii_lower(error).find("nokxgroupsincommon") == std::string::npos ||
      error.find("post-quantum mismatch") != std::string_view::npos)
    return std::string(error);
  std::string_view advice;
  if (mode == core::pq::kRequire) advice = kPqAdviceRequire;
  else if (mode == core::pq::kOff) advice = kPqAdviceOff;
  else return std::string(error);
  return std::string(advice) + " (" + std::string(error) + ")";
}

rt::Task<Result<SessionLink>> establish_session(EstablishEnv env, SessionParams params,
                                                std::optional<LastPathHint> hint) {
  SecurityPolicy& policy = env.policy ? *env.policy : SecurityPolicy::process();
  PqHold hold = PqHold::acquire(policy);  // released when this frame ends or is dropped
  std::optional<Phase> start;
  if (hint) start = start_phase_for(*hint);
  auto road = choose_road(env, params, start, policy);
  auto r = co_await std::move(road);
  if (r && env.ledger) env.ledger(*r, params.role == kRoleSender ? "sender" : "receiver");
  co_return r;
}

rt::Task<Result<SessionLink>> connect_session(EstablishEnv env, SessionParams params) {
  auto task = establish_session(std::move(env), std::move(params), std::nullopt);
  co_return co_await std::move(task);
}

rt::Task<Result<SessionLink>> lan_road(std::chrono::milliseconds limit, std::string code, TlsIdentity identity,
                                       uint8_t role) {
  if (!identity) co_return fail("lan: no TLS identity");
  auto task = nat::lan_discovery(limit, std::move(code), *identity, role == kRoleReceiver);
  auto lan = co_await std::move(task);
  if (!lan) co_return tl::unexpected(lan.error());
  SessionLink link;
  link.peer_fingerprint = lan->peer_fingerprint;
  link.sas = lan->sas_code;
  link.conn = lan->conn;
  link.role = role;
  link.transport = kLinkQuic;
  link.native_ipv6 = lan->ipv6 ? kNativeIpv6Yes : kNativeIpv6No;
  link.pq_hold = PqHold::acquire();
  link.pq_mode = link.pq_hold.mode();
  co_return link;
}

}  // namespace vorna::session
