/*
 * Checks the credential stores and the rules that choose between them. check_contract holds what
 * each store must do and runs on the memory and file stores and, inside a private keyring session,
 * on the Secret Service. Further tests cover the file store's format, damage and concurrent
 * writers, then the choice of store by environment settings or by an explicit object. The
 * process-wide store and the environment are shared by the tests in one process, so tests that
 * change them clear them again. The last test covers the file helpers.
 */
#include "vorna/platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "vorna/platform/files.hpp"
#include "vorna/platform/secret_service_store.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::platform {
namespace {
namespace fs = std::filesystem;

using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The contract every store keeps, checked on both.
struct StoreKind {
  // Shown by SCOPED_TRACE, so a failure in the shared contract tells which store broke it.
  const char* name;
  std::function<std::shared_ptr<CredentialStore>(const fs::path& dir)> make;
};

const StoreKind kStores[] = {
    {"memory", [](const fs::path&) { return std::make_shared<MemoryCredentialStore>(); }},
    {"file", [](const fs::path& d) {
       // The two files go into separate folders that nothing here creates, so the first set has to
       // make them.
       return std::make_shared<FileCredentialStore>(d / "cfg" / "credentials.bin", d / "local" / "credentials.key");
     }},
};

// The contract every store keeps.
void check_contract(CredentialStore& s) {
  // A missing entry is a success with an empty optional; an error is kept for a store that cannot
  // be read. The store must not hold this entry at the start.
  auto none = s.get("vorna.id", "ed25519-seed.alice");
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_FALSE(none->has_value());
  auto rm_absent = s.remove("vorna.id", "ed25519-seed.alice");
  ASSERT_TRUE(rm_absent.has_value()) << rm_absent.error().text;
  EXPECT_FALSE(*rm_absent);

  ASSERT_TRUE(s.set("vorna.id", "ed25519-seed.alice", "seed-A").has_value());
  // The same account under another service is a separate entry, so service and account together
  // form the key.
  ASSERT_TRUE(s.set("vorna.s3", "ed25519-seed.alice", "other service").has_value());
  // The length 4 is given because the literal holds a zero byte; without it the string would end
  // after the first "b". The secret must come back with the zero and the newline intact.
  ASSERT_TRUE(s.set("vorna.id", "ed25519-seed.bob", std::string("b\0b\n", 4)).has_value());
  EXPECT_EQ(s.get("vorna.id", "ed25519-seed.alice").value(), "seed-A");
  EXPECT_EQ(s.get("vorna.s3", "ed25519-seed.alice").value(), "other service");
  EXPECT_EQ(s.get("vorna.id", "ed25519-seed.bob").value(), std::string("b\0b\n", 4));

  ASSERT_TRUE(s.set("vorna.id", "ed25519-seed.alice", "").has_value());  // replace, empty allowed
  // An empty secret is still an entry: an empty optional would not compare equal to "".
  EXPECT_EQ(s.get("vorna.id", "ed25519-seed.alice").value(), "");

  // remove tells whether there was something to delete: true here, false for the absent entry
  // above.
  auto rm = s.remove("vorna.id", "ed25519-seed.alice");
  ASSERT_TRUE(rm.has_value());
  EXPECT_TRUE(*rm);
  EXPECT_FALSE(s.get("vorna.id", "ed25519-seed.alice").value().has_value());
  // Removing one entry leaves its namesake under the other service. This entry and the second
  // account's stay in the store, but the one the contract starts from is gone, so it can run again
  // on a store that persists.
  EXPECT_EQ(s.get("vorna.s3", "ed25519-seed.alice").value(), "other service");
}

TEST(CredentialStore, ContractOnEveryStore) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    auto s = kind.make(dir.path());
    // A failed ASSERT inside leaves only check_contract, so the loop still goes on to the next
    // store.
    check_contract(*s);
  }
}

TEST(FileCredentialStore, PersistsEncryptedWithPrivateModes) {
  TempDir dir;
  const std::string secret = "s3cr3t-value-that-must-not-leak";
  {
    // The block ends this object before a second one opens the files, so the secret read below
    // must come from disk and not from memory.
    FileCredentialStore s(dir.path() / "cfg" / "credentials.bin", dir.path() / "local" / "credentials.key");
    ASSERT_TRUE(s.set("vorna.auth", "tokens", secret).has_value());
  }
  FileCredentialStore again(dir.path() / "cfg" / "credentials.bin", dir.path() / "local" / "credentials.key");
  EXPECT_EQ(again.get("vorna.auth", "tokens").value(), secret);

  for (const auto& f : {again.store_file(), again.key_file()}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    // Owner read and write only, for the sealed data and for the key alike.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::string on_disk = slurp(again.store_file());
  // The file starts with a plain four-byte mark; the secret and the account name must not be
  // readable anywhere in it.
  EXPECT_EQ(on_disk.substr(0, 4), "VCS1");
  EXPECT_EQ(on_disk.find(secret), std::string::npos);
  EXPECT_EQ(on_disk.find("tokens"), std::string::npos);  // names are sealed too
  EXPECT_EQ(fs::file_size(again.key_file()), 32u);
  // A finished set leaves no temporary file beside the store.
  EXPECT_FALSE(fs::exists(dir.path() / "cfg" / "credentials.bin.tmp"));
}

TEST(FileCredentialStore, DamageIsAnErrorAndNeverOverwritten) {
  struct Case {
    const char* what;
    // Each damage is applied to a store that already holds one entry, and changes either the data
    // file or the key file.
    std::function<void(FileCredentialStore&)> damage;
  };
  const Case cases[] = {
      {"flipped byte", [](FileCredentialStore& s) {
         std::string b = slurp(s.store_file());
         // Flips the lowest bit of the middle byte. The length stays the same, so only a check of
         // the contents can notice it.
         b[b.size() / 2] ^= 1;
         std::ofstream(s.store_file(), std::ios::binary | std::ios::trunc) << b;
       }},
      {"truncated", [](FileCredentialStore& s) { fs::resize_file(s.store_file(), 20); }},
      {"other key", [](FileCredentialStore& s) {
         // This key has the right length of 32 bytes but is not the one the data was sealed with,
         // so a length check cannot catch it.
         std::ofstream(s.key_file(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
       }},
      {"key missing", [](FileCredentialStore& s) { fs::remove(s.key_file()); }},
      {"short key", [](FileCredentialStore& s) { fs::resize_file(s.key_file(), 31); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileCredentialStore s(dir.path() / "credentials.bin", dir.path() / "credentials.key");
    ASSERT_TRUE(s.set("svc", "acct", "the-secret").has_value());
    c.damage(s);
    // Taken after the damage: the refused calls must leave even the damaged bytes as they are.
    const std::string before = slurp(s.store_file());
    auto g = s.get("svc", "acct");
    // The failure must be an error and not an empty optional, which would make lost data look like
    // an entry that was never stored.
    ASSERT_FALSE(g.has_value());
    // The error text may end up in a log, so it must not carry the secret.
    EXPECT_EQ(g.error().text.find("the-secret"), std::string::npos);
    // Writing must fail too. A set that treated the unreadable file as an empty store, or made a
    // new key for it, would replace entries that might still be recovered.
    EXPECT_FALSE(s.set("svc", "other", "x").has_value());
    EXPECT_FALSE(s.remove("svc", "acct").has_value());
    EXPECT_EQ(slurp(s.store_file()), before);
  }
}

TEST(FileCredentialStore, ConcurrentProcessesLoseNoUpdate) {
  TempDir dir;
  const fs::path store = dir.path() / "credentials.bin", key = dir.path() / "credentials.key";
  // Three processes with 15 entries each give 45 names, "0/0" to "2/14", with none written twice.
  // A writer that saved an outdated copy of the file would drop another's entry.
  constexpr int kProcs = 3, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Made after the fork, so the processes share nothing but the two files. Neither file exists
      // yet, so creating the key is part of the race as well.
      FileCredentialStore s(store, key);
      for (int i = 0; i < kEach; ++i)
        if (!s.set("svc", std::to_string(p) + "/" + std::to_string(i), "v").has_value()) _exit(1);
      // _exit skips destructors; a normal return would run the child's copy of TempDir and go on
      // with the test program in the child.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // WIFEXITED comes first because the exit status means something only if the child was not
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  FileCredentialStore s(store, key);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(s.get("svc", std::to_string(p) + "/" + std::to_string(i)).value().has_value()) << p << "/" << i;
}

TEST(CredentialStore, ProcessWideChoiceAndDefaultPlaces) {
  TempDir dir;
  auto mem = std::make_shared<MemoryCredentialStore>();
  // From here on credential_store() gives this very object, which the pointer comparison proves.
  set_credential_store(mem);
  EXPECT_EQ(credential_store().value().get(), mem.get());
  // Null drops the choice, so later tests in this process do not get the memory store.
  set_credential_store(nullptr);

  // Answers only the one variable, so the result does not depend on the real environment of the
  // test run.
  auto env = [&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "VORNA_CONFIG_ROOT") return (dir.path() / "root").string();
    return std::nullopt;
  };
  auto def = default_file_credential_store(env);
  ASSERT_TRUE(def.has_value()) << def.error().text;
  auto* file = dynamic_cast<FileCredentialStore*>(def->get());
  ASSERT_NE(file, nullptr);
  // With an explicit root, the data and the key lie side by side in it.
  EXPECT_EQ(file->store_file(), dir.path() / "root" / "credentials.bin");
  EXPECT_EQ(file->key_file(), dir.path() / "root" / "credentials.key");

  // With HOME alone, known_folder finds no XDG variable and falls back to .config and .local/share
  // below it.
  auto home_env = [&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "HOME") return (dir.path() / "home").string();
    return std::nullopt;
  };
  auto home_def = default_file_credential_store(home_env);
  ASSERT_TRUE(home_def.has_value());
  file = dynamic_cast<FileCredentialStore*>(home_def->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->store_file(), dir.path() / "home/.config/vorna/vorna/config/credentials.bin");
  // Without a root the key goes to the local data folder, apart from the sealed file in the
  // configuration folder.
  EXPECT_EQ(file->key_file(), dir.path() / "home/.local/share/vorna/vorna/credentials.key");

  // This lookup answers nothing, not even HOME. The password database is asked only by
  // process_env, so no folder can be found and the error must come through.
  auto none = default_file_credential_store([](const char*) { return std::optional<std::string>(); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "cannot locate a config directory for this platform");
}

// A context of its own locates its default store through its own lookup, and its choice
// leaves the process's alone.
TEST(CredentialStore, OwnContextChoosesApartFromTheProcess) {
  TempDir dir;
  // The lookup captures dir by reference, so dir is declared first and outlives the context.
  CredentialStoreContext own([&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "VORNA_CONFIG_ROOT") return (dir.path() / "own").string();
    return std::nullopt;
  });
  auto def = own.store();
  ASSERT_TRUE(def.has_value()) << def.error().text;
  auto* file = dynamic_cast<FileCredentialStore*>(def->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->store_file(), dir.path() / "own" / "credentials.bin");

  // Two separate objects of the same type, so only the pointers can show which choice is in force.
  auto mine = std::make_shared<MemoryCredentialStore>(), theirs = std::make_shared<MemoryCredentialStore>();
  own.choose(mine);
  set_credential_store(theirs);
  EXPECT_EQ(own.store().value().get(), mine.get());
  EXPECT_EQ(credential_store().value().get(), theirs.get());
  // Null takes back the context's own choice: it returns to the default found through its lookup,
  // not to the process-wide store.
  own.choose(nullptr);
  EXPECT_NE(dynamic_cast<FileCredentialStore*>(own.store().value().get()), nullptr);
  EXPECT_EQ(credential_store().value().get(), theirs.get());
  // Clears the process-wide choice for the tests that follow.
  set_credential_store(nullptr);
}

// The setting picks the store; only a named session bus is ever asked for a Secret Service.
TEST(CredentialStoreChoice, SettingPicksTheStore) {
  TempDir dir;
  auto env_of = [&](std::optional<std::string> kind, std::optional<std::string> bus) {
    // Captures by value, with root worked out beforehand: the lookup is used after env_of has
    // returned and its parameters are gone.
    return [=, root = (dir.path() / "root").string()](const char* n) -> std::optional<std::string> {
      const std::string_view name(n);
      if (name == kConfigRootVar) return root;
      if (name == kCredentialStoreVar) return kind;
      if (name == kSessionBusVar) return bus;
      return std::nullopt;
    };
  };
  auto is_file = [](const Result<std::shared_ptr<CredentialStore>>& r) {
    return r.has_value() && dynamic_cast<FileCredentialStore*>(r->get()) != nullptr;
  };
  // Unset, empty, "auto" and "file" must all end at the file store when no bus is named.
  for (std::optional<std::string> kind : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("auto"), std::optional<std::string>("file")}) {
    SCOPED_TRACE(kind.value_or("(unset)"));
    EXPECT_TRUE(is_file(CredentialStoreContext(env_of(kind, std::nullopt)).store()));
  }
  // "file" never asks the bus, even one that is named.
  EXPECT_TRUE(is_file(CredentialStoreContext(env_of("file", "unix:path=/nonexistent")).store()));

  // Asking for the Secret Service by name allows no fallback: without a bus it is an error that
  // names the missing variable. The context sees only its own lookup, so a bus in the real
  // environment does not matter.
  auto no_bus = CredentialStoreContext(env_of("secret-service", std::nullopt)).store();
  ASSERT_FALSE(no_bus.has_value());
  EXPECT_EQ(no_bus.error().text, "secret service: no session bus (DBUS_SESSION_BUS_ADDRESS)");

  // An unknown setting is an error that lists the accepted values, so a typing mistake does not
  // quietly pick another store.
  auto bogus = CredentialStoreContext(env_of("kwallet", std::nullopt)).store();
  ASSERT_FALSE(bogus.has_value());
  EXPECT_EQ(bogus.error().text, "VORNA_CREDENTIAL_STORE: unknown store \"kwallet\" (auto, secret-service or file)");

  // A chosen store wins over the setting.
  CredentialStoreContext chosen(env_of("kwallet", std::nullopt));
  auto mem = std::make_shared<MemoryCredentialStore>();
  // The setting is the same unknown one that failed above, so store() can succeed only if the
  // chosen object goes before it.
  chosen.choose(mem);
  EXPECT_EQ(chosen.store().value().get(), mem.get());
}

// A named bus where nothing answers: "auto" falls back to the file store, "secret-service"
// fails with the bus's own error. (Not run inside a keyring session: it points this process's
// session bus elsewhere.)
TEST(CredentialStoreChoice, NoAnswerFallsBackToTheFileStore) {
  if (std::getenv("VORNA_TEST_KEYRING")) GTEST_SKIP() << "runs outside the keyring session only";
  TempDir dir;
  const std::string bus = "unix:path=" + (dir.path() / "no-bus").string();
  // The real environment is changed because the D-Bus code under libsecret reads the bus address
  // from there, not from an EnvLookup.
  ASSERT_EQ(::setenv(kSessionBusVar, bus.c_str(), 1), 0);
  ASSERT_EQ(::setenv(kConfigRootVar, (dir.path() / "root").c_str(), 1), 0);
  ::unsetenv(kCredentialStoreVar);
  auto s = CredentialStoreContext(process_env()).store();
  ASSERT_TRUE(s.has_value()) << s.error().text;
  // The setting is unset here, so the failed connection is not an error and the file store steps
  // in.
  EXPECT_NE(dynamic_cast<FileCredentialStore*>(s->get()), nullptr);
  ::setenv(kCredentialStoreVar, "secret-service", 1);
  auto strict = CredentialStoreContext(process_env()).store();
  ::unsetenv(kCredentialStoreVar);
  ::unsetenv(kConfigRootVar);
  ::unsetenv(kSessionBusVar);
  // Checked only after the variables are removed, so a failure here does not leave them to later
  // tests.
  ASSERT_FALSE(strict.has_value());
  // rfind with position 0 tests for a prefix. Only service_fail's own words are fixed; the rest is
  // the library's text and may differ between systems.
  EXPECT_EQ(strict.error().text.rfind("secret service: ", 0), 0u) << strict.error().text;
}

// ---- the Secret Service of a private keyring session (scripts/keyring-session.sh) ----

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VORNA_TEST_KEYRING"))
      GTEST_SKIP() << "needs the private keyring session of scripts/keyring-session.sh (ctest runs it so)";
  }
  // secret-tool, an independent client of the same service.
  static testsupport::CommandOutput lookup(const std::string& service, const std::string& user) {
    // Error output is dropped, so `out` holds nothing but the secret. The names are quoted because
    // they pass through a shell.
    return testsupport::run_command("secret-tool lookup service " + testsupport::shell_quote(service) + " username " +
                                    testsupport::shell_quote(user) + " 2>/dev/null");
  }
};

TEST_F(SecretService, KeepsTheStoreContractAndIsChosenByDefault) {
  auto s = open_secret_service_store();
  // Inside the keyring session a service must answer, so a failure to open it fails the test and
  // is not a skip.
  ASSERT_TRUE(s.has_value()) << s.error().text;
  check_contract(**s);

  // The session's bus is named, and its service answers: the default store is this one.
  ::unsetenv(kCredentialStoreVar);
  auto chosen = CredentialStoreContext(process_env()).store();
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text;
  // The cast tells the real service from the file store, which "auto" would also return without an
  // error if the bus did not answer.
  EXPECT_NE(dynamic_cast<SecretServiceStore*>(chosen->get()), nullptr);
  ::setenv(kCredentialStoreVar, "secret-service", 1);
  // Asked for by name, the same store must come back.
  EXPECT_NE(dynamic_cast<SecretServiceStore*>(CredentialStoreContext(process_env()).store().value().get()), nullptr);
  ::unsetenv(kCredentialStoreVar);
}

TEST_F(SecretService, EntriesAreSharedWithOtherClients) {
  auto s = open_secret_service_store().value();
  // Stored by secret-tool, read here.
  ASSERT_TRUE(testsupport::run_command("printf 'from-tool' | secret-tool store --label=t service vorna.s3 username s3-1")
                  .ok());
  // The item was stored without this program's schema name. It is found because the attribute
  // names agree and the schema does not require its own name to match.
  EXPECT_EQ(s->get("vorna.s3", "s3-1").value(), "from-tool");
  // Another account or another service alone must not match: both attributes take part in the
  // lookup.
  EXPECT_FALSE(s->get("vorna.s3", "s3-2").value().has_value());
  EXPECT_FALSE(s->get("vorna.id", "s3-1").value().has_value());

  // Stored here, read by secret-tool; replaced in place, then deleted for both.
  ASSERT_TRUE(s->set("vorna.id", "ed25519-seed.alice", "c2VlZA==").has_value());
  // The other client must get exactly the stored text, with nothing added.
  EXPECT_EQ(lookup("vorna.id", "ed25519-seed.alice").out, "c2VlZA==");
  ASSERT_TRUE(s->set("vorna.id", "ed25519-seed.alice", "bmV3").has_value());
  EXPECT_EQ(lookup("vorna.id", "ed25519-seed.alice").out, "bmV3");
  // A lookup returns one secret and would hide a second item with the same attributes, so all
  // matches are listed.
  auto items = testsupport::run_command("secret-tool search --all service vorna.id username ed25519-seed.alice 2>&1");
  size_t n = 0;
  // Counts the "secret = " marks, one for each item found. Two would mean that the second set had
  // added an item instead of replacing the first.
  for (size_t at = items.out.find("secret = "); at != std::string::npos; at = items.out.find("secret = ", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << items.out;

  EXPECT_TRUE(s->remove("vorna.id", "ed25519-seed.alice").value());
  auto gone = lookup("vorna.id", "ed25519-seed.alice");
  // secret-tool reports a missing item through its exit code, so the empty output alone would not
  // tell it from an empty secret.
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");
  // An item that another client stored can be removed from here too, which also leaves the keyring
  // without it.
  EXPECT_TRUE(s->remove("vorna.s3", "s3-1").value());
  EXPECT_NE(lookup("vorna.s3", "s3-1").exit_code, 0);
}

TEST(Files, SyncedWriteAndRead) {
  TempDir dir;
  const fs::path p = dir.path() / "f";
  // A missing file is a success with an empty optional, so callers can tell "not there" from
  // "cannot be read".
  EXPECT_FALSE(read_whole_file(p).value().has_value());
  // Holds a zero and a 255, so reading or writing that treats the data as text would show.
  const std::vector<uint8_t> data{1, 2, 3, 0, 255};
  ASSERT_TRUE(write_file_synced(p, data).has_value());
  EXPECT_EQ(read_whole_file(p).value().value(), data);
  // A directory exists but cannot be read as a file, so it is an error and not an empty optional.
  auto dir_read = read_whole_file(dir.path());
  ASSERT_FALSE(dir_read.has_value());
  // The writer does not create missing parent folders; the caller has to do that first.
  EXPECT_FALSE(write_file_synced(dir.path() / "missing" / "f", data).has_value());
  ASSERT_TRUE(rename_synced(p, dir.path() / "g").has_value());
  EXPECT_FALSE(fs::exists(p));
  // The bytes must be whole under the new name once the old one is gone.
  EXPECT_EQ(read_whole_file(dir.path() / "g").value().value(), data);
}

}  // namespace
}  // namespace vorna::platform
