// Trust anchors of the signaling TLS client: the built-in roots (or the tests' own file), peer
// verification on, and the server's name or address checked. Each case runs a
// real TLS handshake between two OpenSSL endpoints in memory.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <vorna/signal/tls_trust.hpp>

namespace vorna::signal {
namespace {

// Builds a throwaway CA and a leaf certificate, lets a client and a server shake hands through a
// BIO pair, and reports whether the client connected and what its verification said. Pki writes
// the CA to a PEM file, TrustSetup decides where that file is named, and handshake() then loads
// the anchors, so the setup has to exist before the handshake starts. The hook and the environment
// variables belong to the whole process and are reset after each case. OpenSSL objects are owned
// by unique_ptrs whose deleter is the matching free function.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// X509_add_ext stores a copy, so the extension is freed here. A failed assertion leaves only this
// function; the caller goes on with a certificate that lacks the extension.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the result is a self-signed CA, and `san` is unused; with one it is a leaf
// signed by issuer_key, so issuer and issuer_key are given together.
CertPtr make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  CertPtr c(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Chain building looks for the issuer by name, so this must equal the CA's subject.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  if (!issuer) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), iss, NID_subject_alt_name, san);
  }
  // Comes last because the signature covers all fields and extensions set above.
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

struct Pki {
  // Members are initialized in the order declared: both keys before the certificates, and the CA
  // before the leaf it signs.
  KeyPtr ca_key = make_key(), leaf_key = make_key();
  CertPtr ca = make_cert("Vorna Test CA", ca_key.get(), nullptr, nullptr, nullptr);
  // "IP:::1" is the prefix "IP:" followed by the IPv6 address "::1".
  CertPtr leaf = make_cert("signal.test", leaf_key.get(), ca.get(), ca_key.get(), "DNS:signal.test,IP:127.0.0.1,IP:::1");
  std::string ca_path = ::testing::TempDir() + "/vorna_signal_test_ca.pem";
  Pki() {
    FILE* f = std::fopen(ca_path.c_str(), "w");
    PEM_write_X509(f, ca.get());
    // Closing flushes the PEM text, which is later read back by path.
    std::fclose(f);
  }
};

// Where the test CA is named: nowhere, in the tests' hook, or in OpenSSL's own variables
// (which the client must not heed).
enum class TestCa { None, Hook, OpenSslEnv };

struct TrustSetup {
  explicit TrustSetup(TestCa where, const std::string& path) {
    if (where == TestCa::Hook) set_test_trust_anchors(path);
    if (where == TestCa::OpenSslEnv) {
      setenv("SSL_CERT_FILE", path.c_str(), 1);
      setenv("SSL_CERT_DIR", ::testing::TempDir().c_str(), 1);
    }
  }
  // Resets everything whichever way was chosen, so that the next case starts with no test CA named
  // anywhere.
  ~TrustSetup() {
    set_test_trust_anchors(std::nullopt);
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
};

// Certificates in a PEM file.
std::size_t pem_count(const char* path) {
  std::size_t n = 0;
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  // The loop ends when no further certificate is found, which leaves an error in OpenSSL's queue;
  // it is cleared below.
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  std::fclose(f);
  ERR_clear_error();
  return n;
}

struct Outcome {
  bool connected = false;
  long verify = -1;
};

// The client side built with the helpers under test, the server presenting the leaf.
Outcome handshake(const Pki& pki, const char* host) {
  CtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(sctx.get(), pki.leaf.get());
  SSL_CTX_use_PrivateKey(sctx.get(), pki.leaf_key.get());
  CtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  auto anchors = use_builtin_trust_anchors(cctx.get());
  EXPECT_TRUE(anchors) << anchors.error().text;
  SslPtr client(SSL_new(cctx.get())), server(SSL_new(sctx.get()));
  // Set before the handshake, because the name or address is checked while the certificate is
  // verified.
  auto named = expect_server_host(client.get(), host);
  EXPECT_TRUE(named) << named.error().text;
  BIO *cb = nullptr, *sb = nullptr;
  // What one end writes the other reads; size 0 selects the default buffer size.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // The SSL object takes over the BIO, used for both reading and writing, and frees it; the same
  // holds for the server's end.
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(server.get(), sb, sb);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  Outcome out;
  bool cdone = false, sdone = false, failed = false;
  // Both sides take turns on one thread. WANT_READ or WANT_WRITE only means that the other side
  // must move first; any other error ends the loop, and 50 rounds bound a handshake that makes no
  // progress.
  for (int i = 0; i < 50 && !(cdone && sdone) && !failed; ++i) {
    if (!cdone) {
      int r = SSL_do_handshake(client.get());
      if (r == 1) cdone = true;
      else if (int e = SSL_get_error(client.get(), r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
    }
    if (!sdone) {
      int r = SSL_do_handshake(server.get());
      if (r == 1) sdone = true;
      else if (int e = SSL_get_error(server.get(), r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
    }
  }
  // SSL_get_error consults this thread's error queue, so leftovers of a refused handshake could
  // distort the next case.
  ERR_clear_error();
  out.connected = cdone && !failed;
  // Available after a failed handshake too, where it gives the reason for the refusal.
  out.verify = SSL_get_verify_result(client.get());
  return out;
}

TEST(TlsTrust, BuiltInRootsAreLoadedAndPeerVerificationIsOn) {
  TrustSetup none(TestCa::None, {});
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(use_builtin_trust_anchors(ctx.get()));
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  // Every root of the bundle the program was built from, and nothing else.
  const std::size_t bundle = pem_count(VORNA_CA_BUNDLE);
  // pem_count returns 0 for a file it cannot open; without this floor, an empty bundle and an
  // empty built-in list would agree.
  EXPECT_GE(bundle, 100u);
  EXPECT_EQ(builtin_root_count(), bundle);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))),
            static_cast<int>(bundle));
}

TEST(TlsTrust, HandshakeOutcomes) {
  Pki pki;
  struct Case {
    TestCa ca;
    const char* host;
    bool connected;
    long verify;
  } cases[] = {
      {TestCa::Hook, "signal.test", true, X509_V_OK},
      {TestCa::Hook, "127.0.0.1", true, X509_V_OK},
      {TestCa::Hook, "::1", true, X509_V_OK},
      {TestCa::Hook, "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {TestCa::Hook, "sub.signal.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {TestCa::Hook, "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
      // The built-in roots do not know the test CA, and OpenSSL's variables add nothing.
      {TestCa::None, "signal.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {TestCa::OpenSslEnv, "signal.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    // Built anew in each round and destroyed at its end, so no case inherits the trust source of
    // the one before.
    TrustSetup setup(c.ca, pki.ca_path);
    Outcome o = handshake(pki, c.host);
    EXPECT_EQ(o.connected, c.connected) << c.host << " ca=" << int(c.ca);
    EXPECT_EQ(o.verify, c.verify) << c.host << " ca=" << int(c.ca);
  }
}

TEST(TlsTrust, RefusedArguments) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(ctx.get()));
  EXPECT_FALSE(use_builtin_trust_anchors(nullptr));
  EXPECT_FALSE(expect_server_host(ssl.get(), ""));
  // The explicit length keeps the NUL inside the name; read as a C string it would be just "a".
  EXPECT_FALSE(expect_server_host(ssl.get(), std::string_view("a\0b", 3)));
  EXPECT_FALSE(expect_server_host(nullptr, "signal.test"));
}

}  // namespace
}  // namespace vorna::signal
