// The engine without I/O against libssl in-process (memory BIOs), both roles: every suite and
// classical group, HelloRetryRequest, ALPN, client certificates of every built-in scheme,
// tickets, server preference, the exporter, KeyUpdate, close_notify and tampering.
#include <gtest/gtest.h>

#include "tls_support.hpp"
#include "vorna/transport/tls/connection.hpp"

namespace vorna::transport::tls {
namespace {

using namespace test;

// Runs our Connection against a libssl peer in the same process and compares what the two ends
// report. handshake builds both, starts ours and lets pump carry the bytes between them, and the
// Pair it returns holds both ends and our result. Tests that go on to data call
// exchange_and_close, which needs a completed handshake and nothing yet in the peer's received
// buffer. Where our end refuses, the tests check our error text and the alert that libssl got.
// Both ends export under this one label, so equal output shows that they hold the same secrets.
constexpr std::string_view kLabel = "EXPORTER-vorna-test";

// The pair owns both ends, so a test can go on driving them after the handshake. result describes
// our end only; trouble on the libssl side shows in peer->failed and peer->error.
struct Pair {
  std::unique_ptr<Connection> ours;
  std::unique_ptr<SslPeer> peer;
  Result<void> result;  // our first failure, if any
};

// A failed handshake still returns a full Pair, so callers have to check result or
// handshake_complete before relying on the connection. pump gets a pointer to result, so that an
// error which arises while bytes are moving is recorded as well as one from start.
Pair handshake(Config cfg, const SslOptions& o) {
  Pair r;
  r.ours = std::move(*Connection::create(std::move(cfg)));
  r.peer = std::make_unique<SslPeer>(o);
  r.result = r.ours->start();
  pump(*r.ours, *r.peer, &r.result);
  return r;
}

// Application data both ways, then close_notify both ways.
void exchange_and_close(Pair& r) {
  // An ASSERT in this helper leaves only the helper, and the calling test carries on. The pumps
  // here are given no result pointer, so a failure shows through the expectations and not in
  // r.result.
  ASSERT_TRUE(r.ours->write(bytes_of("from vorna")));
  pump(*r.ours, *r.peer);
  // received is compared as a whole. Data delivered to libssl before this call and not cleared
  // would make the comparison fail.
  EXPECT_EQ(text_of(r.peer->received), "from vorna");
  ASSERT_TRUE(r.peer->write(bytes_of("from libssl")));
  pump(*r.ours, *r.peer);
  uint8_t buf[64];
  const size_t n = r.ours->read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "from libssl");
  // The two directions close separately. Our close_notify goes first and must reach libssl, and
  // only then does SSL_shutdown send the other one for us to see.
  ASSERT_TRUE(r.ours->close());
  pump(*r.ours, *r.peer);
  EXPECT_TRUE(r.peer->peer_closed) << "libssl saw our close_notify";
  SSL_shutdown(r.peer->ssl());
  pump(*r.ours, *r.peer);
  EXPECT_TRUE(r.ours->peer_closed()) << "we saw libssl's close_notify";
}

// Each choice is held twice: as the code point our Config takes and as the name libssl takes.
struct SuiteGroup {
  uint16_t suite;
  const char* suite_text;
  uint16_t group;
  const char* group_text;
};

// Crosses three suites with three groups, which gives nine handshakes in each role.
std::vector<SuiteGroup> suite_group_table() {
  std::vector<SuiteGroup> t;
  const std::pair<uint16_t, const char*> suites[] = {{0x1301, "TLS_AES_128_GCM_SHA256"},
                                                     {0x1302, "TLS_AES_256_GCM_SHA384"},
                                                     {0x1303, "TLS_CHACHA20_POLY1305_SHA256"}};
  const std::pair<uint16_t, const char*> groups[] = {{group::kX25519, "X25519"},
                                                     {group::kSecp256r1, "P-256"},
                                                     {group::kSecp384r1, "P-384"}};
  for (auto& s : suites)
    for (auto& g : groups) t.push_back({s.first, s.second, g.first, g.second});
  return t;
}

TEST(TlsOpenssl, ClientEverySuiteAndGroup) {
  const TestCert cert = make_cert(KeyKind::P256);
  for (const auto& c : suite_group_table()) {
    SCOPED_TRACE(std::string(c.suite_text) + " " + c.group_text);
    Config cfg = client_config(cert.der);
    // Our client offers exactly one suite and one group, while libssl keeps its defaults. The
    // outcome is thus forced from our side, and no retry is expected, because the one offered
    // group is also the one that is used.
    cfg.cipher_suites = {c.suite};
    cfg.groups = {c.group};
    SslOptions o;
    o.server = true;
    o.cert = &cert;
    Pair r = handshake(cfg, o);
    ASSERT_TRUE(r.result) << r.result.error().text;
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    EXPECT_EQ(r.ours->info().cipher_suite, c.suite);
    EXPECT_EQ(r.peer->cipher(), c.suite_text);
    EXPECT_EQ(r.ours->info().group, c.group);
    EXPECT_EQ(r.ours->info().peer_certificate, cert.der);
    EXPECT_EQ(r.ours->info().peer_signature_scheme, scheme::kEcdsaSecp256r1Sha256);
    EXPECT_FALSE(r.ours->info().hello_retry);
    auto ours = r.ours->export_keying_material(kLabel, {}, 32);
    ASSERT_TRUE(ours);
    // The exporter secret depends on the key exchange and on the handshake transcript. Equal
    // output therefore confirms both, beyond the suite and group names agreeing.
    EXPECT_EQ(*ours, r.peer->exporter(kLabel));
    exchange_and_close(r);
  }
}

TEST(TlsOpenssl, ServerEverySuiteAndGroup) {
  const TestCert cert = make_cert(KeyKind::P256);
  for (const auto& c : suite_group_table()) {
    SCOPED_TRACE(std::string(c.suite_text) + " " + c.group_text);
    SslOptions o;
    // Here the restriction sits on the libssl client and our server keeps its default lists, so
    // each row shows that our server accepts that combination.
    o.ciphersuites = c.suite_text;
    o.groups = c.group_text;
    Pair r = handshake(server_config(cert), o);
    ASSERT_TRUE(r.result) << r.result.error().text;
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    ASSERT_TRUE(r.peer->done()) << r.peer->error;
    EXPECT_EQ(r.ours->info().cipher_suite, c.suite);
    EXPECT_EQ(r.ours->info().group, c.group);
    EXPECT_EQ(r.peer->peer_cert_der(), cert.der);
    // This server asks for no client certificate, so there is no peer certificate to report.
    EXPECT_TRUE(r.ours->info().peer_certificate.empty());
    auto ours = r.ours->export_keying_material(kLabel, {}, 32);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, r.peer->exporter(kLabel));
    // No tickets from our server.
    EXPECT_FALSE(SSL_SESSION_has_ticket(SSL_get0_session(r.peer->ssl())));
    exchange_and_close(r);
  }
}

TEST(TlsOpenssl, GroupNegotiationAndHelloRetry) {
  const TestCert cert = make_cert(KeyKind::P256);
  // our_shares set to nullopt leaves the choice of key shares to the Connection. want_retry tells
  // a group reached through HelloRetryRequest from one whose share was already in the first
  // ClientHello.
  struct Case {
    const char* name;
    Role our_role;
    std::vector<uint16_t> our_groups;
    std::optional<std::vector<uint16_t>> our_shares;
    const char* peer_groups;
    uint16_t want_group;
    bool want_retry;
  };
  // A retry happens when the agreed group has no share yet. Our client lists X25519, P-256 and
  // P-384 but sends no P-384 share at first, so a P-384 server must ask again. P-256 in second
  // place needs no retry. In the last row our server prefers P-256, yet it takes X25519, whose
  // share is already there, and saves a round trip.
  const Case cases[] = {
      // Our default client lists X25519MLKEM768 first; libssl knows only the classical ones.
      {"client prefer vs classical", Role::Client, Config{}.groups, std::nullopt, "X25519:P-256:P-384", group::kX25519, false},
      {"client retry to P-384", Role::Client, {group::kX25519, group::kSecp256r1, group::kSecp384r1}, std::nullopt, "P-384",
       group::kSecp384r1, true},
      {"client second share used", Role::Client, {group::kX25519, group::kSecp256r1}, std::nullopt, "P-256",
       group::kSecp256r1, false},
      {"server retry to P-384", Role::Server, {group::kSecp384r1}, std::nullopt, "X25519:P-384", group::kSecp384r1, true},
      {"server takes a share in its order", Role::Server, {group::kSecp256r1, group::kX25519}, std::nullopt, "X25519:P-256",
       group::kX25519, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.our_role == Role::Client ? client_config(cert.der) : server_config(cert);
    cfg.groups = c.our_groups;
    cfg.key_share_groups = c.our_shares;
    SslOptions o;
    // libssl takes the role opposite to ours.
    o.server = c.our_role == Role::Client;
    o.cert = &cert;
    o.groups = c.peer_groups;
    Pair r = handshake(cfg, o);
    ASSERT_TRUE(r.result) << r.result.error().text;
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    EXPECT_EQ(r.ours->info().group, c.want_group);
    EXPECT_EQ(r.ours->info().hello_retry, c.want_retry);
    auto ours = r.ours->export_keying_material(kLabel, {}, 32);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, r.peer->exporter(kLabel)) << "the transcript (with message_hash) agrees";
    exchange_and_close(r);
  }
}

TEST(TlsOpenssl, AlpnBothRolesAndRefusal) {
  const TestCert cert = make_cert(KeyKind::P256);
  // ours and theirs are in order of preference. In the second row the client puts h2 first, but
  // our server's own first entry, vorna/1, wins.
  struct Case {
    const char* name;
    Role our_role;
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    std::string want;  // empty: the handshake fails with no_application_protocol
  };
  const Case cases[] = {
      {"client, server picks", Role::Client, {"vorna/1", "h2"}, {"h2"}, "h2"},
      {"server picks its first", Role::Server, {"vorna/1", "h2"}, {"h2", "vorna/1"}, "vorna/1"},
      {"server refuses", Role::Server, {"vorna/1"}, {"h2"}, ""},
      {"libssl refuses", Role::Client, {"vorna/1"}, {"h2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.our_role == Role::Client ? client_config(cert.der) : server_config(cert);
    cfg.alpn = c.ours;
    SslOptions o;
    o.server = c.our_role == Role::Client;
    o.cert = &cert;
    o.alpn = c.theirs;
    Pair r = handshake(cfg, o);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
      EXPECT_EQ(r.ours->info().alpn, c.want);
      EXPECT_EQ(r.peer->alpn(), c.want);
      continue;
    }
    EXPECT_FALSE(r.ours->handshake_complete());
    ASSERT_FALSE(r.result);
    // The server is the end that detects the mismatch. When that is us, we report our own error
    // and libssl receives the alert. When it is libssl, all we have is the alert it sent, and our
    // error text names it.
    if (c.our_role == Role::Server) {
      EXPECT_EQ(r.result.error().text, "no application protocol in common");
      EXPECT_EQ(r.peer->alerts_received, std::vector<uint8_t>{alert::kNoApplicationProtocol});
    } else {
      EXPECT_EQ(r.result.error().text, "received fatal alert: no_application_protocol");
    }
  }
}

TEST(TlsOpenssl, ClientCertificatesOfEveryBuiltInScheme) {
  // The server key stays P-256 throughout the client certificate blocks, so a failure there points
  // to the client key under test.
  const TestCert server_cert = make_cert(KeyKind::P256);
  const std::pair<KeyKind, uint16_t> kinds[] = {{KeyKind::P256, scheme::kEcdsaSecp256r1Sha256},
                                                {KeyKind::P384, scheme::kEcdsaSecp384r1Sha384},
                                                {KeyKind::Ed25519, scheme::kEd25519},
                                                {KeyKind::Rsa2048, scheme::kRsaPssRsaeSha256}};
  for (const auto& [kind, want_scheme] : kinds) {
    SCOPED_TRACE(key_kind_name(kind));
    const TestCert cert = make_cert(kind);
    // Our client presents it to a libssl server that demands one.
    {
      Config cfg = client_config(server_cert.der);
      cfg.signer = *classical_signer(cert.key.get(), cert.der);
      SslOptions o;
      o.server = true;
      o.cert = &server_cert;
      o.request_client_cert = true;
      Pair r = handshake(cfg, o);
      ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
      // In TLS 1.3 a client completes as soon as it has sent its Certificate and Finished, before
      // the server has judged them. Completion on our side is thus not enough, and it is the data
      // exchange that shows libssl accepted the certificate.
      exchange_and_close(r);
      EXPECT_EQ(r.peer->peer_cert_der(), cert.der);
    }
    // Our server demands one from a libssl client, and checks its signature.
    {
      Config cfg = server_config(server_cert);
      // The hook compares the presented certificate with the pinned one, and seen keeps what it
      // was given. Checking seen as well proves that the hook really ran with the client's
      // certificate.
      PinCheck pin{cert.der};
      cfg.require_client_certificate = true;
      cfg.verify_certificate = pin.hook();
      SslOptions o;
      o.cert = &cert;
      Pair r = handshake(cfg, o);
      ASSERT_TRUE(r.result) << r.result.error().text;
      ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
      EXPECT_EQ(r.ours->info().peer_certificate, cert.der);
      EXPECT_EQ(*pin.seen, cert.der);
      // The key kind decides the scheme. For RSA the expected one is PSS with SHA-256, although
      // larger hashes exist.
      EXPECT_EQ(r.ours->info().peer_signature_scheme, want_scheme);
      exchange_and_close(r);
    }
    // Our server signs with this key too.
    {
      SslOptions o;
      Pair r = handshake(server_config(cert), o);
      ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
      EXPECT_EQ(r.peer->peer_cert_der(), cert.der);
    }
  }
}

// Here our client checks the signature that libssl makes with each kind of key. The pin in
// client_config is the same certificate, so the signature scheme is what varies.
TEST(TlsOpenssl, ClientVerifiesEveryBuiltInScheme) {
  const std::pair<KeyKind, uint16_t> kinds[] = {{KeyKind::P256, scheme::kEcdsaSecp256r1Sha256},
                                                {KeyKind::P384, scheme::kEcdsaSecp384r1Sha384},
                                                {KeyKind::Ed25519, scheme::kEd25519},
                                                {KeyKind::Rsa2048, scheme::kRsaPssRsaeSha256}};
  for (const auto& [kind, want] : kinds) {
    SCOPED_TRACE(key_kind_name(kind));
    const TestCert cert = make_cert(kind);
    SslOptions o;
    o.server = true;
    o.cert = &cert;
    Pair r = handshake(client_config(cert.der), o);
    ASSERT_TRUE(r.result) << r.result.error().text;
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    EXPECT_EQ(r.ours->info().peer_signature_scheme, want);
  }
  // Offering only one RSA-PSS hash makes libssl sign with it.
  const TestCert rsa = make_cert(KeyKind::Rsa2048);
  for (uint16_t s : {scheme::kRsaPssRsaeSha384, scheme::kRsaPssRsaeSha512}) {
    Config cfg = client_config(rsa.der);
    cfg.signature_schemes = {s};
    SslOptions o;
    o.server = true;
    o.cert = &rsa;
    Pair r = handshake(cfg, o);
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    EXPECT_EQ(r.ours->info().peer_signature_scheme, s);
  }
}

TEST(TlsOpenssl, ChainOfTwoAndServerName) {
  const TestCert leaf = make_cert(KeyKind::P256, "leaf");
  const TestCert second = make_cert(KeyKind::P256, "second");
  // The pin hook sees the end-entity certificate only, never the second one.
  Config cfg = client_config(second.der);
  cfg.server_name = "peer.example";
  SslOptions o;
  o.server = true;
  o.cert = &leaf;
  o.extra_chain = &second;
  Pair refused = handshake(cfg, o);
  ASSERT_FALSE(refused.result);
  // The text after the prefix comes from the test hook. Its refusal is turned into a
  // bad_certificate alert for the peer.
  EXPECT_EQ(refused.result.error().text, "unexpected error: test pin mismatch");
  EXPECT_EQ(refused.peer->alerts_received, std::vector<uint8_t>{alert::kBadCertificate});
  // The name travels in the ClientHello, before any certificate, so libssl knows it even though
  // this handshake fails.
  EXPECT_EQ(refused.peer->server_name(), "peer.example");

  // The peer options are unchanged, extra certificate included. Only the pin moves to the leaf,
  // which shows that the chain itself was not the cause of the refusal.
  Config ok = client_config(leaf.der);
  ok.server_name = "192.0.2.1";
  Pair r = handshake(ok, o);
  ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
  EXPECT_EQ(r.ours->info().peer_certificate, leaf.der);
  EXPECT_EQ(r.peer->server_name(), "") << "no SNI for an IP literal";
}

// The server takes a host name from SNI and refuses any other bytes there, before they reach
// anything that shows them.
TEST(TlsOpenssl, ServerNameMustBeAHostName) {
  const TestCert cert = make_cert(KeyKind::P256);
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192, and 61 more make 253. Appending one letter gives
  // 254 while the last label is still only 62 long, so that row fails on the total length alone.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  // Refused rows cover control characters, spaces, non-ASCII bytes, underscores, empty labels,
  // hyphens at a label's edge and excess length. One literal is split in two because the c that
  // follows \xbc is a hex digit and would otherwise be read as part of the escape.
  const struct {
    std::string name;
    bool ok;
  } rows[] = {
      {"vorna", true},
      {"Peer-1.Example.org", true},
      {"xn--bcher-kva.example", true},
      {label63 + ".example", true},
      {longest, true},
      {"192.0.2.1", true},  // digits and dots are letters of a host name too
      {"a\nPeer certificate SHA-256: 00", false},
      {"bye\x1b[2J", false},
      {"two words", false},
      {"tab\there", false},
      {"b\xc3\xbc" "cher.example", false},
      {"under_score", false},
      {"a..b", false},
      {".vorna", false},
      {"vorna.", false},
      {"-vorna", false},
      {"vorna-", false},
      {"a.-b", false},
      {label63 + "a.example", false},
      {longest + "c", false},
      {"::1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SslOptions o;
    o.server_name = row.name;
    Pair r = handshake(server_config(cert), o);
    if (row.ok) {
      ASSERT_TRUE(r.ours->handshake_complete()) << (r.result ? "" : r.result.error().text);
      // The name is kept exactly as sent: "Peer-1.Example.org" keeps its capitals.
      EXPECT_EQ(r.ours->info().server_name, row.name);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().text, "server name is not a host name");
      EXPECT_EQ(r.peer->alerts_received, std::vector<uint8_t>{alert::kIllegalParameter});
      EXPECT_TRUE(r.ours->info().server_name.empty()) << "nothing of the refused name is kept";
    }
  }
}

TEST(TlsOpenssl, MissingClientCertificateIsRefused) {
  const TestCert cert = make_cert(KeyKind::P256);
  // Our server demands a certificate; libssl has none to give.
  {
    Config cfg = server_config(cert);
    cfg.require_client_certificate = true;
    cfg.verify_certificate = PinCheck{}.hook();
    Pair r = handshake(cfg, SslOptions{});
    ASSERT_FALSE(r.result);
    // The error is about the absence of a certificate and not about the pin, so an empty
    // Certificate message is told apart from a wrong one.
    EXPECT_EQ(r.result.error().text, "peer sent no certificate");
    EXPECT_EQ(r.peer->alerts_received, std::vector<uint8_t>{alert::kCertificateRequired});
  }
  // libssl demands one; our client has no signer and sends an empty Certificate.
  {
    SslOptions o;
    o.server = true;
    o.cert = &cert;
    o.request_client_cert = true;
    Pair r = handshake(client_config(cert.der), o);
    // Our client may already have completed when libssl refuses the empty Certificate. The test
    // therefore looks at the peer's failure and the alert recorded in result, not at
    // handshake_complete.
    EXPECT_TRUE(r.peer->failed);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text, "received fatal alert: certificate_required");
  }
}

TEST(TlsOpenssl, CipherPreference) {
  const TestCert cert = make_cert(KeyKind::P256);
  const char* client_order = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  struct Case {
    const char* name;
    bool server_preference;
    uint16_t want;
  };
  // The client's order is 0x1302, 0x1301, 0x1303 and our server's is 0x1303, 0x1301, 0x1302.
  // Following the client gives 0x1302 and imposing our own order gives 0x1303, so the two modes
  // cannot be confused.
  for (const Case& c : {Case{"our server follows the client", false, 0x1302}, Case{"our server imposes its order", true, 0x1303}}) {
    SCOPED_TRACE(c.name);
    Config cfg = server_config(cert);
    cfg.cipher_suites = {0x1303, 0x1301, 0x1302};
    cfg.server_preference = c.server_preference;
    SslOptions o;
    o.ciphersuites = client_order;
    Pair r = handshake(cfg, o);
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    EXPECT_EQ(r.ours->info().cipher_suite, c.want);
  }
  // A libssl server with -serverpref picks its own first suite over our order.
  Config cfg = client_config(cert.der);
  cfg.cipher_suites = {0x1301, 0x1302, 0x1303};
  SslOptions o;
  o.server = true;
  o.cert = &cert;
  o.server_preference = true;
  // The server lacks our first suite, 0x1301. Our order would then lead to 0x1302, so getting
  // 0x1303 shows that the server's order decided.
  o.ciphersuites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
  Pair r = handshake(cfg, o);
  ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
  EXPECT_EQ(r.ours->info().cipher_suite, 0x1303);
}

TEST(TlsOpenssl, TicketsFromLibsslAreDropped) {
  const TestCert cert = make_cert(KeyKind::P256);
  SslOptions o;
  o.server = true;
  o.cert = &cert;
  o.num_tickets = 3;
  Pair r = handshake(client_config(cert.der), o);
  ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
  // Tickets are handshake messages that arrive after the handshake, ahead of the server's data.
  // The read inside must return exactly "from libssl", so they have to be consumed without an
  // error and without showing up as application data.
  exchange_and_close(r);
  EXPECT_TRUE(r.result);
}

TEST(TlsOpenssl, KeyUpdateBothDirections) {
  const TestCert cert = make_cert(KeyKind::P256);
  for (Role role : {Role::Client, Role::Server}) {
    SCOPED_TRACE(role == Role::Client ? "client" : "server");
    SslOptions o;
    o.server = role == Role::Client;
    o.cert = &cert;
    Pair r = handshake(role == Role::Client ? client_config(cert.der) : server_config(cert), o);
    ASSERT_TRUE(r.ours->handshake_complete()) << r.peer->error;
    uint8_t buf[64];

    // libssl updates and asks for ours: we follow on reading and answer before our next data.
    ASSERT_EQ(SSL_key_update(r.peer->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    // SSL_key_update only schedules the change. This write sends the KeyUpdate first and then the
    // data under the new key.
    ASSERT_TRUE(r.peer->write(bytes_of("after their update")));
    pump(*r.ours, *r.peer);
    // Both arguments are evaluated before the string is built, so buf is already filled when its
    // bytes are copied.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.ours->read(buf)), "after their update");
    EXPECT_EQ(r.ours->reader().key_generation(), 1u);
    EXPECT_EQ(r.ours->writer().key_generation(), 1u) << "we answered the request";
    ASSERT_TRUE(r.ours->write(bytes_of("after our answer")));
    pump(*r.ours, *r.peer);
    EXPECT_EQ(text_of(r.peer->received), "after our answer") << r.peer->error;
    // received accumulates, so it is emptied to let the next comparison see only the next message.
    r.peer->received.clear();

    // We update and ask for libssl's.
    ASSERT_TRUE(r.ours->update_keys(true));
    ASSERT_TRUE(r.ours->write(bytes_of("after our update")));
    pump(*r.ours, *r.peer);
    EXPECT_EQ(text_of(r.peer->received), "after our update") << r.peer->error;
    ASSERT_TRUE(r.peer->write(bytes_of("after their answer")));
    pump(*r.ours, *r.peer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.ours->read(buf)), "after their answer");
    // Generations are counted separately for reading and writing. One update started by each end,
    // each answered by the other, brings both counters to 2.
    EXPECT_EQ(r.ours->reader().key_generation(), 2u);
    EXPECT_EQ(r.ours->writer().key_generation(), 2u);
    EXPECT_FALSE(r.peer->failed) << r.peer->error;
  }
}

TEST(TlsOpenssl, KeyUpdateBeforeTheRecordLimit) {
  const TestCert cert = make_cert(KeyKind::P256);
  Config cfg = client_config(cert.der);
  // A KeyUpdate is itself a record under the old key, so a limit of 4 leaves room for three data
  // records. Pieces 0 to 17 use up six keys, and pieces 18 and 19 go out under generation 6.
  cfg.key_update_after_records = 4;
  SslOptions o;
  o.server = true;
  o.cert = &cert;
  Pair r = handshake(cfg, o);
  ASSERT_TRUE(r.ours->handshake_complete());
  std::string sent;
  for (int i = 0; i < 20; ++i) {
    const std::string piece = "record " + std::to_string(i) + ";";
    sent += piece;
    ASSERT_TRUE(r.ours->write(bytes_of(piece)));
  }
  // Nothing is delivered during the loop, so libssl gets all 20 records and the key changes
  // between them as one stream. It must switch keys at the right records to recover the text.
  pump(*r.ours, *r.peer);
  EXPECT_EQ(text_of(r.peer->received), sent) << r.peer->error;
  // Three records per key plus the KeyUpdate: 20 records need 6 updates.
  EXPECT_EQ(r.ours->writer().key_generation(), 6u);
}

TEST(TlsOpenssl, TamperedRecordGivesBadRecordMac) {
  const TestCert cert = make_cert(KeyKind::P256);
  for (Role role : {Role::Client, Role::Server}) {
    SslOptions o;
    o.server = role == Role::Client;
    o.cert = &cert;
    Pair r = handshake(role == Role::Client ? client_config(cert.der) : server_config(cert), o);
    ASSERT_TRUE(r.ours->handshake_complete());
    // Delivers whatever the handshake left pending, so the bytes pulled below end with the record
    // that carries "payload".
    pump(*r.ours, *r.peer);
    ASSERT_TRUE(r.peer->write(bytes_of("payload")));
    Bytes wire = r.peer->pull();
    ASSERT_GT(wire.size(), 10u);
    // The third byte from the end lies in the 16-byte tag, so the header and length stay intact
    // and the failure comes from authentication.
    wire[wire.size() - 3] ^= 0x40;
    auto got = r.ours->receive(wire);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "record does not decrypt (bad_record_mac)");
    EXPECT_EQ(r.ours->failure_alert(), alert::kBadRecordMac);
    // The alert is queued as output even though the connection has failed. It has to be taken out
    // and handed to libssl by hand, because this test bypasses pump after the write.
    r.peer->push(r.ours->take_output());
    r.peer->step();
    EXPECT_EQ(r.peer->alerts_received, std::vector<uint8_t>{alert::kBadRecordMac});
    EXPECT_FALSE(r.ours->write(bytes_of("more"))) << "the connection is dead";
  }
}

TEST(TlsOpenssl, ExporterRefusedBeforeCompletionAndForContexts) {
  const TestCert cert = make_cert(KeyKind::P256);
  auto conn = std::move(*Connection::create(client_config(cert.der)));
  // Only our ClientHello has been produced at this point. No peer has answered, so there is no
  // exporter secret yet.
  ASSERT_TRUE(conn->start());
  auto early = conn->export_keying_material(kLabel, {}, 32);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "exporter: the handshake is not complete");

  SslOptions o;
  o.server = true;
  o.cert = &cert;
  Pair r = handshake(client_config(cert.der), o);
  ASSERT_TRUE(r.ours->handshake_complete());
  // With a context, and with other lengths, the outputs still agree with libssl.
  const Bytes context = {1, 2, 3};
  // 100 bytes are more than one block of a 32- or 48-byte hash, so this length also tests the
  // joining of several HKDF blocks. The final 1 in the libssl call tells it to use the context.
  for (size_t len : {size_t(1), size_t(32), size_t(100)}) {
    Bytes theirs(len);
    ASSERT_EQ(SSL_export_keying_material(r.peer->ssl(), theirs.data(), len, kLabel.data(), kLabel.size(), context.data(),
                                         context.size(), 1),
              1);
    EXPECT_EQ(*r.ours->export_keying_material(kLabel, context, len), theirs) << len;
  }
  // The label is part of the derivation, so two labels must give unrelated outputs on the same
  // connection.
  EXPECT_NE(*r.ours->export_keying_material("other label", {}, 32), *r.ours->export_keying_material(kLabel, {}, 32));
}

}  // namespace
}  // namespace vorna::transport::tls
