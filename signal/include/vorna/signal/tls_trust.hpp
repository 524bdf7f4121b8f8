#pragma once
// Trust anchors for the signaling server's certificate: the operating system's CA store (on
// Debian the ca-certificates bundle; OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR override it, which
// is how tests point it at a test CA), never a copy built into the program.
#include <string_view>

#include <vorna/base/result.hpp>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vorna::signal {

// Loads the system trust anchors into the context and turns on peer verification.
// Fails when no anchor could be loaded.
Result<void> use_system_trust_anchors(SSL_CTX* ctx);
// Sets the server name (SNI, not for IP literals) and the name or address that the
// certificate must match. The host is bare: no brackets around an IPv6 literal.
Result<void> expect_server_host(SSL* ssl, std::string_view host);

}  // namespace vorna::signal
