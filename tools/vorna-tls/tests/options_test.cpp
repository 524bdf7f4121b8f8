// The command line and the pin check of vorna-tls.
#include <gtest/gtest.h>

#include <chrono>

#include <openssl/evp.h>

#include "vorna/base/hex.hpp"
#include "vorna/tlstool/options.hpp"
#include "vorna/tlstool/session.hpp"

namespace vorna::tlstool {
namespace {

namespace tls = transport::tls;

// Takes the vector by value so a test can pass a braced list. The views point at literals or at a
// test's own strings, which have to live until the call returns.
Result<Options> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(ToolOptions, ReadsEveryOption) {
  // Uppercase on purpose: the check on o->pin below expects 64 lowercase letters back.
  const std::string pin(64, 'A');
  // Each list mixes spellings: a short name, a full TLS name and a hex number. They resolve to
  // numbers in the order given, so chacha20 first means 0x1303 first. The address has brackets
  // because an IPv6 host contains colons itself; the parsed host comes back without them.
  auto o = parse({"client", "--connect", "[::1]:4433", "--suites", "chacha20,TLS_AES_128_GCM_SHA256,0x1302", "--groups",
                  "X25519MLKEM768,P-256,secp384r1", "--alpn", "vorna/1,h2", "--sni", "vorna", "--hybrid", "--pin", pin, "--export-label", "EXPORTER-x", "--stdio"});
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_EQ(o->role, tls::Role::Client);
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 4433);
  EXPECT_EQ(o->suites, (std::vector<uint16_t>{0x1303, 0x1301, 0x1302}));
  EXPECT_EQ(o->groups, (std::vector<uint16_t>{0x11EC, 0x0017, 0x0018}));
  EXPECT_EQ(o->alpn, (std::vector<std::string>{"vorna/1", "h2"}));
  EXPECT_EQ(o->sni, "vorna");
  EXPECT_TRUE(o->hybrid);
  EXPECT_EQ(o->pin, std::string(64, 'a')) << "pins are compared in lowercase";
  EXPECT_EQ(o->export_label, "EXPORTER-x");
  EXPECT_TRUE(o->stdio);

  auto s = parse({"server", "--require-client-cert", "--server-preference", "--cert", "c.pem", "--key", "k.pem",
                  "--handshake-ms", "2500"});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->handshake_limit, std::chrono::milliseconds(2500));
  // Looks at the first result again, which was parsed without --handshake-ms, so the value read
  // for the server has not leaked into the default.
  EXPECT_EQ(o->handshake_limit, std::chrono::milliseconds(10000)) << "the default";
  EXPECT_EQ(s->role, tls::Role::Server);
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 0) << "a server without --listen takes a free loopback port";
  EXPECT_TRUE(s->require_client_cert);
  EXPECT_TRUE(s->server_preference);
  // --help is enough by itself, although an empty command line is refused for its missing mode.
  EXPECT_TRUE(parse({"--help"})->help);
}

TEST(ToolOptions, RefusesBadCommandLines) {
  // One pin is a digit short, the other has the right length but a letter outside hex, so length
  // and alphabet are tested apart. Both strings must outlive the table, whose rows hold views of
  // them.
  const std::string pin63(63, 'a'), pin_g(64, 'g');
  const struct {
    std::vector<std::string_view> args;
    // A part of the expected message, not all of it. In the duplicate row aes128 and 0x1301 are
    // the same suite, so repeats have to be found after names are turned into numbers.
    const char* want;
  } rows[] = {
      {{}, "missing mode"},
      {{"proxy"}, "unknown mode 'proxy'"},
      {{"client"}, "client needs --connect"},
      {{"client", "--connect", "127.0.0.1"}, "has no port"},
      {{"client", "--connect", "127.0.0.1:70000"}, "bad port"},
      {{"server", "--connect", "127.0.0.1:1"}, "--connect does not fit"},
      {{"client", "--connect", "h:1", "--suites", "aes128,rc4"}, "unknown cipher suite 'rc4'"},
      {{"client", "--connect", "h:1", "--suites", "aes128,0x1301"}, "listed twice"},
      {{"client", "--connect", "h:1", "--groups", "x448"}, "unknown group 'x448'"},
      {{"client", "--connect", "h:1", "--groups", "0x12345"}, "unknown group"},
      {{"client", "--connect", "h:1", "--alpn", "a,,b"}, "bad ALPN protocol"},
      {{"client", "--connect", "h:1", "--pin", pin63}, "64 hex digits"},
      {{"client", "--connect", "h:1", "--pin", pin_g}, "64 hex digits"},
      {{"client", "--connect", "h:1", "--cert", "c.pem"}, "go together"},
      {{"server", "--hybrid", "--cert", "c", "--key", "k"}, "--hybrid uses a fresh"},
      {{"client", "--connect", "h:1", "--require-client-cert"}, "server option"},
      {{"server", "--sni", "x"}, "client option"},
      {{"client", "--connect", "h:1", "--alpn"}, "--alpn needs a value"},
      {{"server", "--handshake-ms", "0"}, "--handshake-ms needs a number of milliseconds"},
      {{"server", "--handshake-ms", "2s"}, "--handshake-ms needs a number of milliseconds"},
      {{"server", "--handshake-ms", "3600001"}, "--handshake-ms needs a number of milliseconds"},
      {{"client", "--connect", "h:1", "--verbose"}, "unknown option '--verbose'"},
  };
  for (const auto& row : rows) {
    auto r = parse(row.args);
    // Stops the test here, because a result that holds a value has no error to read in the next
    // lines.
    ASSERT_FALSE(r) << row.want;
    EXPECT_NE(r.error().text.find(row.want), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(ToolPin, AcceptsOnlyThePinnedCertificate) {
  // The bytes are only hashed and compared here, so they need not form a real certificate.
  const std::vector<uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x07};
  uint8_t md[32];
  unsigned n = 0;
  // The expected value is computed directly with OpenSSL, independently of fingerprint_of. SHA-256
  // sets n to 32, which to_hex turns into 64 digits.
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr), 1);
  const std::string fp = to_hex(std::span<const uint8_t>(md, n));
  EXPECT_EQ(fingerprint_of(der), fp);

  EXPECT_TRUE(check_pin(der, fp));
  EXPECT_TRUE(check_pin(der, std::nullopt)) << "no pin accepts any certificate";
  std::string other = fp;
  // Changes the last of the 64 digits to another valid hex digit, so the pin stays well formed and
  // differs in a single place.
  other[63] = other[63] == '0' ? '1' : '0';
  auto r = check_pin(der, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "peer certificate fingerprint mismatch (pin failed)");
  std::vector<uint8_t> changed = der;
  // Flips one bit, 0x07 to 0x06, and leaves the length alone.
  changed.back() ^= 1;
  EXPECT_FALSE(check_pin(changed, fp)) << "the pin covers every byte of the DER";
}

TEST(ToolConfig, ServerPinAsksForTheClientCertificate) {
  const std::string pin(64, 'a');
  // A server has to ask for the client's certificate before it can compare it with a pin, so --pin
  // alone turns the request on. A client with a pin does not set it. The argument counts 1, 3, 2
  // and 5 differ, so the number printed on failure names the row.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string_view>, bool>>{
           {{"server"}, false},
           {{"server", "--pin", pin}, true},
           {{"server", "--require-client-cert"}, true},
           {{"client", "--connect", "127.0.0.1:1", "--pin", pin}, false}}) {
    Options o = *parse(args);
    // No row gives --cert or --key, so the identity has to come without key files.
    auto id = load_identity(o);
    ASSERT_TRUE(id) << id.error().text;
    auto cfg = make_config(o, *id);
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->require_client_certificate, want) << args.size();
  }
}

// What a client chose to send is shown without its controls: no line of the report can be forged.
TEST(ToolReport, ServerNameIsShownClean) {
  tls::SessionInfo info;
  info.cipher_suite = tls::suite::kAes128GcmSha256;
  info.group = tls::group::kX25519;
  // If the newline were kept, the rest of the name would start a report line that looks like the
  // real certificate line.
  info.server_name = "a\nPeer certificate SHA-256: 00\r\x1b[2J\xe2\x80\xae";
  const std::vector<uint8_t> exporter(32, 0xAB);
  const std::string out = format_report(info, exporter, "EXPORTER-x");
  // Just the control and the trailing multi-byte character vanish. The printable [2J stays, since
  // it does nothing without the escape byte before it.
  EXPECT_NE(out.find("\nServer name: aPeer certificate SHA-256: 00[2J\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nPeer certificate"), std::string::npos) << out;
  // info carries no peer certificate, so this is the genuine line about it.
  EXPECT_NE(out.find("\nNo peer certificate\n"), std::string::npos);
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos);
}

TEST(ToolConfig, HybridModeSignsAndAcceptsOnlyTheHybridScheme) {
  Options o = *parse({"server", "--hybrid", "--require-client-cert", "--alpn", "vorna/1"});
  auto id = load_identity(o);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->fingerprint, fingerprint_of(id->cert_der));
  auto cfg = make_config(o, *id);
  ASSERT_TRUE(cfg) << cfg.error().text;
  // The list holds the hybrid scheme alone, so a classical signature is not on offer as a
  // fallback.
  EXPECT_EQ(cfg->signature_schemes, std::vector<uint16_t>{tls::scheme::kHybrid});
  EXPECT_TRUE(cfg->verify_signature);
  EXPECT_TRUE(cfg->require_client_certificate);
  const std::vector<uint16_t> classical = {tls::scheme::kEcdsaSecp256r1Sha256};
  // signer takes the schemes the peer lists and gives nothing when none of them suits the
  // identity.
  EXPECT_FALSE(id->signer(classical)) << "no signer unless the peer lists 0xFE65";
  const std::vector<uint16_t> hybrid = {tls::scheme::kHybrid};
  auto signer = id->signer(hybrid);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->certificate_der, id->cert_der);

  // Classical mode signs with the session certificate's P-256 key.
  Options c = *parse({"client", "--connect", "127.0.0.1:1"});
  auto cid = load_identity(c);
  ASSERT_TRUE(cid) << cid.error().text;
  auto csigner = cid->signer(classical);
  ASSERT_TRUE(csigner);
  EXPECT_EQ(csigner->scheme, tls::scheme::kEcdsaSecp256r1Sha256);
}

}  // namespace
}  // namespace vorna::tlstool
