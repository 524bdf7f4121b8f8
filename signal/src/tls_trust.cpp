/*
 * Loads root certificates into an OpenSSL context and ties a connection to the host it must reach.
 * The roots come from PEM text built into the program, or from a file that replaces it when one is
 * set for tests. use_builtin_trust_anchors prepares the context; expect_server_host must then run
 * on the connection before its handshake, since the context alone checks who signed the
 * certificate and not whom it names.
 */
#include <vorna/signal/tls_trust.hpp>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorna::signal {

namespace detail {
extern const char kBuiltInRootsPem[];
extern const std::size_t kBuiltInRootsPemSize;
}  // namespace detail

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Roots = std::vector<std::unique_ptr<X509, X509Free>>;

// Takes ownership of bio. A null one, as from a file that cannot be opened, gives an empty list,
// which ends as zero roots added.
Roots read_pem(BIO* bio) {
  Roots out;
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the input reads as an error
  BIO_free(bio);
  return out;
}

const Roots& builtin_roots() {
  static const Roots roots = read_pem(
      BIO_new_mem_buf(detail::kBuiltInRootsPem, static_cast<int>(detail::kBuiltInRootsPemSize)));
  return roots;
}

std::mutex test_mutex;
std::optional<std::string> test_file;

}  // namespace

std::size_t builtin_root_count() { return builtin_roots().size(); }

void set_test_trust_anchors(std::optional<std::string> pem_file) {
  std::lock_guard lock(test_mutex);
  test_file = std::move(pem_file);
}

Result<void> use_builtin_trust_anchors(SSL_CTX* ctx) {
  if (!ctx) return fail(ErrorKind::InvalidInput, "no TLS context");
  std::optional<std::string> file;
  {
    // Copied out so that the file is read without holding the lock.
    std::lock_guard lock(test_mutex);
    file = test_file;
  }
  Roots own;
  const Roots* roots = &builtin_roots();
  if (file) {
    own = read_pem(BIO_new_file(file->c_str(), "r"));
    roots = &own;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::size_t added = 0;
  for (const auto& x : *roots) {
    // The store takes its own reference to the certificate, so own may go away on return.
    if (store && X509_STORE_add_cert(store, x.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return fail(ErrorKind::NotFound, "no trust anchors could be loaded");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<void> expect_server_host(SSL* ssl, std::string_view host) {
  if (!ssl) return fail(ErrorKind::InvalidInput, "no TLS connection");
  // c_str() ends at an embedded NUL, so only the part before it would be checked.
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
  // Two separate settings: the first tells the server which name is wanted, the second makes
  // verification compare the certificate with it.
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1) {
    ERR_clear_error();
    return fail(ErrorKind::InvalidInput, "invalid server name");
  }
  return {};
}

}  // namespace vorna::signal
