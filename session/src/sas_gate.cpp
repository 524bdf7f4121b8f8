#include "vorna/session/sas_gate.hpp"

#include <mutex>

#include "vorna/rt/race.hpp"

namespace vorna::session {

SasPrompt sas_prompt_for(const SessionLink& link, std::string_view code, uint8_t role) {
  SasPrompt p;
  p.sas = link.sas;
  p.peer_fingerprint = link.peer_fingerprint;
  p.code = std::string(code);
  p.peer_identity_key = link.peer_identity_key;
  if (link.conn) p.key_exchange = link.conn->kx_group();
  p.role = role;
  p.relayed = link.relayed;
  p.verify_requested = link.verify_requested;
  p.transport = link.transport;
  return p;
}

std::string_view sas_role_text(uint8_t role) { return role == kRoleSender ? "sending" : "receiving"; }

bool sas_must_ask(bool enforce_verification, uint8_t level, bool verify_requested, std::string_view code) {
  if (enforce_verification) return true;
  bool tag = code.starts_with("t#");
  switch (level) {
    case kLevelParanoid: return true;
    case kLevelSimple: return tag;
    default: return verify_requested || tag;
  }
}

SasGate& SasGate::process() {
  static SasGate gate(SecurityPolicy::process());
  return gate;
}

void SasGate::set_handler(SasConfirmHandler handler) {
  auto h = handler ? std::make_shared<const SasConfirmHandler>(std::move(handler)) : nullptr;
  std::unique_lock lk(handler_m_);
  handler_ = std::move(h);
}

bool SasGate::has_handler() const {
  std::shared_lock lk(handler_m_);
  return handler_ != nullptr;
}

bool SasGate::is_confirmed(std::string_view code, uint8_t role, std::string_view fingerprint) const {
  Key key{std::string(code), std::string(sas_role_text(role)), std::string(fingerprint)};
  std::shared_lock lk(confirmed_m_);
  return confirmed_.count(key) != 0;
}

rt::Task<bool> SasGate::confirm_sas(SasPrompt prompt) {
  if (!sas_must_ask(policy_.enforce_verification(), policy_.security_level(), prompt.verify_requested, prompt.code))
    co_return true;
  Key key{prompt.code, std::string(sas_role_text(prompt.role)), prompt.peer_fingerprint};
  {
    std::shared_lock lk(confirmed_m_);
    if (confirmed_.count(key) != 0) co_return true;
  }
  std::shared_ptr<const SasConfirmHandler> handler;
  {
    std::shared_lock lk(handler_m_);
    handler = handler_;
  }
  if (!handler) co_return false;
  auto pending = (*handler)(std::move(prompt));
  bool yes = co_await std::move(pending);
  if (!yes) co_return false;
  {
    std::unique_lock lk(confirmed_m_);
    confirmed_.insert(std::move(key));
  }
  co_return true;
}

rt::Task<bool> confirm_sas(SasPrompt prompt) { return SasGate::process().confirm_sas(std::move(prompt)); }

void set_sas_confirm_handler(SasConfirmHandler handler) { SasGate::process().set_handler(std::move(handler)); }

rt::Task<bool> confirm_unless_closed(rt::Task<bool> asking, transport::SharedPeerConn conn) {
  if (!conn) co_return co_await std::move(asking);
  auto out = co_await rt::race(std::move(asking), conn->closed());
  co_return out.first.value_or(false) && !out.second;
}

void refuse_unconfirmed(const SessionLink& link) {
  if (link.conn) link.conn->close(0, kSasNotConfirmedReason);
}

}  // namespace vorna::session
