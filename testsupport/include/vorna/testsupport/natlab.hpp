#pragma once
// The NAT lab for tests, over scripts/natlab.sh: network namespaces on an "internet" bridge
// (203.0.113.0/24), hosts behind NAT routers or on the bridge itself, and on the public side
// coturn, the test signaling server and the rendezvous relay. Each lab has an id of its own
// (process id and a counter), so labs of parallel tests never meet; the destructor removes
// every namespace and process of the lab.
//
//   std::string why;
//   if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
//   auto lab = NatLab::create({.sites = {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}},
//                              .turn = true, .signal = true});
//   ASSERT_TRUE(lab) << lab.error().text;
//   auto peer = (*lab)->run("a", {"vorna-signal", ...}, output_files(dir, "a"), (*lab)->client_env());
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/netns.hpp"

namespace vorna::testsupport {

enum class Nat {
  Open,            // on the internet bridge with a public address, no NAT
  PortRestricted,  // port-preserving masquerade, address-and-port-dependent filtering
  Symmetric,       // a new random port for every destination
  UdpBlocked,      // UDP from the LAN dropped, TCP through a port-restricted NAT
};

// One router (or, for Open, none) with its hosts. One host is named like the site; several
// share one LAN bridge (multicast passes between them) and are named NAME-1 ... NAME-N.
struct NatSite {
  std::string name;  // lower-case letters and digits
  Nat nat = Nat::PortRestricted;
  int hosts = 1;
  // Added each way between the site and the internet (on an open site, to each host's link),
  // by vde wirefilter: the round trip to the internet grows by twice this.
  std::chrono::milliseconds delay{0};
};

struct NatLabSpec {
  std::vector<NatSite> sites = {};
  bool turn = false;    // coturn with a shared secret: STUN and TURN, UDP and TCP
  bool signal = false;  // the test signaling server
  bool relay = false;   // the rendezvous relay
  std::vector<std::string> signal_args = {};  // further options of the signaling server
  std::vector<std::string> relay_args = {};   // and of the relay
};

struct TurnCredentials {
  std::string username;
  std::string credential;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

class NatLab {
 public:
  // Nothing may ever be sent here; placeholder_packets() counts what was.
  static constexpr const char* kPlaceholder = "198.18.0.1";

  // Whether labs can be made here (root, namespaces, nft, nsenter), and the services spec
  // asks for (turnserver, node and its ws package, the relay program); why not, otherwise.
  static bool available(std::string* why);
  static bool available(const NatLabSpec& spec, std::string* why);

  // Builds the lab and waits until each service listens. On failure nothing of it is left.
  static Result<std::unique_ptr<NatLab>> create(NatLabSpec spec);

  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;
  ~NatLab();

  const std::string& id() const { return id_; }
  // The lab's folder: the services' output (turn.log, signal.out, relay.err, ...). Removed
  // with the lab unless VORNA_NATLAB_KEEP is set.
  const std::filesystem::path& dir() const { return dir_; }
  std::vector<std::string> hosts() const;

  // A host's namespace, its own address, and the address the internet sees it as (its
  // router's WAN address; its own on an open site).
  const std::string& ns(std::string_view host) const;
  const std::string& address(std::string_view host) const;
  const std::string& public_address(std::string_view host) const;
  // The router of a site ("" for an open one).
  const std::string& router_ns(std::string_view site) const;
  const std::string& inet_ns() const { return inet_ns_; }
  const std::string& pub_ns() const { return pub_ns_; }

  // coturn.
  std::string turn_address() const { return "203.0.113.20"; }
  uint16_t turn_port() const { return 3478; }
  std::string stun_url() const;                // stun:203.0.113.20:3478
  std::string turn_udp_url() const;            // turn:203.0.113.20:3478?transport=udp
  std::string turn_tcp_url() const;            // turn:203.0.113.20:3478?transport=tcp
  std::vector<std::string> turn_urls() const;  // both
  const std::string& turn_secret() const { return secret_; }
  const std::string& turn_realm() const { return realm_; }
  // Time-limited credentials for coturn's shared secret: user "EXPIRY:name" ("EXPIRY" alone
  // for an empty name), EXPIRY = now + ttl in Unix seconds, credential
  // base64(HMAC-SHA1(secret, user)).
  TurnCredentials turn_credentials(std::string_view name, std::chrono::seconds ttl = std::chrono::hours(1),
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  static TurnCredentials mint_turn_credentials(std::string_view secret, std::string username);

  // The signaling server. Its /_test/ routes answer only from inside the services'
  // namespace; signal_control goes there.
  std::string signal_address() const { return "203.0.113.10"; }
  uint16_t signal_port() const { return 8080; }
  std::string signal_url() const;  // ws://203.0.113.10:8080/ws
  Result<HttpReply> signal_control(std::string_view method, std::string_view path,
                                   std::string_view json_body = {}) const;

  // The rendezvous relay.
  std::string relay_address() const { return "203.0.113.10"; }
  uint16_t relay_port() const { return 8443; }
  std::string relay_endpoint() const;  // 203.0.113.10:8443

  // NAME=value settings that point a client at this lab's services (and never at a public
  // default): VORNA_STUN_URL, VORNA_TURN_URL, VORNA_TURN_SECRET, VORNA_RELAY_TCP.
  std::vector<std::string> client_env() const;

  // A program on a host (ip netns exec), with these NAME=value settings added. Its resolver
  // answers ipv4only.arpa as a network without NAT64 does and fails other names at once.
  std::unique_ptr<ChildProcess> run(std::string_view host, std::vector<std::string> argv, ChildOptions opts,
                                    const std::vector<std::string>& env = {}) const;
  // A shell command on a host, to its end.
  CommandOutput sh(std::string_view host, const std::string& cmd) const;
  // fn() on a thread inside a host's namespace: sockets made there stay in it.
  template <class F>
  auto in(std::string_view host, F fn) const {
    return NetnsLab::in_ns(ns(host), std::move(fn));
  }

  // Packets sent towards kPlaceholder from anywhere in the lab (each counted once, by the
  // router or the internet namespace it first reached).
  uint64_t placeholder_packets() const;
  // A counter of a site's router: "inbound_dropped" (new packets from the internet),
  // "udp_dropped" (UdpBlocked), "placeholder".
  uint64_t router_counter(std::string_view site, std::string_view name) const;

  // The processes of the services and of the delayed links (for checks that they are gone).
  std::vector<pid_t> service_pids() const;

 private:
  struct Host {
    std::string site, ns, address, public_address;
  };
  NatLab() = default;
  Result<void> build(const NatLabSpec& spec);
  void teardown();
  std::string script(const std::string& args) const;

  std::string id_;
  std::filesystem::path dir_;
  std::string inet_ns_, pub_ns_;
  std::string secret_, realm_ = "vorna.lab";
  bool turn_ = false, relay_ = false;
  std::map<std::string, Host, std::less<>> hosts_;
  std::map<std::string, std::string, std::less<>> routers_;
  std::vector<std::unique_ptr<ChildProcess>> services_;
  bool up_ = false;
};

}  // namespace vorna::testsupport
