#pragma once
// Trust anchors for the signaling server's certificate: the Mozilla CA list (Debian's
// ca-certificates bundle) built into the program when it is compiled. Neither the system's
// certificate store nor OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR take part.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vorna::signal {

// Loads the built-in roots into the context and turns on peer verification. Fails when no
// root could be loaded.
Result<void> use_builtin_trust_anchors(SSL_CTX* ctx);
// How many roots are built in.
std::size_t builtin_root_count();
// Tests only: while set, the roots come from this PEM file instead of the built-in list.
void set_test_trust_anchors(std::optional<std::string> pem_file);
// Sets the server name (SNI, not for IP literals) and the name or address that the
// certificate must match. The host is bare: no brackets around an IPv6 literal.
Result<void> expect_server_host(SSL* ssl, std::string_view host);

}  // namespace vorna::signal
