/*
 * Finds out whether the Windows firewall is on and whether it holds this program's rules, and adds
 * or removes those rules. Queries read the registry first and fall back to parsing netsh output.
 * Changes build a PowerShell script, encode it and run it through an unelevated PowerShell that
 * starts an elevated one. Since the elevated script's own outcome does not come back, a change is
 * confirmed by querying the rules again until they show the wanted state. System access goes
 * through the FirewallSystem passed in, so the rest is text processing.
 */
#include "vorna/platform/firewall.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vorna/base/text.hpp"

namespace vorna::platform {

namespace {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Splits at line feeds and drops one carriage return before each, so "a\r\n\nb" gives "a", "" and
// "b". A final newline adds no empty line. The views point into text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The last character of the text, when it decodes.
std::optional<char32_t> last_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, at most three of them,
  // because a character takes four bytes at most.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t cp;
  size_t n = utf8::decode(s, start, cp);
  // The decoded character must end exactly where the text ends; otherwise the tail is malformed
  // and there is no last character to report.
  if (n == 0 || start + n != s.size()) return std::nullopt;
  return cp;
}

std::string_view trim_end_space(std::string_view s) {
  while (auto c = last_char(s)) {
    if (!utf8::is_space(*c)) break;
    // Encodes the character again just to learn its length in bytes, since a space outside ASCII
    // takes more than one.
    std::string tmp;
    utf8::append(tmp, *c);
    s.remove_suffix(tmp.size());
  }
  return s;
}

// Accepts a drive with a separator ("C:\x", "C:/x") or two leading separators ("\\host\x"). "C:x"
// and "\x" are refused, as they depend on the current directory or drive.
bool windows_absolute(std::string_view p) {
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

std::string join(std::string dir, std::string_view rest) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  dir += rest;
  return dir;
}

// Start of both scripts: it leaves in $mine the rules that bear our display name and whose
// program, with environment variables expanded, is this exe. Rules for a copy at another path stay
// untouched. Get-NetFirewallRule reports an error when no rule has the name, so SilentlyContinue
// is needed under the scripts' 'Stop' preference. The @() makes $mine.Count work for zero or one
// match too.
std::string selection_prefix(std::string_view exe) {
  const std::string name(kFirewallRuleName);
  return "$exe='" + powershell_quote_escape(exe) + "';$mine=@(Get-NetFirewallRule -DisplayName '" + name +
         "' -ErrorAction SilentlyContinue | Where-Object { $prog=($_ | Get-NetFirewallApplicationFilter).Program; "
         "$prog -and ([Environment]::ExpandEnvironmentVariables($prog) -eq $exe) });";
}

}  // namespace

// Brings a path to the form used for comparison: a quoted "C:/Apps/X.exe" becomes c:\apps\x.exe.
// Both sides of a comparison have to be in this form, including the key given to
// netsh_lists_program.
std::string normalize_path_text(std::string_view text) {
  std::string_view s = utf8::trim_space(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c == '/') c = '\\';
  return unicode_lower(out);
}

// Reads a registry rule, a list of fields split by '|', such as
// "Action=Allow|Dir=In|App=C:\x.exe". Pieces without '=' are skipped and unknown keys ignored.
// Keys must match in exact case, while the values of Action, Active and Dir may vary in case. If a
// key repeats, the last one wins, except that ours stays set once a Name or EmbedCtxt has matched.
// app stays unset when there is no App field.
FirewallRuleFields parse_rule_text(std::string_view text) {
  FirewallRuleFields f;
  while (true) {
    const size_t bar = text.find('|');
    const std::string_view piece = text.substr(0, bar);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key == "Action") f.allow = ascii_iequals(value, "Allow");
      else if (key == "Active") f.active = ascii_iequals(value, "true");
      else if (key == "Dir") f.inbound = ascii_iequals(value, "in");
      else if ((key == "Name" || key == "EmbedCtxt") && value == kFirewallRuleName) f.ours = true;
      else if (key == "App") f.app = std::string(value);
    }
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return f;
}

bool rule_counts(const FirewallRuleFields& r) { return r.ours && r.allow && r.active && r.inbound && r.app; }

// Valid UTF-8, which includes plain ASCII, is taken as it is. Otherwise the code page is unknown,
// so both the OEM and the ANSI reading are returned and the callers search through each. The list
// is empty when neither decodes.
std::vector<std::string> console_texts(FirewallSystem& sys, std::span<const uint8_t> bytes) {
  if (utf8::valid(bytes)) return {std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
  std::vector<std::string> out;
  for (CodePage page : {CodePage::Oem, CodePage::Ansi})
    if (auto t = sys.decode(page, bytes); t && !t->empty()) out.push_back(std::move(*t));
  return out;
}

bool netsh_reports_on(const std::vector<std::string>& texts) {
  for (const std::string& t : texts)
    for (std::string_view line : lines_of(t)) {
      const std::string u = [&] {
        std::string s(utf8::trim_space(line));
        for (char& c : s)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
      }();
      // Matches a trimmed, upper-cased line such as "STATE   ON" but not "STATE   OFF". One
      // profile that is on is enough.
      if (u.size() > 4 && u.starts_with("STATE") && u.ends_with("ON")) return true;
    }
  return false;
}

bool netsh_lists_program(const std::vector<std::string>& texts, std::string_view key) {
  // An empty key would be a suffix of any line, so it is refused.
  if (key.empty()) return false;
  for (const std::string& t : texts)
    for (std::string_view line : lines_of(t)) {
      const std::string l = unicode_lower(trim_end_space(line));
      // Only the end of the line is compared, so the label in front of the path may be in any
      // language. The key must already be lower case, as normalize_path_text leaves it.
      if (!l.ends_with(key)) continue;
      const std::string_view before = std::string_view(l).substr(0, l.size() - key.size());
      if (before.empty()) return true;
      const std::optional<char32_t> c = last_char(before);
      // The path must start right after a colon or a space. Otherwise the key "c:\a.exe" would
      // also match inside a longer word such as "xc:\a.exe".
      if (c && (*c == ':' || utf8::is_space(*c))) return true;
    }
  return false;
}

// Escapes text for a single-quoted PowerShell string by doubling quotes: O'Neil becomes O''Neil.
// PowerShell also takes the curly quotes U+2018 to U+201B as string delimiters, so those are
// doubled as well. Bytes that do not decode are copied unchanged.
std::string powershell_quote_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  char32_t cp;
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8::decode(text, i, cp, bad);
    if (n == 0) {
      out.append(text.substr(i, bad));
      i += bad;
      continue;
    }
    const std::string_view ch = text.substr(i, n);
    out.append(ch);
    if (cp == 0x27 || (cp >= 0x2018 && cp <= 0x201B)) out.append(ch);
    i += n;
  }
  return out;
}

// Removes our earlier rules for this exe first, so repeated runs do not pile up duplicates, then
// creates four: inbound and outbound, each for UDP and TCP.
std::string firewall_add_script(std::string_view exe) {
  const std::string name(kFirewallRuleName);
  return "$ErrorActionPreference='Stop';" + selection_prefix(exe) +
         "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule };foreach($d in 'Inbound','Outbound'){foreach($p in "
         "'UDP','TCP'){New-NetFirewallRule -DisplayName '" +
         name + "' -Group '" + name + "' -Direction $d -Program $exe -Protocol $p -Action Allow -Profile Any | Out-Null}}";
}

std::string firewall_remove_script(std::string_view exe) {
  return "$ErrorActionPreference='Stop';" + selection_prefix(exe) + "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule }";
}

std::string encoded_command(std::string_view script) {
  // -EncodedCommand expects Base64 over UTF-16LE. Making the text valid UTF-8 first matters for
  // the loop below, which moves on by the decoded length and would not advance on a length of 0.
  const std::string text = utf8::lossy(script);
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  auto unit = [&](uint16_t u) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  };
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    i += utf8::decode(text, i, cp);
    // Characters above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // bits give 0xD800 + 0x3D = 0xD83D and its low ten bits 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  return base64_encode(bytes);
}

// Command for the unelevated PowerShell: RunAs asks the user for elevation, and a refusal makes
// Start-Process throw, which becomes exit code 1. The exit code of the elevated process is not
// passed on. The encoded script can stand between quotes as it is, because Base64 contains none.
std::string elevation_command(std::string_view powershell_path, std::string_view encoded) {
  return "try { Start-Process '" + powershell_quote_escape(powershell_path) +
         "' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','" +
         std::string(encoded) + "' } catch { exit 1 }";
}

std::string windows_dir(FirewallSystem& sys) {
  // An unset or relative SystemRoot is ignored, since a relative one would make tool paths depend
  // on the current directory.
  if (auto root = sys.environment("SystemRoot"); root && windows_absolute(*root)) return *root;
  return "C:\\Windows";
}

std::optional<std::string> system_tool_path(FirewallSystem& sys, std::string_view name) {
  // Tools are addressed by full path below System32 and not looked up through PATH. "netsh"
  // becomes C:\Windows\System32\netsh.exe, while PowerShell sits in a subfolder of its own.
  const std::string tool = name == "powershell" ? "WindowsPowerShell\\v1.0\\powershell.exe" : std::string(name) + ".exe";
  std::string path = join(join(windows_dir(sys), "System32"), tool);
  if (!sys.is_file(path)) return std::nullopt;
  return path;
}

std::optional<ToolCommand> system_tool_command(FirewallSystem& sys, std::string_view name) {
  auto path = system_tool_path(sys, name);
  if (!path) return std::nullopt;
  return ToolCommand{*path, windows_dir(sys)};
}

// Empty when the tool is not found or cannot be run. The exit code is not examined; callers judge
// by the text alone.
std::optional<std::vector<uint8_t>> run_netsh(FirewallSystem& sys, std::vector<std::string> args) {
  auto cmd = system_tool_command(sys, "netsh");
  if (!cmd) return std::nullopt;
  cmd->args = std::move(args);
  auto r = sys.run(*cmd);
  if (!r) return std::nullopt;
  return std::move(r->out);
}

bool firewall_enabled(FirewallSystem& sys) {
  bool any_read = false;
  for (std::string_view profile : kFirewallProfiles) {
    // For each profile the policy value takes precedence and the local one is read only if it is
    // absent, so a policy value of 0 hides a local 1.
    std::optional<uint32_t> v = sys.read_dword(std::string(kFirewallPolicyKey) + "\\" + std::string(profile), "EnableFirewall");
    if (!v) v = sys.read_dword(std::string(kFirewallLocalPolicyKey) + "\\" + std::string(profile), "EnableFirewall");
    if (!v) continue;
    any_read = true;
    if (*v != 0) return true;
  }
  // With at least one value read and none of them on, the registry's answer stands; netsh is asked
  // only when no profile gave a value.
  if (any_read) return false;
  auto out = run_netsh(sys, {"advfirewall", "show", "allprofiles", "state"});
  return out && netsh_reports_on(console_texts(sys, *out));
}

bool firewall_rules_present(FirewallSystem& sys) {
  const std::optional<std::string> exe = sys.current_exe();
  if (!exe) return false;
  const std::string key = normalize_path_text(*exe);
  if (auto rules = sys.string_values(kFirewallRulesKey)) {
    for (const std::string& text : *rules) {
      const FirewallRuleFields r = parse_rule_text(text);
      if (!rule_counts(r)) continue;
      const std::string path = r.app->find('%') != std::string::npos ? sys.expand_environment(*r.app) : *r.app;
      if (normalize_path_text(path) == key) return true;
    }
    // A readable rules key is decisive even without a match. The netsh query below serves only
    // when the key could not be read.
    return false;
  }
  auto out = run_netsh(sys, {"advfirewall", "firewall", "show", "rule", "name=vorna", "verbose"});
  return out && netsh_lists_program(console_texts(sys, *out), key);
}

Result<void> run_elevated_powershell(FirewallSystem& sys, std::string_view script) {
  const std::string encoded = encoded_command(script);
  const std::optional<std::string> ps = system_tool_path(sys, "powershell");
  auto cmd = system_tool_command(sys, "powershell");
  if (!ps || !cmd) return tl::unexpected(Error("powershell.exe not found in System32"));
  cmd->args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", elevation_command(*ps, encoded)};
  auto r = sys.run(*cmd);
  if (!r) return tl::unexpected(Error(r.error().text));
  // A non-zero code means that the elevated process could not be started, for instance because the
  // prompt was declined. Success here does not prove that the script worked, which is why change()
  // checks the rules afterwards.
  if (r->exit_code != 0) return tl::unexpected(Error("elevation was declined or failed"));
  return {};
}

// Checks up to ten times, since a change may take a moment to show. Pauses come from
// kRuleCheckPauses until it runs out, then kRuleCheckLastPause repeats.
bool wait_for_rules_state(FirewallSystem& sys, bool wanted) {
  for (size_t check = 0; check < 10; ++check) {
    if (firewall_rules_present(sys) == wanted) return true;
    sys.sleep(check < std::size(kRuleCheckPauses) ? kRuleCheckPauses[check] : kRuleCheckLastPause);
  }
  return false;
}

namespace {

class WindowsFirewall final : public FirewallProvider {
 public:
  explicit WindowsFirewall(std::shared_ptr<FirewallSystem> sys) : sys_(std::move(sys)) {}
  FirewallFinding probe() override {
    FirewallFinding f;
    f.firewall_on = firewall_enabled(*sys_);
    f.rules_present = firewall_rules_present(*sys_);
    return f;
  }
  Result<void> add_rules() override { return change(true); }
  Result<void> remove_rules() override { return change(false); }
  std::optional<std::string> program_path() override { return sys_->current_exe(); }

 private:
  // Runs the script for this exe and then waits until the rules are present (add) or gone
  // (remove). An error from the wait can therefore follow a script that started normally.
  Result<void> change(bool add) {
    const std::optional<std::string> exe = sys_->current_exe();
    if (!exe) return tl::unexpected(Error("cannot resolve this program's path"));
    if (auto r = run_elevated_powershell(*sys_, add ? firewall_add_script(*exe) : firewall_remove_script(*exe)); !r) return r;
    if (!wait_for_rules_state(*sys_, add))
      return tl::unexpected(Error(add ? "the firewall rule was not added" : "the firewall rule was not removed"));
    return {};
  }
  std::shared_ptr<FirewallSystem> sys_;
};

// Provider for systems without per-program rules: probing gives a default finding, and attempts to
// change rules fail with Unsupported.
class NoProgramRules final : public FirewallProvider {
 public:
  FirewallFinding probe() override { return {}; }
  Result<void> add_rules() override { return refused(); }
  Result<void> remove_rules() override { return refused(); }
  std::optional<std::string> program_path() override { return std::nullopt; }

 private:
  static Result<void> refused() {
    return tl::unexpected(Error(ErrorKind::Unsupported, "this system's firewall has no per-program rules"));
  }
};

}  // namespace

std::shared_ptr<FirewallProvider> windows_firewall(std::shared_ptr<FirewallSystem> sys) {
  return std::make_shared<WindowsFirewall>(std::move(sys));
}

std::shared_ptr<FirewallProvider> platform_firewall() { return std::make_shared<NoProgramRules>(); }

}  // namespace vorna::platform
