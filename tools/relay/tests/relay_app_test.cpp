// The vorna-relay executable: --help, a pairing through it, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay_client.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::relay {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::End;

// Runs the built relay as a child process and judges it from outside, by its exit status, its
// output and the bytes it passes between loopback clients. Each test makes a Child and then reads
// or polls its output files. The pairing test asks for port 0, so it has to learn the real port
// from stderr before a client can connect.
const std::string kExe = std::string(VORNA_BUILD_DIR) + "/tools/relay/vorna-relay";

// A base and not a member of Child: bases are built in the order listed, before members, so
// dir.path() is ready when ChildProcess is constructed.
struct OutputDir {
  testsupport::TempDir dir{"vorna-relay-app"};
};

// vorna-relay with the given options; its stdout and stderr in files of a folder of its own,
// made before the process and removed after it.
struct Child : OutputDir, testsupport::ChildProcess {
  explicit Child(std::vector<std::string> options)
      : ChildProcess(with_exe(std::move(options)), testsupport::output_files(dir.path(), "relay")) {}
  static std::vector<std::string> with_exe(std::vector<std::string> options) {
    options.insert(options.begin(), kExe);
    return options;
  }
};

TEST(RelayServerApp, HelpListsTheOptions) {
  Child c({"--help"});
  ASSERT_GT(c.pid(), 0);
  int st = c.wait_exit();
  // The exit code means something only after a normal exit, so this check has to come before
  // WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string out = c.out();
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
  EXPECT_NE(c.err().find("bad value 'x' for --port"), std::string::npos);
}

TEST(RelayServerApp, PairsThroughTheExecutableAndStopsOnSigterm) {
  Child c({"--listen", "127.0.0.1", "--port", "0", "--unmatched", "hold"});
  ASSERT_GT(c.pid(), 0);
  const std::string_view prefix = "[relay] listening on 127.0.0.1:";
  auto at = c.wait_err(prefix);
  ASSERT_TRUE(at) << c.err();
  // The prefix can reach the file before the digits after it; waiting for a line end keeps stoi
  // from reading half a port number.
  ASSERT_TRUE(c.wait_err("\n"));
  const int port = std::stoi(c.err().substr(*at + prefix.size()));
  ASSERT_GT(port, 0);
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(port));
  Token t{};
  // Every byte is 0x42, so the token's first four bytes print as the 42424242 expected in the pair
  // line below.
  t.fill(0x42);
  Client l(ep);
  l.send_preamble(Role::Listener, t);
  // Parking has no acknowledgement: a dialler that comes before the relay has read the
  // listener's preamble is held (hold mode) until it has.
  Client d(ep);
  d.send_preamble(Role::Dialler, t, "ping");
  ASSERT_EQ(l.read_exact(4), byte_vector_of("ping"));
  l.send(byte_vector_of("pong"));
  EXPECT_EQ(d.read_exact(4), byte_vector_of("pong"));
  // The pair's log line is awaited only after both sides have finished writing and both have read
  // the end.
  d.shut_write();
  l.shut_write();
  std::vector<std::uint8_t> rest;
  EXPECT_EQ(l.until_end(rest), End::Eof);
  EXPECT_EQ(d.until_end(rest), End::Eof);
  ASSERT_TRUE(c.wait_err("[relay] pair 42424242...: 4 bytes dialler->listener, 4 bytes")) << c.err();

  // Left open on purpose: the process has to exit with status 0 while a client is still connected.
  Client parked(ep);
  parked.send_preamble(Role::Listener, t);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  int st = c.wait_exit();
  ASSERT_NE(st, -1) << "no exit after SIGTERM";
  ASSERT_TRUE(WIFEXITED(st)) << c.err();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::vector<std::uint8_t> none;
  End e = parked.until_end(none);
  EXPECT_TRUE(e == End::Eof || e == End::Reset);
  EXPECT_TRUE(none.empty());
  const std::string err = c.err();
  EXPECT_NE(err.find("[relay] stopped"), std::string::npos) << err;
  EXPECT_EQ(err.find(to_hex(t)), std::string::npos) << "full token logged";
}

}  // namespace
}  // namespace vorna::relay
