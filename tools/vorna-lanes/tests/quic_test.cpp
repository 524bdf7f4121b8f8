// vorna-lanes quic-listen and quic-dial as two processes on loopback: the test over the control
// and data streams of one QUIC connection, a unidirectional stream and the error of a second
// finish, a datagram, the close code and reason, the idle time-out, and the keying material both
// ends print.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lanes_fixture.hpp"

namespace vorna::lanes_tool::testing {
namespace {

// The rest of the first line of text that starts with head and a space, or nullopt.
std::optional<std::string> line_after(const std::string& text, const std::string& head) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(head + " ", 0) == 0) return line.substr(head.size() + 1);
  return std::nullopt;
}

std::vector<std::string> quic_args(const LanePeers& p, const char* mode, const char* cert, const std::string& peer_fp,
                                   std::vector<std::string> extra) {
  std::vector<std::string> a = {VORNA_LANES_TOOL, mode, "--cert", (p.dir / cert).string(), "--peer-fp", peer_fp,
                                "--timeout", "90"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(LanesToolQuic, MovesCheckedBytesAndTheConnectionsExtras) {
  LanePeers peers;
  const struct {
    const char* name;
    std::vector<std::string> dial;  // --connect is added
    std::vector<std::string> listen;
    uint64_t served_in, served_out;
    std::optional<std::string> uni;  // the uni line both print
    bool datagram;
    std::string closed;              // the listener's close line
  } rows[] = {
      {"four data streams both ways, uni stream, datagram of 1053 bytes, close code and reason",
       {"--lanes", "4", "--bytes", "3M", "--chunk", "64K", "--reverse", "--uni", "200K", "--datagram", "1053",
        "--close-code", "4242", "--close-reason", "transfer finished: ok"},
       {},
       12ull << 20,
       12ull << 20,
       "bytes=204800",
       true,
       "code=4242 reason=transfer finished: ok"},
      {"one stream one way, nothing else, default close", {"--bytes", "1M"}, {}, 1ull << 20, 0, std::nullopt, false,
       "code=0 reason="},
      {"a close reason with line breaks and an escape is shown clean",
       {"--bytes", "1M", "--close-code", "9", "--close-reason", "done\nclosed code=0 reason=forged\x1b[2J"},
       {},
       1ull << 20,
       0,
       std::nullopt,
       false,
       "code=9 reason=doneclosed code=0 reason=forged[2J"},
      {"the dialler vanishes: the listener's idle time-out ends it",
       {"--bytes", "1M", "--vanish"},
       {"--idle-ms", "1500"},
       1ull << 20,
       0,
       std::nullopt,
       false,
       "idle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> listen = {"--port", "0"};
    listen.insert(listen.end(), row.listen.begin(), row.listen.end());
    Child listener(quic_args(peers, "quic-listen", "listener.cert", peers.dialler_fp, listen), peers.dir.path(),
                   "quic-listener");
    ASSERT_TRUE(listener.wait_out("\n")) << listener.transcript();
    const auto port = line_after(listener.out(), "listening");
    ASSERT_TRUE(port) << listener.transcript();
    std::vector<std::string> extra = {"--connect", "127.0.0.1:" + *port};
    extra.insert(extra.end(), row.dial.begin(), row.dial.end());
    Child dialler(quic_args(peers, "quic-dial", "dialler.cert", peers.listener_fp, extra), peers.dir.path(),
                  "quic-dialler");
    ASSERT_EQ(dialler.wait_exit_code(), 0) << dialler.transcript() << listener.transcript();
    const auto dialler_gone = std::chrono::steady_clock::now();
    ASSERT_EQ(listener.wait_exit_code(), 0) << listener.transcript();
    const auto lingered = std::chrono::steady_clock::now() - dialler_gone;
    const std::string d = dialler.out(), l = listener.out();
    if (row.closed == "idle") {
      // The listener's own 1.5 s, not the dialler's 60 s.
      EXPECT_GT(lingered, std::chrono::milliseconds(1000));
      EXPECT_LT(lingered, std::chrono::seconds(20));
    }

    const auto served = report_fields(l, "served");
    EXPECT_EQ(served.at("bytes_in"), std::to_string(row.served_in)) << l;
    EXPECT_EQ(served.at("bytes_out"), std::to_string(row.served_out)) << l;
    EXPECT_EQ(report_fields(d, "ok").at("bytes"), std::to_string(row.served_in + row.served_out)) << d;

    const auto ex_d = line_after(d, "exporter"), ex_l = line_after(l, "exporter");
    ASSERT_TRUE(ex_d && ex_l) << d << l;
    EXPECT_EQ(ex_d->size(), 64u);
    EXPECT_EQ(*ex_d, *ex_l);

    const auto uni_d = line_after(d, "uni"), uni_l = line_after(l, "uni");
    if (row.uni) {
      ASSERT_TRUE(uni_d && uni_l) << d << l;
      EXPECT_EQ(uni_d->rfind(*row.uni + " blake3=", 0), 0u) << *uni_d;
      EXPECT_EQ(*uni_d, *uni_l);  // same length and hash on both ends
      EXPECT_EQ(line_after(d, "uni after-end"), "closed stream") << d;
    } else {
      EXPECT_FALSE(uni_d || uni_l) << d << l;
    }
    EXPECT_EQ(line_after(d, "datagram").has_value(), row.datagram) << d;
    if (row.datagram) {
      EXPECT_EQ(*line_after(d, "datagram"), "echoed bytes=1053");
    }
    EXPECT_EQ(line_after(l, "closed"), row.closed) << l;
  }
}

TEST(LanesToolQuic, RefusesAPeerOffThePin) {
  LanePeers peers;
  Child listener(quic_args(peers, "quic-listen", "listener.cert", peers.dialler_fp, {"--port", "0"}), peers.dir.path(),
                 "quic-listener");
  ASSERT_TRUE(listener.wait_out("\n")) << listener.transcript();
  const auto port = line_after(listener.out(), "listening");
  ASSERT_TRUE(port) << listener.transcript();
  // The dialler pins its own certificate instead of the listener's.
  Child dialler(quic_args(peers, "quic-dial", "dialler.cert", peers.dialler_fp, {"--connect", "127.0.0.1:" + *port}),
                peers.dir.path(), "quic-dialler");
  EXPECT_EQ(dialler.wait_exit_code(), 1) << dialler.transcript();
  EXPECT_NE(dialler.err().find("pin"), std::string::npos) << dialler.err();
  // The listener learns of the refusal from the dialler's close, or else from its idle time-out;
  // either way no session came up.
  if (const auto st = listener.wait_exit_code(20s)) {
    EXPECT_EQ(*st, 1) << listener.transcript();
  }
  EXPECT_EQ(line_after(listener.out(), "exporter"), std::nullopt);
}

}  // namespace
}  // namespace vorna::lanes_tool::testing
