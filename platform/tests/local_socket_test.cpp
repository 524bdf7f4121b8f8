/*
 * Checks that a local socket server receives whole messages, refuses another user's, and replaces
 * a stale socket but not a plain file. Each test listens on a path in its own TempDir. One test
 * sends from a second thread, and two fork a child whose exit code carries the outcome back to the
 * parent.
 */
#include "vorna/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "vorna/testsupport/tempdir.hpp"

namespace vorna::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;
using namespace std::chrono_literals;

TEST(LocalSocket, AMessageOfThisUserArrivesWholeAndIsAnswered) {
  TempDir dir("vorna-local-socket");
  const fs::path path = dir.path() / "s.sock";
  auto server = LocalSocketServer::listen(path);
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(server->next_message(50ms)) << "nothing sent yet";

  std::string big(700'000, 'x');  // more than one socket buffer
  // The explicit length 4 keeps the leading NUL, so a message cut at a NUL would arrive with
  // 700,000 bytes and not 700,004.
  big += std::string("\0end", 4);
  // Sending this much may block until the server reads, so it runs on another thread while this
  // one goes on to next_message.
  auto sent = std::async(std::launch::async, [&] { return local_socket_send(path, big); });
  auto got = server->next_message(60s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  auto r = sent.get();
  EXPECT_TRUE(r) << r.error().text;

  EXPECT_FALSE(local_socket_send(dir.path() / "none.sock", "x")) << "nobody listens there";
  EXPECT_FALSE(local_socket_send(path, std::string(kLocalMessageMax + 1, 'y'))) << "too long";
}

TEST(LocalSocket, AStaleSocketIsReplacedAndAnythingElseIsKept) {
  TempDir dir("vorna-local-socket");
  const fs::path path = dir.path() / "s.sock";
  { auto first = LocalSocketServer::listen(path); ASSERT_TRUE(first); }
  EXPECT_FALSE(fs::exists(path)) << "a server takes its socket away";
  // A socket left by a process that ended.
  pid_t pid = fork();
  if (pid == 0) {
    auto s = LocalSocketServer::listen(path);
    _exit(s ? 0 : 3);  // no destructor: the socket file stays
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Exit code 0 says the child was listening, so the socket found next is the one it left behind.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::is_socket(path));
  auto again = LocalSocketServer::listen(path);
  EXPECT_TRUE(again) << again.error().text;

  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "keep me";
  EXPECT_FALSE(LocalSocketServer::listen(plain));
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST(LocalSocket, AnotherUserCannotHandAMessageOver) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir("vorna-local-socket");
  fs::permissions(dir.path(), fs::perms::all);  // the folder is open; the socket is not
  const fs::path path = dir.path() / "s.sock";
  auto server = LocalSocketServer::listen(path);
  ASSERT_TRUE(server);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Code 4 marks
    // a failed switch, so it cannot pass for a failed send, which is 3.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(4);
    _exit(local_socket_send(path, "from nobody", 5s) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3) << "refused";
  EXPECT_FALSE(server->next_message(200ms));
}

}  // namespace
}  // namespace vorna::platform
