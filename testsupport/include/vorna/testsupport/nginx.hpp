#pragma once
// nginx (Debian) as a static file server for a test or a benchmark, on 127.0.0.1: one HTTP
// and one HTTPS port, its own configuration, logs and pid in a folder of its own, a test CA
// whose server certificate names 127.0.0.1 and localhost; stopped when the object goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::testsupport {

class NginxServer {
 public:
  // Serves the files of dir() / "www".
  NginxServer() {
    namespace fs = std::filesystem;
    fs::create_directories(www());
    fs::create_directories(dir_ / "tmp");
    make_pki();
    // A port picked free may be taken before nginx binds it (a parallel test's connection): then
    // nginx reports the bind and ends, and starts again on other ports.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (start()) return;
    }
    throw std::runtime_error("nginx did not start: " + read_text(dir_ / "error.log"));
  }

  std::filesystem::path www() const { return dir_ / "www"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The CA that signed the HTTPS certificate (for SSL_CERT_FILE).
  const std::string& ca_file() const { return ca_; }
  std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }
  std::string https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  // One line per request: "URI RANGE STATUS BYTES" (nginx writes a line when the answer is done).
  std::string access_log() const { return read_text(dir_ / "access.log"); }

 private:
  bool start() {
    child_.reset();
    http_port_ = free_tcp_port();
    https_port_ = free_tcp_port();
    const std::string d = dir_.path().string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n  log_format seed '$uri $http_range $status $body_bytes_sent';\n"
         << "  access_log " << d << "/access.log seed;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_requests 1000000;\n"
         << "  server { listen 127.0.0.1:" << http_port_ << "; root " << www().string() << "; }\n"
         << "  server { listen 127.0.0.1:" << https_port_ << " ssl; root " << www().string() << ";\n"
         << "    ssl_certificate " << cert_ << "; ssl_certificate_key " << key_ << "; }\n"
         << "}\n";
    conf.close();
    std::filesystem::remove(dir_ / "error.log");
    child_.emplace(std::vector<std::string>{"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
                   output_files(dir_.path(), "nginx"));
    // nginx binds before it serves and logs a failed bind at once; only then do the ports answer.
    const auto taken = [&] { return read_text(dir_ / "error.log").find("bind()") != std::string::npos; };
    const bool up = eventually([&] { return taken() || child_->ended() || (accepts(http_port_) && accepts(https_port_)); });
    return up && !taken() && !child_->ended();
  }
  static bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  static void run_or_throw(const std::string& cmd) {
    auto r = run_command(cmd);
    if (!r.ok()) throw std::runtime_error(cmd + ": " + r.out);
  }
  void make_pki() {
    auto p = [&](const char* n) { return (dir_ / n).string(); };
    ca_ = p("ca.pem");
    cert_ = p("server.pem");
    key_ = p("server.key");
    {
      std::ofstream ext(p("ext.cnf"));
      ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p("ca.key") +
                   " -out " + ca_ + " -days 2 -subj /CN=vorna-seed-test-ca" +
                   " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>&1");
    run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key_ + " -out " +
                   p("server.csr") + " -subj /CN=localhost 2>&1");
    run_or_throw("openssl x509 -req -in " + p("server.csr") + " -CA " + ca_ + " -CAkey " + p("ca.key") +
                   " -CAcreateserial -out " + cert_ + " -days 2 -extfile " + p("ext.cnf") + " 2>&1");
  }

  TempDir dir_{"vorna-nginx"};
  std::string ca_, cert_, key_;
  int http_port_ = 0, https_port_ = 0;
  std::optional<ChildProcess> child_;
};

}  // namespace vorna::testsupport
