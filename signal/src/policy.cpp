/*
 * Parses signalling URLs and decides whether a URL's host may be given a bearer token.
 * parse_signal_url splits the text into scheme, authority and target and checks each piece before
 * a SignalUrl is returned, so the later decisions work on parts already checked.
 * is_trusted_signal_url combines the shared bearer rule, the built-in hosts and a list from the
 * environment. Host names are put in lower case on both sides before they are compared.
 */
#include <vorna/signal/policy.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "vorna/base/bearer.hpp"
#include "vorna/base/text.hpp"

namespace vorna::signal {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Characters of a reg-name or userinfo, with percent escapes checked.
bool valid_part(std::string_view s, bool allow_colon) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // In "a%4" the escape starts at 1, and 1 + 2 >= 3 refuses it before s[i + 2] is read. In
      // "a%41" both digits are there and i moves on to the last of them.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!(is_unreserved(c) || is_sub_delim(c) || (allow_colon && c == ':'))) {
      return false;
    }
  }
  return true;
}

// Path and query go into the request line: visible ASCII only.
bool valid_target(std::string_view s) {
  for (char c : s) {
    // As unsigned, bytes from 0x80 up compare as large values whatever the sign of char. Refusing
    // everything up to 0x20 keeps spaces and line breaks out of the request line.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return false;
  }
  return true;
}

bool parses_ipv4(const std::string& s, in_addr& a) { return inet_pton(AF_INET, s.c_str(), &a) == 1; }
bool parses_ipv6(const std::string& s, in6_addr& a) { return inet_pton(AF_INET6, s.c_str(), &a) == 1; }

std::optional<std::string> host_of(std::string_view url) {
  auto u = parse_signal_url(url);
  if (!u) return std::nullopt;
  return ascii_lower(u->host);
}

}  // namespace

Result<SignalUrl> parse_signal_url(std::string_view url) {
  if (url.empty()) return fail(ErrorKind::InvalidInput, "empty url");
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(ErrorKind::InvalidInput, "missing scheme");
  SignalUrl u;
  u.scheme = std::string(url.substr(0, sep));
  // Reading scheme[0] is fine because a separator at position 0 was refused above.
  if (!is_alpha(u.scheme[0])) return fail(ErrorKind::InvalidInput, "invalid scheme");
  for (char c : u.scheme) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail(ErrorKind::InvalidInput, "invalid scheme");
  }
  std::string_view rest = url.substr(sep + 3);
  // A '#' also ends the authority, but it stays in the target, where valid_target refuses it; a
  // URL with a fragment therefore fails.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  u.authority = std::string(authority);

  std::string_view hostport = authority;
  // The last '@' ends the userinfo. An earlier one would fall inside the userinfo, where
  // valid_part does not allow it, so "a@b@c" is refused.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!valid_part(authority.substr(0, at), true)) return fail(ErrorKind::InvalidInput, "invalid uri character");
    hostport = authority.substr(at + 1);
  }
  std::string_view host, port;
  bool has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    // With "[::1]:8080" close is 4, host is "[::1]" and the port "8080". The host keeps its
    // brackets, and only the text between them goes to the address check.
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::InvalidInput, "invalid IPv6 literal");
    host = hostport.substr(0, close + 1);
    in6_addr a6;
    if (!parses_ipv6(std::string(host.substr(1, host.size() - 2)), a6))
      return fail(ErrorKind::InvalidInput, "invalid IPv6 literal");
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(ErrorKind::InvalidInput, "invalid uri character");
      has_port = true;
      port = after.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = hostport.substr(colon + 1);
    }
    // Colons are not allowed here, so an IPv6 address without brackets fails: "::1" splits at its
    // last colon and leaves ":" as the host.
    if (!valid_part(host, false)) return fail(ErrorKind::InvalidInput, "invalid uri character");
  }
  if (host.empty()) return fail(ErrorKind::InvalidInput, "no host");
  u.host = std::string(host);
  if (has_port) {
    // Five digits keep p at 99999 or less, well within 32 bits, so the range check can wait until
    // after the loop. A colon with nothing after it is an error, not a default port.
    if (port.empty() || port.size() > 5) return fail(ErrorKind::InvalidInput, "invalid port");
    uint32_t p = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail(ErrorKind::InvalidInput, "invalid port");
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p > 65535) return fail(ErrorKind::InvalidInput, "invalid port");
    u.port = static_cast<uint16_t>(p);
  }
  if (!valid_target(target)) return fail(ErrorKind::InvalidInput, "invalid uri character");
  // The target ends up starting with '/': "?x=1" becomes "/?x=1". A leading '#' cannot reach this
  // point, since valid_target has already refused it.
  if (target.empty()) u.target = "/";
  else if (target[0] == '?') u.target = "/" + std::string(target);
  else u.target = std::string(target);
  return u;
}

// Strips the brackets of an IPv6 literal and returns other hosts unchanged.
std::string SignalUrl::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

uint16_t SignalUrl::port_or_default() const {
  if (port) return *port;
  return scheme == "wss" ? 443 : 80;
}

// Uses the filled-in target, so a URL given without a path comes back with a final '/'. Userinfo
// and port return as part of the authority.
std::string SignalUrl::text() const { return scheme + "://" + authority + target; }

std::optional<std::string> default_signal_host() { return host_of(kDefaultSignalUrl); }
std::optional<std::string> legacy_signal_host() { return host_of(kLegacySignalUrl); }

// Reads the environment on each call. "Alpha, ,beta" gives "alpha" and "beta": pieces are trimmed
// and blank ones skipped. If the variable is not valid UTF-8, the whole list is dropped.
std::vector<std::string> trusted_signal_hosts() {
  std::vector<std::string> out;
  const char* raw = std::getenv("VORNA_SIGNAL_TRUSTED_HOSTS");
  if (!raw) return out;
  std::string_view v(raw);
  if (!utf8::valid(v)) return out;
  for (;;) {
    size_t comma = v.find(',');
    std::string_view piece = utf8::trim_space(v.substr(0, comma));
    if (!piece.empty()) out.push_back(ascii_lower(piece));
    // Has to leave before remove_prefix, because npos + 1 wraps to 0 and the last piece would be
    // read again without end.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

bool is_trusted_signal_url(const SignalUrl& url) {
  // The rule every token-carrying request follows first; over wss the host must also be one
  // of ours or listed.
  if (!bearer_token_allowed(url.scheme, url.host)) return false;
  // A loopback host needs neither wss nor a place in the list, once the bearer rule above has let
  // it through.
  if (is_loopback_host(url.host)) return true;
  if (url.scheme != "wss") return false;
  const std::string host = ascii_lower(url.bare_host());
  // The right side is an optional; if the built-in URL did not parse it would be empty and equal
  // to no host.
  if (host == default_signal_host()) return true;
  if (host == legacy_signal_host()) return true;
  for (const auto& t : trusted_signal_hosts()) {
    if (host == t) return true;
  }
  return false;
}

}  // namespace vorna::signal
