#pragma once
// Further building blocks of the NAT lab, on a lab made by NatLab: a TCP port forward in a
// site's router, and a NAT64 site (a tayga router on the internet bridge with one IPv6-only
// host behind it, whose resolver knows "ipv4only.arpa").
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::testsupport {

namespace natlab_detail {

inline Result<void> ns_batch(const std::string& ns, const std::string& tool, const std::string& input) {
  const std::string cmd = "ip netns exec " + shell_quote(ns) + " " + tool + " 2>&1 <<'NATLAB_EOF'\n" + input +
                          "NATLAB_EOF\n";
  CommandOutput r = run_command(cmd);
  if (!r.ok()) return tl::unexpected(Error(tool + " in " + ns + ": " + trim_end(r.out)));
  return {};
}

inline Result<void> sh_in(const std::string& ns, const std::string& cmd) {
  CommandOutput r = run_command("ip netns exec " + shell_quote(ns) + " sh -c " + shell_quote(cmd) + " 2>&1");
  if (!r.ok()) return tl::unexpected(Error(cmd + " in " + ns + ": " + trim_end(r.out)));
  return {};
}

}  // namespace natlab_detail

// Forwards TCP port `port` arriving on the router's WAN address of `site` to host_address:port
// on its LAN (DNAT, and the forward filter lets such connections in).
inline Result<void> natlab_port_forward(const NatLab& lab, const std::string& site, uint16_t port,
                                        const std::string& host_address) {
  const std::string& rns = lab.router_ns(site);
  if (rns.empty()) return tl::unexpected(Error("natlab: site " + site + " has no router"));
  const std::string p = std::to_string(port);
  return natlab_detail::ns_batch(rns, "nft -f -",
                                 "table ip natlab_forward {\n"
                                 "  chain dnat_in {\n"
                                 "    type nat hook prerouting priority dstnat; policy accept;\n"
                                 "    iifname \"wan\" tcp dport " + p + " dnat to " + host_address + ":" + p + "\n"
                                 "  }\n"
                                 "}\n"
                                 "insert rule ip natlab forward_filter iifname \"wan\" oifname \"lan\" ct status dnat accept\n");
}

// A NAT64 site: router namespace vl-ID-r-n64 (WAN 203.0.113.250 on the internet bridge, tayga on
// kPrefix/96 with the pool 192.168.255.0/24 masqueraded to the WAN address) and the IPv6-only
// host vl-ID-h-six (2001:db8:64::10, default route via the router's 2001:db8:64::1). Its
// /etc/netns hosts file maps ipv4only.arpa to kPrefix + 192.0.0.170, which "ip netns exec" programs
// see. Removed with the object (the lab's own teardown would remove the namespaces too).
class Nat64Site {
 public:
  static constexpr const char* kWan = "203.0.113.250";
  static constexpr const char* kHostAddress = "2001:db8:64::10";
  // A network-specific prefix: tayga drops traffic to documentation IPv4 addresses (the lab's
  // internet) behind the well-known prefix.
  static constexpr const char* kPrefix = "2001:db8:6464::";

  static bool available(std::string* why) {
    if (run_command("command -v tayga >/dev/null 2>&1").ok() && std::filesystem::exists("/dev/net/tun")) return true;
    if (why) *why = "tayga or /dev/net/tun missing";
    return false;
  }

  static Result<std::unique_ptr<Nat64Site>> create(const NatLab& lab) {
    std::unique_ptr<Nat64Site> s(new Nat64Site(lab));
    if (auto r = s->build(); !r) return tl::unexpected(r.error());
    return s;
  }
  ~Nat64Site() {
    tayga_.reset();
    run_command("ip netns del " + shell_quote(host_ns_) + " 2>/dev/null");
    run_command("ip netns del " + shell_quote(router_ns_) + " 2>/dev/null");
    run_command("ip -n " + shell_quote(lab_.inet_ns()) + " link del " + kBridgePort + " 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + host_ns_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  Nat64Site(const Nat64Site&) = delete;
  Nat64Site& operator=(const Nat64Site&) = delete;

  const std::string& host_ns() const { return host_ns_; }
  const std::string& router_ns() const { return router_ns_; }
  // The IPv6 address through which the host reaches an IPv4 address of the internet.
  static std::string synthesized(const std::string& v4) {
    unsigned a, b, c, d;
    if (std::sscanf(v4.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%x:%x", kPrefix, (a << 8) | b, (c << 8) | d);
    return buf;
  }
  // A program on the IPv6-only host, with these NAME=value settings.
  std::unique_ptr<ChildProcess> run(std::vector<std::string> argv, ChildOptions opts,
                                    const std::vector<std::string>& env = {}) const {
    std::vector<std::string> full = {"ip", "netns", "exec", host_ns_};
    if (!env.empty()) {
      full.push_back("env");
      full.insert(full.end(), env.begin(), env.end());
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<ChildProcess>(std::move(full), std::move(opts));
  }

 private:
  static constexpr const char* kBridgePort = "n64";
  explicit Nat64Site(const NatLab& lab)
      : lab_(lab),
        router_ns_("vl-" + lab.id() + "-r-n64"),
        host_ns_("vl-" + lab.id() + "-h-six"),
        dir_(lab.dir() / "nat64") {}

  Result<void> build() {
    using natlab_detail::ns_batch;
    using natlab_detail::sh_in;
    std::filesystem::create_directories(dir_ / "tayga");
    if (!run_command("ip netns add " + shell_quote(router_ns_) + " && ip netns add " + shell_quote(host_ns_)).ok())
      return tl::unexpected(Error("natlab: cannot add the NAT64 namespaces"));
    if (auto r = ns_batch(lab_.inet_ns(), "ip -b -",
                          std::string("link add ") + kBridgePort + " type veth peer name wan netns " + router_ns_ +
                              "\nlink set " + kBridgePort + " master br0 up\n");
        !r)
      return r;
    if (auto r = ns_batch(router_ns_, "ip -b -",
                          std::string("link set lo up\naddr add ") + kWan + "/24 dev wan\nlink set wan up\n"
                          "route add default via 203.0.113.1\n"
                          "link add lan type veth peer name eth0 netns " + host_ns_ + "\n"
                          "addr add 2001:db8:64::1/64 dev lan nodad\nlink set lan up\n");
        !r)
      return r;
    if (auto r = ns_batch(host_ns_, "ip -b -",
                          std::string("link set lo up\naddr add ") + kHostAddress + "/64 dev eth0 nodad\n"
                          "link set eth0 up\nroute add default via 2001:db8:64::1 dev eth0\n");
        !r)
      return r;
    const auto conf = dir_ / "tayga.conf";
    std::ofstream(conf) << "tun-device nat64\nipv4-addr 192.168.255.1\nipv6-addr 2001:db8:64::3\nprefix " << kPrefix
                        << "/96\ndynamic-pool 192.168.255.0/24\ndata-dir " << (dir_ / "tayga").string() << "\n";
    if (auto r = sh_in(router_ns_, "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 && tayga -c " +
                                       shell_quote(conf.string()) + " --mktun >/dev/null");
        !r)
      return r;
    if (auto r = ns_batch(router_ns_, "ip -b -",
                          std::string("link set nat64 up\naddr add 192.168.255.254/32 dev nat64\n"
                                      "addr add 2001:db8:64::2/128 dev nat64 nodad\n"
                                      "route add 192.168.255.0/24 dev nat64\nroute add ") +
                              kPrefix + "/96 dev nat64\n");
        !r)
      return r;
    if (auto r = ns_batch(router_ns_, "nft -f -",
                          "table ip natlab64 {\n  chain out {\n    type nat hook postrouting priority srcnat; "
                          "policy accept;\n    oifname \"wan\" ip saddr 192.168.255.0/24 masquerade\n  }\n}\n");
        !r)
      return r;
    std::filesystem::create_directories("/etc/netns/" + host_ns_);
    std::ofstream("/etc/netns/" + host_ns_ + "/hosts")
        << "127.0.0.1 localhost\n::1 localhost\n" << kPrefix << "c000:aa ipv4only.arpa\n";
    tayga_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", router_ns_, "tayga", "-d", "-c", conf.string()},
        output_files(dir_, "tayga"));
    // Up once the host reaches the services' address through the prefix.
    const std::string svc = synthesized(lab_.signal_address());
    const std::string probe = "timeout 2 bash -c '</dev/tcp/" + svc + "/" + std::to_string(lab_.signal_port()) + "'";
    if (!eventually([&] { return sh_in(host_ns_, probe).has_value(); },
                    std::chrono::seconds(20)))
      return tl::unexpected(Error("natlab: the NAT64 site does not reach " + svc + ": " + tayga_->transcript()));
    return {};
  }

  const NatLab& lab_;
  std::string router_ns_, host_ns_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> tayga_;
};

}  // namespace vorna::testsupport
