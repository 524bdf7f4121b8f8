#pragma once
// What the two-process tests of vorna-lanes share: child processes whose output goes to files,
// a pair of session certificates with a token, the command lines of both ends and of the relay,
// and the reading of their report lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/lanes_tool/certfile.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::lanes_tool::testing {

using namespace std::chrono_literals;

// A child process with its stdout and stderr in dir/NAME.out and dir/NAME.err, and the long waits
// of transfers between namespaces.
class Child : public testsupport::ChildProcess {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& dir, const std::string& name)
      : ChildProcess(std::move(argv), testsupport::output_files(dir, name).waits(60s, 120s)) {}
};

// The "key=value" fields of the first line of text that starts with head.
inline std::map<std::string, std::string> report_fields(const std::string& text, const std::string& head) {
  std::map<std::string, std::string> f;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head + " ", 0) != 0) continue;
    std::istringstream words(line.substr(head.size() + 1));
    for (std::string w; words >> w;) {
      const size_t eq = w.find('=');
      if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    break;
  }
  return f;
}

// "link LABEL bytes=N" lines of a dial report.
inline std::map<std::string, uint64_t> link_bytes(const std::string& text) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string head, label, bytes;
    if (words >> head >> label >> bytes && head == "link" && bytes.rfind("bytes=", 0) == 0)
      out[label] = std::stoull(bytes.substr(6));
  }
  return out;
}

// Two session certificates (the listener's and the dialler's) and a fresh token in a folder of
// the test; the command lines of both ends. prefix runs a command elsewhere (ip netns exec ...).
struct LanePeers {
  testsupport::TempDir dir{"lanes-tool"};
  std::string listener_fp, dialler_fp, token;

  LanePeers() {
    auto l = transport::generate_self_signed_cert();
    auto d = transport::generate_self_signed_cert();
    if (!l || !d) throw std::runtime_error("certificates");
    if (!write_cert_file((dir / "listener.cert").string(), *l) || !write_cert_file((dir / "dialler.cert").string(), *d))
      throw std::runtime_error("certificate files");
    listener_fp = l->fingerprint;
    dialler_fp = d->fingerprint;
    std::array<uint8_t, 32> t{};
    crypto::random_bytes(t);
    token = to_hex(t);
  }

  static std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
    if (ns.empty()) return argv;
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

  std::vector<std::string> listen_args(std::vector<std::string> extra, const std::string& ns = "") const {
    return end_args("listen", "listener.cert", dialler_fp, std::move(extra), ns);
  }
  std::vector<std::string> dial_args(std::vector<std::string> extra, const std::string& ns = "") const {
    return end_args("dial", "dialler.cert", listener_fp, std::move(extra), ns);
  }

  std::vector<std::string> end_args(const char* mode, const char* cert, const std::string& peer_fp,
                                    std::vector<std::string> extra, const std::string& ns) const {
    std::vector<std::string> a = {VORNA_LANES_TOOL, mode,      "--cert", (dir / cert).string(), "--peer-fp",
                                  peer_fp,          "--token", token,    "--timeout",           "90"};
    a.insert(a.end(), extra.begin(), extra.end());
    return in_ns(ns, std::move(a));
  }

  // A listener on a free port; the port it printed, or 0.
  uint16_t start_listener(std::optional<Child>& l, std::vector<std::string> extra = {}, const std::string& ns = "",
                          const std::string& name = "listener") {
    extra.insert(extra.end(), {"--port", "0"});
    l.emplace(listen_args(std::move(extra), ns), dir.path(), name);
    if (!l->wait_out("\n")) return 0;
    const std::string out = l->out();
    if (out.rfind("listening ", 0) != 0) return 0;
    return uint16_t(std::stoul(out.substr(10)));
  }

  // The rendezvous relay on a free port of address; "ADDRESS:PORT" as it printed it, or "".
  std::string start_relay(std::optional<Child>& r, const std::string& address, const std::string& ns = "") {
    r.emplace(in_ns(ns, {VORNA_RELAY_TOOL, "--listen", address, "--port", "0"}), dir.path(), "relay");
    const std::string head = "[relay] listening on ";
    if (!r->wait_err(head)) return {};
    const std::string err = r->err();
    const size_t at = err.find(head) + head.size();
    return err.substr(at, err.find_first_of(" \n", at) - at);
  }
};

}  // namespace vorna::lanes_tool::testing
