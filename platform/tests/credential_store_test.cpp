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
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::platform {
namespace {
namespace fs = std::filesystem;

using testsupport::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The contract every store keeps, checked on both.
struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<CredentialStore>(const fs::path& dir)> make;
};

const StoreKind kStores[] = {
    {"memory", [](const fs::path&) { return std::make_shared<MemoryCredentialStore>(); }},
    {"file", [](const fs::path& d) {
       return std::make_shared<FileCredentialStore>(d / "cfg" / "credentials.bin", d / "local" / "credentials.key");
     }},
};

TEST(CredentialStore, ContractOnEveryStore) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    auto s = kind.make(dir.path());
    auto none = s->get("vorna.id", "ed25519-seed.alice");
    ASSERT_TRUE(none.has_value()) << none.error().text;
    EXPECT_FALSE(none->has_value());
    auto rm_absent = s->remove("vorna.id", "ed25519-seed.alice");
    ASSERT_TRUE(rm_absent.has_value());
    EXPECT_FALSE(*rm_absent);

    ASSERT_TRUE(s->set("vorna.id", "ed25519-seed.alice", "seed-A").has_value());
    ASSERT_TRUE(s->set("vorna.s3", "ed25519-seed.alice", "other service").has_value());
    ASSERT_TRUE(s->set("vorna.id", "ed25519-seed.bob", std::string("b\0b\n", 4)).has_value());
    EXPECT_EQ(s->get("vorna.id", "ed25519-seed.alice").value(), "seed-A");
    EXPECT_EQ(s->get("vorna.s3", "ed25519-seed.alice").value(), "other service");
    EXPECT_EQ(s->get("vorna.id", "ed25519-seed.bob").value(), std::string("b\0b\n", 4));

    ASSERT_TRUE(s->set("vorna.id", "ed25519-seed.alice", "").has_value());  // replace, empty allowed
    EXPECT_EQ(s->get("vorna.id", "ed25519-seed.alice").value(), "");

    auto rm = s->remove("vorna.id", "ed25519-seed.alice");
    ASSERT_TRUE(rm.has_value());
    EXPECT_TRUE(*rm);
    EXPECT_FALSE(s->get("vorna.id", "ed25519-seed.alice").value().has_value());
    EXPECT_EQ(s->get("vorna.s3", "ed25519-seed.alice").value(), "other service");
  }
}

TEST(FileCredentialStore, PersistsEncryptedWithPrivateModes) {
  TempDir dir;
  const std::string secret = "s3cr3t-value-that-must-not-leak";
  {
    FileCredentialStore s(dir.path() / "cfg" / "credentials.bin", dir.path() / "local" / "credentials.key");
    ASSERT_TRUE(s.set("vorna.auth", "tokens", secret).has_value());
  }
  FileCredentialStore again(dir.path() / "cfg" / "credentials.bin", dir.path() / "local" / "credentials.key");
  EXPECT_EQ(again.get("vorna.auth", "tokens").value(), secret);

  for (const auto& f : {again.store_file(), again.key_file()}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const std::string on_disk = slurp(again.store_file());
  EXPECT_EQ(on_disk.substr(0, 4), "VCS1");
  EXPECT_EQ(on_disk.find(secret), std::string::npos);
  EXPECT_EQ(on_disk.find("tokens"), std::string::npos);  // names are sealed too
  EXPECT_EQ(fs::file_size(again.key_file()), 32u);
  EXPECT_FALSE(fs::exists(dir.path() / "cfg" / "credentials.bin.tmp"));
}

TEST(FileCredentialStore, DamageIsAnErrorAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::function<void(FileCredentialStore&)> damage;
  };
  const Case cases[] = {
      {"flipped byte", [](FileCredentialStore& s) {
         std::string b = slurp(s.store_file());
         b[b.size() / 2] ^= 1;
         std::ofstream(s.store_file(), std::ios::binary | std::ios::trunc) << b;
       }},
      {"truncated", [](FileCredentialStore& s) { fs::resize_file(s.store_file(), 20); }},
      {"other key", [](FileCredentialStore& s) {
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
    const std::string before = slurp(s.store_file());
    auto g = s.get("svc", "acct");
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().text.find("the-secret"), std::string::npos);
    EXPECT_FALSE(s.set("svc", "other", "x").has_value());
    EXPECT_FALSE(s.remove("svc", "acct").has_value());
    EXPECT_EQ(slurp(s.store_file()), before);
  }
}

TEST(FileCredentialStore, ConcurrentProcessesLoseNoUpdate) {
  TempDir dir;
  const fs::path store = dir.path() / "credentials.bin", key = dir.path() / "credentials.key";
  constexpr int kProcs = 3, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileCredentialStore s(store, key);
      for (int i = 0; i < kEach; ++i)
        if (!s.set("svc", std::to_string(p) + "/" + std::to_string(i), "v").has_value()) _exit(1);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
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
  set_credential_store(mem);
  EXPECT_EQ(credential_store().value().get(), mem.get());
  set_credential_store(nullptr);

  auto env = [&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "VORNA_CONFIG_ROOT") return (dir.path() / "root").string();
    return std::nullopt;
  };
  auto def = default_file_credential_store(env);
  ASSERT_TRUE(def.has_value()) << def.error().text;
  auto* file = dynamic_cast<FileCredentialStore*>(def->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->store_file(), dir.path() / "root" / "credentials.bin");
  EXPECT_EQ(file->key_file(), dir.path() / "root" / "credentials.key");

  auto home_env = [&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "HOME") return (dir.path() / "home").string();
    return std::nullopt;
  };
  auto home_def = default_file_credential_store(home_env);
  ASSERT_TRUE(home_def.has_value());
  file = dynamic_cast<FileCredentialStore*>(home_def->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->store_file(), dir.path() / "home/.config/vorna/vorna/config/credentials.bin");
  EXPECT_EQ(file->key_file(), dir.path() / "home/.local/share/vorna/vorna/credentials.key");

  auto none = default_file_credential_store([](const char*) { return std::optional<std::string>(); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "cannot locate a config directory for this platform");
}

// A context of its own locates its default store through its own lookup, and its choice
// leaves the process's alone.
TEST(CredentialStore, OwnContextChoosesApartFromTheProcess) {
  TempDir dir;
  CredentialStoreContext own([&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "VORNA_CONFIG_ROOT") return (dir.path() / "own").string();
    return std::nullopt;
  });
  auto def = own.store();
  ASSERT_TRUE(def.has_value()) << def.error().text;
  auto* file = dynamic_cast<FileCredentialStore*>(def->get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->store_file(), dir.path() / "own" / "credentials.bin");

  auto mine = std::make_shared<MemoryCredentialStore>(), theirs = std::make_shared<MemoryCredentialStore>();
  own.choose(mine);
  set_credential_store(theirs);
  EXPECT_EQ(own.store().value().get(), mine.get());
  EXPECT_EQ(credential_store().value().get(), theirs.get());
  own.choose(nullptr);
  EXPECT_NE(dynamic_cast<FileCredentialStore*>(own.store().value().get()), nullptr);
  EXPECT_EQ(credential_store().value().get(), theirs.get());
  set_credential_store(nullptr);
}

TEST(Files, SyncedWriteAndRead) {
  TempDir dir;
  const fs::path p = dir.path() / "f";
  EXPECT_FALSE(read_whole_file(p).value().has_value());
  const std::vector<uint8_t> data{1, 2, 3, 0, 255};
  ASSERT_TRUE(write_file_synced(p, data).has_value());
  EXPECT_EQ(read_whole_file(p).value().value(), data);
  auto dir_read = read_whole_file(dir.path());
  ASSERT_FALSE(dir_read.has_value());
  EXPECT_FALSE(write_file_synced(dir.path() / "missing" / "f", data).has_value());
  ASSERT_TRUE(rename_synced(p, dir.path() / "g").has_value());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read_whole_file(dir.path() / "g").value().value(), data);
}

}  // namespace
}  // namespace vorna::platform
