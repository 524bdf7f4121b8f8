// vorna-tls in its own process on 127.0.0.1 against `openssl s_server` / `s_client` and
// against itself: negotiated suite and group, exporter equal on both sides, fingerprints, data
// both ways and the refusals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kTool = VORNA_TLS_TOOL;

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorna-tlstool-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process: stdin on a pipe we hold, stdout and stderr each in a file.
class Child {
 public:
  Child(std::vector<std::string> argv, const TempDir& dir, const std::string& name)
      : out_(dir.file(name + ".out")), err_(dir.file(name + ".err")) {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int r = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    stdin_ = in[1];
    if (r != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
  }
  ~Child() {
    close_stdin();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& s) {
    if (stdin_ >= 0 && ::write(stdin_, s.data(), s.size()) < 0) {}
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  std::string all() const { return "stdout:\n" + out() + "stderr:\n" + err(); }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status, or -1 when it is still running after the limit.
  int wait_exit(std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_, err_;
};

// The text after "<key>" up to the end of its line.
std::string field(const std::string& out, const std::string& key) {
  const auto at = out.find(key);
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at);
  return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

int listen_port(const Child& server) {
  const std::string p = field(server.out(), "Listening on 127.0.0.1:");
  return p.empty() ? -1 : std::stoi(p);
}

// A free port a moment ago (for openssl s_server, which cannot report one it picked).
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// A P-256 certificate and key made by openssl, and its SHA-256 fingerprint as openssl reports it.
struct OpensslCert {
  std::string cert, key, fingerprint;
  OpensslCert(const TempDir& dir, const std::string& name) : cert(dir.file(name + ".pem")), key(dir.file(name + ".key")) {
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" + name +
                             " -keyout " + key + " -out " + cert + " 2>/dev/null";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
    const std::string fp_file = dir.file(name + ".fp");
    const std::string fp = "openssl x509 -in " + cert + " -noout -fingerprint -sha256 > " + fp_file;
    if (std::system(fp.c_str()) != 0) throw std::runtime_error("openssl x509 failed");
    std::string text = field(read_file(fp_file), "=");
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c))) fingerprint.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
};

constexpr const char* kLabel = "EXPORTER-vorna-tool-test";

TEST(VornaTls, ClientAgainstOpensslServer) {
  TempDir dir;
  OpensslCert server_cert(dir, "server");
  const int port = free_port();
  Child srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", server_cert.cert, "-key",
             server_cert.key, "-tls1_3", "-naccept", "1", "-num_tickets", "0", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256",
             "-groups", "P-256", "-alpn", "vorna/1", "-keymatexport", kLabel, "-keymatexportlen", "32"},
            dir, "s_server");
  ASSERT_TRUE(srv.wait_for("ACCEPT")) << srv.all();

  Child cli({kTool, "client", "--connect", "127.0.0.1:" + std::to_string(port), "--suites", "aes256,chacha20", "--groups",
             "x25519,secp384r1,secp256r1", "--alpn", "h2,vorna/1", "--pin", server_cert.fingerprint, "--export-label", kLabel, "--stdio"},
            dir, "tool");
  ASSERT_TRUE(cli.wait_for("Keying material: ")) << cli.all() << srv.all();
  cli.send("hello from vorna-tls\n");
  ASSERT_TRUE(srv.wait_for("hello from vorna-tls")) << srv.all();
  srv.send("hello from openssl\n");
  ASSERT_TRUE(cli.wait_for("hello from openssl")) << cli.all();
  cli.close_stdin();  // our close_notify ends s_server's connection
  EXPECT_TRUE(srv.wait_for("DONE")) << srv.all();
  EXPECT_EQ(cli.wait_exit(), 0) << cli.all();

  const std::string out = cli.out();
  EXPECT_EQ(field(out, "Cipher suite: "), "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(field(out, "Group: "), "secp256r1");
  EXPECT_EQ(field(out, "HelloRetryRequest: "), "yes") << "s_server has no x25519, so it asks for a P-256 share";
  EXPECT_EQ(field(out, "ALPN protocol: "), "vorna/1");
  EXPECT_EQ(field(out, "Peer signature scheme: "), "0x0403");
  EXPECT_EQ(field(out, "Peer certificate SHA-256: "), server_cert.fingerprint);
  const std::string km = field(out, "Keying material: ");
  EXPECT_EQ(km.size(), 64u);
  EXPECT_EQ(km, field(srv.out(), "Keying material: "));
}

TEST(VornaTls, ServerAgainstOpensslClient) {
  TempDir dir;
  OpensslCert client_cert(dir, "client");
  OpensslCert server_cert(dir, "server");
  Child srv({kTool, "server", "--listen", "127.0.0.1:0", "--cert", server_cert.cert, "--key", server_cert.key, "--suites",
             "aes128", "--groups", "x25519", "--alpn", "vorna/1", "--require-client-cert", "--pin", client_cert.fingerprint,
             "--export-label", kLabel, "--stdio"},
            dir, "tool");
  ASSERT_TRUE(srv.wait_for("Listening on")) << srv.all();
  EXPECT_EQ(field(srv.out(), "Certificate SHA-256: "), server_cert.fingerprint);
  const int port = listen_port(srv);
  ASSERT_GT(port, 0);

  Child cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3", "-servername", "vorna",
             "-cert", client_cert.cert, "-key", client_cert.key, "-alpn", "vorna/1", "-keymatexport", kLabel,
             "-keymatexportlen", "32"},
            dir, "s_client");
  ASSERT_TRUE(srv.wait_for("Keying material: ")) << srv.all() << cli.all();
  cli.send("hello from openssl\n");
  ASSERT_TRUE(srv.wait_for("hello from openssl")) << srv.all();
  srv.send("hello from vorna-tls\n");
  ASSERT_TRUE(cli.wait_for("hello from vorna-tls")) << cli.all();
  cli.close_stdin();  // s_client sends close_notify
  srv.close_stdin();  // and so do we
  EXPECT_EQ(srv.wait_exit(), 0) << srv.all();

  const std::string out = srv.out();
  EXPECT_EQ(field(out, "Cipher suite: "), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(field(out, "Group: "), "x25519");
  EXPECT_EQ(field(out, "ALPN protocol: "), "vorna/1");
  EXPECT_EQ(field(out, "Server name: "), "vorna");
  EXPECT_EQ(field(out, "Peer certificate SHA-256: "), client_cert.fingerprint);
  const std::string km = field(out, "Keying material: ");
  EXPECT_EQ(km.size(), 64u);
  EXPECT_EQ(km, field(cli.out(), "Keying material: "));
  EXPECT_NE(cli.out().find("Cipher is TLS_AES_128_GCM_SHA256"), std::string::npos) << cli.all();
}

TEST(VornaTls, HybridToolToTool) {
  TempDir dir;
  Child srv({kTool, "server", "--hybrid", "--require-client-cert", "--alpn", "vorna/1", "--stdio"}, dir, "server");
  ASSERT_TRUE(srv.wait_for("Listening on")) << srv.all();
  const std::string server_fp = field(srv.out(), "Certificate SHA-256: ");
  ASSERT_EQ(server_fp.size(), 64u);
  Child cli({kTool, "client", "--connect", "127.0.0.1:" + std::to_string(listen_port(srv)), "--hybrid", "--pin", server_fp,
             "--alpn", "vorna/1", "--sni", "vorna", "--stdio"},
            dir, "client");
  ASSERT_TRUE(cli.wait_for("Keying material: ")) << cli.all() << srv.all();
  ASSERT_TRUE(srv.wait_for("Keying material: ")) << srv.all();
  srv.send("pong\n");
  ASSERT_TRUE(cli.wait_for("pong\n")) << cli.all();
  // The server is done sending; its close_notify must not cut the client's data short.
  srv.close_stdin();
  std::this_thread::sleep_for(300ms);
  std::string bulk;
  for (int i = 0; bulk.size() < 512 * 1024; ++i) bulk += "line " + std::to_string(i) + "\n";
  cli.send(bulk);
  cli.close_stdin();
  EXPECT_EQ(cli.wait_exit(), 0) << cli.all();
  EXPECT_EQ(srv.wait_exit(), 0) << srv.all();
  EXPECT_NE(srv.out().find(bulk), std::string::npos) << "the server printed all the client sent after its own close";

  const std::string c = cli.out(), s = srv.out();
  for (const std::string* o : {&c, &s}) {
    EXPECT_EQ(field(*o, "Group: "), "X25519MLKEM768");
    EXPECT_EQ(field(*o, "Peer signature scheme: "), "0xFE65");
    EXPECT_EQ(field(*o, "ALPN protocol: "), "vorna/1");
  }
  EXPECT_EQ(field(c, "Peer certificate SHA-256: "), server_fp);
  EXPECT_EQ(field(s, "Peer certificate SHA-256: "), field(c, "Certificate SHA-256: "));
  EXPECT_EQ(field(c, "Keying material: ").size(), 64u);
  EXPECT_EQ(field(c, "Keying material: "), field(s, "Keying material: "));
}

TEST(VornaTls, RefusedHandshakesFailOnBothSides) {
  const struct {
    const char* name;
    std::vector<std::string> server_args;
    std::vector<std::string> client_args;  // "PIN" stands for the server's fingerprint
    const char* client_error;
  } rows[] = {
      {"wrong pin", {"--hybrid"}, {"--hybrid", "--pin", std::string(64, '0')}, "fingerprint mismatch (pin failed)"},
      {"hybrid client, classical server", {}, {"--hybrid", "--pin", "PIN"}, "handshake_failure"},
      {"no ALPN in common", {"--alpn", "vorna/1"}, {"--alpn", "h2", "--pin", "PIN"}, "no_application_protocol"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::vector<std::string> sargs = {kTool, "server"};
    sargs.insert(sargs.end(), row.server_args.begin(), row.server_args.end());
    Child srv(sargs, dir, "server");
    ASSERT_TRUE(srv.wait_for("Listening on")) << srv.all();
    std::vector<std::string> cargs = {kTool, "client", "--connect", "127.0.0.1:" + std::to_string(listen_port(srv))};
    for (const auto& a : row.client_args) cargs.push_back(a == "PIN" ? field(srv.out(), "Certificate SHA-256: ") : a);
    Child cli(cargs, dir, "client");
    EXPECT_EQ(cli.wait_exit(), 1) << cli.all();
    EXPECT_EQ(srv.wait_exit(), 1) << srv.all();
    EXPECT_NE(cli.err().find(row.client_error), std::string::npos) << cli.all();
    EXPECT_EQ(cli.out().find("Keying material"), std::string::npos) << "nothing exported after a refusal";
    EXPECT_EQ(srv.out().find("Keying material"), std::string::npos);
  }
}

}  // namespace
