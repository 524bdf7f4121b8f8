#include "vorna/session/https_endpoints.hpp"

#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::session {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<std::string> env_text(const char* name) {
  auto v = env_get(name);
  if (!v || !utf8::valid(*v)) return std::nullopt;
  return v;
}

namespace {

std::string num(uint64_t n) { return std::to_string(n); }

std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::string socket_address_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_string() + ":" + num(ep.port());
  // to_string writes the scope as "%name-or-id" already.
  return "[" + a.to_string() + "]:" + num(ep.port());
}

std::string host_port_text(const asio::ip::address& addr, uint16_t port) {
  return socket_address_text(tcp::endpoint(addr, port));
}

namespace {

// The entries of VORNA_ADVERTISE_IP with the port, joined; empty when there are none.
std::string advertise_entries(uint16_t port, std::string_view value) {
  std::string out;
  std::string_view rest = value;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = utf8::trim_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (!out.empty()) out += ',';
      if (auto ip = parse_ip(piece)) {
        out += host_port_text(*ip, port);
      } else {
        out += std::string(piece) + ":" + num(port);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string interface_entries(uint16_t port, const std::vector<asio::ip::address>& interfaces) {
  std::string out;
  size_t n = 0;
  for (const auto& a : interfaces) {
    if (n++ == nat::kMaxLanInterfaces) break;
    if (!out.empty()) out += ',';
    out += host_port_text(a, port);
  }
  if (out.empty()) out = "127.0.0.1:" + num(port);
  return out;
}

}  // namespace

std::string advertised_tcp_addresses_from(uint16_t port, std::optional<std::string_view> advertise_ip,
                                          const std::vector<asio::ip::address>& interfaces) {
  if (advertise_ip) {
    std::string s = advertise_entries(port, *advertise_ip);
    if (!s.empty()) return s;
  }
  return interface_entries(port, interfaces);
}

std::string advertised_tcp_addresses(uint16_t port) {
  if (const auto v = env_text("VORNA_ADVERTISE_IP")) {
    std::string s = advertise_entries(port, *v);
    if (!s.empty()) return s;
  }
  return interface_entries(port, nat::lan_interfaces());
}

std::string relay_tcp_address_from(std::string_view signal_url, std::optional<std::string_view> relay_tcp_env) {
  if (relay_tcp_env) {
    const std::string_view t = utf8::trim_space(*relay_tcp_env);
    if (!t.empty()) return std::string(t);
  }
  std::string_view s = signal_url;
  if (const size_t p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  // The authority ends at the path, query or fragment.
  s = s.substr(0, s.find_first_of("/?#"));
  // User info ends at the last "@" of the authority.
  if (const size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    host = close == std::string_view::npos ? s : s.substr(0, close + 1);
  } else if (s.find(':') != s.rfind(':') && parse_ip(s)) {
    // An unbracketed IPv6 literal carries no port.
    return "[" + std::string(s) + "]:" + num(kDefaultRelayTcpPort);
  } else {
    host = s.substr(0, s.rfind(':'));
  }
  return std::string(host) + ":" + num(kDefaultRelayTcpPort);
}

std::string relay_tcp_address(std::string_view signal_url) {
  return relay_tcp_address_from(signal_url, view_of(env_text("VORNA_RELAY_TCP")));
}

namespace {

// host and port of a host:port text; a bracketed host loses its brackets.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

rt::Task<Result<tcp::endpoint>> resolve_https_host(std::string host_port) {
  auto hp = split_host_port(host_port);
  if (!hp) co_return fail("https: cannot resolve " + host_port + ": invalid socket address syntax");
  const auto port = digits_value(hp->second);
  if (!port || *port > 65535) co_return fail("https: cannot resolve " + host_port + ": invalid port");
  if (auto ip = parse_ip(hp->first)) co_return tcp::endpoint(*ip, static_cast<uint16_t>(*port));
  struct Lookup {
    std::optional<tcp::endpoint> first;
    std::string error;
  };
  auto lookup = [host_port]() -> Lookup {
    Lookup out;
    auto hp = split_host_port(host_port);
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(hp->first, hp->second, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
    if (!results.empty()) out.first = results.begin()->endpoint();
    return out;
  };
  Lookup r = co_await rt::spawn_blocking(std::move(lookup));
  if (!r.error.empty()) co_return fail("https: cannot resolve " + host_port + ": " + r.error);
  if (!r.first) co_return fail("https: no address for " + host_port);
  co_return *r.first;
}

Result<std::array<uint8_t, 32>> decode_peer_sas_key(std::string_view epk) {
  auto bytes = base64_decode(epk);
  if (!bytes || bytes->size() != 32) return fail(ErrorKind::InvalidData, std::string(kBadSasKeyText));
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<wire::SessionToken> decode_peer_token(std::string_view token) {
  auto bytes = base64_decode(token);
  if (!bytes) return fail(ErrorKind::InvalidData, std::string(kMalformedTokenText));
  if (bytes->size() != wire::kSessionTokenSize) return fail(ErrorKind::InvalidData, std::string(kTokenLengthText));
  wire::SessionToken out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

uint16_t https_listen_port_from(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view t = utf8::trim_space(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  const auto n = digits_value(t);
  if (!n || *n > 65535) return 0;
  return static_cast<uint16_t>(*n);
}

uint16_t https_listen_port() { return https_listen_port_from(view_of(env_text("VORNA_HTTPS_PORT"))); }

bool is_native_ipv6(const asio::ip::address& addr) {
  if (!addr.is_v6()) return false;
  return !addr.to_v6().is_v4_mapped();
}

}  // namespace vorna::session
