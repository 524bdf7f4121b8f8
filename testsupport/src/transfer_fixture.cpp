/*
 * Runs the transfer tool as sender and receiver processes and offers helpers to judge their output
 * and the trees they leave. The constructor settles the signaling URL, taken from a lab or from a
 * Node server it starts itself. start_sender and start_receiver build the command lines, and both
 * go through start, which adds the environment and picks where the process runs. The fixture owns
 * every process it starts and hands out references.
 */
#include "vorna/testsupport/transfer_fixture.hpp"

#include <sstream>
#include <stdexcept>

#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/natlab.hpp"

namespace vorna::testsupport {

using namespace std::chrono_literals;

SignalServerProcess::SignalServerProcess(const std::filesystem::path& script, const std::filesystem::path& dir) {
  ChildOptions o = output_files(dir, "signal");
  o.text_wait = 20s;
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"node", script.string(), "0"}, o);
  auto at = child_->wait_out("\n");
  const std::string out = child_->out();
  if (!at || out.rfind("listening ", 0) != 0) throw std::runtime_error("the signaling server did not start: " + out);
  const int port = std::stoi(out.substr(10));
  url_ = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

std::vector<StatsLine> stats_lines(const std::string& output) {
  std::vector<StatsLine> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("stats ", 0) != 0) continue;
    StatsLine s;
    std::istringstream words(line.substr(6));
    for (std::string w; words >> w;) {
      // Splits at the first "=": "stats a=1 b=x=2 note" gives a as "1" and b as "x=2", and drops
      // "note". A repeated key keeps its last value.
      const auto eq = w.find('=');
      if (eq != std::string::npos) s[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(std::move(s));
  }
  return out;
}

int64_t stats_number(const StatsLine& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) throw std::runtime_error("no " + key + " in the stats line");
  return std::stoll(it->second);
}

std::string diff_trees(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto r = run_command("diff -r " + shell_quote(a.string()) + " " + shell_quote(b.string()) + " 2>&1");
  // Any exit code but 0 gives a text that is not empty, so a diff that could not run, say on a
  // missing folder, is not mistaken for equal trees. Its error message is in r.out because of the
  // 2>&1.
  return r.ok() ? std::string() : "diff -r exit " + std::to_string(r.exit_code) + ":\n" + r.out;
}

std::string b3sum_hex(const std::filesystem::path& p) { return b3sum(p); }

bool offline_dns_available(std::string* why) {
  // Tries the real operation. The bind mount lives in a private namespace that ends with the
  // shell, so the machine's own /etc/hosts is untouched.
  auto r = run_command("unshare --mount --propagation private sh -c 'mount --bind /dev/null /etc/hosts' 2>&1");
  if (r.ok()) return true;
  if (why) *why = "no private mount namespace here (needs root): " + r.out;
  return false;
}

// With a lab, signal_script is not used, and the lab is borrowed: it must outlive every later
// start. dir_ is declared before server_ and children_, so the folder is removed only after the
// processes writing there are gone, and the children go before their server.
TransferFixture::TransferFixture(std::string tool, std::filesystem::path signal_script, NatLab* lab)
    : tool_(std::move(tool)), lab_(lab) {
  if (lab_) {
    url_ = lab_->signal_url();
  } else {
    server_ = std::make_unique<SignalServerProcess>(signal_script, dir());
    url_ = server_->url();
  }
}

std::unique_ptr<ChildProcess> TransferFixture::start(std::vector<std::string> argv, const TransferSide& side,
                                                     const std::string& name) {
  ChildOptions o = output_files(dir(), name);
  o.text_wait = 120s;
  o.exit_wait = 300s;
  if (side.stdin_pipe) o.piped_stdin();
  std::vector<std::string> env = side.env;
  // In a lab the side's host decides where the process runs, and offline_dns has no effect.
  if (lab_) {
    auto lab_env = lab_->client_env();
    env.insert(env.begin(), lab_env.begin(), lab_env.end());
    return lab_->run(side.host, std::move(argv), o, env);
  }
  // No STUN server on loopback: ICE gathers host candidates only.
  env.insert(env.begin(), {"VORNA_STUN_URL=stun:127.0.0.1:9", "VORNA_TURN_URL="});
  std::vector<std::string> full;
  if (side.offline_dns) {
    const std::filesystem::path resolv = dir() / "offline-resolv.conf", hosts = dir() / "offline-hosts";
    auto text = [](std::string_view t) { return std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()); };
    write_bytes(resolv, text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    write_bytes(hosts, text("127.0.0.1 localhost\n::1 localhost\n"));
    // "offline-dns" becomes $0 and the two files $1 and $2, so their paths need no quoting. After
    // shift 2, "$@" is the env command appended below. The && chain keeps the tool from starting
    // if a mount fails, and exec leaves no shell between the test and the tool.
    full = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && shift 2 && exec \"$@\"",
            "offline-dns", resolv.string(), hosts.string()};
  }
  full.push_back("env");
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(std::move(full), o);
}

ChildProcess& TransferFixture::start_sender(const std::vector<std::filesystem::path>& paths, const std::string& code,
                                            const TransferSide& side) {
  std::vector<std::string> argv = {tool_, "send", "--signal", url_, "--code", code};
  argv.insert(argv.end(), common_args.begin(), common_args.end());
  argv.insert(argv.end(), side.args.begin(), side.args.end());
  for (const auto& p : paths) argv.push_back(p.string());
  // Stored before the wait, so the fixture still owns the process if the wait throws. The vector
  // holds pointers, so references returned earlier stay good when it grows.
  children_.push_back(start(std::move(argv), side, "send"));
  ChildProcess& c = *children_.back();
  // The newline makes the match cover the whole code: waiting for "ab" is not satisfied by a line
  // "code abc".
  if (!c.wait_out("code " + code + "\n")) throw std::runtime_error("the sender printed no code:\n" + c.transcript());
  return c;
}

ChildProcess& TransferFixture::start_receiver(const std::string& code, const std::filesystem::path& dest,
                                              const TransferSide& side, const std::string& name) {
  std::vector<std::string> argv = {tool_, "receive", "--signal", url_};
  argv.insert(argv.end(), common_args.begin(), common_args.end());
  argv.insert(argv.end(), side.args.begin(), side.args.end());
  argv.push_back(code);
  argv.push_back(dest.string());
  // Returns without waiting for any output, unlike start_sender; the caller waits for the lines it
  // needs.
  children_.push_back(start(std::move(argv), side, name));
  return *children_.back();
}

}  // namespace vorna::testsupport
