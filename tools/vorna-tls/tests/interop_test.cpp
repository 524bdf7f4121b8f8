// vorna-tls in its own process on 127.0.0.1 against `openssl s_server` / `s_client` and
// against itself: negotiated suite and group, exporter equal on both sides, fingerprints, data
// both ways, the refusals and the handshake time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::read_text;
using vorna::testsupport::TempDir;

// The path of the built tool, set by the build as a macro.
const std::string kTool = VORNA_TLS_TOOL;

// A child process: stdin on a pipe we hold, stdout and stderr each in a file of dir.
class Child : public vorna::testsupport::ChildProcess {
 public:
  Child(std::vector<std::string> argv, const TempDir& dir, const std::string& name)
      : ChildProcess(std::move(argv), vorna::testsupport::output_files(dir.path(), name).piped_stdin().waits(15s, 15s)) {}
};

// The text after "<key>" up to the end of its line.
std::string field(const std::string& out, const std::string& key) {
  // Finds the first match anywhere in the text, with case respected. That keeps "Certificate
  // SHA-256: ", the tool's own line, apart from "Peer certificate SHA-256: ". In "a: 1\nb: 2\n"
  // the key "a: " starts at 0 and the line ends at 4, so 4 - 0 - 3 leaves one character, "1". A
  // missing key gives an empty string.
  const auto at = out.find(key);
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at);
  return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Returns -1 when the line is not there yet, so callers wait for "Listening on" first. It knows
// only the IPv4 loopback address, which is the tool's default.
int listen_port(const Child& server) {
  const std::string p = field(server.out(), "Listening on 127.0.0.1:");
  return p.empty() ? -1 : std::stoi(p);
}

// A P-256 certificate and key made by openssl, and its SHA-256 fingerprint as openssl reports it.
struct OpensslCert {
  // cert and key are file paths to pass on a command line; fingerprint is 64 lower-case hex
  // digits, the form the tool prints and --pin takes.
  std::string cert, key, fingerprint;
  OpensslCert(const TempDir& dir, const std::string& name)
      : cert((dir / (name + ".pem")).string()), key((dir / (name + ".key")).string()) {
    // The command goes through the shell without quotes, so name and the directory must be free of
    // spaces and shell characters.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" + name +
                             " -keyout " + key + " -out " + cert + " 2>/dev/null";
    // Throws because the fatal assertions of GoogleTest return from the function and cannot be
    // used in a constructor; GoogleTest reports the exception as a failure of the test.
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
    const std::string fp_file = (dir / (name + ".fp")).string();
    const std::string fp = "openssl x509 -in " + cert + " -noout -fingerprint -sha256 > " + fp_file;
    if (std::system(fp.c_str()) != 0) throw std::runtime_error("openssl x509 failed");
    // Starts after "=" because the words before it, such as "sha256 Fingerprint", hold hex digits
    // that the filter below would let through. The filter then drops the colons: "AB:CD" becomes
    // "abcd".
    std::string text = field(read_text(fp_file), "=");
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c))) fingerprint.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
};

// Both sides must use the same label, because the exporter derives its value from it and the
// results would otherwise differ.
constexpr const char* kLabel = "EXPORTER-vorna-tool-test";

TEST(VornaTls, ClientAgainstOpensslServer) {
  TempDir dir("vorna-tlstool");
  OpensslCert server_cert(dir, "server");
  // Held in an optional so that the callback can start s_server anew on another port; emplace
  // destroys the child before it. s_server gets its port as an argument, so the port is picked
  // before the process starts.
  std::optional<Child> server;
  const uint16_t port = vorna::testsupport::listen_on_free_port(
      [&](uint16_t p) -> Child& {
        return server.emplace(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert",
                                     server_cert.cert, "-key", server_cert.key, "-tls1_3", "-naccept", "1", "-num_tickets",
                                     "0", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "P-256", "-alpn",
                                     "vorna/1", "-keymatexport", kLabel, "-keymatexportlen", "32"},
            dir, "s_server");
      },
      [](uint16_t) { return std::string("ACCEPT"); });
  Child& srv = *server;
  // Port 0 means that no attempt got as far as printing ACCEPT.
  ASSERT_NE(port, 0) << srv.transcript();

  // The client lists more than the server takes, with the common choice never first: chacha20
  // after aes256, secp256r1 last among the groups, vorna/1 after h2. The result therefore shows
  // real negotiation and not just the client's favourite.
  Child cli({kTool, "client", "--connect", "127.0.0.1:" + std::to_string(port), "--suites", "aes256,chacha20", "--groups",
             "x25519,secp384r1,secp256r1", "--alpn", "h2,vorna/1", "--pin", server_cert.fingerprint, "--export-label", kLabel, "--stdio"},
            dir, "tool");
  // The report comes after the handshake, so waiting for its last value makes sure that the data
  // below travels over a finished connection.
  ASSERT_TRUE(cli.wait_out("Keying material: ")) << cli.transcript() << srv.transcript();
  cli.send("hello from vorna-tls\n");
  ASSERT_TRUE(srv.wait_out("hello from vorna-tls")) << srv.transcript();
  srv.send("hello from openssl\n");
  ASSERT_TRUE(cli.wait_out("hello from openssl")) << cli.transcript();
  cli.close_stdin();  // our close_notify ends s_server's connection
  EXPECT_TRUE(srv.wait_out("DONE")) << srv.transcript();
  // Status 0 also needs a clean end of the peer's direction, since with --stdio a read error
  // counts as a failure.
  EXPECT_EQ(cli.wait_exit_code(), 0) << cli.transcript();

  const std::string out = cli.out();
  EXPECT_EQ(field(out, "Cipher suite: "), "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(field(out, "Group: "), "secp256r1");
  EXPECT_EQ(field(out, "HelloRetryRequest: "), "yes") << "s_server has no x25519, so it asks for a P-256 share";
  EXPECT_EQ(field(out, "ALPN protocol: "), "vorna/1");
  EXPECT_EQ(field(out, "Peer signature scheme: "), "0x0403");
  EXPECT_EQ(field(out, "Peer certificate SHA-256: "), server_cert.fingerprint);
  const std::string km = field(out, "Keying material: ");
  // 32 bytes printed as hex. Checking the size first keeps two missing lines, which are both
  // empty, from passing as equal.
  EXPECT_EQ(km.size(), 64u);
  EXPECT_EQ(km, field(srv.out(), "Keying material: "));
}

// The same exchange with the roles swapped, and with a client certificate that the server both
// requires and pins.
TEST(VornaTls, ServerAgainstOpensslClient) {
  TempDir dir("vorna-tlstool");
  OpensslCert client_cert(dir, "client");
  OpensslCert server_cert(dir, "server");
  // Port 0 lets the system choose, and listen_port reads the result back from the output. This
  // avoids a race for a port number picked in advance.
  Child srv({kTool, "server", "--listen", "127.0.0.1:0", "--cert", server_cert.cert, "--key", server_cert.key, "--suites",
             "aes128", "--groups", "x25519", "--alpn", "vorna/1", "--require-client-cert", "--pin", client_cert.fingerprint,
             "--export-label", kLabel, "--stdio"},
            dir, "tool");
  ASSERT_TRUE(srv.wait_out("Listening on")) << srv.transcript();
  EXPECT_EQ(field(srv.out(), "Certificate SHA-256: "), server_cert.fingerprint);
  const int port = listen_port(srv);
  ASSERT_GT(port, 0);

  Child cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3", "-servername", "vorna",
             "-cert", client_cert.cert, "-key", client_cert.key, "-alpn", "vorna/1", "-keymatexport", kLabel,
             "-keymatexportlen", "32"},
            dir, "s_client");
  // Waits for the server's report because in TLS 1.3 the server finishes last, after it has
  // checked the client's certificate.
  ASSERT_TRUE(srv.wait_out("Keying material: ")) << srv.transcript() << cli.transcript();
  cli.send("hello from openssl\n");
  ASSERT_TRUE(srv.wait_out("hello from openssl")) << srv.transcript();
  srv.send("hello from vorna-tls\n");
  ASSERT_TRUE(cli.wait_out("hello from vorna-tls")) << cli.transcript();
  cli.close_stdin();  // s_client sends close_notify
  srv.close_stdin();  // and so do we
  EXPECT_EQ(srv.wait_exit_code(), 0) << srv.transcript();

  const std::string out = srv.out();
  EXPECT_EQ(field(out, "Cipher suite: "), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(field(out, "Group: "), "x25519");
  EXPECT_EQ(field(out, "ALPN protocol: "), "vorna/1");
  EXPECT_EQ(field(out, "Server name: "), "vorna");
  EXPECT_EQ(field(out, "Peer certificate SHA-256: "), client_cert.fingerprint);
  const std::string km = field(out, "Keying material: ");
  EXPECT_EQ(km.size(), 64u);
  EXPECT_EQ(km, field(cli.out(), "Keying material: "));
  // A second view of the suite, taken from s_client's own output and not from the tool's report.
  EXPECT_NE(cli.out().find("Cipher is TLS_AES_128_GCM_SHA256"), std::string::npos) << cli.transcript();
}

// Runs the tool against itself with fresh hybrid certificates on both sides, then checks that one
// direction can end long before the other.
TEST(VornaTls, HybridToolToTool) {
  TempDir dir("vorna-tlstool");
  Child srv({kTool, "server", "--hybrid", "--require-client-cert", "--alpn", "vorna/1", "--stdio"}, dir, "server");
  ASSERT_TRUE(srv.wait_out("Listening on")) << srv.transcript();
  const std::string server_fp = field(srv.out(), "Certificate SHA-256: ");
  // The value goes straight into --pin, which accepts exactly 64 digits, so a missing line is
  // caught here and not as a confusing client error.
  ASSERT_EQ(server_fp.size(), 64u);
  Child cli({kTool, "client", "--connect", "127.0.0.1:" + std::to_string(listen_port(srv)), "--hybrid", "--pin", server_fp,
             "--alpn", "vorna/1", "--sni", "vorna", "--stdio"},
            dir, "client");
  ASSERT_TRUE(cli.wait_out("Keying material: ")) << cli.transcript() << srv.transcript();
  ASSERT_TRUE(srv.wait_out("Keying material: ")) << srv.transcript();
  srv.send("pong\n");
  ASSERT_TRUE(cli.wait_out("pong\n")) << cli.transcript();
  // The server is done sending; its close_notify must not cut the client's data short.
  srv.close_stdin();
  // Gives the server's close_notify time to reach the client before the client sends. The pause
  // must stay well below the 3 s of silence after which the server stops waiting.
  std::this_thread::sleep_for(300ms);
  std::string bulk;
  // Numbered lines make lost, repeated or reordered data visible. At 512 KiB the text is many
  // times larger than the tool's 16 KiB and 64 KiB buffers, so it takes many reads to get through.
  for (int i = 0; bulk.size() < 512 * 1024; ++i) bulk += "line " + std::to_string(i) + "\n";
  cli.send(bulk);
  cli.close_stdin();
  // The client ends first because it closes last: the server has sent its close_notify already and
  // is waiting for the client's.
  EXPECT_EQ(cli.wait_exit_code(), 0) << cli.transcript();
  EXPECT_EQ(srv.wait_exit_code(), 0) << srv.transcript();
  // The whole text has to appear as one unbroken run.
  EXPECT_NE(srv.out().find(bulk), std::string::npos) << "the server printed all the client sent after its own close";

  const std::string c = cli.out(), s = srv.out();
  for (const std::string* o : {&c, &s}) {
    EXPECT_EQ(field(*o, "Group: "), "X25519MLKEM768");
    EXPECT_EQ(field(*o, "Peer signature scheme: "), "0xFE65");
    EXPECT_EQ(field(*o, "ALPN protocol: "), "vorna/1");
  }
  EXPECT_EQ(field(c, "Peer certificate SHA-256: "), server_fp);
  // The server set no pin, so its view of the client is compared with the fingerprint the client
  // printed for itself at the start.
  EXPECT_EQ(field(s, "Peer certificate SHA-256: "), field(c, "Certificate SHA-256: "));
  EXPECT_EQ(field(c, "Keying material: ").size(), 64u);
  EXPECT_EQ(field(c, "Keying material: "), field(s, "Keying material: "));
}

TEST(VornaTls, RefusedHandshakesFailOnBothSides) {
  // Each row breaks one thing and leaves the rest valid, so the expected message can come only
  // from that cause. Three rows fail while the client is still in its handshake. In the last one
  // the client has finished and printed its report before the server refuses the certificate, so
  // the alert reaches it as a read error.
  const struct {
    const char* name;
    std::vector<std::string> server_args;
    std::vector<std::string> client_args;  // "PIN" stands for the server's fingerprint
    // A part of the client's stderr, not the whole line.
    const char* client_error;
    bool client_finished_first;  // the server refuses after the client's side is done
  } rows[] = {
      {"wrong pin", {"--hybrid"}, {"--hybrid", "--pin", std::string(64, '0')}, "fingerprint mismatch (pin failed)", false},
      {"hybrid client, classical server", {}, {"--hybrid", "--pin", "PIN"}, "handshake_failure", false},
      {"no ALPN in common", {"--alpn", "vorna/1"}, {"--alpn", "h2", "--pin", "PIN"}, "no_application_protocol", false},
      {"the server pins another client",
       {"--pin", std::string(64, '0')},
       {"--pin", "PIN"},
       "read: received fatal alert: bad_certificate",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("vorna-tlstool");
    std::vector<std::string> sargs = {kTool, "server"};
    sargs.insert(sargs.end(), row.server_args.begin(), row.server_args.end());
    Child srv(sargs, dir, "server");
    ASSERT_TRUE(srv.wait_out("Listening on")) << srv.transcript();
    std::vector<std::string> cargs = {kTool, "client", "--connect", "127.0.0.1:" + std::to_string(listen_port(srv))};
    // The fingerprint is known only once the server runs, as it makes a new certificate at each
    // start, so the placeholder is replaced here.
    for (const auto& a : row.client_args) cargs.push_back(a == "PIN" ? field(srv.out(), "Certificate SHA-256: ") : a);
    Child cli(cargs, dir, "client");
    // 1 is the status for a failed connection or handshake; a bad command line would give 2 and so
    // cannot pass for a refusal.
    EXPECT_EQ(cli.wait_exit_code(), 1) << cli.transcript();
    EXPECT_EQ(srv.wait_exit_code(), 1) << srv.transcript();
    EXPECT_NE(cli.err().find(row.client_error), std::string::npos) << cli.transcript();
    if (!row.client_finished_first)
      EXPECT_EQ(cli.out().find("Keying material"), std::string::npos) << "nothing exported after a refusal";
    // Holds for the last row too: on the server's side the handshake itself fails there, and the
    // report is printed after a successful one.
    EXPECT_EQ(srv.out().find("Keying material"), std::string::npos);
  }
}

// A pin on the server means a client certificate is asked for and required: openssl s_client
// without one is refused, with the pinned one it gets in.
TEST(VornaTls, ServerPinRequiresTheClientCertificate) {
  TempDir dir("vorna-tlstool");
  OpensslCert client_cert(dir, "client");
  const struct {
    const char* name;
    bool present_certificate;
  } rows[] = {{"no client certificate", false}, {"the pinned certificate", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // --require-client-cert is left out on purpose, since the pin alone has to switch the
    // requirement on in make_config.
    Child srv({kTool, "server", "--pin", client_cert.fingerprint}, dir, "server");
    ASSERT_TRUE(srv.wait_out("Listening on")) << srv.transcript();
    std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listen_port(srv)),
                                     "-tls1_3"};
    if (row.present_certificate) args.insert(args.end(), {"-cert", client_cert.cert, "-key", client_cert.key});
    Child cli(args, dir, "s_client");
    if (row.present_certificate) {
      // Without --stdio the server closes by itself after the report, so it exits while the stdin
      // of s_client is still open.
      EXPECT_EQ(srv.wait_exit_code(), 0) << srv.transcript();
      EXPECT_EQ(field(srv.out(), "Peer certificate SHA-256: "), client_cert.fingerprint);
      cli.close_stdin();
    } else {
      EXPECT_EQ(srv.wait_exit_code(), 1) << srv.transcript();
      EXPECT_NE(srv.err().find("vorna-tls: handshake: peer sent no certificate"), std::string::npos) << srv.transcript();
      // This line would appear if the server had let the client in and printed a report without a
      // certificate.
      EXPECT_EQ(srv.out().find("No peer certificate"), std::string::npos) << srv.transcript();
      EXPECT_EQ(srv.out().find("Keying material"), std::string::npos);
      cli.close_stdin();
      // Shows that the client was told the reason by an alert and did not just lose the
      // connection.
      EXPECT_TRUE(cli.wait_err("alert certificate required")) << cli.transcript();
    }
  }
}

// A client's server name that is not a host name never reaches the report: the engine refuses
// it, so a line break in it cannot forge "Peer certificate SHA-256" for a client without one.
TEST(VornaTls, ServerNameThatIsNotAHostNameIsRefused) {
  TempDir dir("vorna-tlstool");
  Child srv({kTool, "server"}, dir, "server");
  ASSERT_TRUE(srv.wait_out("Listening on")) << srv.transcript();
  // Holds a line break, a complete forged report line and a terminal escape sequence, so both
  // kinds of damage to the output are tried at once.
  const std::string forged = "a\nPeer certificate SHA-256: " + std::string(64, '0') + "\n\x1b[2J";
  Child cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listen_port(srv)), "-tls1_3",
             "-servername", forged},
            dir, "s_client");
  EXPECT_EQ(srv.wait_exit_code(), 1) << srv.transcript();
  EXPECT_NE(srv.err().find("vorna-tls: handshake: server name is not a host name"), std::string::npos) << srv.transcript();
  // The server's own "Certificate SHA-256" line does not match, because the search text has "Peer"
  // and a lower-case c.
  EXPECT_EQ(srv.out().find("Peer certificate SHA-256"), std::string::npos) << srv.transcript();
  EXPECT_EQ(srv.out().find('\x1b'), std::string::npos);
  cli.close_stdin();
  EXPECT_TRUE(cli.wait_err("alert illegal parameter")) << cli.transcript();
}

// A client that connects and sends one byte holds the server only for its handshake limit.
TEST(VornaTls, HandshakeTimeLimit) {
  TempDir dir("vorna-tlstool");
  Child srv({kTool, "server", "--handshake-ms", "300"}, dir, "server");
  ASSERT_TRUE(srv.wait_out("Listening on")) << srv.transcript();
  // A raw socket, because a real TLS client would go on with the handshake by itself.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(listen_port(srv)));
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One byte is less than a TLS record header, so the server can neither go on nor reject it and
  // has to wait for more until the limit.
  ASSERT_EQ(write(s, "\x16", 1), 1);
  EXPECT_EQ(srv.wait_exit_code(), 1) << srv.transcript();
  EXPECT_NE(srv.err().find("vorna-tls: handshake: timed out after 300 ms"), std::string::npos) << srv.transcript();
  char b;
  // 0 is an orderly end of the connection; a reset would give -1. The server has exited by now, so
  // the read cannot block for long.
  EXPECT_EQ(read(s, &b, 1), 0) << "the server let go of the connection";
  close(s);
}

}  // namespace
