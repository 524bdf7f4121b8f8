// The vorna-relay executable: --help, a pairing through it, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay_client.hpp"
#include "vorna/base/hex.hpp"

extern char** environ;

namespace vorna::relay {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::End;
using testing::bytes_of;

const std::string kExe = std::string(VORNA_BUILD_DIR) + "/tools/relay/vorna-relay";

struct Child {
  pid_t pid = -1;
  int err_fd = -1;  // the child's stderr
  int out_fd = -1;  // the child's stdout
  std::string err;

  explicit Child(std::vector<std::string> args) {
    int e[2], o[2];
    if (::pipe2(e, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    args.insert(args.begin(), kExe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, kExe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(e[1]);
    ::close(o[1]);
    err_fd = e[0];
    out_fd = o[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(err_fd);
    ::close(out_fd);
  }
  // Reads stderr until it holds text, the stream ends or the time is up; gives the position.
  std::size_t wait_err(std::string_view text, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = err.find(text); at != std::string::npos) return at;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string::npos;
      pollfd p{err_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::string::npos;
      char buf[4096];
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0) return err.find(text);
      err.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  // Waits for the exit and gives its status (-1: it did not exit in time).
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
};

TEST(RelayServerApp, HelpListsTheOptions) {
  Child c({"--help"});
  ASSERT_GT(c.pid, 0);
  std::string out = c.read_all(c.out_fd);
  int st = c.wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  for (const char* opt : {"--listen", "--port", "--unmatched", "--hold-ms", "--park-close-ms",
                          "--idle-ms", "--max-parked-per-token", "--max-parked"}) {
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  }
}

TEST(RelayServerApp, BadOptionExitsWithUsageError) {
  Child c({"--port", "x"});
  int st = c.wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(c.read_all(c.err_fd).find("bad value 'x' for --port"), std::string::npos);
}

TEST(RelayServerApp, PairsThroughTheExecutableAndStopsOnSigterm) {
  Child c({"--listen", "127.0.0.1", "--port", "0", "--unmatched", "hold"});
  ASSERT_GT(c.pid, 0);
  const std::string_view prefix = "[relay] listening on 127.0.0.1:";
  auto at = c.wait_err(prefix);
  ASSERT_NE(at, std::string::npos) << c.err;
  ASSERT_NE(c.wait_err("\n"), std::string::npos);
  const int port = std::stoi(c.err.substr(at + prefix.size()));
  ASSERT_GT(port, 0);
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(port));
  Token t{};
  t.fill(0x42);
  Client l(ep);
  l.send_preamble(Role::Listener, t);
  // Parking has no acknowledgement: a dialler that comes before the relay has read the
  // listener's preamble is held (hold mode) until it has.
  Client d(ep);
  d.send_preamble(Role::Dialler, t, "ping");
  ASSERT_EQ(l.read_exact(4, 5s), bytes_of("ping"));
  l.send(bytes_of("pong"));
  EXPECT_EQ(d.read_exact(4), bytes_of("pong"));
  d.shut_write();
  l.shut_write();
  std::vector<std::uint8_t> rest;
  EXPECT_EQ(l.until_end(rest), End::Eof);
  EXPECT_EQ(d.until_end(rest), End::Eof);
  ASSERT_NE(c.wait_err("[relay] pair 42424242...: 4 bytes dialler->listener, 4 bytes"),
            std::string::npos)
      << c.err;

  Client parked(ep);
  parked.send_preamble(Role::Listener, t);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
  int st = c.wait_exit();
  ASSERT_NE(st, -1) << "no exit after SIGTERM";
  ASSERT_TRUE(WIFEXITED(st)) << c.err;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::vector<std::uint8_t> none;
  End e = parked.until_end(none, 5s);
  EXPECT_TRUE(e == End::Eof || e == End::Reset);
  EXPECT_TRUE(none.empty());
  c.err += c.read_all(c.err_fd);
  EXPECT_NE(c.err.find("[relay] stopped"), std::string::npos) << c.err;
  EXPECT_EQ(c.err.find(to_hex(t)), std::string::npos) << "full token logged";
}

}  // namespace
}  // namespace vorna::relay
