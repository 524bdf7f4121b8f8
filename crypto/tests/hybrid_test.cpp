// The X25519MLKEM768 group: both sides agree on a secret laid out as ML-KEM || X25519, and
// malformed shares are refused.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>

#include "vorna/base/hex.hpp"
#include "vorna/crypto/mlkem768.hpp"
#include "vorna/crypto/x25519mlkem768.hpp"

namespace vorna::crypto::x25519mlkem768 {
namespace {

using Bytes = std::vector<uint8_t>;

// X25519 by libcrypto directly, for checking the secret's second half.
Bytes openssl_x25519(std::span<const uint8_t> priv, std::span<const uint8_t> pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  // X25519 gives 32 bytes. `len` goes into the derive call as the room in the buffer and comes
  // back as the number of bytes written.
  Bytes out(32);
  size_t len = out.size();
  // These are EXPECT and not ASSERT because ASSERT leaves with a bare `return`, which does not
  // compile in a function that returns a value. It also means the three frees below still run
  // after a failed step.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, b), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

TEST(X25519MlKem768, BothSidesAgreeOnTheLaidOutSecret) {
  EXPECT_EQ(kGroupId, 0x11EC);
  auto client = client_keygen();
  ASSERT_TRUE(client) << client.error().text;
  // 1216 is the 1184-byte ML-KEM-768 encapsulation key followed by the 32-byte X25519 public key.
  // The server's 1120 below is the 1088-byte ciphertext plus its own 32-byte public key.
  ASSERT_EQ(client->share.size(), 1216u);
  auto server = server_encapsulate(client->share);
  ASSERT_TRUE(server) << server.error().text;
  ASSERT_EQ(server->share.size(), 1120u);
  auto secret = client_finish(*client, server->share);
  ASSERT_TRUE(secret) << secret.error().text;
  // Two 32-byte secrets side by side. This is an ASSERT because the slices below read bytes 0 to
  // 31 and 32 to 63.
  ASSERT_EQ(secret->size(), 64u);
  EXPECT_EQ(to_hex(*secret), to_hex(server->shared_secret));

  // First half: ML-KEM-768 of the ciphertext; second half: X25519 of the two public keys.
  const auto ct = std::span(server->share).first(mlkem768::kCiphertextSize);
  // Each half is recomputed from the client's private parts without going through client_finish,
  // so two sides that agreed on a wrong layout, such as swapped halves, would still fail here.
  auto k = mlkem768::decaps(client->mlkem_decaps_key, ct);
  ASSERT_TRUE(k);
  EXPECT_EQ(to_hex(secret->span().first(32)), to_hex(*k));
  // The server's X25519 public key is what follows the ciphertext, bytes 1088 to 1119 of its
  // share.
  EXPECT_EQ(to_hex(secret->span().subspan(32)),
            to_hex(openssl_x25519(client->x25519_private, std::span(server->share).subspan(1088))));

  // A second exchange gives fresh shares and secrets.
  auto server2 = server_encapsulate(client->share);
  ASSERT_TRUE(server2);
  // The client share is the same in both calls, so the difference can only come from randomness
  // the server draws for each call.
  EXPECT_NE(server2->share, server->share);
  EXPECT_NE(to_hex(server2->shared_secret), to_hex(server->shared_secret));
}

// An X25519 public key is a little-endian number, so the first byte alone sets the values 0 and 1.
// Both are points of small order: every private key maps them to an all-zero result, which would
// make that half of the secret predictable.
Bytes low_order(uint8_t first) {
  Bytes p(32, 0);
  p[0] = first;
  return p;
}

TEST(X25519MlKem768, ServerRefusesMalformedClientShares) {
  auto client = client_keygen();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    ErrorKind kind;
  };
  // A wrong length is InvalidInput; a right length with bad content is InvalidData. ML-KEM
  // coefficients are packed as 12 bits, low bits first, so 0xFF and a low nibble of 0xF make the
  // first one 4095, above the largest allowed value of 3328. The OR keeps the high nibble of s[1],
  // which belongs to the second coefficient. The X25519 key is the last 32 bytes of the share.
  const Case cases[] = {
      {"empty", [](Bytes& s) { s.clear(); }, ErrorKind::InvalidInput},
      {"one byte short", [](Bytes& s) { s.pop_back(); }, ErrorKind::InvalidInput},
      {"one byte long", [](Bytes& s) { s.push_back(9); }, ErrorKind::InvalidInput},
      {"ML-KEM key only", [](Bytes& s) { s.resize(mlkem768::kEncapsKeySize); }, ErrorKind::InvalidInput},
      {"unreduced ML-KEM coefficient", [](Bytes& s) { s[0] = 0xFF, s[1] |= 0x0F; }, ErrorKind::InvalidData},
      {"X25519 point zero", [](Bytes& s) { std::copy_n(low_order(0).begin(), 32, s.end() - 32); }, ErrorKind::InvalidData},
      {"X25519 point one", [](Bytes& s) { std::copy_n(low_order(1).begin(), 32, s.end() - 32); }, ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    // Every case starts from its own copy of the valid share, so changes do not add up.
    Bytes share = client->share;
    c.change(share);
    auto r = server_encapsulate(share);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
  }
}

TEST(X25519MlKem768, ClientRefusesMalformedServerShares) {
  auto client = client_keygen();
  ASSERT_TRUE(client);
  auto server = server_encapsulate(client->share);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    ErrorKind kind;
  };
  // There is no InvalidData case for the ML-KEM part: a ciphertext of the right length always
  // decapsulates to something. Only the X25519 half can be refused for its content.
  const Case cases[] = {
      {"empty", [](Bytes& s) { s.clear(); }, ErrorKind::InvalidInput},
      {"one byte short", [](Bytes& s) { s.pop_back(); }, ErrorKind::InvalidInput},
      {"a client share's length", [](Bytes& s) { s.resize(kClientShareSize); }, ErrorKind::InvalidInput},
      {"X25519 point zero", [](Bytes& s) { std::copy_n(low_order(0).begin(), 32, s.end() - 32); }, ErrorKind::InvalidData},
      {"X25519 point one", [](Bytes& s) { std::copy_n(low_order(1).begin(), 32, s.end() - 32); }, ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    Bytes share = server->share;
    c.change(share);
    auto r = client_finish(*client, share);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
  }
  // A damaged ciphertext is not an error (implicit rejection), but the secrets then differ.
  Bytes damaged = server->share;
  // Byte 10 lies in the ciphertext, the first 1088 bytes, so only the ML-KEM half of the secret
  // may change; the X25519 half must stay equal.
  damaged[10] ^= 1;
  auto s = client_finish(*client, damaged);
  ASSERT_TRUE(s);
  EXPECT_NE(to_hex(s->span().first(32)), to_hex(server->shared_secret.span().first(32)));
  EXPECT_EQ(to_hex(s->span().subspan(32)), to_hex(server->shared_secret.span().subspan(32)));
}

}  // namespace
}  // namespace vorna::crypto::x25519mlkem768
