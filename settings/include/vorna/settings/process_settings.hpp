#pragma once
// What applying the settings changes outside the window: the process-wide values that other
// threads read as they are, and the setters of the values other subsystems own (security
// level, post-quantum policy, ledger switch, interface language). Each setter starts as the
// least form kept here; the owner of the value connects its own setter when it starts.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/session/security.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace vorna::settings {

enum class SecurityLevel : uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };
// The numbers of the policy byte (core::pq).
enum class PqPolicy : uint8_t { Prefer = 0, Require = 1, Off = 2 };
enum class StorageUnits : uint8_t { Mb = 0, Gb = 1, Mib = 2 };

// The figures of the last benchmark that the folder-sync diagnostics row copies.
struct BenchFigures {
  std::optional<double> crypto_chacha_bps;
  double disk_write_bps = 0;
  double disk_read_bps = 0;
  double hash_bps = 0;
  double crypto_bps = 0;
  bool operator==(const BenchFigures&) const = default;
};

// The interface languages, in the order of the language table.
inline constexpr std::string_view kLanguageCodes[] = {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"};

class ProcessSettings {
 public:
  // Over the process's cipher choice and session security policy.
  static ProcessSettings& process();
  // `policy` is the one publisher of the effective post-quantum policy (it holds the VORNA_PQ
  // override and the running sessions' holds); `env` is read for the system's preferred
  // languages.
  ProcessSettings(transport::CipherChoiceContext& cipher, session::SecurityPolicy& policy,
                  std::function<std::optional<std::string>(const char*)> env);
  ProcessSettings(const ProcessSettings&) = delete;
  ProcessSettings& operator=(const ProcessSettings&) = delete;

  // Single values, written without a lock and read as they are.
  std::atomic<bool> speed_units_bytes{false};  // rates in bytes per second, else bits
  std::atomic<StorageUnits> storage_units{StorageUnits::Mb};
  std::atomic<bool> enforce_verification{false};
  std::atomic<bool> share_usage{true};
  std::atomic<bool> share_diagnostics{true};

  transport::CipherChoiceContext& cipher() const { return cipher_; }

  // Replaced and copied under a lock of its own.
  std::optional<BenchFigures> bench_figures() const;
  void set_bench_figures(std::optional<BenchFigures> figures);

  // The owners' setters, called by apply_gui_settings.
  struct Setters {
    std::function<void(SecurityLevel)> set_security_level;
    std::function<void(PqPolicy)> set_pq_policy;
    std::function<void(bool)> set_ledger_enabled;
    std::function<bool(std::string_view)> set_language;  // false: the text was refused
  };
  Setters setters;

  // ---- the least forms behind the default setters ----
  // Stores the level (Standard at start) and hands it to the security policy.
  void set_security_level(SecurityLevel level);
  // Stores the configured policy (Prefer at start) and hands it to the security policy, which
  // publishes the effective one (Require under Paranoid, else the VORNA_PQ override when set,
  // else the configured policy, never weaker than a running session's) to the policy byte
  // that the peer TLS configurations read.
  void set_pq_policy(PqPolicy policy);
  SecurityLevel security_level() const;
  // The VORNA_PQ override this process was given, if any.
  std::optional<PqPolicy> env_pq() const;
  bool ledger_enabled() const { return ledger_enabled_.load(); }
  void set_ledger_enabled(bool on) { ledger_enabled_.store(on); }
  // "auto" takes the first preferred language of the system (LANGUAGE, LC_ALL, LC_MESSAGES,
  // LANG) cut at "-", "_" or ".", else "en"; one of the nine codes is taken as it is; any other
  // text is refused and nothing changes.
  bool set_language(std::string_view text);
  std::string language() const;

 private:
  transport::CipherChoiceContext& cipher_;
  session::SecurityPolicy& policy_;
  const std::function<std::optional<std::string>(const char*)> env_;

  mutable std::mutex bench_mu_;
  std::optional<BenchFigures> bench_;

  mutable std::mutex policy_mu_;
  SecurityLevel level_ = SecurityLevel::Standard;

  std::atomic<bool> ledger_enabled_{true};
  mutable std::mutex language_mu_;
  std::string language_ = "en";
};

// Trimmed, ASCII case-insensitive: "", "on", "auto", "prefer" → Prefer; "only", "strict",
// "require", "required" → Require; "off", "none", "classical" → Off; anything else none.
std::optional<PqPolicy> parse_pq_mode(std::string_view text);

// True when VORNA_GUI_ADVANCED is set (an empty value counts), as read on the first call.
bool gui_advanced_enabled();

}  // namespace vorna::settings
