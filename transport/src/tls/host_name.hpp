#pragma once
// What a server_name extension's host_name may hold.
#include <string_view>

namespace vorna::transport::tls {

// A DNS host name in the form SNI carries it: dot-separated labels of 1 to 63 ASCII letters,
// digits and hyphens, no hyphen at either end of a label, 253 characters at most and no
// trailing dot. `underscore` admits "_" in labels as well (names some resolvers accept).
bool is_host_name(std::string_view name, bool underscore = false);

}  // namespace vorna::transport::tls
