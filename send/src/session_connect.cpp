/*
 * Makes the connect step of a receiver task out of session establishment: session_connector
 * returns a callable, and each call of it sets up a link and boils it down to a
 * ReceiverConnection. The security-code check is not run on the way; it goes out as the
 * confirm_sas closure, for the caller to start. The result and that closure share ownership of the
 * link.
 */
#include "vorna/send/session_connect.hpp"

namespace vorna::send {

std::string link_text_of(const session::SessionLink& link) {
  std::string rung = "connected";
  // The last rung without an error gives the name: one clean rung "lan" on a relayed, unbonded
  // QUIC link reads "lan (QUIC, relayed)".
  for (const auto& r : link.rungs)
    if (!r.err) rung = r.rung;
  std::string kind = session::is_quic_transport(link.transport) ? "QUIC" : "TLS lanes";
  if (link.bonded) kind += ", bonded";
  return rung + " (" + kind + ", " + (link.relayed ? "relayed" : "direct") + ")";
}

namespace {

rt::Task<Result<void>> gate_link(session::SasGate* gate, std::shared_ptr<session::SessionLink> link,
                                 std::string code, uint8_t role) {
  auto prompt = session::sas_prompt_for(*link, code, role);
  bool ok = co_await session::confirm_unless_closed(gate->confirm_sas(std::move(prompt)), link->conn);
  if (!ok) co_return fail(std::string(session::kSasNotConfirmedReason));
  co_return Result<void>{};
}

rt::Task<Result<ReceiverConnection>> connect_receiver(session::EstablishEnv env, session::SessionParams params,
                                                      session::SasGate* gate, LinkHook on_link) {
  // Copied here because params is moved into connect_session below, while confirm_sas still needs
  // both.
  const std::string code = params.room_code;
  const uint8_t role = params.role;
  auto got = co_await session::connect_session(std::move(env), std::move(params));
  if (!got) co_return fail(std::move(got.error()));
  auto link = std::make_shared<session::SessionLink>(std::move(*got));
  if (on_link) on_link(*link);
  ReceiverConnection rc;
  rc.conn = link->conn;
  rc.link_text = link_text_of(*link);
  rc.sas = link->sas;
  rc.relayed = link->relayed;
  rc.facts.relayed = link->relayed;
  rc.facts.peer_mobile = link->peer_mobile;
  rc.role_receive = link->role != session::kRoleSender;
  rc.sas_handler_registered = gate->has_handler();
  rc.confirm_sas = [gate, link, code, role] { return gate_link(gate, link, code, role); };
  rc.keep = link;
  rc.link = link;
  co_return rc;
}

}  // namespace

std::function<rt::Task<Result<ReceiverConnection>>()> session_connector(session::EstablishEnv env,
                                                                        session::SessionParams params,
                                                                        session::SasGate* gate, LinkHook on_link) {
  // The gate is kept as a raw pointer, so it must outlive the callable and each confirm_sas made
  // from it.
  if (!gate) gate = &session::SasGate::process();
  return [env = std::move(env), params = std::move(params), gate, on_link = std::move(on_link)] {
    // The captures are const here, so they are copied into the coroutine and the callable can be
    // run again.
    return connect_receiver(env, params, gate, on_link);
  };
}

}  // namespace vorna::send
