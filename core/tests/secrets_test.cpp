/*
 * Exercises the secrets store on real files: a string map kept in one sealed file, and a lock file
 * that makes processes take turns changing it. Unless the locked state is the subject, a test
 * signs in first, then goes through get_secret, set_secret and remove_secret and looks at what is
 * left on disk. The lock tests pair acquire_secrets_lock with release_secrets_lock, or use
 * SecretsLockHold, and watch the lock file appear and vanish.
 */
#include "vorna/core/secrets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "profilecrypt_fixture.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::core {
namespace {
using namespace vorna::core::testing;

class Secrets : public ProfileTest {
 protected:
  fs::path map_file() { return prof() / "secrets.json.enc"; }
  fs::path lock_file() { return prof() / "secrets.lock"; }
  std::string plain_map() { return text_of(read_profile_file(map_file()).value().value()); }
  // Sets a file's modification time `age` in the past.
  static void age_file(const fs::path& p, std::chrono::seconds age) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= age.count();
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

TEST_F(Secrets, LockedWithoutKeyAndNothingWritten) {
  set_active_account("alice");
  auto g = get_secret("s3:one");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is_locked());
  EXPECT_EQ(g.error().text(), "profile is locked — sign in (or reconnect) to unlock");
  EXPECT_TRUE(set_secret("s3:one", "v").error().is_locked());
  EXPECT_TRUE(remove_secret("s3:one").error().is_locked());
  EXPECT_FALSE(fs::exists(map_file()));
  EXPECT_FALSE(fs::exists(lock_file()));  // taken and given back
  set_active_account(std::nullopt);
  EXPECT_TRUE(get_secret("k").error().is_locked());
  EXPECT_FALSE(secrets_path().has_value());
}

TEST_F(Secrets, MapIsSealedSortedAndIndented) {
  sign_in("alice");
  EXPECT_FALSE(get_secret("tag:ed25519-seed").value().has_value());
  // Keys go in as tag, s3:b, s3:a, and s3:b twice, so the text compared below shows sorting and
  // replacement.
  ASSERT_TRUE(set_secret("tag:ed25519-seed", "c2VlZA==").has_value());
  ASSERT_TRUE(set_secret("s3:b", "two").has_value());
  ASSERT_TRUE(set_secret("s3:a", "one \"quoted\"").has_value());
  ASSERT_TRUE(set_secret("s3:b", "TWO").has_value());
  EXPECT_EQ(get_secret("s3:b").value(), "TWO");
  EXPECT_EQ(read_raw(map_file()).substr(0, 4), "VRP1");
  EXPECT_EQ(read_raw(map_file()).find("TWO"), std::string::npos);
  EXPECT_EQ(plain_map(),
            "{\n  \"s3:a\": \"one \\\"quoted\\\"\",\n  \"s3:b\": \"TWO\",\n  \"tag:ed25519-seed\": \"c2VlZA==\"\n}");
  EXPECT_FALSE(fs::exists(lock_file()));

  const std::string before = read_raw(map_file());
  ASSERT_TRUE(remove_secret("s3:absent").has_value());
  EXPECT_EQ(read_raw(map_file()), before);  // no write at all (a write would change the nonce)

  for (const char* k : {"s3:a", "s3:b", "tag:ed25519-seed"}) ASSERT_TRUE(remove_secret(k).has_value());
  EXPECT_EQ(plain_map(), "{}");
}

TEST_F(Secrets, BadContentFailsEveryOperationAndIsKept) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"number member", "{\"a\": 5}"},
      {"array", "[\"a\"]"},
      {"not json", "{\"a\": "},
      {"trailing garbage", "{} x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in("alice");
    // The bad text is sealed properly under the held key, so unsealing succeeds and the error has
    // to come from reading the map.
    ASSERT_TRUE(seal_file(map_file(), std::string_view(c.content)).has_value());
    const std::string before = read_raw(map_file());
    auto g = get_secret("a");
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ProfileError::Kind::Io);
    EXPECT_EQ(g.error().text().rfind("secrets: ", 0), 0u) << g.error().text();
    // Both changes start from the current map, so they stop on the same error before writing
    // anything.
    EXPECT_EQ(set_secret("a", "b").error().text(), g.error().text());
    EXPECT_EQ(remove_secret("a").error().text(), g.error().text());
    EXPECT_EQ(read_raw(map_file()), before);
  }
  // Later duplicates win; white space around tokens is fine.
  ASSERT_TRUE(seal_file(map_file(), std::string_view(" { \"k\" : \"1\" , \"k\" : \"2\" } \n")).has_value());
  EXPECT_EQ(get_secret("k").value(), "2");
}

TEST_F(Secrets, PlantedPlainMapIsRefused) {
  sign_in("alice");
  ASSERT_TRUE(set_secret("s3:x", "real").has_value());
  // The planted text is a well-formed map, so the missing seal alone makes it fail. The set below
  // fails too and so does not replace the file with a fresh map.
  write_raw(map_file(), "{\"s3:x\": \"planted\"}");
  auto g = get_secret("s3:x");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().text(), "unsealed file in a sealed profile: " + map_file().string());
  EXPECT_FALSE(set_secret("s3:y", "v").has_value());
  EXPECT_EQ(read_raw(map_file()), "{\"s3:x\": \"planted\"}");
}

TEST_F(Secrets, NestedHoldsCreateAndDeleteTheFileOnce) {
  sign_in("alice");
  // The result says whether this hold is the outermost, and it must be handed back to the release.
  // The count runs: outer 1, inner 2, set_secret up to 3 and back to 2, release(inner) 1,
  // release(outer) 0, where the true value lets the file go.
  const bool outer = acquire_secrets_lock();
  EXPECT_TRUE(outer);
  EXPECT_TRUE(fs::exists(lock_file()));
  const bool inner = acquire_secrets_lock();
  EXPECT_FALSE(inner);
  ASSERT_TRUE(set_secret("k", "v").has_value());  // a third, nested hold
  EXPECT_TRUE(fs::exists(lock_file()));
  release_secrets_lock(inner);
  EXPECT_TRUE(fs::exists(lock_file()));
  release_secrets_lock(outer);
  EXPECT_FALSE(fs::exists(lock_file()));

  // Outermost released first: neither release deletes the file.
  const bool o = acquire_secrets_lock(), i = acquire_secrets_lock();
  // o is true, yet one hold remains, so the file stays. Releasing i reaches zero with false, so
  // the file stays again and the test has to remove it by hand.
  release_secrets_lock(o);
  EXPECT_TRUE(fs::exists(lock_file()));
  release_secrets_lock(i);
  EXPECT_TRUE(fs::exists(lock_file()));
  fs::remove(lock_file());
  release_secrets_lock(true);  // an unmatched release never counts below zero
  SecretsLockHold fresh;
  EXPECT_TRUE(fresh.outermost());
}

// A second context counts its holds as another process would: it does not nest inside the
// process's hold but meets its lock file (here aged, so it takes it over at once).
TEST_F(Secrets, OwnContextHoldsApartFromTheProcess) {
  sign_in("alice");
  const bool outer = acquire_secrets_lock();
  ASSERT_TRUE(outer);
  // At 31 seconds a lock file counts as abandoned. A fresh one would make the other context wait
  // for it.
  age_file(lock_file(), std::chrono::seconds(31));
  SecretsContext other;
  {
    SecretsLockHold hold(other);
    EXPECT_TRUE(hold.outermost());
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_FALSE(SecretsLockHold(other).outermost());
    ASSERT_TRUE(other.set("k", "v").has_value());
  }
  // The other context took the file over, so its release deletes it although the process still
  // counts a hold.
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_FALSE(acquire_secrets_lock());  // still nested in the process's own hold
  release_secrets_lock(false);
  release_secrets_lock(outer);
  EXPECT_EQ(get_secret("k").value(), "v");
}

TEST_F(Secrets, StaleLockIsTakenOver) {
  sign_in("alice");
  write_raw(lock_file(), "");
  age_file(lock_file(), std::chrono::seconds(31));
  testsupport::DiagCapture diag;
  ASSERT_TRUE(set_secret("k", "v").has_value());
  EXPECT_EQ(diag.text(), "");  // no wait until the deadline
  EXPECT_FALSE(fs::exists(lock_file()));  // ours now, and deleted at the release
}

TEST_F(Secrets, BusyLockWaitsThenGoesOnWithoutDeletingIt) {
  sign_in("alice");
  write_raw(lock_file(), "");
  // Ten seconds is too young to be taken over, and adding a wait of about five leaves it near 15,
  // still under the 31 used above for an abandoned lock.
  age_file(lock_file(), std::chrono::seconds(10));
  testsupport::DiagCapture diag;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = set_secret("k", "v");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(diag.text(), "vorna: secrets lock busy — proceeding without it\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(waited, std::chrono::seconds(5));  // the documented wait, not a speed check
  EXPECT_TRUE(fs::exists(lock_file()));  // another process's file is never removed
  EXPECT_EQ(get_secret("k").value(), "v");
}

TEST_F(Secrets, TwoProcessesTakeTurnsAndKeepBothChanges) {
  sign_in("alice");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    int code = 0;
    {
      // The hold gets a block of its own because _exit runs no destructors; without the block the
      // lock file would outlive the child.
      SecretsLockHold hold;
      if (!hold.outermost() || !fs::exists(lock_file())) code = 1;
      if (write(ready[1], "x", 1) != 1) code = 2;
      // Long enough for the parent to meet the lock, and far below the five seconds after which it
      // would go on without it.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (!set_secret("child", "c").has_value()) code = 3;
    }
    _exit(code);
  }
  // With its own write end closed, the parent reads end of file instead of hanging if the child
  // dies before writing.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  testsupport::DiagCapture diag;
  ASSERT_TRUE(set_secret("parent", "p").has_value());  // waits for the child's release
  EXPECT_EQ(diag.text(), "");
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Had the parent read the map before the child's release, its write would have dropped the
  // child's entry.
  EXPECT_EQ(get_secret("child").value(), "c");
  EXPECT_EQ(get_secret("parent").value(), "p");
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(Secrets, LockWithoutProfileFolderIsHeldWithoutFile) {
  sign_in("alice");
  fs::remove_all(root_ / "users");
  // A plain file named users keeps the profile folder from being created, so there is no place for
  // a lock file either. The hold still counts as outermost, and the error surfaces from the write.
  write_raw(root_ / "users", "blocks the folder");
  SecretsLockHold hold;
  EXPECT_TRUE(hold.outermost());
  auto r = set_secret("k", "v");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("create user state dir: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace vorna::core
