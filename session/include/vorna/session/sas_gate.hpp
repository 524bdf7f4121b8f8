#pragma once
// The security-code gate every connected session passes before file data moves. It decides
// from the security settings and the session whether the user must confirm the 8-digit code;
// when it must, it hands a prompt to the registered confirmation handler and waits. A peer
// confirmed once (same room code, role and peer fingerprint) is not asked again while the
// process runs.
//
// Decision: enforce_verification asks; else level 2 asks; level 0 asks only for an @tag code
// ("t#..."); level 1 asks when the peer requested verification or for an @tag code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "vorna/rt/task.hpp"
#include "vorna/session/records.hpp"
#include "vorna/session/security.hpp"

namespace vorna::session {

inline constexpr std::string_view kSasNotConfirmedReason = "SAS not confirmed";
// How long the window's security-code prompt waits for the user before it counts as refused.
inline constexpr std::chrono::milliseconds kSasPromptWait = std::chrono::seconds(300);

struct SasPrompt {
  std::string sas;
  std::string peer_fingerprint;
  std::string code;  // the transfer code (room name)
  std::optional<std::string> peer_identity_key;
  std::optional<uint16_t> key_exchange;
  uint8_t role = kRoleSender;
  bool relayed = false;
  bool verify_requested = false;
  uint8_t transport = kLinkQuic;
};

// The prompt for a link of a session with this code and role.
SasPrompt sas_prompt_for(const SessionLink& link, std::string_view code, uint8_t role);

// Yields true when the user confirmed the code.
using SasConfirmHandler = std::function<rt::Task<bool>(SasPrompt)>;

// "sending" for role 0, "receiving" for any other.
std::string_view sas_role_text(uint8_t role);

// Whether the gate must ask, from the settings and the prompt's facts.
bool sas_must_ask(bool enforce_verification, uint8_t level, bool verify_requested, std::string_view code);

class SasGate {
 public:
  explicit SasGate(const SecurityPolicy& policy) : policy_(policy) {}
  // The process's gate over the process's policy.
  static SasGate& process();

  // Registering again replaces (and drops) the previous handler.
  void set_handler(SasConfirmHandler handler);
  bool has_handler() const;

  // True when the session may go on; never fails otherwise.
  rt::Task<bool> confirm_sas(SasPrompt prompt);

  bool is_confirmed(std::string_view code, uint8_t role, std::string_view fingerprint) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  const SecurityPolicy& policy_;
  mutable std::shared_mutex confirmed_m_;
  std::set<Key> confirmed_;
  mutable std::shared_mutex handler_m_;
  std::shared_ptr<const SasConfirmHandler> handler_;
};

rt::Task<bool> confirm_sas(SasPrompt prompt);
void set_sas_confirm_handler(SasConfirmHandler handler);

// The answer of `asking`, or false once `conn` closes first (the peer refused its code or
// left): the confirmation is cancelled, so no prompt stays open for a session that is gone.
// Without a connection, the answer alone.
rt::Task<bool> confirm_unless_closed(rt::Task<bool> asking, transport::SharedPeerConn conn);

// What a session does when the gate says no: closes the connection with code 0 and
// "SAS not confirmed".
void refuse_unconfirmed(const SessionLink& link);

}  // namespace vorna::session
