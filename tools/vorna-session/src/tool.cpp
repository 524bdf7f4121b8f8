#include "vorna/sessiontool/tool.hpp"
#include "vorna/sessiontool/cli.hpp"

#include <cstdio>
#include <iostream>

#include <vorna/base/bytes.hpp>
#include <vorna/base/env.hpp>
#include <vorna/base/text.hpp>
#include <vorna/core/peertext.hpp>
#include <vorna/crypto/blake3.hpp>
#include <vorna/crypto/secure.hpp>
#include <vorna/rt/rt.hpp>
#include <vorna/transport/checked_stream.hpp>
#include <vorna/session/reconnect.hpp>
#include <vorna/session/roads.hpp>
#include <vorna/session/sas_gate.hpp>
#include <vorna/session/turn_settings.hpp>
#include <vorna/transport/trust/cert.hpp>

namespace vorna::sessiontool {
namespace {

using namespace std::chrono_literals;
using session::SessionLink;

constexpr const char* kUsage =
    "usage: vorna-session --signal URL --code CODE --role send|recv [options]\n"
    "\n"
    "Establishes a session with the peer that uses the same CODE on the signaling server at URL\n"
    "(or on the local network with --lan) and prints, on stdout:\n"
    "  route LABEL          quic-direct, quic-turn, https-direct, https-relay, ws-relay (-v6 on IPv6)\n"
    "  rungs LIST           the phases tried, as phase:kind (ok when it connected), or -\n"
    "  sas DIGITS           the security code\n"
    "then moves a stream over the session's connection: the sending side sends the bytes with\n"
    "their BLAKE3 and prints \"sent N bytes blake3 ok\", the receiving side checks them and prints\n"
    "\"received N bytes blake3 ok\".\n"
    "\n"
    "  --transport auto|quic|https   (default auto)\n"
    "  --policy auto|direct|relay|turn  route policy (default auto)\n"
    "  --lan                         find the peer on the local network, no signaling server\n"
    "  --bond ADDR                   bond this local address (repeatable); implies bonding\n"
    "  --vizezaradare                bond several interfaces\n"
    "  --peer-wait MS                how long to wait for the peer\n"
    "  --level simple|standard|paranoid  security level for the code check (default standard)\n"
    "  --ask-sas                     always ask: prints \"sas-confirm DIGITS\" and reads yes or no\n"
    "                                from stdin (also when the level asks); a peer that refuses\n"
    "                                or leaves meanwhile ends the question\n"
    "  --bytes N                     bytes to send (default 1048576)\n"
    "  --reconnect                   then connect again to the same peer (last path first, the\n"
    "                                peer's certificate pinned) and repeat the three lines and the stream\n"
    "  --timeout S                   give up after S seconds (default 120)\n"
    "  --timing                      after the code, print \"timing START END [PHASE=MS]...\": when\n"
    "                                the connect began and when the session stood, in microseconds\n"
    "                                since 1970, and how long each phase tried took\n"
    "  --help                        this text\n"
    "\n"
    "Exit status: 0 on success, 1 with one error line on stderr, 2 for a usage error.\n"
    "Environment: VORNA_STUN_URL, VORNA_TURN_URL, VORNA_TURN_SECRET, VORNA_TURN_USER, VORNA_TURN_PASS,\n"
    "VORNA_AUTO_HTTPS_BUDGET_MS, VORNA_PQ, VORNA_RECONNECT_FIRST_RUNG and those of the roads.\n";

void out_line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

rt::Task<Result<void>> send_checked(transport::PeerConn& conn, uint64_t size) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await conn.open_bi());
  co_return co_await transport::send_checked_stream(std::move(s), size);
}

rt::Task<Result<uint64_t>> receive_checked(transport::PeerConn& conn) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await conn.accept_bi());
  co_return co_await transport::receive_checked_stream(std::move(s));
}

// The code check: the gate asks through stdin when it must.
void install_sas_handler() { session::set_sas_confirm_handler(ask_sas_on_stdin); }

// Prints the route, the rungs and the code, passes the code check and moves the stream.
rt::Task<Result<void>> use_link(const Options& o, SessionLink& link, Span span) {
  out_line("route " + route_label(link));
  out_line("rungs " + rungs_text(link.rungs));
  out_line("sas " + link.sas);
  if (o.timing) out_line(timing_text(span, link.rungs));
  // A peer that refuses its code or leaves ends the question.
  auto prompt = session::sas_prompt_for(link, o.code, o.role);
  auto gate = session::confirm_unless_closed(session::confirm_sas(std::move(prompt)), link.conn);
  if (!co_await std::move(gate)) {
    session::refuse_unconfirmed(link);
    co_return fail(std::string("aborted ") + (o.role == session::kRoleSender ? "send" : "receive") +
                   ": the security code (SAS) was not confirmed \u2014 if the two codes differ, a "
                   "man-in-the-middle is relaying your transfer");
  }
  if (o.role == session::kRoleSender) {
    VORNA_CO_CHECK(co_await send_checked(*link.conn, o.bytes));
    out_line("sent " + std::to_string(o.bytes) + " bytes blake3 ok");
    link.conn->close(0, "done");
    (void)co_await rt::select_timeout(10s, link.conn->closed());
  } else {
    VORNA_CO_TRY_ASSIGN(uint64_t n, co_await receive_checked(*link.conn));
    out_line("received " + std::to_string(n) + " bytes blake3 ok");
    // The sender closes once it has the verdict; a close lost on the way costs this wait.
    (void)co_await rt::select_timeout(10s, link.conn->closed());
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> session_run(const Options& o) {
  VORNA_CO_TRY_ASSIGN(transport::SessionCert cert, transport::generate_self_signed_cert());
  session::SessionParams params;
  params.signal_url = o.signal_url;
  params.room_code = o.code;
  params.identity = std::make_shared<const transport::SessionCert>(std::move(cert));
  params.options = o.session;
  params.options.turn_servers = session::turn_config_from_env();
  params.options.turn_source = session::turn_source_from_env();
  params.role = o.role;
  session::set_security_level(o.level);
  session::set_enforce_verification(o.ask_sas);
  install_sas_handler();

  Span span{std::chrono::system_clock::now(), {}};
  auto connecting = session::connect_session(session::product_establish_env(), params);
  VORNA_CO_TRY_ASSIGN(SessionLink link, co_await std::move(connecting));
  span.end = std::chrono::system_clock::now();
  VORNA_CO_CHECK(co_await use_link(o, link, span));
  if (o.reconnect) {
    span.start = std::chrono::system_clock::now();
    auto again = session::reconnect_session(session::product_establish_env(), params, session::last_path_of(link),
                                            link.peer_fingerprint);
    link = SessionLink{};
    VORNA_CO_TRY_ASSIGN(SessionLink second, co_await std::move(again));
    span.end = std::chrono::system_clock::now();
    VORNA_CO_CHECK(co_await use_link(o, second, span));
  }
  co_return Result<void>{};
}

}  // namespace

std::string usage_text() { return kUsage; }

std::string route_label(const SessionLink& link) {
  const bool lanes = link.transport == session::kLinkLanes;
  if (link.relayed) return lanes ? "https-relay" : link.turn ? "quic-turn" : "ws-relay";
  std::string label = lanes ? "https-direct" : "quic-direct";
  if (link.native_ipv6 == session::kNativeIpv6Yes) label += "-v6";
  return label;
}

std::string rungs_text(const std::vector<session::RungOutcome>& rungs) {
  if (rungs.empty()) return "-";
  std::string out;
  for (const auto& r : rungs) out += (out.empty() ? "" : ",") + r.rung + ":" + r.err.value_or("ok");
  return out;
}

std::string timing_text(const Span& span, const std::vector<session::RungOutcome>& rungs) {
  auto us = [](std::chrono::system_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  };
  std::string t = "timing " + us(span.start) + " " + us(span.end);
  for (const auto& r : rungs) t += " " + r.rung + "=" + std::to_string(r.ms);
  return t;
}

Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options o;
  bool role = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return fail(std::string(a) + " needs a value");
      return args[++i];
    };
    if (VORNA_TRY(take_road_flag(a, value, o.session, o.level))) continue;
    if (a == "--help") {
      o.help = true;
    } else if (a == "--signal") {
      o.signal_url = std::string(VORNA_TRY(value()));
    } else if (a == "--code") {
      o.code = std::string(VORNA_TRY(value()));
    } else if (a == "--role") {
      const std::string_view r = VORNA_TRY(value());
      if (r != "send" && r != "recv") return fail("--role is send or recv");
      o.role = r == "send" ? session::kRoleSender : session::kRoleReceiver;
      role = true;
    } else if (a == "--vizezaradare") {
      o.session.vizezaradare = true;
    } else if (a == "--reconnect") {
      o.reconnect = true;
    } else if (a == "--timing") {
      o.timing = true;
    } else if (a == "--ask-sas") {
      o.ask_sas = true;
    } else if (a == "--bytes") {
      auto n = digits_value(VORNA_TRY(value()));
      if (!n) return fail("--bytes takes a number");
      o.bytes = *n;
    } else if (a == "--timeout") {
      auto n = digits_value(VORNA_TRY(value()));
      if (!n || *n == 0) return fail("--timeout takes a number of seconds above 0");
      o.timeout = std::chrono::seconds(*n);
    } else {
      return fail("unknown option " + std::string(a));
    }
  }
  if (o.help) return o;
  if (o.code.empty() || !role || (o.signal_url.empty() && !o.session.lan_mode))
    return fail("--signal (or --lan), --code and --role are required");
  return o;
}

int run(const Options& o) {
  rt::Runtime runtime(2, 2);
  auto r = runtime.block_on(rt::with_timeout(o.timeout, session_run(o),
                                             "timed out after " + std::to_string(o.timeout.count()) + " s"));
  return exit_code_of("vorna-session", r);
}

}  // namespace vorna::sessiontool
