// The engine against itself: a caller-defined signature scheme through the hooks, the
// X25519MLKEM768 group, the failures each side must report (and the alert the other side gets),
// and the QUIC face.
#include <gtest/gtest.h>

#include "tls_support.hpp"
#include "vorna/transport/tls/connection.hpp"
#include "vorna/transport/tls/keys.hpp"
#include "vorna/transport/tls/quic.hpp"

namespace vorna::transport::tls {
namespace {

using namespace test;

// Both sides must export with the same label, context and length to get equal bytes.
constexpr std::string_view kLabel = "EXPORTER-vorna-self";

// Moves bytes between two connections until both are quiet.
void pump(Connection& a, Connection& b, Result<void>& ra, Result<void>& rb) {
  // The bound keeps two connections that go on answering each other from hanging the test.
  for (int i = 0; i < 64; ++i) {
    bool progress = false;
    if (auto out = a.take_output(); !out.empty()) {
      progress = true;
      // Only the first error is kept, since a later one would hide the cause. The loop goes on
      // after a failure so that the alert the failing side has queued still reaches the other
      // side.
      if (auto r = b.receive(out); !r && rb) rb = r;
    }
    // This runs after a's bytes were delivered, so b's reply to them travels back in the same
    // round.
    if (auto out = b.take_output(); !out.empty()) {
      progress = true;
      if (auto r = a.receive(out); !r && ra) ra = r;
    }
    if (!progress) return;
  }
}

// rc and rs start out as success and hold the first failure of the client and of the server.
struct Duo {
  std::unique_ptr<Connection> client, server;
  Result<void> rc, rs;
};

// Only the client is started, because the server speaks in answer to the ClientHello. The result
// of start() goes into rc, and pump does not overwrite it if it is already a failure.
Duo run(Config c, Config s) {
  Duo d;
  d.client = std::move(*Connection::create(std::move(c)));
  d.server = std::move(*Connection::create(std::move(s)));
  d.rc = d.client->start();
  pump(*d.client, *d.server, d.rc, d.rs);
  return d;
}

// The hybrid scheme's code point carried by a test signature: Ed25519 under 0xFE65, checked by a
// verifier hook against the certificate's Ed25519 key.
struct HookScheme {
  TestCert cert = make_cert(KeyKind::Ed25519);
  // The hooks are copied into a Config and from there into a connection. Shared counters let the
  // test read afterwards what those copies have counted.
  std::shared_ptr<int> signs = std::make_shared<int>(0);
  std::shared_ptr<int> verifies = std::make_shared<int>(0);

  SignerHook signer() const {
    // The closure holds its own copies of the certificate and the counter, so it does not refer
    // back to this HookScheme.
    return [cert = cert, signs = signs](std::span<const uint16_t> peer) -> std::optional<Signer> {
      // An empty answer means that there is no certificate for the peer's schemes. Without this
      // test the signer would pick a scheme the peer did not list, which the engine refuses as a
      // local error.
      if (std::find(peer.begin(), peer.end(), scheme::kHybrid) == peer.end()) return std::nullopt;
      Signer s;
      s.scheme = scheme::kHybrid;
      s.certificate_der = cert.der;
      s.sign = [key = cert.key, signs](std::span<const uint8_t> content) {
        ++*signs;
        // The signature is plain Ed25519 although the scheme announced is kHybrid. The engine only
        // carries the code point, so signer and verifier have to agree on what it stands for.
        return sign_classical(key.get(), scheme::kEd25519, content);
      };
      return s;
    };
  }
  SignatureHook verifier() const {
    return [verifies = verifies](std::span<const uint8_t> der, uint16_t sch, std::span<const uint8_t> content,
                                 std::span<const uint8_t> sig) -> Result<void> {
      ++*verifies;
      // The scheme is checked before the signature, because the check below always runs as Ed25519
      // and would not notice a different code point. The counter above rises for a refused call
      // too.
      if (sch != scheme::kHybrid) return fail("vorna: peer did not sign with the hybrid scheme");
      return verify_classical(der, scheme::kEd25519, content, sig);
    };
  }
  // Overwrites the schemes, the signer and both verifier hooks, so it must come after the
  // client_config or server_config call whose values it replaces. peer_der is the other side's
  // certificate, not this side's own.
  void apply(Config& c, const Bytes& peer_der) const {
    c.signature_schemes = {scheme::kHybrid};
    c.signer = signer();
    c.verify_signature = verifier();
    c.verify_certificate = PinCheck{peer_der}.hook();
  }
};

TEST(TlsSelf, CallerSchemeThroughHooksInBothRoles) {
  HookScheme client_key, server_key;
  Config c = client_config();
  client_key.apply(c, server_key.cert.der);
  Config s = server_config(server_key.cert);
  server_key.apply(s, client_key.cert.der);
  // Without this the server would not ask for a certificate, and the client's signer and the
  // server's verifier would not run.
  s.require_client_certificate = true;
  Duo d = run(c, s);
  ASSERT_TRUE(d.rc) << d.rc.error().text;
  ASSERT_TRUE(d.rs) << d.rs.error().text;
  ASSERT_TRUE(d.client->handshake_complete() && d.server->handshake_complete());
  EXPECT_EQ(d.client->info().peer_signature_scheme, scheme::kHybrid);
  EXPECT_EQ(d.server->info().peer_signature_scheme, scheme::kHybrid);
  EXPECT_EQ(d.server->info().peer_certificate, client_key.cert.der);
  EXPECT_EQ(d.client->info().peer_certificate, server_key.cert.der);
  // Each side signs once and verifies once in a full handshake with certificates on both sides. A
  // second call to a hook would show up here.
  EXPECT_EQ(*client_key.signs, 1);
  EXPECT_EQ(*server_key.signs, 1);
  EXPECT_EQ(*client_key.verifies, 1);
  EXPECT_EQ(*server_key.verifies, 1);
  // Equal exporter output shows that both sides derived the same secrets, which the completion
  // flags alone do not.
  EXPECT_EQ(*d.client->export_keying_material(kLabel, {}, 32), *d.server->export_keying_material(kLabel, {}, 32));
}

TEST(TlsSelf, HybridGroupNegotiation) {
  const TestCert cert = make_cert(KeyKind::P256);
  const std::vector<uint16_t> prefer = {group::kX25519MlKem768, group::kX25519, group::kSecp256r1, group::kSecp384r1};
  const std::vector<uint16_t> require = {group::kX25519MlKem768};
  const std::vector<uint16_t> off = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  struct Case {
    const char* name;
    std::vector<uint16_t> client;
    std::optional<std::vector<uint16_t>> client_shares;
    std::vector<uint16_t> server;
    // The group both ends must report, and with it the switch to the failure branch of the loop.
    uint16_t want;  // 0: no group in common
    bool retry;
  };
  // A client with the prefer list reaches both a server that takes only the hybrid group and one
  // that takes only classical groups without a retry, so its first hello already carries a share
  // for X25519MLKEM768 and one for X25519. The retry row limits the shares to X25519: the server
  // asks for the hybrid group, which the client lists, and the handshake then completes with it.
  const Case cases[] = {
      {"prefer/prefer", prefer, std::nullopt, prefer, group::kX25519MlKem768, false},
      {"prefer/off", prefer, std::nullopt, off, group::kX25519, false},
      {"off/prefer", off, std::nullopt, prefer, group::kX25519, false},
      {"require/prefer", require, std::nullopt, prefer, group::kX25519MlKem768, false},
      {"prefer/require", prefer, std::nullopt, require, group::kX25519MlKem768, false},
      {"classical share only, server requires: retry", prefer, std::vector<uint16_t>{group::kX25519}, require,
       group::kX25519MlKem768, true},
      {"off/require", off, std::nullopt, require, 0, false},
      {"require/off", require, std::nullopt, off, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = client_config(cert.der);
    c.groups = k.client;
    c.key_share_groups = k.client_shares;
    Config s = server_config(cert);
    s.groups = k.server;
    Duo d = run(c, s);
    // The server finds that no group matches and names the reason; the client learns only the
    // alert. Nothing was agreed, so the checks on groups and exported keys are skipped.
    if (k.want == 0) {
      ASSERT_FALSE(d.rs);
      EXPECT_EQ(d.rs.error().text, "no key exchange group in common");
      ASSERT_FALSE(d.rc);
      EXPECT_EQ(d.rc.error().text, "received fatal alert: handshake_failure");
      continue;
    }
    ASSERT_TRUE(d.rc) << d.rc.error().text;
    ASSERT_TRUE(d.rs) << d.rs.error().text;
    ASSERT_TRUE(d.client->handshake_complete());
    EXPECT_EQ(d.client->info().group, k.want);
    EXPECT_EQ(d.server->info().group, k.want);
    EXPECT_EQ(d.client->info().hello_retry, k.retry);
    EXPECT_EQ(*d.client->export_keying_material(kLabel, {}, 32), *d.server->export_keying_material(kLabel, {}, 32));
  }
}

TEST(TlsSelf, FailuresAndTheAlertsThePeerSees) {
  const TestCert cert = make_cert(KeyKind::P256);
  const TestCert client_cert = make_cert(KeyKind::P256);
  const std::string pin_text = "vorna: peer certificate fingerprint mismatch (pin failed)";
  struct Case {
    const char* name;
    std::function<void(Config& c, Config& s)> setup;
    // Picks which result is compared with local_error. The other side's result must then be the
    // alert that was received.
    bool client_fails_first;  // which side detects the failure
    std::string local_error;
    std::string peer_error;
  };
  // Text from a hook appears behind "unexpected error: ", while the engine's own findings have no
  // prefix. The alert depends on the hook that failed: bad_certificate for the certificate hook,
  // decrypt_error for the signature hook and internal_error for the signer. The detailed text
  // stays on the failing side.
  const std::vector<Case> cases = {
      {"client pin hook refuses", [&](Config& c, Config&) { c.verify_certificate = [&](auto) -> Result<void> { return fail(pin_text); }; },
       true, "unexpected error: " + pin_text, "received fatal alert: bad_certificate"},
      {"server pin hook refuses",
       [&](Config& c, Config& s) {
         // The client needs a certificate here. Without one the server would stop at "peer sent no
         // certificate" and its pin hook would not be reached.
         c.signer = *classical_signer(client_cert.key.get(), client_cert.der);
         s.require_client_certificate = true;
         s.verify_certificate = [&](auto) -> Result<void> { return fail(pin_text); };
       },
       false, "unexpected error: " + pin_text, "received fatal alert: bad_certificate"},
      {"client signature hook refuses",
       [](Config& c, Config&) {
         c.verify_signature = [](auto, auto, auto, auto) -> Result<void> { return fail("vorna: hybrid signature: the ECDSA half does not verify"); };
       },
       true, "unexpected error: vorna: hybrid signature: the ECDSA half does not verify", "received fatal alert: decrypt_error"},
      {"server signature hook refuses",
       [&](Config& c, Config& s) {
         c.signer = *classical_signer(client_cert.key.get(), client_cert.der);
         s.require_client_certificate = true;
         // The certificate hook has to accept the client, since otherwise the handshake would end
         // with bad_certificate before the signature hook is asked.
         s.verify_certificate = PinCheck{}.hook();
         s.verify_signature = [](auto, auto, auto, auto) -> Result<void> { return fail("no"); };
       },
       false, "unexpected error: no", "received fatal alert: decrypt_error"},
      {"server signer fails to sign",
       [&](Config&, Config& s) {
         // This signer ignores the client's list and gives a matching scheme, so the failure comes
         // from the signing call and not from the choice of a scheme.
         s.signer = [&](std::span<const uint16_t>) -> std::optional<Signer> {
           return Signer{scheme::kEcdsaSecp256r1Sha256, cert.der,
                         [](auto) -> Result<std::vector<uint8_t>> { return fail("identity: ECDSA signing failed"); }};
         };
       },
       false, "unexpected error: identity: ECDSA signing failed", "received fatal alert: internal_error"},
      {"server has no scheme the client lists",
       [](Config& c, Config&) { c.signature_schemes = {scheme::kEd25519}; }, false,
       "no certificate for the peer's signature schemes", "received fatal alert: handshake_failure"},
      {"server signs with a scheme the client did not offer",
       [&](Config& c, Config& s) {
         // The client lists P-256 only and the signer answers with P-384. The engine compares the
         // answer with the client's list and reports its own side's error, so the client sees
         // internal_error and not a bad signature.
         c.signature_schemes = {scheme::kEcdsaSecp256r1Sha256};
         s.signer = [&](std::span<const uint16_t>) -> std::optional<Signer> {
           return Signer{scheme::kEcdsaSecp384r1Sha384, cert.der, [](auto) { return Result<std::vector<uint8_t>>(std::vector<uint8_t>{1}); }};
         };
       },
       false, "the signer chose a scheme the peer did not offer", "received fatal alert: internal_error"},
      {"no common suite",
       [](Config& c, Config& s) {
         c.cipher_suites = {suite::kAes128GcmSha256};
         s.cipher_suites = {suite::kChacha20Poly1305Sha256};
       },
       false, "no cipher suite in common", "received fatal alert: handshake_failure"},
      {"no common ALPN",
       [](Config& c, Config& s) {
         c.alpn = {"vorna/1"};
         s.alpn = {"vorna-st/1"};
       },
       false, "no application protocol in common", "received fatal alert: no_application_protocol"},
      {"client without certificate",
       [](Config&, Config& s) {
         s.require_client_certificate = true;
         s.verify_certificate = PinCheck{}.hook();
       },
       false, "peer sent no certificate", "received fatal alert: certificate_required"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = client_config(cert.der);
    Config s = server_config(cert);
    k.setup(c, s);
    Duo d = run(c, s);
    // In TLS 1.3 a client can finish its side before the server has judged the client's
    // certificate. When the server refuses, the client may already be complete, so the test only
    // rules out that both are.
    EXPECT_FALSE(d.client->handshake_complete() && d.server->handshake_complete());
    const Result<void>& local = k.client_fails_first ? d.rc : d.rs;
    const Result<void>& peer = k.client_fails_first ? d.rs : d.rc;
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text, k.local_error);
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().text, k.peer_error);
  }
}

TEST(TlsSelf, TamperedHandshakeRecordAndTruncation) {
  const TestCert cert = make_cert(KeyKind::P256);
  auto client = std::move(*Connection::create(client_config(cert.der)));
  auto server = std::move(*Connection::create(server_config(cert)));
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(server->receive(client->take_output()));
  Bytes flight = server->take_output();
  // ServerHello (plain) is followed by protected records; flip a byte in the last one.
  ASSERT_GT(flight.size(), 200u);
  // The copy is taken before the flip below, so it differs from the real flight only by its
  // missing last byte.
  Bytes truncated(flight.begin(), flight.end() - 1);
  // The last 16 bytes of a protected record are its authentication tag, so the fifth byte from the
  // end lies in the tag. The record keeps its length and framing and can fail only when it is
  // opened.
  flight[flight.size() - 5] ^= 0x01;

  // A flight cut short leaves the handshake waiting, without an error.
  auto waiting = std::move(*Connection::create(client_config(cert.der)));
  ASSERT_TRUE(waiting->start());
  // An incomplete record cannot be checked yet. It has to count as "more bytes needed", because a
  // TCP read may end anywhere inside a record.
  EXPECT_TRUE(waiting->receive(truncated).has_value());
  EXPECT_FALSE(waiting->handshake_complete());

  // A client that could not use the ServerHello alerts in the clear: the server names it.
  {
    auto other = std::move(*Connection::create(server_config(cert)));
    auto c2 = std::move(*Connection::create(client_config(cert.der)));
    ASSERT_TRUE(c2->start());
    ASSERT_TRUE(other->receive(c2->take_output()));
    // Record type 21 (alert), version 3.3, length 2, then level 2 (fatal) and the description, all
    // without encryption.
    const Bytes plain_alert = {21, 3, 3, 0, 2, 2, alert::kIllegalParameter};
    // The server has already answered the ClientHello and still reads a plain alert, since a
    // client that rejects the ServerHello has no keys to protect one with.
    auto got = other->receive(plain_alert);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "received fatal alert: illegal_parameter");
    // After the handshake an unprotected alert is refused.
    Duo d = run(client_config(cert.der), server_config(cert));
    ASSERT_TRUE(d.server->handshake_complete());
    // The same seven bytes are refused once the handshake is complete: the error speaks of the
    // missing protection and the alert inside is not acted on.
    auto late = d.server->receive(plain_alert);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "unprotected record after keys were agreed");
  }

  // This is the client whose hello the flight answers, so its keys fit and the flipped bit is the
  // only reason for the failure.
  auto r = client->receive(flight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "record does not decrypt (bad_record_mac)");
  // The client's alert travels back to the server, which reports its name. Both ends therefore
  // know why the connection ended.
  auto back = server->receive(client->take_output());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text, "received fatal alert: bad_record_mac");
}

TEST(TlsSelf, ConfigurationsAreChecked) {
  const TestCert cert = make_cert(KeyKind::P256);
  struct Case {
    const char* name;
    // Each edit starts from a valid client configuration, so the expected text belongs to that
    // edit and not to some other gap.
    std::function<void(Config&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no suites", [](Config& c) { c.cipher_suites.clear(); }, "no usable cipher suites configured"},
      {"unknown suite", [](Config& c) { c.cipher_suites = {0x1304}; }, "cipher suite 0x1304 is not supported"},
      {"no groups", [](Config& c) { c.groups.clear(); }, "no kx groups configured"},
      {"unknown group", [](Config& c) { c.groups = {0x0019}; }, "key exchange group 0x0019 is not supported"},
      {"share outside the groups", [](Config& c) { c.key_share_groups = std::vector<uint16_t>{group::kSecp384r1}; c.groups = {group::kX25519}; },
       "key share group 0x0018 is not among the groups"},
      {"client without verifier", [](Config& c) { c.verify_certificate = nullptr; }, "no certificate verifier configured"},
      {"empty ALPN name", [](Config& c) { c.alpn = {""}; }, "ALPN protocol names must be 1 to 255 bytes"},
      {"space in the host name", [](Config& c) { c.server_name = "a b"; }, "server name is not a host name"},
      {"line break in the host name", [](Config& c) { c.server_name = "a\nb"; }, "server name is not a host name"},
      {"trailing dot", [](Config& c) { c.server_name = "vorna."; }, "server name is not a host name"},
      {"QUIC without ALPN", [](Config& c) { c.quic = true; }, "QUIC needs an application protocol"},
  };
  for (const auto& k : cases) {
    Config c = client_config(cert.der);
    k.edit(c);
    // validate is called directly and gives the bare text. The peer builders report the same
    // missing suites or groups behind "unexpected error: ".
    auto v = validate(c);
    ASSERT_FALSE(v) << k.name;
    EXPECT_EQ(v.error().text, k.want) << k.name;
  }
  Config s;
  s.role = Role::Server;
  EXPECT_EQ(validate(s).error().text, "a server needs a signer");
  Config ok = client_config(cert.der);
  // An IP literal passes as a server name, although ServerNameIndication below shows that it is
  // not sent to the server.
  ok.server_name = "127.0.0.1";
  EXPECT_TRUE(validate(ok));
}

// ServerHello and HelloRetryRequest messages written by hand, as a faulty or hostile server
// would send them, and what the client makes of each.
Bytes ext(uint16_t type, Bytes data) {
  // Type and length are two bytes each, high byte first: ext(43, {3, 4}) gives 0, 43, 0, 2, 3, 4.
  // The data must stay below 65536 bytes for the length to fit.
  Bytes e = {uint8_t(type >> 8), uint8_t(type), uint8_t(data.size() >> 8), uint8_t(data.size())};
  e.insert(e.end(), data.begin(), data.end());
  return e;
}
Bytes cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// In TLS 1.3 a HelloRetryRequest has the message type of a ServerHello and is recognised by this
// fixed random value. With one byte changed, the retry cases would be read as ordinary
// ServerHellos.
const Bytes kHrrRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
                          0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
Bytes hello_record(bool retry, uint16_t suite_id, Bytes session, Bytes exts, Bytes trailer = {}) {
  // The version field stays at 3, 3 in TLS 1.3; the real version is in extension 43, which is why
  // the cases vary that extension and not these bytes.
  Bytes body = {3, 3};
  const Bytes random = retry ? kHrrRandom : Bytes(32, 0x11);
  body.insert(body.end(), random.begin(), random.end());
  // The session id has a one-byte length, so an empty one is a single 0.
  body.push_back(uint8_t(session.size()));
  body.insert(body.end(), session.begin(), session.end());
  // Suite, compression method 0 and the two-byte length of the extensions. The trailer added below
  // is not part of that length but does count in the message length, so it becomes bytes left over
  // inside a well-framed message.
  body.insert(body.end(), {uint8_t(suite_id >> 8), uint8_t(suite_id), 0, uint8_t(exts.size() >> 8), uint8_t(exts.size())});
  body.insert(body.end(), exts.begin(), exts.end());
  body.insert(body.end(), trailer.begin(), trailer.end());
  // Handshake type 2 with a three-byte length whose top byte is fixed at 0, so the body must stay
  // below 65536 bytes. With only a six-byte extension the body is 2 + 32 + 1 + 3 + 2 + 6 = 46
  // bytes, the message 50 and the record 55.
  Bytes msg = {2, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes rec = {22, 3, 3, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

TEST(TlsSelf, ClientRefusesMalformedServerHellos) {
  const Bytes v13 = ext(43, {3, 4});
  Bytes x25519_pub(32, 0);  // a valid point: the public half of a fresh key
  {
    // Only the public half is kept. That is enough, because the cases built with it are refused
    // for another reason before a finished handshake would need the private key.
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, x25519_pub.data(), &n);
    EVP_PKEY_free(k);
  }
  // In a ServerHello the key_share extension holds one entry, group, length and key, without the
  // list length that a ClientHello puts in front.
  auto share = [](uint16_t g, Bytes pub) {
    Bytes d = {uint8_t(g >> 8), uint8_t(g), uint8_t(pub.size() >> 8), uint8_t(pub.size())};
    d.insert(d.end(), pub.begin(), pub.end());
    return ext(51, d);
  };
  // In a HelloRetryRequest the same extension holds just the group the server wants, two bytes and
  // no key.
  auto hrr_group = [](uint16_t g) { return ext(51, {uint8_t(g >> 8), uint8_t(g)}); };
  struct Case {
    const char* name;
    Bytes record;
    std::string error;
    uint8_t alert;
  };
  // Each row breaks one thing and keeps the rest valid, so the text and the alert belong to that
  // fault. The second-retry row sends two records in one call: the first is a legal request for
  // group 0x18, and only the repeat is refused.
  const std::vector<Case> cases = {
      {"no supported_versions", hello_record(false, 0x1301, {}, share(0x1d, x25519_pub)), "peer does not support TLS 1.3",
       alert::kProtocolVersion},
      {"TLS 1.2 selected", hello_record(false, 0x1301, {}, cat({ext(43, {3, 3}), share(0x1d, x25519_pub)})),
       "peer selected a version that was not offered", alert::kIllegalParameter},
      {"suite not offered", hello_record(false, 0x1302, {}, cat({v13, share(0x1d, x25519_pub)})),
       "peer selected a cipher suite that was not offered", alert::kIllegalParameter},
      {"session id never sent", hello_record(false, 0x1301, Bytes(32, 7), cat({v13, share(0x1d, x25519_pub)})),
       "ServerHello echoes a session id that was not sent", alert::kIllegalParameter},
      {"unsolicited extension", hello_record(false, 0x1301, {}, cat({v13, share(0x1d, x25519_pub), ext(16, {0, 3, 2, 'h', '2'})})),
       "ServerHello carries extension 16 that was not offered", alert::kUnsupportedExtension},
      {"duplicate extension", hello_record(false, 0x1301, {}, cat({v13, v13, share(0x1d, x25519_pub)})),
       "duplicate ServerHello extension", alert::kIllegalParameter},
      {"no key share", hello_record(false, 0x1301, {}, v13), "ServerHello has no key_share", alert::kMissingExtension},
      {"group without our share", hello_record(false, 0x1301, {}, cat({v13, share(0x18, Bytes(97, 4))})),
       "peer selected a group without a share of ours", alert::kIllegalParameter},
      {"short x25519 share", hello_record(false, 0x1301, {}, cat({v13, share(0x1d, Bytes(31, 9))})),
       "peer key share: x25519 share is not 32 bytes", alert::kIllegalParameter},
      {"P-256 point off the curve", hello_record(false, 0x1301, {}, cat({v13, share(0x17, cat({{4}, Bytes(64, 1)}))})),
       "peer key share: EC share is not a point on the curve", alert::kIllegalParameter},
      {"trailing bytes", hello_record(false, 0x1301, {}, cat({v13, share(0x1d, x25519_pub)}), {0}), "malformed ServerHello",
       alert::kDecodeError},
      {"retry for a group already shared", hello_record(true, 0x1301, {}, cat({v13, hrr_group(0x1d)})),
       "HelloRetryRequest selects a group that already has a share", alert::kIllegalParameter},
      {"retry for a group not offered", hello_record(true, 0x1301, {}, cat({v13, hrr_group(0x19)})),
       "HelloRetryRequest selects a group that was not offered", alert::kIllegalParameter},
      {"retry that changes nothing", hello_record(true, 0x1301, {}, v13), "HelloRetryRequest would change nothing",
       alert::kIllegalParameter},
      {"second retry", cat({hello_record(true, 0x1301, {}, cat({v13, hrr_group(0x18)})), hello_record(true, 0x1301, {}, cat({v13, hrr_group(0x18)}))}),
       "second HelloRetryRequest", alert::kUnexpectedMessage},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = client_config();
    // With one suite offered, 0x1302 in the third row is known to the engine but was not offered.
    c.cipher_suites = {0x1301};
    // The hello sent with these groups carries shares for X25519 and P-256 and none for P-384. The
    // table depends on it: the P-256 row gets as far as the curve check, while 0x18 fails as a
    // group without a share and is a valid target for a retry.
    c.groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
    auto conn = std::move(*Connection::create(c));
    ASSERT_TRUE(conn->start());
    (void)conn->take_output();
    auto r = conn->receive(k.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, k.error);
    EXPECT_EQ(conn->failure_alert(), k.alert);
    // The first ClientHello was taken out before the record was fed in. The second-retry case
    // still puts another ClientHello in front of the alert, so only the tail of the output is
    // compared.
    const Bytes out = conn->take_output();
    // Guards the subtraction below, which would step before the buffer if nothing had been sent.
    ASSERT_GE(out.size(), 7u);
    // Five bytes of record header and two of alert. It is unprotected because the client refused
    // the message from which the handshake keys would have come.
    EXPECT_EQ(Bytes(out.end() - 7, out.end()), Bytes({21, 3, 3, 0, 2, 2, k.alert})) << "a plain fatal alert goes out";
  }

  // A retry with a cookie: the second ClientHello echoes it and shares only the asked group.
  Config c = client_config();
  c.groups = {group::kX25519, group::kSecp256r1, group::kSecp384r1};
  auto conn = std::move(*Connection::create(c));
  ASSERT_TRUE(conn->start());
  const Bytes first = conn->take_output();
  const Bytes cookie = {'c', 'o', 'o', 'k', 'i', 'e'};
  // The cookie extension has a two-byte length of its own around the six letters, so its data is 8
  // bytes long.
  ASSERT_TRUE(conn->receive(hello_record(true, 0x1301, {}, cat({v13, hrr_group(0x18), ext(44, cat({{0, 6}, cookie}))}))));
  const Bytes second = conn->take_output();
  // Extension number 44, data length 8, cookie length 6 and then the letters, exactly as the
  // server sent them.
  const Bytes want_cookie = cat({{0, 44, 0, 8, 0, 6}, cookie});
  EXPECT_NE(std::search(second.begin(), second.end(), want_cookie.begin(), want_cookie.end()), second.end());
  // The first hello must not contain the cookie, otherwise finding it in the second would prove
  // nothing.
  EXPECT_EQ(std::search(first.begin(), first.end(), want_cookie.begin(), want_cookie.end()), first.end());
  const Bytes p384_share_head = {0, 51};
  const auto at = std::search(second.begin(), second.end(), p384_share_head.begin(), p384_share_head.end());
  ASSERT_NE(at, second.end());
  // key_share: extension length 103, list length 101: one entry, secp384r1 with its 97-byte point.
  EXPECT_EQ(Bytes(at, at + 8), Bytes({0, 51, 0, 103, 0, 101, 0, 0x18}));
}

// SNI: a host name is sent and seen by the server; an IP literal sends none.
TEST(TlsSelf, ServerNameIndication) {
  const TestCert cert = make_cert(KeyKind::P256);
  // The second value is what the server must see. IPv4, IPv6 and bracketed IPv6 literals all
  // arrive as an empty name, the same as no name at all, and the handshake completes in each case.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"vorna", "vorna"}, {"peer.example", "peer.example"}, {"127.0.0.1", ""}, {"::1", ""}, {"[::1]", ""}, {"", ""}}) {
    Config c = client_config(cert.der);
    c.server_name = name;
    Duo d = run(c, server_config(cert));
    ASSERT_TRUE(d.server->handshake_complete()) << name;
    EXPECT_EQ(d.server->info().server_name, want) << name;
  }
}

// ------------------------------------------------------------------ QUIC face

struct QuicRun {
  std::unique_ptr<QuicTls> client, server;
  // The events of the whole run are kept, since the secrets and levels are checked after the
  // handshake has ended.
  std::vector<HandshakeEvent> client_events, server_events;
  Result<void> rc, rs;
};

void deliver(QuicTls& to, const std::vector<HandshakeEvent>& events, Result<void>& r) {
  // Events other than Data are meant for the local side and are skipped. Once r holds an error
  // nothing more is delivered, so the first error is the one that stays.
  for (const auto& e : events)
    if (e.kind == HandshakeEvent::Kind::Data && r) r = to.provide_data(e.level, e.data);
}

QuicRun quic_run(Config c, Config s) {
  QuicRun q;
  q.client = std::move(*QuicTls::create(std::move(c)));
  q.server = std::move(*QuicTls::create(std::move(s)));
  q.rc = q.client->start();
  for (int i = 0; i < 16; ++i) {
    // Both lists are taken before either is delivered, so an answer produced in this round travels
    // in the next one. The loop ends when neither side has an event left.
    auto ce = q.client->take_events();
    auto se = q.server->take_events();
    if (ce.empty() && se.empty()) break;
    deliver(*q.server, ce, q.rs);
    deliver(*q.client, se, q.rc);
    // The events are moved into the record only after deliver has read them; moved earlier, their
    // data would be gone before delivery.
    for (auto& e : ce) q.client_events.push_back(std::move(e));
    for (auto& e : se) q.server_events.push_back(std::move(e));
  }
  return q;
}

// Returns the first match or null. The pointer goes into the vector and is valid only while that
// vector is unchanged.
const HandshakeEvent* find_event(const std::vector<HandshakeEvent>& ev, HandshakeEvent::Kind k, Level l) {
  for (const auto& e : ev)
    if (e.kind == k && e.level == l) return &e;
  return nullptr;
}

Config quic_client(const Bytes& server_der) {
  Config c = client_config(server_der);
  c.quic = true;
  c.alpn = {"vorna/1"};
  // The two sides use parameters of different content and length, so a side that returned its own
  // instead of the peer's would be noticed.
  c.quic_transport_parameters = {0x01, 0x02, 0x03};
  return c;
}
Config quic_server(const TestCert& cert) {
  Config s = server_config(cert);
  s.quic = true;
  // Validation refuses a QUIC configuration without an application protocol.
  s.alpn = {"vorna/1"};
  s.quic_transport_parameters = {0x0a, 0x0b};
  return s;
}

TEST(TlsQuic, SecretsPerLevelAndTransportParameters) {
  const TestCert cert = make_cert(KeyKind::P256);
  HookScheme ck, sk;
  for (const auto& [suite_id, grp] : std::vector<std::pair<uint16_t, uint16_t>>{
           {suite::kAes128GcmSha256, group::kX25519MlKem768}, {suite::kAes256GcmSha384, group::kX25519},
           {suite::kChacha20Poly1305Sha256, group::kSecp384r1}, {suite::kAes128GcmSha256, 0}}) {
    SCOPED_TRACE(suite_name(suite_id));
    Config c = quic_client(sk.cert.der);
    // Comes after quic_client because it replaces the verifier and signer set there; the QUIC
    // fields are left as they are.
    ck.apply(c, sk.cert.der);
    c.cipher_suites = {suite_id};
    Config s = quic_server(sk.cert);
    sk.apply(s, ck.cert.der);
    s.require_client_certificate = true;
    // Group 0: the client shares x25519 and P-256, the server takes P-384 only: a retry.
    c.groups = grp ? std::vector<uint16_t>{grp} : std::vector<uint16_t>{group::kX25519, group::kSecp256r1, group::kSecp384r1};
    // The client lists P-384 but sends no share for it, so this server has to ask for one and
    // hello_retry becomes true.
    if (!grp) s.groups = {group::kSecp384r1};
    const uint16_t want_group = grp ? grp : group::kSecp384r1;
    QuicRun q = quic_run(c, s);
    ASSERT_TRUE(q.rc) << q.rc.error().text;
    ASSERT_TRUE(q.rs) << q.rs.error().text;
    ASSERT_TRUE(q.client->handshake_complete() && q.server->handshake_complete());
    EXPECT_EQ(q.client->info().group, want_group);
    EXPECT_EQ(q.client->info().hello_retry, grp == 0);
    EXPECT_EQ(q.client->info().alpn, "vorna/1");
    EXPECT_EQ(q.server->peer_transport_parameters(), Bytes({0x01, 0x02, 0x03}));
    EXPECT_EQ(q.client->peer_transport_parameters(), Bytes({0x0a, 0x0b}));
    for (Level l : {Level::Handshake, Level::Application}) {
      const auto* cw = find_event(q.client_events, HandshakeEvent::Kind::WriteSecret, l);
      const auto* cr = find_event(q.client_events, HandshakeEvent::Kind::ReadSecret, l);
      const auto* sw = find_event(q.server_events, HandshakeEvent::Kind::WriteSecret, l);
      const auto* sr = find_event(q.server_events, HandshakeEvent::Kind::ReadSecret, l);
      ASSERT_TRUE(cw && cr && sw && sr) << int(l);
      // A traffic secret is as long as the hash of its suite: 32 bytes with SHA-256 and 48 with
      // SHA-384.
      EXPECT_TRUE(cw->secret.size() == suite_hash_length(suite_id) && cw->cipher_suite == suite_id);
      // What one side writes with, the other reads with, so the secrets are compared crosswise.
      // The two directions must differ from each other, which the last of the three checks makes
      // sure of.
      EXPECT_EQ(Bytes(cw->secret.span().begin(), cw->secret.span().end()), Bytes(sr->secret.span().begin(), sr->secret.span().end()));
      EXPECT_EQ(Bytes(sw->secret.span().begin(), sw->secret.span().end()), Bytes(cr->secret.span().begin(), cr->secret.span().end()));
      EXPECT_NE(Bytes(cw->secret.span().begin(), cw->secret.span().end()), Bytes(sw->secret.span().begin(), sw->secret.span().end()));
    }
    // Handshake bytes go at the right levels: the ClientHello (with an empty session id) and
    // ServerHello at Initial, the rest at Handshake; nothing at Application.
    const auto* ch = find_event(q.client_events, HandshakeEvent::Kind::Data, Level::Initial);
    ASSERT_TRUE(ch);
    // Handshake type 1 is a ClientHello. The event data starts at the message itself, with no
    // record header in front.
    EXPECT_EQ(ch->data[0], 1);
    // 4 bytes of message header, 2 of version and 32 of random put the session id's length at
    // offset 38.
    EXPECT_EQ(ch->data[4 + 2 + 32], 0) << "legacy_session_id is empty in QUIC";
    EXPECT_FALSE(find_event(q.client_events, HandshakeEvent::Kind::Data, Level::Application));
    EXPECT_FALSE(find_event(q.server_events, HandshakeEvent::Kind::Data, Level::Application));
    // The Done event is filed under the Application level, so a search at another level would not
    // find it here.
    EXPECT_TRUE(find_event(q.client_events, HandshakeEvent::Kind::Done, Level::Application));
    EXPECT_TRUE(find_event(q.server_events, HandshakeEvent::Kind::Done, Level::Application));
    EXPECT_EQ(*q.client->export_keying_material(kLabel, {}, 32), *q.server->export_keying_material(kLabel, {}, 32));
  }
}

TEST(TlsQuic, RefusalsOfTheQuicFace) {
  const TestCert cert = make_cert(KeyKind::P256);
  // A KeyUpdate message has no place in QUIC.
  {
    QuicRun q = quic_run(quic_client(cert.der), quic_server(cert));
    ASSERT_TRUE(q.client->handshake_complete());
    // Type 24, a three-byte length of 1 and the request byte 0: a well-formed KeyUpdate, so the
    // refusal is about the message itself and not its shape.
    const uint8_t key_update[] = {24, 0, 0, 1, 0};
    // The handshake is complete by now, so Application is the level at which the server expects
    // data and the level check does not step in first.
    auto r = q.server->provide_data(Level::Application, key_update);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "KeyUpdate is not allowed in QUIC");
    EXPECT_EQ(q.server->alert(), alert::kUnexpectedMessage);
  }
  // Data at a level other than the expected one.
  {
    auto server = std::move(*QuicTls::create(quic_server(cert)));
    const uint8_t junk[] = {1, 0, 0, 0};
    // A new server waits for the ClientHello at Initial. The error names the level and not the
    // content of the message.
    auto r = server->provide_data(Level::Handshake, junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "handshake data at the wrong encryption level");
  }
  // A TLS-over-TCP peer (no transport parameters) is refused by a QUIC server.
  {
    auto tcp_client = std::move(*Connection::create(client_config(cert.der)));
    ASSERT_TRUE(tcp_client->start());
    Bytes records = tcp_client->take_output();
    auto server = std::move(*QuicTls::create(quic_server(cert)));
    // QUIC carries bare handshake messages, so the five-byte record header in front of the
    // ClientHello has to be skipped.
    auto r = server->provide_data(Level::Initial, std::span(records).subspan(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "peer sent no QUIC transport parameters");
    EXPECT_EQ(server->alert(), alert::kMissingExtension);
  }
  // Exporter before completion.
  {
    auto client = std::move(*QuicTls::create(quic_client(cert.der)));
    ASSERT_TRUE(client->start());
    // The client has sent its hello and received nothing, so there are no shared secrets to export
    // from. The call must fail and not return bytes.
    EXPECT_FALSE(client->export_keying_material(kLabel, {}, 32));
  }
}

// Records opened straight into the caller's buffer: every whole record that fits, up to a
// KeyUpdate (the caller looks at it first) and on under the new key to close_notify; a record
// larger than the room left is left for the buffered road; a tampered record fails after the
// bytes of the good ones before it, stays failed, and leaves none of its bytes in the buffer.
TEST(TlsSelf, DirectReadsOpenWholeRecordsIntoTheCallersBuffer) {
  const TestCert cert = make_cert(KeyKind::P256);
  auto bytes = [](size_t n, uint8_t seed) {
    Bytes b(n);
    // i * 131 repeats every 256 bytes, and the i >> 9 term shifts the pattern by one every 512.
    // Data from a wrong offset, for example one record later, therefore does not compare equal.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + seed + (i >> 9));
    return b;
  };
  // 32868 bytes make records of 16384, 16384 and 100 bytes; the 5000 bytes of b fit into one.
  const Bytes a = bytes(2 * 16384 + 100, 1), b = bytes(5000, 2);
  struct Case {
    const char* name;
    size_t room;       // the caller's buffer
    bool tamper;       // flip a byte of the second record
  };
  for (const Case& c : {Case{"all fit", a.size() + b.size() + 64, false}, Case{"first record too large", 1000, false},
                        Case{"tampered second record", a.size() + b.size(), true}}) {
    SCOPED_TRACE(c.name);
    Duo d = run(client_config(cert.der), server_config(cert));
    ASSERT_TRUE(d.client->handshake_complete() && d.server->handshake_complete());
    ReadHalf& rd = d.client->reader();
    // Handles what the server sent after the handshake, so that the reads below start with the
    // test's own records and an empty buffer.
    ASSERT_TRUE(rd.poll(true));  // whatever the handshake left
    ASSERT_EQ(rd.buffered(), 0u);
    Bytes wire;
    WriteHalf& wr = d.server->writer();
    ASSERT_TRUE(wr.write(a, wire));  // three records
    // The new key applies to what is written after it, so b and the close_notify are protected
    // differently from a.
    ASSERT_TRUE(wr.update_keys(false, wire));
    ASSERT_TRUE(wr.write(b, wire));
    ASSERT_TRUE(wr.send_alert(alert::kCloseNotify, wire));
    // The first record takes 5 bytes of header, 16384 of data and 17 for the inner type byte and
    // the tag, 16406 in all. Another 5 for the next header and 100 more give offset 16511, within
    // the second record's encrypted data.
    if (c.tamper) wire[5 + 16384 + 17 + 5 + 100] ^= 0x10;  // inside the second record's body
    // Two uneven socket reads straight into the receive buffer.
    const size_t cut = 20000;
    // The first 20000 bytes end inside the second record, which runs from 16406 to 32811, so the
    // reader has to join a record from two pieces.
    auto space = rd.input_space(cut);
    ASSERT_GE(space.size(), cut);
    std::copy_n(wire.begin(), cut, space.begin());
    // The bytes must be in place before they are committed, because only committed bytes count as
    // input. The space is then requested again, and the earlier span is not used for the second
    // piece.
    rd.commit_input(cut);
    space = rd.input_space(wire.size() - cut);
    std::copy(wire.begin() + ptrdiff_t(cut), wire.end(), space.begin());
    rd.commit_input(wire.size() - cut);

    // The 0xAA filling makes untouched bytes different from zeroed ones, which the tamper case
    // relies on.
    Bytes out(c.room, 0xAA);
    auto first = rd.read_direct(out);
    ASSERT_TRUE(first) << first.error().text;
    if (c.room == 1000) {
      // A result of 0 is not an error or an end of stream here: the first record holds 16384 bytes
      // and the buffer 1000.
      EXPECT_EQ(*first, 0u);  // nothing fits: the buffered road takes it
      // poll opens the record into the reader's own buffer, and read then hands out as much as the
      // caller has room for.
      auto st = rd.poll();
      ASSERT_TRUE(st);
      EXPECT_EQ(*st, ReadHalf::Status::Data);
      EXPECT_EQ(rd.read(out), 1000u);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), a.begin()));
      continue;
    }
    // The untampered call stops at the KeyUpdate after the three records of a, 32868 bytes,
    // although b would fit. The tampered one returns the 16384 good bytes first and keeps the
    // error for the next call, so the data is not lost with it.
    ASSERT_EQ(*first, c.tamper ? 16384u : a.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + ptrdiff_t(*first), out.begin()));
    if (c.tamper) {
      auto bad = rd.read_direct(std::span<uint8_t>(out).subspan(*first));
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().text, "record does not decrypt (bad_record_mac)");
      EXPECT_EQ(rd.failure_alert(), alert::kBadRecordMac);
      // The place of the second record must read as zeros, neither the 0xAA filling nor decrypted
      // data that failed its check.
      EXPECT_TRUE(std::all_of(out.begin() + 16384, out.begin() + 2 * 16384, [](uint8_t v) { return v == 0; }));
      EXPECT_FALSE(rd.poll());  // sticky
      continue;
    }
    // The KeyUpdate has already been taken in by the first call, so the new key is in use before
    // any byte of b is opened.
    EXPECT_EQ(rd.key_generation(), 1u);
    EXPECT_FALSE(rd.closed());
    auto second = rd.read_direct(std::span<uint8_t>(out).subspan(*first));
    ASSERT_TRUE(second) << second.error().text;
    ASSERT_EQ(*second, b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + ptrdiff_t(*first)));
    // The close_notify behind b is handled in the same call that returns b's bytes. A caller has
    // to use those bytes before acting on closed().
    EXPECT_TRUE(rd.closed());
    EXPECT_EQ(rd.buffered(), 0u);
  }
}

}  // namespace
}  // namespace vorna::transport::tls
