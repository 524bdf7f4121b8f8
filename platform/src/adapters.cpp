#include "vorna/platform/adapters.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vorna::platform {

namespace asio_ip = boost::asio::ip;

namespace {

std::optional<asio_ip::address> address_of(const sockaddr* sa, uint32_t index) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio_ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio_ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
    asio_ip::address_v6 a(b);
    if (a.is_link_local()) a.scope_id(in6->sin6_scope_id ? in6->sin6_scope_id : index);
    return a;
  }
  return std::nullopt;
}

Error step_error(const char* step, int err) { return errno_error(err).context(step); }

}  // namespace

Result<std::vector<AdapterAddress>> list_adapters() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(step_error("getifaddrs", errno));
  std::vector<AdapterAddress> out;
  for (const ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_name || !(i->ifa_flags & IFF_UP)) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    auto addr = address_of(i->ifa_addr, index);
    if (!addr) continue;
    AdapterAddress a{i->ifa_name, std::nullopt, *addr};
    if (index != 0) a.index = index;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return out;
}

AdapterLister system_adapters() {
  return [] { return list_adapters(); };
}

AdapterLister fixed_adapters(std::vector<AdapterAddress> list) {
  return [list = std::move(list)]() -> Result<std::vector<AdapterAddress>> { return list; };
}

Result<UniqueFd> open_multicast_socket(const MulticastOptions& opts) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.get() < 0) return fail(step_error("socket", errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(step_error("SO_REUSEADDR", errno));

  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(opts.port);
  bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
    return fail(step_error("bind", errno));

  in_addr iface{};
  iface.s_addr = htonl(opts.iface.to_uint());
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(opts.group.to_uint());
  m.imr_interface = iface;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    return fail(step_error("IP_ADD_MEMBERSHIP", errno));
  const unsigned char loop = opts.loopback ? 1 : 0;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return fail(step_error("IP_MULTICAST_LOOP", errno));
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0)
    return fail(step_error("IP_MULTICAST_IF", errno));
  const unsigned char ttl = static_cast<unsigned char>(opts.ttl);
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  return fd;
}

}  // namespace vorna::platform
