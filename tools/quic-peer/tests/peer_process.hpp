#pragma once
// vorna-quic-peer as a child process of a test: the server in the background with its output in
// files, the client run to its end, and the lines they print.
#include <cstdint>
#include <sstream>
#include <string>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::quic_peer::test {

using namespace std::chrono_literals;
using testsupport::run_command;
using testsupport::shell_quote;
using testsupport::TempDir;
using testsupport::trim_end;

inline const std::string kExe = VORNA_QUIC_PEER;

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
class ServerProcess : public testsupport::ChildProcess {
 public:
  // `prefix` goes before the program, e.g. "ip netns exec NAME"; args are words for the shell.
  ServerProcess(const TempDir& dir, const std::string& args, const std::string& prefix = "")
      : ChildProcess({"/bin/sh", "-c", "exec " + prefix + " " + shell_quote(kExe) + " server " + args},
                     testsupport::output_files(dir.path(), "server").waits(60s, 60s)) {
    if (!wait_out("\n")) return;
    std::istringstream in(out());
    std::string word;
    unsigned port = 0;
    in >> word >> port >> fingerprint;
    if (word == "listening") port_ = uint16_t(port);
  }
  bool started() const { return port_ != 0 && fingerprint.size() == 64; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string fingerprint;

 private:
  uint16_t port_ = 0;
};

struct ClientRun {
  int exit_code = -1;
  std::string out, err;
};

// The client's own give-up time unless args name one: long enough that only a hang reaches it.
inline std::string client_timeout(const std::string& args) {
  return args.find("--timeout") == std::string::npos ? " --timeout 300" : "";
}

inline ClientRun run_client(const TempDir& dir, const std::string& args, const std::string& name = "client",
                     const std::string& prefix = "") {
  const auto err = dir / (name + ".err");
  auto r = run_command(prefix + " timeout 400 " + shell_quote(kExe) + " client " + args + client_timeout(args) + " 2>" +
                       shell_quote(err.string()));
  return {r.exit_code, trim_end(r.out), testsupport::read_text(err)};
}

// The client in the background (to be held with SIGSTOP and let go with SIGCONT).
class ClientProcess : public testsupport::ChildProcess {
 public:
  ClientProcess(const TempDir& dir, const std::string& args, const std::string& name)
      : ChildProcess({"/bin/sh", "-c", "exec " + shell_quote(kExe) + " client " + args + client_timeout(args)},
                     testsupport::output_files(dir.path(), name).own_process_group().waits(60s, 400s)) {}
};

}  // namespace vorna::quic_peer::test
