/*
 * Builds a virtual network of NATed sites by driving a shell script, then runs processes and
 * queries inside it. create makes an id and a folder and hands over to build, which calls the
 * script step by step: net, services, sites, delays, and one wait for all of them. What the sites
 * step prints fills the host and router maps, and the accessors, run, sh and the counters look
 * names up there. Script errors travel through natlab.err in the lab's folder, so they must be
 * read before teardown deletes it. teardown serves both a failed build and the destructor.
 */
#include "vorna/testsupport/natlab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "vorna/base/text.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::testsupport {
namespace {

namespace fs = std::filesystem;

// Paths fixed when this source is compiled. The script path goes into shell command lines quoted
// and into argument lists as it is; the signal server path serves to find the ws package.
const char* const kScript = VORNA_NATLAB_SCRIPT;
const char* const kRelayProgram = VORNA_NATLAB_RELAY;
const char* const kSignalServer = VORNA_NATLAB_SIGNAL_SERVER;

// The word the script's sites command expects for a NAT kind. The "?" after the switch is reached
// only by a value outside the listed kinds.
std::string kind_word(Nat n) {
  switch (n) {
    case Nat::Open: return "open";
    case Nat::PortRestricted: return "pr";
    case Nat::Symmetric: return "sym";
    case Nat::UdpBlocked: return "blk";
  }
  return "?";
}

bool have_command(const std::string& name) {
  return run_command("command -v " + shell_quote(name) + " >/dev/null 2>&1").ok();
}

// Two hex digits per byte, high half first: 0xa7 gives "a7", so 16 bytes make a 32-character text.
std::string random_hex(size_t bytes) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xff;
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Labs left by test processes that were killed are removed once per process.
void sweep_once() {
  static std::once_flag once;
  // call_once makes other threads wait until the sweep has finished, so no lab of this process is
  // begun in the middle of it. The sweep's result is ignored: a failed one does not stop the new
  // lab.
  std::call_once(once, [] { run_command("bash " + shell_quote(kScript) + " sweep >/dev/null 2>&1"); });
}

uint64_t number(const std::string& text) {
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    throw std::runtime_error("natlab: not a count: '" + text + "'");
  }
}

}  // namespace

bool NatLab::available(std::string* why) { return available(NatLabSpec{}, why); }

// Checks run in order and the first failure gives the reason; why may be null. Root, the basic
// tools and namespaces are needed by every lab, the rest only if the spec asks for it, so a spec
// without turn passes on a machine that has no turnserver.
bool NatLab::available(const NatLabSpec& spec, std::string* why) {
  auto no = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (::geteuid() != 0) return no("the NAT lab needs root (network namespaces, nftables)");
  for (const char* tool : {"ip", "bridge", "nft", "nsenter", "setsid", "ss"}) {
    if (!have_command(tool)) return no(std::string("the NAT lab needs ") + tool);
  }
  std::string netns_why;
  if (!NetnsLab::available(&netns_why)) return no("ip netns is not permitted here: " + netns_why);
  if (spec.turn && !have_command("turnserver")) return no("turnserver is not installed (Debian coturn)");
  if (spec.signal) {
    if (!have_command("node")) return no("node is not installed");
    // Three steps up from the server script: /a/b/c/s.js leads to /a/node_modules/ws.
    const fs::path ws = fs::path(kSignalServer).parent_path().parent_path().parent_path() / "node_modules" / "ws";
    if (!fs::exists(ws)) return no("the ws package is not installed at " + ws.string());
  }
  for (const auto& site : spec.sites) {
    if (site.delay.count() > 0 && !(have_command("vde_switch") && have_command("wirefilter")))
      return no("delayed sites need vde_switch and wirefilter (Debian vde2)");
  }
  if (spec.relay && ::access(kRelayProgram, X_OK) != 0) return no(std::string("no relay program at ") + kRelayProgram);
  return true;
}

// The id joins the process id and a counter, so process 4321 names its second lab p4321n2. The pid
// separates processes running at the same time, and the atomic counter separates threads within
// one. If mkdtemp fails, the lab is destroyed with no folder and up_ unset, and teardown then has
// nothing to undo.
Result<std::unique_ptr<NatLab>> NatLab::create(NatLabSpec spec) {
  static std::atomic<unsigned> counter{0};
  sweep_once();
  std::unique_ptr<NatLab> lab(new NatLab());
  lab->id_ = "p" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
  std::string t = (fs::temp_directory_path() / ("vorna-natlab-" + lab->id_ + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) return tl::unexpected(Error("natlab: cannot make a folder " + t));
  lab->dir_ = t;
  if (auto r = lab->build(spec); !r) {
    // By now build has copied the script's message into its error, so the folder holding it can
    // go. The destructor calls teardown again right after; that second call finds up_ false and no
    // services left.
    lab->teardown();
    return tl::unexpected(std::move(r.error()).context("natlab " + lab->id_));
  }
  return lab;
}

std::string NatLab::script(const std::string& args) const {
  return "bash " + shell_quote(kScript) + " " + args;
}

Result<void> NatLab::build(const NatLabSpec& spec) {
  const std::string err = shell_quote((dir_ / "natlab.err").string());
  const std::string dir = shell_quote(dir_.string());
  // Each script call opens natlab.err with ">", which empties it first, so the text read here
  // belongs to the step that just failed.
  auto failed = [&](const std::string& step) {
    return tl::unexpected(Error(step + ": " + trim_end(read_text(dir_ / "natlab.err"))));
  };
  // A failed net has removed what it made; one that found the id taken leaves that lab alone.
  if (!run_command(script("net " + id_ + " 2>" + err)).ok()) return failed("net");
  // From here on teardown runs the script's down for this id. Set before the check above, it would
  // take down somebody else's lab when the id was already in use.
  up_ = true;

  // The services start while the sites are made.
  secret_ = random_hex(16);
  turn_ = spec.turn;
  relay_ = spec.relay;
  std::vector<std::string> names;
  // Starts one service through the script and notes its name for the wait at the end of build.
  // Nothing here waits for the service to be ready.
  auto start = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"bash", kScript, "service", id_, name, "--dir", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    services_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions(dir_ / (name + ".launch"))));
    names.push_back(name);
  };
  try {
    // The TURN server gets the same secret that turn_credentials signs with and client_env hands
    // out; credentials made with another one would not match.
    if (spec.turn) start("turn", {secret_});
    if (spec.signal) start("signal", spec.signal_args);
    if (spec.relay) {
      std::vector<std::string> args = {kRelayProgram};
      args.insert(args.end(), spec.relay_args.begin(), spec.relay_args.end());
      start("relay", args);
    }
  } catch (const std::exception& e) {
    return tl::unexpected(Error(std::string("service: ") + e.what()));
  }

  // One word per site, name:kind:hosts:delay. A port-restricted site "a" with 2 hosts and a delay
  // count of 40 becomes a:pr:2:40.
  std::string sites;
  for (const auto& s : spec.sites) {
    sites += " " + shell_quote(s.name + ":" + kind_word(s.nat) + ":" + std::to_string(s.hosts) + ":" +
                               std::to_string(s.delay.count()));
  }
  const CommandOutput made = run_command(script("sites " + id_ + sites + " 2>" + err));
  if (!made.ok()) return failed("sites");
  // Each line starts with its sort and a name; other sorts are skipped. A "site" line gives the
  // router's namespace, where "-" is stored as an empty string, the mark router_counter checks
  // for. A "host" line fills one entry of hosts_. A "link" line starts a delay process, which
  // joins services_ so that teardown reaps it too.
  std::istringstream lines(made.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream w(line);
    std::string what, name;
    w >> what >> name;
    if (what == "site") {
      std::string kind, rns, wan;
      w >> kind >> rns >> wan;
      routers_[name] = rns == "-" ? "" : rns;
    } else if (what == "host") {
      Host h;
      w >> h.site >> h.ns >> h.address >> h.public_address;
      hosts_[name] = h;
    } else if (what == "link") {
      std::string ms;
      w >> ms;
      std::vector<std::string> argv = {"bash", kScript, "delay", id_, name, ms, "--dir", dir_.string()};
      services_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions(dir_ / ("delay-" + name + ".launch"))));
      names.push_back("delay-" + name);
    }
  }
  inet_ns_ = "vl-" + id_ + "-inet";
  pub_ns_ = "vl-" + id_ + "-pub";

  // "links" is waited for as well, though no process was started under that name. With turn and
  // signal and no delays, the list is " turn signal links".
  names.push_back("links");
  {
    std::string list;
    for (const auto& n : names) list += " " + n;
    if (!run_command(script("wait " + id_ + " --dir " + dir + list + " 2>" + err)).ok()) return failed("wait");
  }
  return {};
}

// The order matters: down ends the services, the waits reap them, and only then does the folder
// they were started with disappear. Without up_, down is not run. Setting VORNA_NATLAB_KEEP to any
// value, even an empty one, keeps the folder.
void NatLab::teardown() {
  if (up_) run_command(script("down " + id_ + " >/dev/null 2>&1"));
  up_ = false;
  // Ended by down (a delay's shell once it has reaped its two programs); reaped here.
  for (auto& s : services_) s->wait_exit(kHangBound);
  services_.clear();
  if (!dir_.empty() && !::getenv("VORNA_NATLAB_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

NatLab::~NatLab() { teardown(); }

std::vector<std::string> NatLab::hosts() const {
  std::vector<std::string> v;
  for (const auto& [name, h] : hosts_) v.push_back(name);
  return v;
}

// An unknown host throws, and since run and sh look the name up here, they throw before starting
// anything. The reference points into hosts_ and is good for as long as the lab lives.
const std::string& NatLab::ns(std::string_view host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) throw std::out_of_range("natlab: no host " + std::string(host));
  return it->second.ns;
}

const std::string& NatLab::address(std::string_view host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) throw std::out_of_range("natlab: no host " + std::string(host));
  return it->second.address;
}

const std::string& NatLab::public_address(std::string_view host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) throw std::out_of_range("natlab: no host " + std::string(host));
  return it->second.public_address;
}

// Two cases to tell apart: an unknown site throws, while a known site without a router gives an
// empty string.
const std::string& NatLab::router_ns(std::string_view site) const {
  auto it = routers_.find(site);
  if (it == routers_.end()) throw std::out_of_range("natlab: no site " + std::string(site));
  return it->second;
}

std::string NatLab::stun_url() const { return "stun:" + turn_address() + ":" + std::to_string(turn_port()); }
std::string NatLab::turn_udp_url() const {
  return "turn:" + turn_address() + ":" + std::to_string(turn_port()) + "?transport=udp";
}
std::string NatLab::turn_tcp_url() const {
  return "turn:" + turn_address() + ":" + std::to_string(turn_port()) + "?transport=tcp";
}
std::vector<std::string> NatLab::turn_urls() const { return {turn_udp_url(), turn_tcp_url()}; }

// The password is the base64 of an HMAC-SHA1 over the username, keyed with the secret. The digest
// is 20 bytes, so the password has 28 characters. The username is moved out only after the HMAC
// has read it.
TurnCredentials NatLab::mint_turn_credentials(std::string_view secret, std::string username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), mac, &len);
  return {std::move(username), base64_encode(std::span<const uint8_t>(mac, len))};
}

TurnCredentials NatLab::turn_credentials(std::string_view name, std::chrono::seconds ttl,
                                         std::chrono::system_clock::time_point now) const {
  // The username starts with the expiry in Unix seconds: a now of 1000, a ttl of 600 and the name
  // "bob" give "1600:bob", or just "1600" without a name. A negative ttl makes credentials that
  // have already expired.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + ttl).count();
  std::string user = std::to_string(expiry);
  if (!name.empty()) user += ":" + std::string(name);
  return mint_turn_credentials(secret_, std::move(user));
}

std::string NatLab::signal_url() const {
  return "ws://" + signal_address() + ":" + std::to_string(signal_port()) + "/ws";
}

std::string NatLab::relay_endpoint() const { return relay_address() + ":" + std::to_string(relay_port()); }

std::vector<std::string> NatLab::client_env() const {
  std::vector<std::string> env;
  if (turn_) {
    env.push_back("VORNA_STUN_URL=" + stun_url());
    env.push_back("VORNA_TURN_URL=" + turn_udp_url() + "," + turn_tcp_url());
    env.push_back("VORNA_TURN_SECRET=" + secret_);
  }
  if (relay_) env.push_back("VORNA_RELAY_TCP=" + relay_endpoint());
  return env;
}

std::unique_ptr<ChildProcess> NatLab::run(std::string_view host, std::vector<std::string> argv, ChildOptions opts,
                                          const std::vector<std::string>& env) const {
  // The variables go through the env program inside the namespace. Each entry must have the form
  // NAME=value, because env takes the first word without "=" as the command to run.
  std::vector<std::string> full = {"ip", "netns", "exec", ns(host)};
  if (!env.empty()) {
    full.push_back("env");
    full.insert(full.end(), env.begin(), env.end());
  }
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(std::move(full), std::move(opts));
}

CommandOutput NatLab::sh(std::string_view host, const std::string& cmd) const {
  // cmd is quoted as a single word for the outer shell and parsed by the inner sh, so its pipes
  // and redirections take effect inside the host's namespace.
  return run_command("ip netns exec " + shell_quote(ns(host)) + " sh -c " + shell_quote(cmd));
}

uint64_t NatLab::placeholder_packets() const {
  const CommandOutput r = run_command(script("placeholder " + id_));
  if (!r.ok()) throw std::runtime_error("natlab: cannot read the placeholder counters");
  return number(trim_end(r.out));
}

uint64_t NatLab::router_counter(std::string_view site, std::string_view name) const {
  // Looked up first so that an unknown site throws before its name goes unquoted into the command
  // line below.
  const std::string& rns = router_ns(site);
  if (rns.empty()) throw std::invalid_argument("natlab: site " + std::string(site) + " has no router");
  const CommandOutput r = run_command(script("counter " + id_ + " r-" + std::string(site) + " " +
                                             shell_quote(name)));
  if (!r.ok()) throw std::runtime_error("natlab: no counter " + std::string(name) + " on " + rns);
  return number(trim_end(r.out));
}

std::vector<pid_t> NatLab::service_pids() const {
  std::vector<pid_t> v;
  for (const auto& s : services_) v.push_back(s->pid());
  return v;
}

Result<HttpReply> NatLab::signal_control(std::string_view method, std::string_view path,
                                         std::string_view json_body) const {
  // A socket stays in the network namespace it was created in. Only its creation needs to run
  // inside pub_ns_; the connect below then reaches that namespace's loopback, not the machine's.
  const int fd = NetnsLab::in_ns(pub_ns_, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) return tl::unexpected(Error("signal control: socket"));
  // Closes the socket on the error paths up to the end of the read loop. After the plain close
  // further down it must not be used, or the descriptor would be closed twice.
  auto fail = [fd](std::string what) {
    ::close(fd);
    return tl::unexpected(Error("signal control: " + what));
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(signal_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Connection: close\r\n";
  if (!json_body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(json_body.size()) + "\r\n\r\n" + std::string(json_body);
  // send may take only part of the request, so the loop goes on from off. MSG_NOSIGNAL turns a
  // connection closed by the server into an error return instead of a SIGPIPE that would end the
  // test process.
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return fail("send");
    off += size_t(n);
  }
  std::string resp;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The bound of 60000 ms applies to each wait for more bytes, not to the whole answer.
    if (::poll(&p, 1, int(kHangBound.count())) != 1) return fail("no answer");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return fail("recv");
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // answer.
    if (n == 0) break;
    resp.append(buf, size_t(n));
  }
  ::close(fd);
  HttpReply reply;
  // In "HTTP/1.1 200" the status begins at offset 9, and 12 characters are the least that hold its
  // three digits. Without a blank line after the headers, the body is left as it was initialised.
  if (resp.rfind("HTTP/1.", 0) != 0 || resp.size() < 12) return tl::unexpected(Error("signal control: not HTTP"));
  reply.status = std::atoi(resp.c_str() + 9);
  const size_t head_end = resp.find("\r\n\r\n");
  if (head_end != std::string::npos) reply.body = resp.substr(head_end + 4);
  return reply;
}

}  // namespace vorna::testsupport
