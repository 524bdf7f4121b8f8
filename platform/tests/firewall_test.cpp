// The firewall assistant over a scripted Windows: the policy reads and netsh fallback, the rule
// texts, the scripts and their quoting, the encoded command, the elevation outcomes and the
// checks after a change.
#include "vorna/platform/firewall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "firewall_fake.hpp"

namespace vorna::platform {
namespace {

using testing::ScriptedWindows;
using std::chrono::milliseconds;

// The table fixes the form in which paths are compared: outer white space and quotes go, even when
// doubled, slashes become backslashes and letters are lowered. The non-ASCII rows would fail with
// ASCII-only lowering or trimming.
TEST(FirewallText, NormalizePathText) {
  const std::pair<const char*, const char*> cases[] = {
      {"  \"C:/Program Files/Vorna/VORNA.EXE\"\t", "c:\\program files\\vorna\\vorna.exe"},
      {"\"\"C:\\A\"\"", "c:\\a"},
      {"C:\\\u00C9T\u00C9\\\u0130X.EXE", "c:\\\u00E9t\u00E9\\i\u0307x.exe"},  // full Unicode lower-casing
      {"\u00A0C:\\x\u2003", "c:\\x"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_path_text(in), want) << in;
}

// A rule counts only when it allows, is active, is inbound, names a program and is marked vorna by
// Name or EmbedCtxt. The values of Action, Active and Dir ignore case, but the name does not, so
// Name=Vorna fails. Where a key is repeated the last value decides, which is why Dir=Out followed
// by Dir=In counts and the reverse does not.
TEST(FirewallText, WhichRuleTextsCount) {
  const std::string app = "App=%ProgramFiles%\\Vorna\\vorna.exe";
  struct Case {
    std::string text;
    bool counts;
  };
  const Case cases[] = {
      {"v2.30|Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=vorna|", true},
      {"v2.30|Action=allow|Active=true|Dir=IN|" + app + "|EmbedCtxt=vorna|", true},
      {"v2.30|Action=Allow|Active=TRUE|Dir=Out|" + app + "|Name=vorna|", false},
      {"v2.30|Action=Allow|Active=FALSE|Dir=In|" + app + "|Name=vorna|", false},
      {"v2.30|Action=Block|Active=TRUE|Dir=In|" + app + "|Name=vorna|", false},
      {"v2.30|Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=Vorna|", false},
      {"v2.30|Action=Allow|Active=TRUE|Dir=In|Name=vorna|", false},
      {"v2.30|action=Allow|Active=TRUE|Dir=In|" + app + "|Name=vorna|", false},  // keys are case-sensitive
      {"v2.30|Action=Block|Action=Allow|Active=TRUE|Dir=Out|Dir=In|" + app + "|Name=vorna|", true},
      {"v2.30|Action=Allow|Active=TRUE|Dir=In|Dir=Out|" + app + "|Name=vorna|", false},
      {"Action|Allow|Active=TRUE|Dir=In|" + app + "|Name=vorna", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_counts(parse_rule_text(c.text)), c.counts) << c.text;
  EXPECT_EQ(parse_rule_text("App=a|App=b=c|").app, "b=c") << "the last App wins, split at its first =";
}

// Group policy wins over the local value, a single profile that is on is enough, and netsh is
// asked only when no registry value could be read. A new ScriptedWindows for each row keeps
// settings from leaking between them.
TEST(FirewallProbe, PolicyPrecedenceAndTheNetshFallback) {
  struct Case {
    const char* what;
    std::function<void(ScriptedWindows&)> set;
    bool on;
  };
  const Case cases[] = {
      {"group policy 0 everywhere beats local 1",
       [](ScriptedWindows& w) {
         for (auto p : kFirewallProfiles) {
           w.set_policy(p, 0);
           w.set_local(p, 1);
         }
       },
       false},
      {"local 1 where group policy says nothing", [](ScriptedWindows& w) { w.set_local("PublicProfile", 1); }, true},
      {"one value read, 0: off without asking netsh",
       [](ScriptedWindows& w) {
         // The two sources disagree on purpose: if netsh were asked although a value had been
         // read, the result would turn to on.
         w.set_local("DomainProfile", 0);
         w.netsh_state = ScriptedWindows::bytes("State                                 ON\r\n");
       },
       false},
      {"nothing readable, netsh State ON",
       [](ScriptedWindows& w) {
         w.netsh_state = ScriptedWindows::bytes("Domain Profile Settings:\r\n---\r\nState                                 ON\r\n");
       },
       true},
      {"nothing readable, netsh all OFF",
       [](ScriptedWindows& w) { w.netsh_state = ScriptedWindows::bytes("State OFF\r\nState OFF\r\n"); }, false},
      {"trimmed and upper-cased: no gap needed", [](ScriptedWindows& w) { w.netsh_state = ScriptedWindows::bytes("  stateon \n"); }, true},
      {"a line that does not begin with STATE", [](ScriptedWindows& w) { w.netsh_state = ScriptedWindows::bytes("STON\n"); }, false},
      {"nothing readable and netsh missing: off",
       [](ScriptedWindows& w) {
         // The output stays set although the file is gone. The fake would still run netsh, so the
         // result is off only if the code checks for the file first.
         w.files.erase(ScriptedWindows::kNetsh);
         w.netsh_state = ScriptedWindows::bytes("State ON\n");
       },
       false},
      {"netsh output in a code page: the ANSI conversion is examined too",
       [](ScriptedWindows& w) {
         // With the OEM conversion failing, the State line can be found only in the ANSI text, so
         // giving up after the first conversion would report off.
         w.oem_decodes = false;
         w.netsh_state = ScriptedWindows::bytes("\xC9tat\nState ON\n");
       },
       true},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<ScriptedWindows>();
    c.set(*w);
    EXPECT_EQ(firewall_enabled(*w), c.on) << c.what;
  }
}

// The registry comes first, and netsh output is read only when the rules key does not open. Either
// way a rule is ours only if its program path equals the path of the running program.
TEST(FirewallProbe, RulesFoundThroughTheRegistryOrNetsh) {
  ScriptedWindows w;
  w.rules = {ScriptedWindows::rule("In", "17", "%ProgramFiles%\\vorna\\VORNA.exe")};
  EXPECT_TRUE(firewall_rules_present(w)) << "expanded and compared without case";
  w.rules = {ScriptedWindows::rule("Out", "17", ScriptedWindows::kExe)};
  EXPECT_FALSE(firewall_rules_present(w));
  w.rules = {ScriptedWindows::rule("In", "17", "C:\\Program Files\\Other\\vorna.exe")};
  EXPECT_FALSE(firewall_rules_present(w));
  // The rule names the very path the program had a moment ago, so the false result comes from the
  // unknown path alone.
  w.exe.reset();
  w.rules = {ScriptedWindows::rule("In", "17", ScriptedWindows::kExe)};
  EXPECT_FALSE(firewall_rules_present(w)) << "without the program's own path nothing is ours";

  w.exe = ScriptedWindows::kExe;
  w.rules.reset();  // the key does not open: netsh is asked
  const std::pair<const char*, bool> lines[] = {
      {"Rule Name:  vorna\r\nProgram:                              C:\\Program Files\\Vorna\\vorna.exe   \r\n", true},
      {"Program:C:\\PROGRAM FILES\\VORNA\\VORNA.EXE\n", true},
      {"C:\\Program Files\\Vorna\\vorna.exe\n", true},
      {"Program: D:\\C:\\Program Files\\Vorna\\vorna.exe\n", false},
      {"Program: xC:\\Program Files\\Vorna\\vorna.exe\n", false},
      {"No rules match the specified criteria.\n", false},
  };
  for (auto [out, want] : lines) {
    w.netsh_rule = ScriptedWindows::bytes(out);
    EXPECT_EQ(firewall_rules_present(w), want) << out;
  }
  w.netsh_rule.reset();
  EXPECT_FALSE(firewall_rules_present(w));
}

TEST(FirewallScript, EveryQuoteFormIsDoubledInsideTheLiteral) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\O'Brien\\vorna.exe", "C:\\Users\\O''Brien\\vorna.exe"},
      {"C:\\Users\\O\u2019Brien\\vorna.exe", "C:\\Users\\O\u2019\u2019Brien\\vorna.exe"},
      {"\u2018\u2019\u201A\u201B'", "\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B''"},
      {"C:\\\u201Cquoted\u201D\\v.exe", "C:\\\u201Cquoted\u201D\\v.exe"},  // double quotes end nothing here
  };
  for (auto [in, want] : cases) EXPECT_EQ(powershell_quote_escape(in), want) << in;

  // The whole text is compared because the fake recognises only the start of a script and the word
  // New-NetFirewallRule. A mistake in the filter, the removal or the loops would not show in the
  // tests that run scripts.
  EXPECT_EQ(firewall_add_script("C:\\Users\\O\u2019Brien\\v.exe"),
            "$ErrorActionPreference='Stop';$exe='C:\\Users\\O\u2019\u2019Brien\\v.exe';$mine=@(Get-NetFirewallRule "
            "-DisplayName 'vorna' -ErrorAction SilentlyContinue | Where-Object { $prog=($_ | "
            "Get-NetFirewallApplicationFilter).Program; $prog -and ([Environment]::ExpandEnvironmentVariables($prog) -eq "
            "$exe) });if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule };foreach($d in 'Inbound','Outbound'){foreach($p "
            "in 'UDP','TCP'){New-NetFirewallRule -DisplayName 'vorna' -Group 'vorna' -Direction $d -Program $exe -Protocol $p "
            "-Action Allow -Profile Any | Out-Null}}");
  EXPECT_EQ(firewall_remove_script("C:\\{name}\\v.exe"),
            "$ErrorActionPreference='Stop';$exe='C:\\{name}\\v.exe';$mine=@(Get-NetFirewallRule -DisplayName 'vorna' "
            "-ErrorAction SilentlyContinue | Where-Object { $prog=($_ | Get-NetFirewallApplicationFilter).Program; $prog "
            "-and ([Environment]::ExpandEnvironmentVariables($prog) -eq $exe) });if($mine.Count -gt 0){ $mine | "
            "Remove-NetFirewallRule }")
      << "a path holding the template's own marks stays as it is";
}

// The three letters of dir become the bytes 64 00 69 00 72 00, which encode to ZABpAHIA. U+2019
// becomes 19 20, so swapped bytes or UTF-8 input would give something other than GSA=.
TEST(FirewallScript, EncodedCommandIsUtf16LittleEndianBase64) {
  EXPECT_EQ(encoded_command("dir"), "ZABpAHIA");
  EXPECT_EQ(encoded_command(""), "");
  EXPECT_EQ(encoded_command("\u2019"), "GSA=");
  EXPECT_EQ(encoded_command("\U0001F600"), "PdgA3g==") << "a surrogate pair";
  EXPECT_EQ(elevation_command("C:\\O'B\\powershell.exe", "ZABpAHIA"),
            "try { Start-Process 'C:\\O''B\\powershell.exe' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
            "'-NoProfile','-NonInteractive','-EncodedCommand','ZABpAHIA' } catch { exit 1 }");
}

// A path with a typographic apostrophe reaches the elevated shell whole: the rules name that
// exact program, and text after the apostrophe is never read as commands.
TEST(FirewallScript, ATypographicApostropheCannotEndThePathEarly) {
  for (const char* exe : {"C:\\Users\\O\u2019Brien\\AppData\\Local\\Vorna\\vorna.exe",
                          "C:\\x\u2018;Remove-NetFirewallRule -All;\u201B\\vorna.exe",
                          "C:\\it's\\\u201Avorna.exe"}) {
    auto w = std::make_shared<ScriptedWindows>();
    w->exe = exe;
    auto fw = windows_firewall(w);
    // The fake adds rules only when the path literal closes in the right place. A path cut short
    // would leave the list empty, and add_rules would report a failure.
    ASSERT_TRUE(fw->add_rules()) << exe;
    const auto rules = w->rule_list();
    ASSERT_EQ(rules.size(), 4u) << exe;
    for (const auto& r : rules) EXPECT_EQ(parse_rule_text(r).app, exe);
    EXPECT_TRUE(fw->probe().rules_present);
  }
}

TEST(FirewallChange, AddTwiceLeavesFourRulesAndRemoveLeavesNone) {
  auto w = std::make_shared<ScriptedWindows>();
  // A rule of another program is there from the start, to show that neither adding nor removing
  // touches what is not ours.
  w->rules = {"v2.30|Action=Allow|Active=TRUE|Dir=In|App=C:\\other.exe|Name=other|"};
  auto fw = windows_firewall(w);
  ASSERT_TRUE(fw->add_rules());
  // The second add first removes the four rules of the first one, so the list goes from 1 to 5 and
  // stays at 5.
  ASSERT_TRUE(fw->add_rules());
  EXPECT_EQ(w->rule_list().size(), 5u) << "four of ours and the other program's";
  ASSERT_TRUE(fw->remove_rules());
  EXPECT_EQ(w->rule_list().size(), 1u);
  EXPECT_FALSE(fw->probe().rules_present);
  // Each change ran the non-elevated PowerShell from the Windows folder with the command for
  // the elevated one.
  std::lock_guard lk(w->mu);
  // mu is taken only now because rule_list and probe lock it themselves. Three changes ran, so
  // index 0 is the first add and index 2 the removal.
  ASSERT_EQ(w->scripts.size(), 3u);
  EXPECT_EQ(w->scripts[0], firewall_add_script(ScriptedWindows::kExe));
  EXPECT_EQ(w->scripts[2], firewall_remove_script(ScriptedWindows::kExe));
  // The search runs from the back because PowerShell need not be the last program started: no
  // firewall value is set in the registry, so the probe above falls back to netsh.
  const auto last_ps = std::find_if(w->runs.rbegin(), w->runs.rend(),
                                    [](const ToolCommand& c) { return c.program == ScriptedWindows::kPowerShell; });
  ASSERT_NE(last_ps, w->runs.rend());
  const ToolCommand& ps = *last_ps;
  EXPECT_EQ(ps.program, ScriptedWindows::kPowerShell);
  EXPECT_EQ(ps.working_dir, "C:\\Windows");
  EXPECT_EQ(ps.args.back(), elevation_command(ScriptedWindows::kPowerShell, encoded_command(w->scripts[2])));
}

// Each row breaks one step, in the order a change goes through them: finding the program, finding
// PowerShell, elevating, then checking the rules. In the last two rows the elevation reports
// success, so only the check afterwards can notice the failure.
TEST(FirewallChange, FailuresCarryTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(ScriptedWindows&)> set;
    bool add;
    const char* error;
  };
  const Case cases[] = {
      {"no program path", [](ScriptedWindows& w) { w.exe.reset(); }, true, "cannot resolve this program's path"},
      {"no PowerShell", [](ScriptedWindows& w) { w.files.erase(ScriptedWindows::kPowerShell); }, true,
       "powershell.exe not found in System32"},
      {"prompt declined", [](ScriptedWindows& w) { w.decline_elevation = true; }, true, "elevation was declined or failed"},
      {"the system refuses the process", [](ScriptedWindows& w) { w.run_error = "Access is denied."; }, true,
       "Access is denied."},
      {"approved but the rules never appear", [](ScriptedWindows& w) { w.script_takes_effect = false; }, true,
       "the firewall rule was not added"},
      {"approved but the rules stay",
       [](ScriptedWindows& w) {
         w.rules = {ScriptedWindows::rule("In", "6", ScriptedWindows::kExe)};
         w.script_takes_effect = false;
       },
       false, "the firewall rule was not removed"},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<ScriptedWindows>();
    c.set(*w);
    // Counted after the row's setup, which may put in a rule of its own. A failed change must
    // leave that count as it was.
    const size_t before = w->rule_list().size();
    auto fw = windows_firewall(w);
    Result<void> r = c.add ? fw->add_rules() : fw->remove_rules();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    EXPECT_EQ(w->rule_list().size(), before) << c.what;
  }
}

// The first pause is 100 ms and each next one is 50 ms longer, up to 550 ms. Ten of them add up to
// 10 * (100 + 550) / 2 = 3250 ms, the longest a change waits for its rules. The fake only records
// the pauses, so the test takes no such time.
TEST(FirewallChange, TenChecksWithGrowingPausesThenGiveUp) {
  ScriptedWindows w;
  EXPECT_FALSE(wait_for_rules_state(w, true));
  const std::vector<milliseconds> want = {milliseconds(100), milliseconds(150), milliseconds(200), milliseconds(250),
                                          milliseconds(300), milliseconds(350), milliseconds(400), milliseconds(450),
                                          milliseconds(500), milliseconds(550)};
  EXPECT_EQ(w.pauses, want);
  EXPECT_EQ(std::accumulate(w.pauses.begin(), w.pauses.end(), milliseconds(0)), milliseconds(3250));

  // The rules appear during the third pause: the fourth check sees them.
  w.pauses.clear();
  // The fake records a pause before it calls this hook, so a size of 3 means the third pause is
  // under way. Writing the rules here is possible because the hook runs without mu held.
  w.on_sleep = [&](milliseconds) {
    if (w.pauses.size() == 3) w.rules = {ScriptedWindows::rule("In", "6", ScriptedWindows::kExe)};
  };
  EXPECT_TRUE(wait_for_rules_state(w, true));
  EXPECT_EQ(w.pauses.size(), 3u);
  w.pauses.clear();
  EXPECT_TRUE(wait_for_rules_state(w, true));
  EXPECT_TRUE(w.pauses.empty()) << "already there: no pause";
}

// Tools are looked up by full path below the Windows folder and not by a bare name. The folder
// comes from SystemRoot if that is absolute, otherwise it is C:\Windows.
TEST(FirewallTools, SystemToolsComeFromTheWindowsFolder) {
  ScriptedWindows w;
  EXPECT_EQ(system_tool_path(w, "powershell"), ScriptedWindows::kPowerShell);
  EXPECT_EQ(system_tool_path(w, "netsh"), ScriptedWindows::kNetsh);
  EXPECT_FALSE(system_tool_path(w, "reg")) << "only a file that exists";
  w.env["SystemRoot"] = "Windows";  // not absolute
  EXPECT_EQ(windows_dir(w), "C:\\Windows");
  w.env["SystemRoot"] = "D:\\WinNT";
  w.files.insert("D:\\WinNT\\System32\\reg.exe");
  EXPECT_EQ(system_tool_command(w, "reg"), (ToolCommand{"D:\\WinNT\\System32\\reg.exe", "D:\\WinNT"}));
  // The netsh file under C:\Windows still exists in the fake, so this also shows that there is no
  // falling back to the old folder.
  EXPECT_FALSE(run_netsh(w, {"advfirewall"})) << "netsh is not in the new folder";
}

// Runs against the real provider of the platform the tests are built for, not the fake. The probe
// answers no to both questions without failing, while a change reports the kind Unsupported, which
// a caller can tell apart without reading the error text.
TEST(FirewallProvider, ThisPlatformHasNoProgramRules) {
  auto fw = platform_firewall();
  const FirewallFinding f = fw->probe();
  EXPECT_FALSE(f.firewall_on);
  EXPECT_FALSE(f.rules_present);
  auto r = fw->add_rules();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
}

}  // namespace
}  // namespace vorna::platform
