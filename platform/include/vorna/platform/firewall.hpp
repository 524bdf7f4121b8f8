#pragma once
// The firewall assistant: whether the system firewall is on, whether this program's allow
// rules exist, and adding or removing them. On Windows the rules live in the registry and are
// changed through an elevated PowerShell; that logic is written against `FirewallSystem`, the
// few operating-system services it needs, so it runs and is tested on any platform. This
// platform has no per-program rules: its provider reports the firewall off.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::platform {

// The rules' display name and group.
inline constexpr std::string_view kFirewallRuleName = "vorna";
inline constexpr std::string_view kFirewallPolicyKey = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
inline constexpr std::string_view kFirewallLocalPolicyKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
inline constexpr std::string_view kFirewallRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";
// In the order the probe examines them.
inline constexpr std::string_view kFirewallProfiles[] = {"DomainProfile", "StandardProfile", "PublicProfile"};

// A child process of a system tool: started without a console window in `working_dir`.
struct ToolCommand {
  std::string program;
  std::string working_dir;
  std::vector<std::string> args = {};
  bool operator==(const ToolCommand&) const = default;
};

struct ToolOutcome {
  int exit_code = 0;
  std::vector<uint8_t> out;  // standard output
};

enum class CodePage : uint8_t { Oem, Ansi };

// The operating-system services the Windows assistant uses; every call may come from any
// thread.
class FirewallSystem {
 public:
  virtual ~FirewallSystem() = default;
  // A 32-bit number under HKEY_LOCAL_MACHINE; none when it is missing, unreadable or of
  // another type.
  virtual std::optional<uint32_t> read_dword(std::string_view key, std::string_view value) = 0;
  // The string and expandable-string values of a key under HKEY_LOCAL_MACHINE, in
  // enumeration order (other types skipped); none when the key does not open or its
  // enumeration failed.
  virtual std::optional<std::vector<std::string>> string_values(std::string_view key) = 0;
  // The system's expansion of %NAME% forms.
  virtual std::string expand_environment(std::string_view text) = 0;
  virtual std::optional<std::string> environment(std::string_view name) = 0;
  // The full path of the running executable; none when the system cannot tell.
  virtual std::optional<std::string> current_exe() = 0;
  // An existing regular file (links followed).
  virtual bool is_file(const std::string& path) = 0;
  // Runs the command to its end with its output captured; the error is the system's text when
  // it could not be started or waited for.
  virtual Result<ToolOutcome> run(const ToolCommand& command) = 0;
  // Console bytes in that code page as UTF-8; none when the conversion yields nothing.
  virtual std::optional<std::string> decode(CodePage page, std::span<const uint8_t> bytes) = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
};

// --- the pure pieces ---

// White space off both ends, then double quotes off both ends, "/" made "\", lower-cased
// (full Unicode).
std::string normalize_path_text(std::string_view text);

// The fields of one rule text ("v2.30|Action=Allow|Dir=In|App=...|Name=...|").
struct FirewallRuleFields {
  bool allow = false, active = false, inbound = false, ours = false;
  std::optional<std::string> app;
};
FirewallRuleFields parse_rule_text(std::string_view text);
// Ours, allow, active, inbound and with an application path.
bool rule_counts(const FirewallRuleFields& rule);

// The texts to examine in console output: the bytes themselves when they are UTF-8, else each
// non-empty conversion through the OEM and then the ANSI code page.
std::vector<std::string> console_texts(FirewallSystem& sys, std::span<const uint8_t> bytes);
// Some line, trimmed and upper-cased, is longer than 4 bytes, begins "STATE" and ends "ON".
bool netsh_reports_on(const std::vector<std::string>& texts);
// Some line, trailing white space off and lower-cased, ends with the program key right after
// white space or ":" (or is the key).
bool netsh_lists_program(const std::vector<std::string>& texts, std::string_view program_key);

// A PowerShell single-quoted literal's content: every quote character PowerShell honours
// there (U+0027 and U+2018 to U+201B) doubled.
std::string powershell_quote_escape(std::string_view text);
// The scripts that add (after removing this program's old ones) and remove the rules; `exe`
// as it is, escaped here.
std::string firewall_add_script(std::string_view exe);
std::string firewall_remove_script(std::string_view exe);
// The script as UTF-16LE bytes in Base64, for -EncodedCommand.
std::string encoded_command(std::string_view script);
// The non-elevated PowerShell's command that starts the elevated one and waits for it.
std::string elevation_command(std::string_view powershell_path, std::string_view encoded);

// The pauses between the ten checks of a rule change, and the last one after them.
inline constexpr std::chrono::milliseconds kRuleCheckPauses[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(150), std::chrono::milliseconds(200),
    std::chrono::milliseconds(250), std::chrono::milliseconds(300), std::chrono::milliseconds(350),
    std::chrono::milliseconds(400), std::chrono::milliseconds(450), std::chrono::milliseconds(500)};
inline constexpr std::chrono::milliseconds kRuleCheckLastPause{550};

// --- the steps over the system ---

// "SystemRoot" when set and absolute, else "C:\Windows".
std::string windows_dir(FirewallSystem& sys);
// System32\<name>.exe ("powershell": its v1.0 folder) when it is a file.
std::optional<std::string> system_tool_path(FirewallSystem& sys, std::string_view name);
std::optional<ToolCommand> system_tool_command(FirewallSystem& sys, std::string_view name);
// netsh's standard output whatever its exit status; none when it is missing or fails to start.
std::optional<std::vector<uint8_t>> run_netsh(FirewallSystem& sys, std::vector<std::string> args);

bool firewall_enabled(FirewallSystem& sys);
bool firewall_rules_present(FirewallSystem& sys);
// Starts an elevated PowerShell with the script and waits for the non-elevated one that asks
// for it; the error texts are the ones the screens show.
Result<void> run_elevated_powershell(FirewallSystem& sys, std::string_view script);
// Checks until the rules' presence is `wanted`: ten checks, then false.
bool wait_for_rules_state(FirewallSystem& sys, bool wanted);

// --- what the window uses ---

struct FirewallFinding {
  bool firewall_on = false, rules_present = false;
};

class FirewallProvider {
 public:
  virtual ~FirewallProvider() = default;
  virtual FirewallFinding probe() = 0;
  virtual Result<void> add_rules() = 0;
  virtual Result<void> remove_rules() = 0;
  // The program path the rules are for, when known.
  virtual std::optional<std::string> program_path() = 0;
};

// Windows Firewall over the system's services.
std::shared_ptr<FirewallProvider> windows_firewall(std::shared_ptr<FirewallSystem> sys);
// This platform's: no per-program rules; the firewall counts as off and changes are refused.
std::shared_ptr<FirewallProvider> platform_firewall();

}  // namespace vorna::platform
