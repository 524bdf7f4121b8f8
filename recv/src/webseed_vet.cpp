// Checking a web seed's target: scheme, host, and every address the host resolves to.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::recv {

namespace {

// Decides whether a web seed's URL is used, and with which addresses. usable_web_seed vets the URL
// through check_web_seed_target and gives it back, or logs and drops it. resolve_web_seed looks
// the host up itself and returns the parsed URL, with a pin of the addresses it has just judged
// when the host is a name. Both paths parse with parse_seed_url and share the address rules of
// is_disallowed_address; their lookups block, so they run through spawn_blocking.
bool v4_disallowed(const uint8_t* b) {
  if (b[0] == 127) return true;                                     // loopback
  if (b[0] == 169 && b[1] == 254) return true;                      // link-local
  if (b[0] >= 224 && b[0] <= 239) return true;                      // multicast
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return true;
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return true;        // shared address space
  return false;
}

bool is_http_scheme(const SeedUrl& u) { return u.scheme == "http" || u.scheme == "https"; }

// The host as the resolver takes it: an IPv6 literal without its brackets.
std::string resolver_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool is_disallowed_address(const IpAddress& a) {
  if (!a.v6) return v4_disallowed(a.bytes.data());
  const auto& b = a.bytes;
  static const uint8_t zero[16] = {};
  if (std::memcmp(b.data(), zero, 16) == 0) return true;                            // ::
  if (std::memcmp(b.data(), zero, 15) == 0 && b[15] == 1) return true;              // ::1
  if (b[0] == 0xff) return true;                                                    // multicast
  // The mask keeps the top two bits of the second byte, so fe80 up to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is 0xc0.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                           // fe80::/10
  if (std::memcmp(b.data(), zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return v4_disallowed(b.data() + 12);
  return false;
}

// One disallowed address condemns the whole list. An empty list gives false here and true in
// all_addresses_allowed, so the callers test for empty first.
bool any_disallowed_address(std::span<const IpAddress> list) {
  return std::any_of(list.begin(), list.end(), [](const IpAddress& a) { return is_disallowed_address(a); });
}
bool all_addresses_allowed(std::span<const IpAddress> list) { return !any_disallowed_address(list); }

// Accepts "1", and "true" in any mix of case; other values, "yes" or " 1" included, count as
// unset.
bool parse_webseed_allow_local(std::optional<std::string_view> value) {
  if (!value) return false;
  if (*value == "1") return true;
  if (value->size() != 4) return false;
  const char* want = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

bool webseed_allow_local_from_env() {
  auto v = env_get("VORNA_WEBSEED_ALLOW_LOCAL");
  return parse_webseed_allow_local(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

Result<std::vector<IpAddress>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // With EAI_SYSTEM the cause is in errno, and gai_strerror would not name it.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IpAddress a;
    if (p->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// Blocks on the resolver. A literal address goes through getaddrinfo too, which hands it back as a
// result, so it meets the same rules as a name.
bool check_web_seed_target(std::string_view url) {
  if (webseed_allow_local_from_env()) return true;
  auto u = parse_seed_url(url);
  if (!u || !is_http_scheme(*u) || u->host.empty()) return false;
  auto addrs = resolve_host(resolver_host(u->host), u->port_or_default());
  if (!addrs || addrs->empty()) return false;
  return all_addresses_allowed(*addrs);
}

// An exception from the job counts as a refusal, so the caller gets a plain yes or no.
rt::Task<bool> vet_web_seed_url(std::string url) {
  try {
    auto job = [url] { return check_web_seed_target(url); };
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return false;
  }
}

rt::Task<std::optional<std::string>> usable_web_seed(std::string url) {
  // A copy is given away because the URL is still needed, as the result or for the log.
  std::string copy = url;
  const bool ok = co_await vet_web_seed_url(std::move(copy));
  if (ok) co_return std::optional<std::string>(std::move(url));
  diag::line("[receiver] ignoring web-seed URL (blocked target): " + seed_url_for_log(url));
  co_return std::nullopt;
}

Result<ResolvedSeed> resolve_web_seed_blocking(std::string_view url) {
  auto u = parse_seed_url(url);
  if (!u) return fail("web-seed: unparseable url");
  if (!is_http_scheme(*u)) return fail("web-seed: scheme not allowed");
  if (u->host.empty()) return fail("web-seed: url has no host");
  ResolvedSeed out{*u, std::nullopt};
  // An address written in the URL (an IPv6 literal with its brackets too) needs no pin.
  const std::string host = resolver_host(u->host);
  if (IpAddress::parse(host)) return out;
  auto addrs = resolve_host(host, u->port_or_default());
  if (!addrs) return fail("web-seed: cannot resolve " + u->host + ": " + addrs.error().text);
  if (addrs->empty() || any_disallowed_address(*addrs)) return fail("web-seed: " + u->host + " resolves to a disallowed address");
  // The pin carries the addresses judged just above; a later lookup of the same name could answer
  // differently.
  http::HostPin pin{u->host, u->port_or_default(), {}};
  for (const auto& a : *addrs) {
    std::string t = a.text();
    // Repeated addresses are entered once, in the resolver's order.
    if (std::find(pin.addresses.begin(), pin.addresses.end(), t) == pin.addresses.end()) pin.addresses.push_back(t);
  }
  out.pin = std::move(pin);
  return out;
}

rt::Task<Result<ResolvedSeed>> resolve_web_seed(std::string url) {
  try {
    auto job = [url] { return resolve_web_seed_blocking(url); };
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(std::string("web-seed: resolver task failed: ") + e.what());
  }
}

}  // namespace vorna::recv
