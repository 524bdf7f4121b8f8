// vorna-speedtest-server on loopback against clients that share nothing with ours: its
// information document and echo over plain HTTP, and its TLS-over-TCP plane against Python's ssl
// module (OpenSSL): the required ALPN and TLS version, the pin, and the stream protocol.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::speedtest_server {
namespace {

using nlohmann::json;

// Each test starts its own server process and talks to it over loopback. start() must come first,
// since the other helpers take ports and the pin from the line the server prints.
class SpeedtestServer : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), VORNA_SPEEDTEST_SERVER);
    child_.emplace(std::move(args), testsupport::output_files(dir_.path(), "server"));
    // The newline is the last thing the server prints on its line, so once it is there every port
    // and pin can be read.
    ASSERT_TRUE(child_->wait_out("\n")) << child_->transcript();
    std::istringstream in(child_->out());
    std::string w;
    in >> w;
    // Each word after this one is split at its first '=': tcp=40001 is stored as f_["tcp"] =
    // "40001".
    ASSERT_EQ(w, "listening") << child_->transcript();
    while (in >> w) f_[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  }
  // at() throws for a key the server did not print, instead of going on with an empty port.
  uint16_t port(const std::string& k) { return uint16_t(std::stoul(f_.at(k))); }
  std::optional<testsupport::HttpResponse> get(const std::string& path) {
    return testsupport::http_get("127.0.0.1", port("http"), path);
  }
  // Runs the Python client once against the "tcp" endpoint and parses what it prints as JSON.
  // extra is pasted into the command as it stands, so an empty argument has to be written as ''.
  json python(const std::string& op, int secs, const std::string& extra = "") {
    const std::string script = std::string(VORNA_REPO_ROOT) + "/tools/speedtest-server/tests/tls_client.py";
    return json::parse(testsupport::checked_output("python3 " + script + " 127.0.0.1 " + f_.at("tcp") + " " +
                                                   f_.at("pin") + " " + op + " " + std::to_string(secs) + " " + extra));
  }

  testsupport::TempDir dir_{"speedtest-server"};
  // Optional because the process needs arguments known only in start(). Declared after dir_, it is
  // destroyed first, while the directory with its output files still exists.
  std::optional<testsupport::ChildProcess> child_;
  std::map<std::string, std::string> f_;
};

TEST_F(SpeedtestServer, DocumentAndEchoFollowTheirSwitches) {
  start({"--tcp-alt-sni", "alt.test", "--client-ip", "peer", "--server-location", "rack 7"});
  auto doc = get("/storage/speedtest-info");
  ASSERT_TRUE(doc && doc->status == 200);
  const json d = json::parse(doc->body);
  EXPECT_EQ(d["enabled"], true);
  EXPECT_EQ(d["tcp"], "127.0.0.1:" + f_["tcp"]);
  EXPECT_EQ(d["tcpAlt"], "127.0.0.1:" + f_["tcpalt"]);
  EXPECT_EQ(d["tcpAltSni"], "alt.test");
  EXPECT_EQ(d["quicAlt"], "127.0.0.1:" + f_["quicalt"]);
  EXPECT_EQ(d["certSha256"], f_["pin"]);
  EXPECT_EQ(d["clientIp"], "127.0.0.1");
  EXPECT_EQ(d["serverLocation"], "rack 7");

  // Mixes both separators in one path: three switches apply to this one document, while the server
  // itself runs without faults.
  const json v = json::parse(get("/wrong-pin,tcp-dead/quic-refused/storage/speedtest-info")->body);
  EXPECT_EQ(v["certSha256"], f_["otherpin"]);
  EXPECT_EQ(v["tcp"], "127.0.0.1:" + f_["tcpdead"]);
  EXPECT_EQ(v["quic"], "127.0.0.1:" + f_["quicrefuse"]);
  EXPECT_EQ(get("/status-404/storage/speedtest-info")->status, 404);
  EXPECT_EQ(get("/disabled/storage/speedtest-info")->body, R"({"enabled":false})");
  const std::string dup = get("/duplicate/storage/speedtest-info")->body;
  // Compares the text, as a JSON parser would fold the two names into one. First and last position
  // differ only if the key occurs more than once.
  EXPECT_NE(dup.find("\"name\""), dup.rfind("\"name\"")) << dup;
  EXPECT_FALSE(json::parse(get("/no-pin,no-enabled/storage/speedtest-info")->body).contains("certSha256"));

  EXPECT_EQ(get("/")->body, "127.0.0.1\n");
  EXPECT_EQ(get("/echo/bad-gateway")->status, 502);
  EXPECT_EQ(get("/echo/long")->body.size(), 64u);
  EXPECT_EQ(get("/nothing-here")->status, 404);
}

TEST_F(SpeedtestServer, TlsPlaneSpeaksTheProtocolToAnIndependentClient) {
  start();
  const json ping = python("ping", 0);
  EXPECT_EQ(ping["handshake"], "ok");
  EXPECT_EQ(ping["alpn"], "vorna-st/1");
  EXPECT_EQ(ping["pin_ok"], true) << "the certificate is the one the line and the document pin";
  EXPECT_EQ(ping["status"], 1);

  const json down = python("down", 1);
  EXPECT_EQ(down["status"], 1);
  EXPECT_GT(down["bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(down["eof"].get<double>(), 0.9) << "the server ends the stream after the seconds asked";

  const json up = python("up", 5, "--upload 1048576");
  EXPECT_EQ(up["status"], 1);
  ASSERT_FALSE(up["acks"].empty()) << up.dump();
  // 1048576 is four times the server's 256 KiB step, so the last data already triggers this total.
  // The client's close_notify then brings it once more, which is why the loop below accepts equal
  // neighbours.
  EXPECT_EQ(up["acks"].back(), 1048576) << "running totals up to every byte received";
  uint64_t last = 0;
  for (const auto& a : up["acks"]) {
    EXPECT_GE(a.get<uint64_t>(), last);
    last = a.get<uint64_t>();
  }
  EXPECT_NE(python("ping", 0, "--alpn other/1")["handshake"], "ok") << "the ALPN is required";
  // The server refuses this client only after its own handshake call has succeeded, so the test
  // looks for the missing status byte and not for a handshake error.
  EXPECT_TRUE(python("ping", 0, "--alpn ''")["status"].is_null()) << "a client without ALPN gets no answer";
  EXPECT_NE(python("ping", 0, "--tls12")["handshake"], "ok") << "TLS 1.3 only";

  const json log = json::parse(get("/_test/stats")->body);
  bool refused = false;
  // rfind from position 0 is a prefix test: the note goes on with the GnuTLS error text, which is
  // not compared.
  for (const auto& s : log) refused |= s["note"].get<std::string>().rfind("handshake failed", 0) == 0;
  EXPECT_TRUE(refused) << log.dump(1);
}

TEST_F(SpeedtestServer, StreamFaultsShowOnTheWire) {
  start({"--fault", "refuse-json"});
  const json r = python("down", 1);
  EXPECT_EQ(r["status"], 0);
  // The same fault is still set here: answer_for settles pings before it looks at the refusals.
  EXPECT_EQ(python("ping", 0)["status"], 1) << "pings are answered";
}

TEST(SpeedtestServerOptions, BadCommandLinesExitWithTwo) {
  testsupport::TempDir dir("speedtest-server-opts");
  // Three kinds of mistake: an unknown fault name, an unknown option, and an option without its
  // value. args is a copy, so the program path can be put in front.
  for (std::vector<std::string> args : {std::vector<std::string>{"--fault", "nonsense"}, {"--bogus"}, {"--listen"}}) {
    args.insert(args.begin(), VORNA_SPEEDTEST_SERVER);
    testsupport::ChildProcess c(args, testsupport::output_files(dir.path(), "opts"));
    EXPECT_EQ(c.wait_exit_code(), 2) << c.transcript();
  }
}

}  // namespace
}  // namespace vorna::speedtest_server
