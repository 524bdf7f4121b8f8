/*
 * Keeps the values that hold for the whole process and lets other code change them through a table
 * of setter functions. Language, benchmark figures and security policy each have their own mutex,
 * so work on one does not wait for another. Policy changes are also passed on to the session's
 * policy object, which takes them as plain bytes.
 */
#include "vorna/settings/process_settings.hpp"

#include <cstdlib>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/transport/trust/pq_policy.hpp"

namespace vorna::settings {

namespace {

std::optional<PqPolicy> policy_of_byte(uint8_t b) {
  // Relies on Off being the highest enumerator; a larger byte means no policy.
  if (b <= uint8_t(PqPolicy::Off)) return PqPolicy(b);
  return std::nullopt;
}

bool is_language_code(std::string_view code) {
  for (auto c : kLanguageCodes)
    if (c == code) return true;
  return false;
}

}  // namespace

ProcessSettings& ProcessSettings::process() {
  // Built on the first call, which C++ makes safe across threads, and shared by all later callers.
  static ProcessSettings p(transport::CipherChoiceContext::process(), session::SecurityPolicy::process(),
                           [](const char* n) { return env_get(n); });
  return p;
}

ProcessSettings::ProcessSettings(transport::CipherChoiceContext& cipher, session::SecurityPolicy& policy,
                                 std::function<std::optional<std::string>(const char*)> env)
    : cipher_(cipher), policy_(policy), env_(std::move(env)) {
  // The setters capture `this`, so a copied or moved object would carry functions that still act
  // on the first one.
  setters.set_security_level = [this](SecurityLevel l) { set_security_level(l); };
  setters.set_pq_policy = [this](PqPolicy p) { set_pq_policy(p); };
  setters.set_ledger_enabled = [this](bool on) { set_ledger_enabled(on); };
  setters.set_language = [this](std::string_view t) { return set_language(t); };
}

std::optional<BenchFigures> ProcessSettings::bench_figures() const {
  std::lock_guard lk(bench_mu_);
  return bench_;
}

void ProcessSettings::set_bench_figures(std::optional<BenchFigures> figures) {
  std::lock_guard lk(bench_mu_);
  bench_ = std::move(figures);
}

void ProcessSettings::set_security_level(SecurityLevel level) {
  std::lock_guard lk(policy_mu_);
  // Both updates happen under one lock, so two concurrent calls cannot leave the stored level and
  // the policy object disagreeing.
  level_ = level;
  policy_.set_security_level(uint8_t(level));
}

void ProcessSettings::set_pq_policy(PqPolicy policy) {
  std::lock_guard lk(policy_mu_);
  policy_.set_pq_setting(uint8_t(policy));
}

std::optional<PqPolicy> ProcessSettings::env_pq() const { return policy_of_byte(policy_.env_pq()); }

SecurityLevel ProcessSettings::security_level() const {
  std::lock_guard lk(policy_mu_);
  return level_;
}

bool ProcessSettings::set_language(std::string_view text) {
  std::string code;
  if (text == "auto") {
    code = "en";
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      auto v = env_ ? env_(var) : std::nullopt;
      if (!v || v->empty()) continue;
      // LANGUAGE may hold a list: "de_DE:en" is cut to "de_DE", then to "de".
      std::string first = v->substr(0, v->find(':'));
      first = first.substr(0, first.find_first_of("-_."));
      first = ascii_lower(first);
      if (is_language_code(first)) code = first;
      // The first non-empty variable decides even when its language is unknown, in which case "en"
      // stands.
      break;
    }
  } else if (is_language_code(text)) {
    code = text;
  } else {
    // An unknown code leaves the current language in place.
    return false;
  }
  std::lock_guard lk(language_mu_);
  language_ = std::move(code);
  return true;
}

std::string ProcessSettings::language() const {
  std::lock_guard lk(language_mu_);
  return language_;
}

std::optional<PqPolicy> parse_pq_mode(std::string_view text) {
  // Blank text means Prefer, while text the parser cannot map gives none, and apply_gui_settings
  // then keeps the former mode.
  if (utf8::trim_space(text).empty()) return PqPolicy::Prefer;
  return policy_of_byte(transport::parse_pq_mode(text));
}

bool gui_advanced_enabled() {
  // Only presence counts, so an empty value or "0" also turns it on. It is read once, and later
  // changes to the environment have no effect.
  static const bool on = std::getenv("VORNA_GUI_ADVANCED") != nullptr;
  return on;
}

}  // namespace vorna::settings
