#pragma once
// The per-receiver driver's connect step over session establishment: connects with the
// transfer's parameters, and hands on the link's connection, its route facts, a security-code
// gate for the send session and the link itself, which holds the post-quantum hold until the
// connection is done with.
#include <functional>

#include "vorna/send/fanout.hpp"
#include "vorna/session/establish.hpp"
#include "vorna/session/sas_gate.hpp"

namespace vorna::send {

// The text of the link the Connected event carries: "{rung} ({transport}, {direct|relayed})".
std::string link_text_of(const session::SessionLink& link);

// Sees each established link before its connection is handed on.
using LinkHook = std::function<void(const session::SessionLink&)>;

// A connect step for ReceiverTask; `gate` null means the process's gate.
std::function<rt::Task<Result<ReceiverConnection>>()> session_connector(session::EstablishEnv env,
                                                                        session::SessionParams params,
                                                                        session::SasGate* gate = nullptr,
                                                                        LinkHook on_link = {});

}  // namespace vorna::send
