/*
 * Tests set the public fields and hand the object to the code under test, which reads them back
 * through the overridden calls. Started programs go through run, which records each command and
 * routes it by path, either to a netsh that replays prepared bytes or to a PowerShell that unpacks
 * the nested command. The innermost script edits the same rule list that string_values returns, so
 * a later probe sees what a change did. One mutex guards these shared fields, and a second one
 * with a condition variable serves only the elevation prompt.
 */
#pragma once
// A Windows of the tests' own for the firewall assistant: registry values and rule texts, the
// environment, which files exist, what netsh prints, and a PowerShell that reads the command
// it is given the way PowerShell reads it (single-quoted literals, -EncodedCommand) and
// carries out the assistant's scripts on the rule texts. The elevation prompt can be declined
// or held open.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorna/base/text.hpp"
#include "vorna/platform/firewall.hpp"

namespace vorna::platform::testing {

class ScriptedWindows final : public FirewallSystem {
 public:
  static constexpr const char* kExe = "C:\\Program Files\\Vorna\\vorna.exe";
  static constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  static constexpr const char* kNetsh = "C:\\Windows\\System32\\netsh.exe";

  // Everything below is guarded by mu once a thread of the assistant runs.
  std::mutex mu;
  std::map<std::string, uint32_t> dwords;                                   // "key|value"
  std::optional<std::vector<std::string>> rules = std::vector<std::string>{};  // none: the key does not open
  std::map<std::string, std::string> env = {{"SystemRoot", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"}};
  // run starts netsh and the outer PowerShell without looking here, so a missing tool is noticed
  // only by a caller that asks is_file first. The program named for elevation is checked against
  // this set.
  std::set<std::string> files = {kNetsh, kPowerShell};
  std::optional<std::string> exe = std::string(kExe);
  std::optional<std::vector<uint8_t>> netsh_state, netsh_rule;  // none: netsh prints nothing
  std::optional<std::string> run_error;                         // the system refuses to start programs
  bool oem_decodes = true;
  bool decline_elevation = false;
  // When false, the script is still recorded and the exit code is still 0, but the rules stay as
  // they were. Only a later look at the rules can tell that nothing happened.
  bool script_takes_effect = true;
  std::vector<ToolCommand> runs;
  std::vector<std::string> scripts;  // what the elevated PowerShell was given, decoded
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::chrono::milliseconds)> on_sleep;

  void set_policy(std::string_view profile, uint32_t v) { dwords[std::string(kFirewallPolicyKey) + "\\" + std::string(profile) + "|EnableFirewall"] = v; }
  void set_local(std::string_view profile, uint32_t v) { dwords[std::string(kFirewallLocalPolicyKey) + "\\" + std::string(profile) + "|EnableFirewall"] = v; }
  static std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  static std::string rule(std::string_view dir, std::string_view proto, std::string_view app) {
    return "v2.30|Action=Allow|Active=TRUE|Dir=" + std::string(dir) + "|Protocol=" + std::string(proto) + "|App=" +
           std::string(app) + "|Name=vorna|EmbedCtxt=vorna|";
  }
  // Takes mu itself, so a caller must not already hold it. A key that does not open reads as an
  // empty list here, unlike in string_values.
  std::vector<std::string> rule_list() {
    std::lock_guard lk(mu);
    return rules.value_or(std::vector<std::string>{});
  }

  // The elevated PowerShell waits at its prompt until released.
  void hold_elevation() {
    std::lock_guard lk(gate_mu_);
    held_ = true;
  }
  // A run stopped at the prompt returns only after this call, so a test that holds the prompt must
  // release it before waiting for that thread.
  void release_elevation() {
    {
      std::lock_guard lk(gate_mu_);
      held_ = false;
    }
    gate_cv_.notify_all();
  }
  bool waiting_at_prompt() {
    std::lock_guard lk(gate_mu_);
    return at_prompt_;
  }

  std::optional<uint32_t> read_dword(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu);
    auto it = dwords.find(std::string(key) + "|" + std::string(value));
    if (it == dwords.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<std::string>> string_values(std::string_view key) override {
    std::lock_guard lk(mu);
    if (key != kFirewallRulesKey) return std::nullopt;
    return rules;
  }
  std::string expand_environment(std::string_view text) override {
    std::lock_guard lk(mu);
    return expand_locked(text);
  }
  std::optional<std::string> environment(std::string_view name) override {
    std::lock_guard lk(mu);
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> current_exe() override {
    std::lock_guard lk(mu);
    return exe;
  }
  // An exact, case-sensitive match, unlike a Windows file system: a path has to be spelled as it
  // was put in the set.
  bool is_file(const std::string& path) override {
    std::lock_guard lk(mu);
    return files.count(path) > 0;
  }
  std::optional<std::string> decode(CodePage page, std::span<const uint8_t> b) override {
    if (page == CodePage::Oem && !oem_decodes) return std::nullopt;
    std::string out;  // Latin-1 stands in for both code pages
    for (uint8_t c : b) utf8::append(out, c);
    return out;
  }
  // Returns without really waiting. The pause is recorded before the hook runs, so a hook can
  // count pauses including the current one, and the hook is copied and called outside the lock so
  // that it may take mu itself.
  void sleep(std::chrono::milliseconds pause) override {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lk(mu);
      pauses.push_back(pause);
      hook = on_sleep;
    }
    if (hook) hook(pause);
  }

  Result<ToolOutcome> run(const ToolCommand& cmd) override {
    {
      // The lock ends with this block because netsh and powershell take mu again, and a std::mutex
      // locked twice by one thread is undefined behaviour. The command is recorded even when
      // run_error then refuses it.
      std::lock_guard lk(mu);
      runs.push_back(cmd);
      if (run_error) return tl::unexpected(Error(*run_error));
    }
    if (cmd.program == kNetsh) return netsh(cmd.args);
    if (cmd.program == kPowerShell) return powershell(cmd.args);
    return tl::unexpected(Error("the system cannot find the file specified"));
  }

 private:
  // Kept apart from mu so that a thread stopped at the prompt does not block a test that reads or
  // changes the other fields. It guards held_ and at_prompt_.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool held_ = false, at_prompt_ = false;

  static bool is_quote(char32_t c) { return c == 0x27 || (c >= 0x2018 && c <= 0x201B); }

  // A PowerShell single-quoted literal's content from `i` (just after its opening quote); `i`
  // ends just after its closing quote. False when the text ends first.
  static bool read_literal(std::string_view s, size_t& i, std::string& out) {
    char32_t cp, next;
    while (i < s.size()) {
      size_t n = utf8::decode(s, i, cp);
      if (n == 0) return false;
      if (is_quote(cp)) {
        // Two quotes in a row, of the same form or not, stand for one, and the first is the one
        // kept. The text O''B';x gives O'B and leaves i at the semicolon. At the end of the text m
        // is 0, so the quote closes the literal.
        size_t m = i + n < s.size() ? utf8::decode(s, i + n, next) : 0;
        if (m > 0 && is_quote(next)) {
          out.append(s.substr(i, n));
          i += n + m;
          continue;
        }
        i += n;
        return true;
      }
      out.append(s.substr(i, n));
      i += n;
    }
    return false;
  }

  // The caller holds mu. Names match without case, and an unknown name loses nothing: its percent
  // sign is copied and the scan goes on one character later. In %A%ProgramFiles% the first pair
  // finds no variable, so %A is kept and the second pair is expanded. Inserted values are not
  // expanded again.
  std::string expand_locked(std::string_view text) const {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      const size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string_view::npos;
      const std::string* value = nullptr;
      if (end != std::string_view::npos) {
        const std::string name = ascii_lower(text.substr(i + 1, end - i - 1));
        for (const auto& [k, v] : env)
          if (ascii_lower(k) == name) value = &v;
      }
      if (value) {
        out += *value;
        i = end + 1;
      } else {
        out += text[i++];
      }
    }
    return out;
  }

  Result<ToolOutcome> netsh(const std::vector<std::string>& args) {
    std::lock_guard lk(mu);
    std::optional<std::vector<uint8_t>> out;
    // The arguments must match one of these two lists exactly. Anything else leaves out empty and
    // ends with exit code 1 and no output, the same as an unset field.
    if (args == std::vector<std::string>{"advfirewall", "show", "allprofiles", "state"}) out = netsh_state;
    if (args == std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=vorna", "verbose"}) out = netsh_rule;
    return ToolOutcome{out ? 0 : 1, out.value_or(std::vector<uint8_t>{})};
  }

  Result<ToolOutcome> powershell(const std::vector<std::string>& args) {
    const std::vector<std::string> head = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"};
    // Exit code 2 marks a command of the wrong shape, apart from the 1 of a failed elevation. The
    // size test comes first because std::equal reads five elements of args.
    if (args.size() != 6 || !std::equal(head.begin(), head.end(), args.begin())) return ToolOutcome{2, {}};
    // The outer command: Start-Process '<powershell>' ... '-EncodedCommand','<base64>'.
    const std::string_view outer = args[5];
    const std::string_view start = "try { Start-Process '";
    const std::string_view mid = " -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','";
    if (!outer.starts_with(start)) return ToolOutcome{2, {}};
    size_t i = start.size();
    std::string program;
    if (!read_literal(outer, i, program) || outer.substr(i, mid.size()) != mid) return ToolOutcome{2, {}};
    i += mid.size();
    const size_t end = outer.find('\'', i);
    if (end == std::string_view::npos || outer.substr(end) != "' } catch { exit 1 }") return ToolOutcome{2, {}};
    auto utf16 = base64_decode(outer.substr(i, end - i));
    {
      std::lock_guard lk(mu);
      if (decline_elevation || !files.count(program) || !utf16 || utf16->size() % 2) return ToolOutcome{1, {}};
    }
    {
      // mu is not held here. The decline flag was read before the wait, so changing it while the
      // prompt is held does not affect this run.
      std::unique_lock lk(gate_mu_);
      at_prompt_ = true;
      gate_cv_.wait(lk, [&] { return !held_; });
      at_prompt_ = false;
    }
    std::string script;
    for (size_t k = 0; k < utf16->size(); k += 2) {
      // Two bytes make a unit, low byte first. The bytes 3D D8 00 DE give D83D and DE00, which
      // join to 10000 + F400 + 200 = 1F600 in hexadecimal.
      char32_t u = (*utf16)[k] | (*utf16)[k + 1] << 8;
      if (u >= 0xD800 && u < 0xDC00 && k + 3 < utf16->size()) {
        char32_t lo = (*utf16)[k + 2] | (*utf16)[k + 3] << 8;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        k += 2;
      }
      utf8::append(script, u);
    }
    std::lock_guard lk(mu);
    scripts.push_back(script);
    carry_out(script);
    return ToolOutcome{0, {}};  // the elevated script's own status does not come back
  }

  // The assistant's two scripts on the rule texts; a script that does not parse does nothing.
  void carry_out(std::string_view script) {
    const std::string_view head = "$ErrorActionPreference='Stop';$exe='";
    if (!script.starts_with(head) || !script_takes_effect) return;
    size_t i = head.size();
    std::string path;
    // The text right after the literal must be the known continuation. A path whose quoting ended
    // too early leaves other text here, and the rules stay untouched.
    if (!read_literal(script, i, path) || !script.substr(i).starts_with(";$mine=@(Get-NetFirewallRule -DisplayName 'vorna'"))
      return;
    if (rules) {
      // Removal comes before adding in both scripts, so a repeated add ends with four rules, not
      // eight. Rules of other programs, or with another path, are kept.
      std::erase_if(*rules, [&](const std::string& text) {
        FirewallRuleFields f = parse_rule_text(text);
        return f.ours && f.app && ascii_lower(expand_locked(*f.app)) == ascii_lower(path);
      });
    } else {
      rules.emplace();
    }
    if (script.find("New-NetFirewallRule") == std::string_view::npos) return;
    for (const char* dir : {"In", "Out"})
      for (const char* proto : {"17", "6"}) rules->push_back(rule(dir, proto, path));
  }
};

}  // namespace vorna::platform::testing
