/*
 * Decides whether an access token may travel to an address: TLS schemes may carry it to any named
 * host, clear-text schemes only to a loopback host. check_bearer_destination asks
 * bearer_token_allowed and, on a refusal, repeats its tests to word the reason. Hosts are judged
 * by their text alone; no name is resolved.
 */
#include "vorna/base/bearer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "vorna/base/text.hpp"

namespace vorna {

namespace {

// Schemes are compared with ASCII case ignored.
bool is_tls_scheme(std::string_view s) { return ascii_lower(s) == "https" || ascii_lower(s) == "wss"; }
bool is_clear_scheme(std::string_view s) { return ascii_lower(s) == "http" || ascii_lower(s) == "ws"; }

}  // namespace

bool is_loopback_host(std::string_view host) {
  // "[::1]" becomes "::1", the form inet_pton reads; "[]" becomes empty and is refused by the next
  // line.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string h = ascii_lower(host);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool bearer_token_allowed(std::string_view scheme, std::string_view host) {
  if (host.empty()) return false;
  if (is_tls_scheme(scheme)) return true;
  return is_clear_scheme(scheme) && is_loopback_host(host);
}

Result<void> check_bearer_destination(std::string_view scheme, std::string_view host, std::string_view url) {
  if (bearer_token_allowed(scheme, host)) return {};
  std::string why;
  // Tested first, since an empty host is refused even with https.
  if (host.empty())
    why = "the address names no host";
  else if (is_clear_scheme(scheme))
    why = "plain " + std::string(scheme) + " carries it only to this computer (a loopback address); use " +
          (ascii_lower(scheme) == "http" ? "https" : "wss");
  else
    why = "only https, or plain http to a loopback address, may carry it";
  return fail(ErrorKind::PermissionDenied, "refused to send the access token to " + std::string(url) + ": " + why);
}

}  // namespace vorna
