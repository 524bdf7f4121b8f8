#pragma once
// End-to-end transfers between two processes of the transfer tool: the test signaling server
// on loopback (or the NAT lab's, with its relay and coturn), a sending and a receiving
// process with their own environment, waits on their output lines, and checks of what
// arrived with diff -r and b3sum only.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::testsupport {

class NatLab;

// The Node test signaling server on 127.0.0.1, port chosen by the system; stopped with the
// object.
class SignalServerProcess {
 public:
  SignalServerProcess(const std::filesystem::path& script, const std::filesystem::path& dir);
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string url_;
};

// The figures of a "stats" line: key=value pairs.
using StatsLine = std::map<std::string, std::string>;
// Every "stats ..." line of an output, in order.
std::vector<StatsLine> stats_lines(const std::string& output);
int64_t stats_number(const StatsLine& s, const std::string& key);

// Empty when the trees are the same (diff -r, which also compares empty folders by name),
// else diff's output.
std::string diff_trees(const std::filesystem::path& a, const std::filesystem::path& b);
// The b3sum hash of a file.
std::string b3sum_hex(const std::filesystem::path& p);

struct TransferSide {
  std::vector<std::string> args;  // extra options
  std::vector<std::string> env;   // "NAME=value"
  std::string host;               // the lab host to run on (with a lab)
  bool stdin_pipe = false;        // stdin on a pipe the test writes (ChildProcess::send)
  // Without a lab: run in a mount namespace of its own whose resolver knows localhost only and
  // asks a name server on 127.0.0.1, where none listens: every other name fails at once and no
  // query leaves the machine. Needs offline_dns_available().
  bool offline_dns = false;
};

// Whether offline_dns can be had here (root, mount namespaces); else why not.
bool offline_dns_available(std::string* why);

class TransferFixture {
 public:
  // Without a lab: a signaling server of its own on loopback. With one: the lab's server,
  // its client environment, and the processes on the hosts the sides name.
  TransferFixture(std::string tool, std::filesystem::path signal_script, NatLab* lab = nullptr);

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& signal_url() const { return url_; }

  // Starts the sender of the paths under this code and waits for its "code" line.
  ChildProcess& start_sender(const std::vector<std::filesystem::path>& paths, const std::string& code,
                             const TransferSide& side = {});
  // Starts a receiver of the code into dest; name tells its output files apart.
  ChildProcess& start_receiver(const std::string& code, const std::filesystem::path& dest, const TransferSide& side = {},
                               const std::string& name = "recv");

  // The options every process gets (the transport road, time limit, ...).
  std::vector<std::string> common_args;

 private:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, const TransferSide& side, const std::string& name);

  std::string tool_;
  TempDir dir_{"vorna-transfer-e2e"};
  std::unique_ptr<SignalServerProcess> server_;
  NatLab* lab_;
  std::string url_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace vorna::testsupport
