// vorna-ice as two processes against the Node test signaling server on loopback: the relay-only
// road end to end with equal security codes and a checked stream, the disabled fallback's one
// error line, and the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/icetool/tool.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::TempDir;

const std::string kTool = VORNA_ICE_TOOL;

class Child : public vorna::testsupport::ChildProcess {
 public:
  Child(std::vector<std::string> argv, const TempDir& dir, const std::string& name)
      : ChildProcess(std::move(argv), vorna::testsupport::output_files(dir.path(), name)) {}
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

using vorna::testsupport::ScopedEnv;

class VornaIce : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(std::vector<std::string>{"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs",
                                             "0", "--relay-bytes-per-sec", "0"},
                    dir_, "server");
    ASSERT_TRUE(server_->wait_out("listening ")) << server_->transcript();
    url_ = "ws://127.0.0.1:" + lines_of(server_->out()).front().substr(std::string("listening ").size()) + "/ws";
  }
  std::vector<std::string> args(const std::string& code, const char* role, std::vector<std::string> extra) {
    std::vector<std::string> a = {kTool, "--signal", url_, "--code", code, "--role", role, "--timeout", "60"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir_{"vorna-ice-tool"};
  std::optional<Child> server_;
  std::string url_;
};

TEST_F(VornaIce, RelayOnlyPairPrintsEqualCodesAndChecksTheStream) {
  Child send(args("ICETOOLRELAY", "send", {"--relay-only", "--bytes", "300000"}), dir_, "send");
  Child recv(args("ICETOOLRELAY", "recv", {"--relay-only"}), dir_, "recv");
  EXPECT_EQ(recv.wait_exit_code(), 0) << recv.transcript();
  EXPECT_EQ(send.wait_exit_code(), 0) << send.transcript();
  const std::regex ready(R"(ready route=relay local=- remote=- ms=[0-9]+)");
  const std::regex sas(R"(sas [0-9]{8})");
  const auto s = lines_of(send.out());
  const auto r = lines_of(recv.out());
  ASSERT_EQ(s.size(), 3u) << send.transcript();
  ASSERT_EQ(r.size(), 3u) << recv.transcript();
  EXPECT_TRUE(std::regex_match(s[0], ready)) << s[0];
  EXPECT_TRUE(std::regex_match(r[0], ready)) << r[0];
  EXPECT_TRUE(std::regex_match(s[1], sas)) << s[1];
  EXPECT_EQ(s[1], r[1]) << "both sides show the same security code";
  EXPECT_EQ(s[2], "sent 300000 bytes blake3 ok");
  EXPECT_EQ(r[2], "received 300000 bytes blake3 ok");
  EXPECT_EQ(send.err(), "");
  EXPECT_EQ(recv.err(), "");
}

TEST_F(VornaIce, NoPathWithoutFallbackIsOneErrorLine) {
  ScopedEnv force("VORNA_FORCE_RELAY_FALLBACK", "1");  // the checks are skipped: no path
  Child send(args("ICETOOLNOFALLBACK", "send", {"--no-fallback"}), dir_, "send");
  Child recv(args("ICETOOLNOFALLBACK", "recv", {"--no-fallback"}), dir_, "recv");
  EXPECT_EQ(send.wait_exit_code(), 1) << send.transcript();
  EXPECT_EQ(recv.wait_exit_code(), 1) << recv.transcript();
  for (Child* c : {&send, &recv}) {
    EXPECT_EQ(c->err(), "vorna-ice: ICE connectivity failed and relay fallback is disabled\n") << c->transcript();
    EXPECT_EQ(c->out(), "");
  }
}

TEST(VornaIceCommandLine, OptionsAndRefusals) {
  using vorna::icetool::parse_command_line;
  auto parse = [](std::vector<std::string_view> a) { return parse_command_line(a); };
  auto o = parse({"--signal", "ws://h/ws", "--code", "C", "--role", "recv", "--stun", "stun:1.2.3.4",
                  "--turn", "turn:1.2.3.4?transport=tcp,alice,s3cret", "--turn", "turn:[::1]:3479,bob,x",
                  "--relay-candidates-only", "--no-fallback", "--bytes", "42", "--timeout", "9"});
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_FALSE(o->sending);
  EXPECT_EQ(o->stun_url, "stun:1.2.3.4");
  ASSERT_EQ(o->turn_servers.size(), 2u);
  EXPECT_EQ(o->turn_servers[0].url, "turn:1.2.3.4?transport=tcp");
  EXPECT_EQ(o->turn_servers[0].username, "alice");
  EXPECT_EQ(o->turn_servers[0].credential, "s3cret");
  EXPECT_EQ(o->turn_servers[1].url, "turn:[::1]:3479");
  EXPECT_TRUE(o->relay_candidates_only);
  EXPECT_FALSE(o->fallback);
  EXPECT_FALSE(o->relay_only);
  EXPECT_EQ(o->bytes, 42u);
  EXPECT_EQ(o->timeout, 9s);

  const std::vector<std::vector<std::string_view>> refused = {
      {"--code", "C", "--role", "send"},
      {"--signal", "u", "--code", "C", "--role", "both"},
      {"--signal", "u", "--code", "C", "--role", "send", "--turn", "turn:h,user"},
      {"--signal", "u", "--code", "C", "--role", "send", "--turn", "turn:h,a,b,c"},
      {"--signal", "u", "--code", "C", "--role", "send", "--bytes", "1k"},
      {"--signal", "u", "--code", "C", "--role", "send", "--timeout", "0"},
      {"--signal", "u", "--code", "C", "--role", "send", "--loud"},
      {"--signal", "u", "--code"},
  };
  for (const auto& a : refused) EXPECT_FALSE(parse_command_line(a)) << a.back();
}

}  // namespace
