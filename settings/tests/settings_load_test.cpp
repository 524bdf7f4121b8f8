// Loading: the account's file, the machine-wide defaults and their trust, migration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "settings_fixture.hpp"
#include "vorna/signal/policy.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::settings {
namespace {
using namespace testing;

// The map is moved into the returned function, which therefore owns the values and can outlive the
// call. Names are matched exactly, and an unknown name gives nullopt, like a variable that is not
// set.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProgramFiles, InsideTable) {
  // The folder must lie below one of the Program Files variables, not be that folder itself.
  // Letter case, the kind of slash and trailing slashes do not matter. The match has to end at a
  // separator: "C:\Program Files Extra" shares the leading text of "C:\Program Files" but is a
  // different folder.
  struct Case {
    std::string folder;
    std::map<std::string, std::string> env;
    bool inside;
  } cases[] = {
      {"C:\\Program Files\\Vorna", {{"ProgramFiles", "C:\\Program Files"}}, true},
      {"C:\\Program Files\\Vorna", {{"ProgramFiles", "C:/PROGRAM FILES/"}}, true},
      {"c:/program files/vorna/bin/", {{"ProgramFiles", "C:\\Program Files"}}, true},
      {"C:\\Program Files", {{"ProgramFiles", "C:\\Program Files"}}, false},
      {"C:\\Program Files\\", {{"ProgramFiles", "C:\\Program Files"}}, false},
      {"C:\\Program Files Extra\\Vorna", {{"ProgramFiles", "C:\\Program Files"}}, false},
      {"C:\\Program Files (x86)\\Vorna", {{"ProgramFiles", "C:\\Program Files"}, {"ProgramFiles(x86)", "C:\\Program Files (x86)"}}, true},
      {"D:\\Apps\\Vorna", {{"ProgramFiles", "C:\\Program Files"}, {"ProgramW6432", "D:\\Apps"}}, true},
      {"C:\\Vorna", {{"ProgramFiles", "\\"}}, false},  // normalises to empty: skipped
      {"\\Vorna", {{"ProgramFiles", "\\"}}, false},
      {"C:\\Program Files\\Vorna", {{"ProgramFiles", "C:\\Program Files\xff"}}, false},  // not text: absent
      {"C:\\Program Files\\Vorna", {}, false},
      {"/opt/vorna/bin", {{"ProgramFiles", "/opt"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(inside_program_files(c.folder, env_of(c.env)), c.inside);
  }
  // Slashes become backslashes, trailing ones are dropped and ASCII letters are lowered. The Ä
  // stays as it is, so letters outside ASCII are compared with their case.
  EXPECT_EQ(normalize_path_for_compare("C:/Program Files/Ä\\\\"), "c:\\program files\\Ä");
}

TEST(Migration, Table) {
  const std::string legacy(signal::kLegacySignalUrl), def(signal::kDefaultSignalUrl);
  // The same address in capital letters. Its row keeps the address, which shows that the old one
  // is recognised only in its exact spelling.
  std::string shouted = legacy;
  for (char& c : shouted)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  // A missing revision counts like 0: the record is migrated and stamped 1, while 5 is never
  // lowered. Migration replaces the old signal address and unsets a cloud_http_mode of exactly
  // "auto". At revision 2 the same "auto" is kept, and "Auto" is kept even at revision 0.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{}", "{\"settings_rev\":1}"},
      {"{\"settings_rev\":0}", "{\"settings_rev\":1}"},
      {"{\"settings_rev\":5}", "{\"settings_rev\":5}"},
      {"{\"signal\":\"" + legacy + "\"}", "{\"settings_rev\":1,\"signal\":\"" + def + "\"}"},
      {"{\"signal\":\"" + shouted + "\"}", "{\"settings_rev\":1,\"signal\":\"" + shouted + "\"}"},
      {"{\"settings_rev\":0,\"cloud_http_mode\":\"auto\"}", "{\"settings_rev\":1}"},
      {"{\"cloud_http_mode\":\"auto\"}", "{\"settings_rev\":1}"},
      {"{\"settings_rev\":2,\"cloud_http_mode\":\"auto\"}", "{\"settings_rev\":2,\"cloud_http_mode\":\"auto\"}"},
      {"{\"settings_rev\":0,\"cloud_http_mode\":\"Auto\"}", "{\"settings_rev\":1,\"cloud_http_mode\":\"Auto\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    AppSettings s = parse_app_settings(c.in).value();
    migrate_app_settings(s);
    EXPECT_EQ(compact_settings_text(s), c.out);
  }
}

using SettingsLoad = SettingsTest;

// One null more than the record has keys, so the array is too long although each element alone
// would be accepted.
std::string forty_six_nulls() {
  std::string t = "[null";
  for (int i = 1; i < 46; ++i) t += ",null";
  return t + "]";
}

// Which file wins: the account's file whenever it exists (readable or not), then the machine
// folder, then the program's folder inside Program Files.
TEST_F(SettingsLoad, PrecedenceTable) {
  // Each setup starts from a state where both defaults files exist and changes only what its row
  // is about. A result of "{}" means that no file was used, because a record that was read is also
  // migrated and carries a settings_rev.
  struct Case {
    const char* what;
    std::function<void(SettingsLoad&, const fs::path& program)> setup;
    std::string want;  // compact text of the loaded record
  };
  auto account_file = [](std::string_view text) {
    // The text is copied into the returned function, since that runs later, after the view's
    // source may be gone.
    return [t = std::string(text)](SettingsLoad& f, const fs::path&) { write_raw(f.prof() / "gui_settings.json", t); };
  };
  // The two defaults files name different languages, so the result tells which one was read.
  const std::string machine = "{\"language\":\"de\"}", beside = "{\"language\":\"fr\"}";
  const Case cases[] = {
      {"account file {} hides the defaults", account_file("{}"), "{\"settings_rev\":1}"},
      {"account file not JSON hides the defaults", account_file("not json"), "{}"},
      {"account file read", account_file("{\"theme\":\"dark\",\"settings_rev\":3}"),
       "{\"settings_rev\":3,\"theme\":\"dark\"}"},
      {"machine folder", [](SettingsLoad&, const fs::path&) {}, "{\"settings_rev\":1,\"language\":\"de\"}"},
      {"machine folder invalid: beside the program",
       [](SettingsLoad& f, const fs::path&) { write_raw(f.places_.machine_dir / "defaults.json", "{\"language\":"); },
       "{\"settings_rev\":1,\"language\":\"fr\"}"},
      {"nothing anywhere",
       [](SettingsLoad& f, const fs::path& program) {
         fs::remove(f.places_.machine_dir / "defaults.json");
         fs::remove(program / "defaults.json");
       },
       "{}"},
      {"program folder is Program Files itself",
       [&](SettingsLoad& f, const fs::path& program) {
         // The file beside the program would be the last candidate, but the program folder is now
         // Program Files itself and does not count as inside it. The defaults there are ignored
         // although they are present and valid.
         fs::remove(f.places_.machine_dir / "defaults.json");
         f.places_.program_dir = program.parent_path();
         write_raw(program.parent_path() / "defaults.json", beside);
       },
       "{}"},
      {"locked profile, sealed file: nothing, no defaults",
       [](SettingsLoad& f, const fs::path&) {
         f.sign_in("alice");
         // Sealing needs the key, so the file is written while alice is signed in and the key is
         // dropped afterwards. The file then exists but cannot be opened, and its existence alone
         // keeps the defaults out.
         ASSERT_TRUE(core::seal_file(f.prof() / "gui_settings.json", std::string_view("{\"theme\":\"light\"}")));
         core::set_profile_key(std::nullopt);
       },
       "{}"},
      {"locked profile, plain file: nothing, no defaults",
       [](SettingsLoad& f, const fs::path&) {
         f.sign_in("alice");
         // The marker makes the profile count as sealed although the settings file is plain.
         // Without the key even readable text in it is not used.
         ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
         core::set_profile_key(std::nullopt);
         write_raw(f.prof() / "gui_settings.json", "{\"theme\":\"light\"}");
       },
       "{}"},
      {"locked profile without the file: the defaults",
       [](SettingsLoad& f, const fs::path&) {
         // The profile is locked as in the row before, but there is no account file to take
         // precedence, so the machine folder is read.
         f.sign_in("alice");
         ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
         core::set_profile_key(std::nullopt);
       },
       "{\"settings_rev\":1,\"language\":\"de\"}"},
      {"key held: the sealed file",
       [](SettingsLoad& f, const fs::path&) {
         f.sign_in("alice");
         ASSERT_TRUE(core::seal_file(f.prof() / "gui_settings.json", std::string_view("{\"theme\":\"light\"}")));
       },
       "{\"settings_rev\":1,\"theme\":\"light\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new directory with no account and no key, so nothing carries over from the
    // row before. The paths in places_ depend on that directory and are set again below.
    TearDown();
    SetUp();
    const fs::path program = dir_->path() / "Program Files" / "Vorna";
    write_raw(places_.machine_dir / "defaults.json", machine);
    write_raw(program / "defaults.json", beside);
    places_.program_dir = program;
    // Makes the temporary folder stand for Program Files; otherwise the file beside the program
    // would never be considered.
    places_.env = env_of({{"ProgramFiles", (dir_->path() / "Program Files").string()}});
    // Runs last, because several setups remove or overwrite the files written just above.
    c.setup(*this, program);
    EXPECT_EQ(compact_settings_text(load_gui_settings(places_)), c.want);
  }
}

// Defaults count only from a folder and file of the trusted owner that no group or other user
// may write; anything else is ignored with a notice.
TEST_F(SettingsLoad, DefaultsTrustedOnlyWhenNobodyElseCanWrite) {
  const fs::path d = places_.machine_dir, f = d / "defaults.json";
  // The modes are set explicitly after the write, since those of a new file and folder depend on
  // the umask of whoever runs the test.
  write_raw(f, "{\"pq\":\"off\"}");
  ::chmod(d.c_str(), 0755);
  ::chmod(f.c_str(), 0644);
  const std::string trusted = "{\"settings_rev\":1,\"pq\":\"off\"}";
  // Shows that the defaults are read in the trusted state. Without it, a "{}" in the rows below
  // could have some other cause.
  ASSERT_EQ(compact_settings_text(load_gui_settings(places_)), trusted);

  // Each row adds a single write bit to the trusted pair 0755 and 0644: 0775 adds the group's on
  // the folder, 0757 that of others. Each bit thus has to be enough on its own.
  struct Case {
    const char* what;
    mode_t dir_mode, file_mode;
    std::string notice;
  } cases[] = {
      {"group may write the folder", 0775, 0644, "the folder is writable by its group or others"},
      {"others may write the folder", 0757, 0644, "the folder is writable by its group or others"},
      {"group may write the file", 0755, 0664, "the file is writable by its group or others"},
      {"others may write the file", 0755, 0646, "the file is writable by its group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(d.c_str(), c.dir_mode);
    ::chmod(f.c_str(), c.file_mode);
    testsupport::DiagCapture diag;
    EXPECT_EQ(compact_settings_text(load_gui_settings(places_)), "{}");
    // The whole output is compared, so there must be exactly one notice. It names the defaults
    // file even when the folder is the reason.
    EXPECT_EQ(diag.text(), "[settings] ignoring " + f.string() + ": " + c.notice + "\n");
  }
  ::chmod(d.c_str(), 0755);
  ::chmod(f.c_str(), 0644);

  // Owned by someone else: only root can set that up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the defaults to another owner";
  places_.trusted_owner = 0;
  ASSERT_EQ(compact_settings_text(load_gui_settings(places_)), trusted);
  // The folder and the file change owner one at a time. Each is given back at the end of its pass;
  // if the folder stayed with the other owner, the second pass would report the folder again
  // instead of the file.
  for (const fs::path& p : {d, f}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    testsupport::DiagCapture diag;
    EXPECT_EQ(compact_settings_text(load_gui_settings(places_)), "{}");
    EXPECT_EQ(diag.text(), "[settings] ignoring " + f.string() + ": the " + (p == d ? "folder" : "file") +
                               " is not owned by root\n");
    ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  }
  // The same rule for the folder beside the program.
  fs::remove(f);
  const fs::path program = dir_->path() / "pf" / "Vorna";
  write_raw(program / "defaults.json", "{\"language\":\"sv\"}");
  ::chmod(program.c_str(), 0755);
  places_.program_dir = program;
  places_.env = env_of({{"ProgramW6432", (dir_->path() / "pf").string()}});
  EXPECT_EQ(compact_settings_text(load_gui_settings(places_)), "{\"settings_rev\":1,\"language\":\"sv\"}");
  ::chmod(program.c_str(), 0777);
  // Only the mode of the program's folder has changed since the successful load above, so the
  // empty result comes from that.
  EXPECT_EQ(compact_settings_text(load_gui_settings(places_)), "{}");
}

// A settings file that cannot be used: the built-in settings with a notice, and the file stays
// as it is while nothing changes.
TEST_F(SettingsLoad, MalformedFilesGiveBuiltinsAndANotice) {
  // The make function receives the path of the account's settings file and leaves something
  // unusable there. The key is held at that point, so it can also produce sealed files.
  struct Case {
    const char* what;
    std::function<void(SettingsLoad&, const fs::path&)> make;
    std::string notice;  // part of the notice line
  };
  // The string is captured by value because the returned function is stored in the table and
  // called later.
  auto bytes = [](std::string t) { return [t](SettingsLoad&, const fs::path& p) { write_raw(p, t); }; };
  // The binary row gives its length explicitly, because its first byte is zero and a plain literal
  // would end there as an empty text.
  const Case cases[] = {
      {"empty", bytes(""), "is not valid settings"},
      {"white space", bytes("  \n"), "is not valid settings"},
      {"byte-order mark", bytes("\xEF\xBB\xBF{\"theme\":\"dark\"}"), "is not valid settings"},
      {"cut short", bytes("{\"theme\":\"dark\",\"relay\":tr"), "is not valid settings"},
      {"trailing comma", bytes("{\"theme\":\"dark\",}"), "is not valid settings"},
      {"wrong type", bytes("{\"theme\":\"dark\",\"relay\":\"yes\"}"), "is not valid settings"},
      {"key twice", bytes("{\"theme\":\"dark\",\"theme\":\"light\"}"), "is not valid settings"},
      {"46 values", bytes(forty_six_nulls()), "is not valid settings"},
      {"binary", bytes(std::string("\x00\x01\xfe\xff", 4)), "is not valid settings"},
      {"sealed, damaged",
       [](SettingsLoad& f, const fs::path& p) {
         ASSERT_TRUE(core::seal_file(p, std::string_view("{\"theme\":\"dark\"}")));
         std::string raw = read_raw(p);
         // Flips one bit near the end and leaves the leading mark alone, so the file is still
         // recognised as sealed and fails on opening, not on parsing.
         raw[raw.size() - 3] ^= 0x40;
         write_raw(p, raw);
         (void)f;
       },
       "cannot be opened with the held profile key"},
      {"sealed under another key",
       [](SettingsLoad& f, const fs::path& p) {
         // Seals with other key material and then restores the key that sign_in set, with fill 7
         // and generation 1. The file itself is intact; only the held key does not fit it.
         core::set_profile_key(core::ProfileKeyMaterial{"alice", material(99), 2});
         ASSERT_TRUE(core::seal_file(p, std::string_view("{\"theme\":\"dark\"}")));
         core::set_profile_key(core::ProfileKeyMaterial{"alice", material(7), 1});
         (void)f;
       },
       "cannot be opened with the held profile key"},
      {"sealed JSON that is not settings",
       [](SettingsLoad&, const fs::path& p) { ASSERT_TRUE(core::seal_file(p, std::string_view("[\"x\"]"))); },
       "is not valid settings"},
      {"a folder", [](SettingsLoad&, const fs::path& p) { fs::create_directories(p / "x"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Has to come before prof() is asked for the path, since the profile folder depends on the
    // active account.
    sign_in("alice");
    // Valid defaults are in place, so the comparison below would show a language of "de" if a
    // broken account file let them through.
    write_raw(places_.machine_dir / "defaults.json", "{\"language\":\"de\"}");
    const fs::path p = prof() / "gui_settings.json";
    c.make(*this, p);
    const std::string before = fs::is_regular_file(p) ? read_raw(p) : "";

    // Builds the expected state from the built-in values and an empty record. It uses the same ps_
    // as the reload, so it is finished and turned into text before the reload begins.
    SettingsState builtin;
    reset_to_builtins(builtin, ps_, builtins_);
    apply_gui_settings(builtin, AppSettings{}, ps_);
    const std::string builtin_snapshot = gui_settings_snapshot(builtin, ps_);

    // Starts after the file and the comparison state have been made, so the captured lines come
    // from the reload alone.
    testsupport::DiagCapture diag;
    SettingsState st;
    reload_settings(st, ps_, places_, builtins_);
    EXPECT_EQ(st.settings_baseline, builtin_snapshot);  // no key from the file, none from the defaults
    const auto lines = diag.lines();
    // Has to be fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << diag.text();
    EXPECT_EQ(lines[0].rfind("[settings] " + p.string(), 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.notice), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("using the built-in settings"), std::string::npos) << lines[0];

    // Repeated saves without any change must not write. A write here would replace the unusable
    // file with the built-in settings and destroy its content.
    for (int frame = 0; frame < 3; ++frame) save_gui_settings(st, ps_);
    // The row with a folder has no bytes to compare, so it checks that the folder's content is
    // still there.
    if (fs::is_regular_file(p)) EXPECT_EQ(read_raw(p), before);
    else EXPECT_TRUE(fs::is_directory(p / "x"));
  }
}

}  // namespace
}  // namespace vorna::settings
