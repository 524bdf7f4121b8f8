#include <vorna/signal/tls_trust.hpp>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace vorna::signal {

Result<void> use_system_trust_anchors(SSL_CTX* ctx) {
  if (!ctx) return fail(ErrorKind::InvalidInput, "no TLS context");
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::NotFound, "cannot load the system trust anchors");
  }
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) <= 0)
    return fail(ErrorKind::NotFound, "no trust anchors in the system certificate store");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<void> expect_server_host(SSL* ssl, std::string_view host) {
  if (!ssl) return fail(ErrorKind::InvalidInput, "no TLS connection");
  if (host.empty() || host.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "invalid server name");
  std::string h(host);
  unsigned char buf[16];
  bool is_ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    // No SNI for an address (RFC 6066); the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) {
      ERR_clear_error();
      return fail(ErrorKind::InvalidInput, "invalid server address");
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::InvalidInput, "invalid server name");
  }
  return {};
}

}  // namespace vorna::signal
