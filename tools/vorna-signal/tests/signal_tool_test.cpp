// vorna-signal in its own process: against the Node test server with a peer whose candidate
// carries line breaks and escapes, and against a scripted server on 127.0.0.1 whose every byte
// after the upgrade is written by the test: texts with controls, protocol breaks of every kind,
// close codes, a stream end without a close frame and a server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::TempDir;

const std::string kTool = VORNA_SIGNAL_TOOL;

class Child : public vorna::testsupport::ChildProcess {
 public:
  Child(std::vector<std::string> argv, const TempDir& dir, const std::string& name)
      : ChildProcess(std::move(argv), vorna::testsupport::output_files(dir.path(), name).waits(15s, 20s)) {}
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// No line of out may be one the peer or the server forged, and no control byte may reach it.
void expect_no_forged_lines(const std::string& out) {
  for (const std::string& l : lines_of(out)) {
    EXPECT_NE(l, "peer compatible") << out;
    EXPECT_NE(l.rfind("Bye", 0), 0u) << out;
    EXPECT_NE(l.rfind("limits plan=pro", 0), 0u) << out;
  }
  for (char c : out) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << int(c) << "\n" << out;
  EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << "no direction override";
}

// ------------------------------------------------------------------ a scripted WebSocket server

// A server frame (never masked) with the payload length in its shortest form.
std::string frame(uint8_t first, std::string_view payload) {
  std::string f(1, char(first));
  const size_t n = payload.size();
  if (n < 126) {
    f += char(n);
  } else if (n < 65536) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xff);
  }
  return f + std::string(payload);
}
std::string text(std::string_view s) { return frame(0x81, s); }
std::string close_frame(uint16_t code, std::string_view reason = {}) {
  std::string p;
  p += char(code >> 8);
  p += char(code & 0xff);
  return frame(0x88, p + std::string(reason));
}

// One connection: it reads the upgrade request, answers it (unless told to stay silent), sends
// the script, optionally ends its sending direction, then reads the client's frames and, as a
// server does, closes the connection once the client's close frame has come (or the client went).
class ScriptedServer {
 public:
  struct Script {
    std::string after_upgrade;
    bool answer_upgrade = true;
    bool end_after_script = false;  // FIN right after the script, no close frame
    bool hold_open = false;         // keep the connection after the client's close frame too
  };

  explicit ScriptedServer(Script s) : script_(std::move(s)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t n = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  bool upgraded() const { return upgraded_; }

 private:
  // Waits for fd to be readable while the test runs; false once told to stop.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  static std::string accept_key(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, md, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), size_t(n));
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }

  void serve() {
    if (!readable(listen_)) return;
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && readable(c)) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    if (script_.answer_upgrade) {
      std::string key;
      const std::string field = "Sec-WebSocket-Key: ";
      if (auto at = request.find(field); at != std::string::npos)
        key = request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
      send_all(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n");
      upgraded_ = true;
      send_all(c, script_.after_upgrade);
      if (script_.end_after_script) shutdown(c, SHUT_WR);
    }
    std::string in;
    while (!client_closed(in) && readable(c)) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    close(c);
  }

  // Whether the client's frames in `in`, the bytes after its upgrade request, hold a close frame.
  bool client_closed(const std::string& in) const {
    if (!script_.answer_upgrade || script_.hold_open) return false;
    size_t at = 0;
    while (at + 2 <= in.size()) {
      const uint8_t op = uint8_t(in[at]) & 0x0f;
      uint64_t len = uint8_t(in[at + 1]) & 0x7f;
      size_t head = 2;
      if (len == 126 || len == 127) {
        const size_t bytes = len == 126 ? 2 : 8;
        if (at + 2 + bytes > in.size()) return false;
        len = 0;
        for (size_t i = 0; i < bytes; ++i) len = len << 8 | uint8_t(in[at + 2 + i]);
        head += bytes;
      }
      head += 4;  // the client's mask
      if (op == 0x8) return true;
      at += head + len;
    }
    return false;
  }

  Script script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> upgraded_{false};
  std::thread thread_;
};

const std::string kLimits = text(R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})");
const std::string kPeerJoined = text(R"({"type":"peerJoined","code":"R"})");

std::vector<std::string> room_args(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {kTool, "--url", url, "--code", "R", "--role", "sender"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// ------------------------------------------------------------------ tests

// Over the real test server: a peer's candidate with line breaks and escapes cannot add lines to
// what the other side prints, nor clear its screen.
TEST(VornaSignal, PeerCandidateCannotForgeLines) {
  TempDir dir("vorna-signal-tool");
  Child server({"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs", "0"}, dir, "server");
  ASSERT_TRUE(server.wait_out("listening ")) << server.transcript();
  const std::string port = lines_of(server.out()).front().substr(std::string("listening ").size());
  const std::string url = "ws://127.0.0.1:" + port + "/ws";

  Child receiver({kTool, "--url", url, "--code", "FORGE", "--role", "receiver", "--count", "2"}, dir, "receiver");
  ASSERT_TRUE(receiver.wait_out("joined FORGE as receiver")) << receiver.transcript();
  // The sender puts its candidate out when the receiver is there, and leaves once it has gone.
  Child sender({kTool, "--url", url, "--code", "FORGE", "--role", "sender", "--count", "2", "--candidate",
                "a\npeer compatible\nBye\x1b[2J\xe2\x80\xae"},
               dir, "sender");
  EXPECT_EQ(receiver.wait_exit_code(), 0) << receiver.transcript();
  EXPECT_EQ(sender.wait_exit_code(), 0) << sender.transcript();
  const std::string out = receiver.out();
  const auto got = lines_of(out);
  EXPECT_NE(std::find(got.begin(), got.end(), "Candidate apeer compatibleBye[2J"), got.end()) << out;
  expect_no_forged_lines(out);
}

// Every text the server chose is shown clean; a close without an error code is a clean end.
TEST(VornaSignal, ServerTextsAreShownClean) {
  ScriptedServer srv({text(R"({"type":"limits","code":"","payload":{"plan":"free\nlimits plan=pro"}})") +
                          text(R"({"type":"turn","code":"","payload":{"urls":["turn:x"],"username":"u\nBye","credential":"c"}})") +
                          kPeerJoined +
                          text(R"({"type":"error","code":"R","payload":{"message":"busy\r\nBye \u001b[31mnow"}})") +
                          text(R"({"type":"assign","code":"R","payload":{"room":"r\u202eoom\u0085"}})") +
                          text(R"({"type":"fingerprint","code":"R","payload":{"fingerprint":"ab\u0007\npeer compatible"}})") +
                          text(R"({"type":"sasCommit","code":"R","payload":{"commit":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","phase":"ice\nBye","epoch":2}})") +
                          close_frame(1000),
                      true, false});
  TempDir dir("vorna-signal-tool");
  Child tool(room_args(srv.url()), dir, "tool");
  EXPECT_EQ(tool.wait_exit_code(), 0) << tool.transcript();
  const std::string out = tool.out();
  const std::vector<std::string> want = {
      "joined R as sender",
      "limits plan=freelimits plan=pro maxBytes=0 reauthSecs=0",
      "PeerJoined",
      "turn 1 url(s) user=uBye",
      "Error busyBye [31mnow",
      "Assign room",
      "Fingerprint abpeer compatible",
      "SasCommit " + std::string(64, '0') + " phase=iceBye epoch=2",
      "end",
  };
  EXPECT_EQ(lines_of(out), want) << out;
  expect_no_forged_lines(out);
  EXPECT_EQ(tool.err(), "");
}

// Where the server broke the protocol or the connection ended badly, the tool says how on
// stderr and exits 1; its events still end with "end".
TEST(VornaSignal, ProtocolBreaksAndBadEndsAreNamed) {
  const std::string breaks = "the server broke the WebSocket protocol: ";
  std::string fragmented;  // a text message of two fragments with a whole text frame between them
  fragmented = frame(0x01, "a") + text("{}") + frame(0x80, "b");
  const struct {
    const char* name;
    std::string script;
    bool end_after_script;
    std::string says;  // on stderr, after "vorna-signal: "
  } rows[] = {
      {"messages that do not decode",
       text("{not json") + text(R"({"type":"nosuch","code":""})") + text(R"({"type":"candidate","code":"R"})") +
           close_frame(1000),
       false, "the server sent 3 messages that did not decode"},
      {"a message of 65,537 bytes", text(std::string(65537, 'x')), false,
       breaks + "a message or frame over 65536 bytes"},
      {"an opcode that does not exist", frame(0x83, "x"), false,
       breaks + "the WebSocket frame contained an illegal opcode"},
      {"reserved bits", frame(0xC1, "{}"), false, breaks + "the WebSocket frame contained illegal reserved bits"},
      {"a masked frame", std::string("\x81\x82\x01\x02\x03\x04", 6) + "zy", false, breaks + "the WebSocket frame was masked"},
      {"a fragmented ping", frame(0x09, ""), false, breaks + "the WebSocket control frame was fragmented"},
      {"a fragmented close", frame(0x08, std::string("\x03\xe8", 2)), false, breaks + "the WebSocket control frame was fragmented"},
      {"a ping over 125 bytes", frame(0x89, std::string(126, 'p')), false,
       breaks + "the WebSocket control frame size was invalid"},
      {"a continuation without a start", frame(0x80, "x"), false,
       breaks + "the WebSocket continuation frame was unexpected"},
      {"a data frame inside a fragmented message", fragmented, false,
       breaks + "the WebSocket data frame was unexpected"},
      {"a length not in its shortest form", std::string("\x81\x7e\x00\x02{}", 6), false,
       breaks + "the WebSocket frame size was not canonical"},
      {"text that is not UTF-8", frame(0x81, "\xc3\x28"), false,
       breaks + "the WebSocket frame payload was not valid utf8"},
      {"a close code that may not be sent", close_frame(1005), false,
       breaks + "the WebSocket close frame reason code was invalid"},
      {"a close payload of one byte", frame(0x88, "x"), false,
       breaks + "the WebSocket close frame payload size was invalid"},
      {"a close with an error code", close_frame(1011, "boom\n\x1b[2J"), false,
       "the server closed the connection with code 1011 (boom[2J)"},
      {"the stream ends without a close frame", "", true, "the connection ended without a close frame"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer srv({kLimits + kPeerJoined + row.script, true, row.end_after_script});
    TempDir dir("vorna-signal-tool");
    Child tool(room_args(srv.url()), dir, "tool");
    EXPECT_EQ(tool.wait_exit_code(), 1) << tool.transcript();
    EXPECT_EQ(tool.err(), "vorna-signal: " + row.says + "\n") << tool.transcript();
    const auto out = lines_of(tool.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "end") << tool.out();
    EXPECT_NE(std::find(out.begin(), out.end(), "PeerJoined"), out.end()) << "the events before the break still came";
  }

  // The same for an @tag subscription.
  ScriptedServer srv({kLimits + frame(0x83, "x"), true, false});
  TempDir dir("vorna-signal-tool");
  Child tool({kTool, "--url", srv.url(), "--tag"}, dir, "tool");
  EXPECT_EQ(tool.wait_exit_code(), 1) << tool.transcript();
  EXPECT_EQ(tool.err(), "vorna-signal: " + breaks + "the WebSocket frame contained an illegal opcode\n")
      << tool.transcript();
}

// A server that says its last and then keeps the connection open holds the tool only for the
// closing handshake's limit.
TEST(VornaSignal, ServerThatKeepsTheConnectionAfterItsLastWord) {
  const struct {
    const char* name;
    std::string last_word;
    int exit_code;
    std::string err;
  } rows[] = {
      {"a close frame", close_frame(1000), 0, ""},
      {"a frame that breaks the protocol", frame(0x83, "x"), 1,
       "vorna-signal: the server broke the WebSocket protocol and then did not end the connection\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer srv({kLimits + kPeerJoined + row.last_word, true, false, true});
    TempDir dir("vorna-signal-tool");
    Child tool(room_args(srv.url()), dir, "tool");
    EXPECT_EQ(tool.wait_exit_code(), row.exit_code) << tool.transcript();
    EXPECT_EQ(tool.err(), row.err) << tool.transcript();
    EXPECT_EQ(lines_of(tool.out()).back(), "end") << tool.out();
  }
}

// A server that takes the connection and never answers the upgrade gives a time-out text.
TEST(VornaSignal, SilentServerTimesOut) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"--dial-seconds", {"--code", "R", "--role", "sender", "--dial-seconds", "1"}},
      {"--seconds", {"--code", "R", "--role", "receiver", "--seconds", "1"}},
      {"--tag", {"--tag", "--dial-seconds", "1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer srv({"", false, false});
    TempDir dir("vorna-signal-tool");
    std::vector<std::string> args = {kTool, "--url", srv.url()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Child tool(args, dir, "tool");
    EXPECT_EQ(tool.wait_exit_code(), 1) << tool.transcript();
    EXPECT_EQ(tool.err(), "vorna-signal: signal dial: timed out: no answer from the server within 1 s\n")
        << tool.transcript();
    EXPECT_FALSE(srv.upgraded());
  }
}

}  // namespace
