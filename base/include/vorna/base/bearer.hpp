#pragma once
// Where the account's bearer token may be sent, one rule for every request that carries it:
// over TLS (https, wss) to any host, over clear text (http, ws) only to a loopback host, and
// over nothing else. Callers pass the scheme and host as their own URL parser read them, so
// the rule judges the host the request really goes to.
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna {

// "localhost" (ASCII case ignored), an IPv4 address of 127.0.0.0/8 in dotted-quad form, or the
// IPv6 loopback address in any of its text forms; one pair of brackets around the host is
// allowed. An IPv4-mapped IPv6 address is not loopback here.
bool is_loopback_host(std::string_view host);

// True when the token may go to scheme://host (the scheme's ASCII case ignored).
bool bearer_token_allowed(std::string_view scheme, std::string_view host);

// Nothing when bearer_token_allowed, else a PermissionDenied error that says it is a refusal
// and why: "refused to send the access token to {url}: ...".
Result<void> check_bearer_destination(std::string_view scheme, std::string_view host, std::string_view url);

}  // namespace vorna
