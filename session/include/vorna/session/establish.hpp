#pragma once
// Session connect and establishment: from the parameters of one transfer to one authenticated
// link. An establishment is: preparing (post-quantum hold taken) -> exactly one road -> recording
// -> done. The roads, by options: LAN discovery (lan_mode); QUIC over ICE (transport QUIC, or
// auto with bonding); QUIC over the signaling relay (auto with relay only); the auto ladder
// (ice, https, https-relay, relay, cut by the route flags) or the HTTPS ladder, both walked by
// negotiate_transport_phase. The post-quantum hold lasts until the result is returned or the
// establishment is dropped.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/negotiate.hpp"
#include "vorna/session/records.hpp"
#include "vorna/session/security.hpp"

namespace vorna::session {

inline constexpr std::string_view kHttpsTurnRelayOnlyText =
    "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport \u2014 switch the transport setting to "
    "UDP, or pick another connection policy";
inline constexpr std::string_view kVizezaradareAutoLine =
    "[vizezaradare] transport 'auto' can't choose a bonding mode; using QUIC";
inline constexpr std::string_view kPqAdviceRequire =
    "post-quantum mismatch: this side requires post-quantum encryption and the other side did not offer it \u2014 it "
    "is probably switched off there (Settings \u2192 Connection \u2192 Post-quantum encryption)";
inline constexpr std::string_view kPqAdviceOff =
    "post-quantum mismatch: the other side accepts only post-quantum encryption and it is switched off on this side "
    "\u2014 turn it on (Settings \u2192 Connection \u2192 Post-quantum encryption) and connect again";

// LAN discovery: the time limit, the room code, the identity and the role.
using LanRoad = std::function<rt::Task<Result<SessionLink>>(std::chrono::milliseconds, std::string, TlsIdentity,
                                                            uint8_t)>;
// The local interfaces bonding may use for the requested addresses (all usable ones when the
// list is empty).
using InterfaceResolver = std::function<std::vector<InterfaceBinding>(std::span<const boost::asio::ip::address>)>;
// Records a successful connection in the diagnostics ledger (when the ledger is enabled) with
// the role word "sender" or "receiver".
using LedgerHook = std::function<void(const SessionLink&, std::string_view role_word)>;

struct EstablishEnv {
  WalkEnv walk;  // the QUIC and lanes roads, the room join and the time limits
  LanRoad lan;   // empty: nat's LAN discovery
  InterfaceResolver interfaces;
  LedgerHook ledger;  // empty: nothing recorded
  SecurityPolicy* policy = nullptr;  // null: the process's
  // VORNA_AUTO_HTTPS_BUDGET_MS as read at each auto establishment; empty: the environment.
  std::function<std::optional<std::string>()> auto_budget_env;
};

// The ladder for the transport setting and the route flags (auto with relay only, and HTTPS
// with TURN relay only, take none).
Ladder ladder_for(const SessionOptions& options);

// Every road these options can take is QUIC: LAN, the QUIC transport, or auto with relay only,
// bonding or TURN relay only (the choices establish_session makes before any ladder).
bool quic_only_road(const SessionOptions& options);

// VORNA_AUTO_HTTPS_BUDGET_MS: trimmed, one leading "+", decimal milliseconds; 0 is no limit;
// anything unusable gives the default.
std::optional<std::chrono::milliseconds> auto_https_budget(const std::optional<std::string>& value,
                                                           std::chrono::milliseconds def);

// "{addr} [{name}]" or "{addr} [{name} if#{index}]" joined by ", "; a missing name shows "?".
std::string format_interface_list(std::span<const InterfaceBinding> bindings);

// A LAN error turned into post-quantum advice when the key exchange found no common group and
// the published policy is require or off.
std::string pq_advice_for_lan_error(std::string_view error, uint8_t published_mode);

rt::Task<Result<SessionLink>> establish_session(EstablishEnv env, SessionParams params,
                                                std::optional<LastPathHint> hint);
rt::Task<Result<SessionLink>> connect_session(EstablishEnv env, SessionParams params);

// The LAN road of nat, as a link holding its own post-quantum hold.
rt::Task<Result<SessionLink>> lan_road(std::chrono::milliseconds limit, std::string code, TlsIdentity identity,
                                       uint8_t role);

}  // namespace vorna::session
