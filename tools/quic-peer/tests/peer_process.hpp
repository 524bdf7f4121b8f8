#pragma once
// vorna-quic-peer as a child process of a test: the server in the background with its output in
// files, the client run to its end, and the lines they print.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::quic_peer::test {

using namespace std::chrono_literals;
using testsupport::run_command;
using testsupport::shell_quote;
using testsupport::TempDir;
using testsupport::trim_end;

inline const std::string kExe = VORNA_QUIC_PEER;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// The first line of `text` that starts with `prefix`, or empty.
inline std::string line_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) return l;
  return {};
}

// vorna-quic-peer server in the background, its stdout and stderr in files.
class ServerProcess {
 public:
  // `prefix` goes before the program, e.g. "ip netns exec NAME".
  ServerProcess(const TempDir& dir, const std::string& args, const std::string& prefix = "")
      : out_(dir / "server.out"), err_(dir / "server.err") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // the server is handed to us when its shell exits, so we can reap it
    auto r = run_command(prefix + " " + shell_quote(kExe) + " server " + args + " >" + shell_quote(out_.string()) + " 2>" +
                         shell_quote(err_.string()) + " & echo $!");
    pid_ = std::atoi(r.out.c_str());
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string line;
    while (std::chrono::steady_clock::now() < until) {
      line = slurp(out_);
      if (line.find('\n') != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    std::istringstream in(line);
    std::string word;
    unsigned port = 0;
    in >> word >> port >> fingerprint;
    if (word == "listening") port_ = uint16_t(port);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && port_ != 0 && fingerprint.size() == 64; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string err() const { return slurp(err_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status, or -1 when it has not exited in time.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string fingerprint;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct ClientRun {
  int exit_code = -1;
  std::string out, err;
};

inline ClientRun run_client(const TempDir& dir, const std::string& args, const std::string& name = "client",
                     const std::string& prefix = "") {
  const auto err = dir / (name + ".err");
  auto r = run_command(prefix + " timeout 60 " + shell_quote(kExe) + " client " + args + " 2>" + shell_quote(err.string()));
  return {r.exit_code, trim_end(r.out), slurp(err)};
}

}  // namespace vorna::quic_peer::test
