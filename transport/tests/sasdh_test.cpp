// The SAS X25519 agreement (RFC 7748 vectors, the OpenSSL CLI as the other side, refused peer
// keys) and the SAS keying-material export.
#include <gtest/gtest.h>

#include <algorithm>

#include "cert_fixtures.hpp"
#include "vorna/transport/labels.hpp"
#include "vorna/transport/trust/sasdh.hpp"

namespace vorna::transport {
namespace {

using namespace certtest;

// Runs the X25519 agreement and the SAS keying-material export as a caller would. Key pairs come
// from fixed secrets or are freshly generated, a private key is moved into the agreement, and the
// result is compared as hex with published vectors, with the other side's result or with what the
// openssl tool derives. The agreement wipes the private key it is given, so anything else that
// needs that key has to use it before the move. The export tests hand in a recording lambda, an
// empty exporter and a small connection type to see what is asked of them.
Bytes hex(std::string_view h) { return from_hex(h).value(); }
// The fixed-size span does not check b's length, so h must be 64 hex digits.
SasSecret secret_of(std::string_view h) {
  const Bytes b = hex(h);
  return SasSecret(std::span<const uint8_t, 32>(b.data(), 32));
}
// An empty span also counts as zero, so this shows a wipe only while the key still exposes its
// bytes.
bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// RFC 7748, section 6.1.
TEST(SasX25519, KnownAnswerBothWays) {
  auto alice = sas_x25519_keypair(secret_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = sas_x25519_keypair(secret_of("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto alice_pub = alice->public_key, bob_pub = bob->public_key;
  auto k1 = sas_x25519_agree(std::move(alice->private_key), bob_pub);
  auto k2 = sas_x25519_agree(std::move(bob->private_key), alice_pub);
  ASSERT_TRUE(k1) << k1.error().text;
  ASSERT_TRUE(k2) << k2.error().text;
  EXPECT_EQ(to_hex(k1->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // k1 has just been matched with the vector, so this ties k2 to the same value.
  EXPECT_EQ(to_hex(k2->bytes()), to_hex(k1->bytes()));
  // The private keys were consumed: what the caller held is zeros now.
  EXPECT_TRUE(all_zero(alice->private_key.bytes()));
  EXPECT_TRUE(all_zero(bob->private_key.bytes()));
}

// Fresh key pairs agree with each other and with `openssl pkeyutl -derive` on the same keys.
TEST(SasX25519, FreshPairsAgreeWithOpensslDerive) {
  auto a = sas_x25519_keygen();
  auto b = sas_x25519_keygen();
  ASSERT_TRUE(a && b);
  // Two equal pairs would mean that the generator returns a fixed key, which the agreement checks
  // below could not reveal.
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_NE(to_hex(a->private_key.bytes()), to_hex(b->private_key.bytes()));

  // The same private key and peer key as DER files for the CLI (a test key only).
  ScratchDir dir;
  // Each prefix is followed by the 32 raw key bytes: 16 + 32 = 48 bytes for the private file, 12 +
  // 32 = 44 for the public one.
  const Bytes priv_prefix = hex("302e020100300506032b656e04220420");
  const Bytes pub_prefix = hex("302a300506032b656e032100");
  Bytes a_priv(priv_prefix);
  // This copy has to be made before the agreement below, which leaves zeros in a's private key.
  a_priv.insert(a_priv.end(), a->private_key.bytes().begin(), a->private_key.bytes().end());
  Bytes b_pub(pub_prefix);
  b_pub.insert(b_pub.end(), b->public_key.begin(), b->public_key.end());
  write_file(dir / "a.der", a_priv);
  write_file(dir / "b.der", b_pub);
  // The CLI takes a's side: a's private key with b's public key.
  auto r = run("openssl pkeyutl -derive -keyform DER -inkey " + shell_path(dir / "a.der") +
               " -peerform DER -peerkey " + shell_path(dir / "b.der") + " -out " + shell_path(dir / "s.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes cli = read_file(dir / "s.bin");
  ASSERT_EQ(cli.size(), 32u);

  // The CLI also derives a's public key as ours does.
  r = run("openssl pkey -inform DER -in " + shell_path(dir / "a.der") + " -pubout -outform DER -out " +
          shell_path(dir / "apub.der"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The tool writes the same prefix before the raw key, so the two files can be compared whole.
  Bytes a_pub(pub_prefix);
  a_pub.insert(a_pub.end(), a->public_key.begin(), a->public_key.end());
  EXPECT_EQ(to_hex(read_file(dir / "apub.der")), to_hex(a_pub));

  const auto a_public = a->public_key, b_public = b->public_key;
  auto ka = sas_x25519_agree(std::move(a->private_key), b_public);
  auto kb = sas_x25519_agree(std::move(b->private_key), a_public);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(to_hex(ka->bytes()), to_hex(cli));
  // The CLI worked out a's side alone; b's result matching it shows that both directions meet in
  // one secret.
  EXPECT_EQ(to_hex(kb->bytes()), to_hex(cli));
}

// The first eight keys make X25519 give an all-zero secret whatever the private key is, so both
// sides' contribution would be lost. The last three have the wrong length: 0, 31 and 33 bytes.
// Both groups must end in the same error text.
TEST(SasX25519, RefusedPeerKeys) {
  const std::string_view low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0 with the top bit set
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  std::vector<Bytes> keys;
  for (auto h : low_order) keys.push_back(hex(h));
  keys.push_back({});
  keys.push_back(Bytes(31, 9));
  keys.push_back(Bytes(33, 9));
  for (const auto& peer : keys) {
    // A new pair for each peer key, because the agreement uses up the private key even when it
    // fails.
    auto kp = sas_x25519_keygen();
    ASSERT_TRUE(kp);
    auto r = sas_x25519_agree(std::move(kp->private_key), peer);
    ASSERT_FALSE(r) << to_hex(peer);
    EXPECT_EQ(r.error().text, "sas x25519: agreement failed (bad peer key)") << to_hex(peer);
    EXPECT_TRUE(all_zero(kp->private_key.bytes())) << "the private key is gone after a failure too";
  }
}

// Each row's answer is what the exporter returns. Exactly 32 bytes must come through unchanged, an
// exporter error must keep its text, and another length must be turned into an error that names
// it.
TEST(SasKeyingMaterial, ExportAsksForTheLabelAndChecksTheLength) {
  struct Case {
    const char* name;
    Result<std::vector<uint8_t>> answer;
    std::string error;  // empty: success with the answer's bytes
  };
  const Bytes material(32, 0xC3);
  const Case cases[] = {
      {"32 bytes", material, ""},
      {"exporter error passed on", fail(ErrorKind::Other, "exporter: handshake not finished"),
       "exporter: handshake not finished"},
      {"31 bytes", Bytes(31, 1), "keying material export gave 31 bytes, not 32"},
      {"33 bytes", Bytes(33, 1), "keying material export gave 33 bytes, not 32"},
      {"nothing", Bytes{}, "keying material export gave 0 bytes, not 32"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The context size starts at 99 because the expected value is 0: a start of 0 would pass even
    // if the lambda had not set it.
    size_t context_size = 99, length = 0;
    int calls = 0;
    auto r = export_sas_keying_material([&](std::string_view l, std::span<const uint8_t> ctx, size_t n) {
      ++calls;
      // Copied into a string, since the view need not outlive the call.
      label = l;
      context_size = ctx.size();
      length = n;
      return c.answer;
    });
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(label, labels::kSasExporter) << c.name;
    EXPECT_EQ(context_size, 0u) << c.name;
    EXPECT_EQ(length, 32u) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(to_hex(*r), to_hex(material));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // An exporter with nothing in it has to give a failed result, not a crash.
  EXPECT_FALSE(export_sas_keying_material(KeyingMaterialExporter{}));
}

// Any connection type with the engine's export_keying_material member plugs in directly (the
// engine's own connections are checked against OpenSSL by its tests).
TEST(SasKeyingMaterial, ConnectionForm) {
  struct MinimalConnection {
    Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::span<const uint8_t> ctx,
                                                        size_t n) const {
      // A wrong label or a context that is not empty comes back as an error, so the assertion
      // below prints the reason.
      if (label != labels::kSasExporter || !ctx.empty()) return fail("wrong label or context");
      // The length follows n, so comparing with 32 bytes also checks the length that was
      // requested.
      return std::vector<uint8_t>(n, 0x5A);
    }
  };
  auto r = export_sas_keying_material(MinimalConnection{});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(to_hex(*r), to_hex(Bytes(32, 0x5A)));
}

}  // namespace
}  // namespace vorna::transport
