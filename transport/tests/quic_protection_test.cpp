// QUIC packet protection against the sample packets of RFC 9001, Appendix A: the Initial
// secrets and keys of a client's connection ID, header-protection masks (AES and ChaCha20),
// whole packet payloads sealed and opened through the ngtcp2 callbacks, and the key update.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/protection.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::quic_detail {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view s) { return *from_hex(s); }
std::string hex_of(std::span<const uint8_t> b) { return to_hex(b); }

const Bytes kDcid = hex("8394c8f03e515708");

TEST(QuicProtection, InitialSecretsAndKeysOfTheSampleConnectionId) {
  auto s = initial_secrets(kDcid);
  ASSERT_TRUE(s);
  EXPECT_EQ(hex_of(s->client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(hex_of(s->server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");

  struct Case {
    const char* side;
    const crypto::SecretBytes* secret;
    const char *key, *iv, *hp;
  } cases[] = {
      {"client", &s->client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {"server", &s->server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    auto k = derive_packet_keys(tls::suite::kAes128GcmSha256, *c.secret);
    ASSERT_TRUE(k);
    EXPECT_EQ(hex_of(k->key), c.key);
    EXPECT_EQ(hex_of(k->iv), c.iv);
    EXPECT_EQ(hex_of(k->hp), c.hp);
  }
}

// The mask the header-protection callback makes for a sample.
std::string mask_of(uint16_t suite, std::span<const uint8_t> hp_key, std::span<const uint8_t> sample) {
  const SuiteCrypto* s = suite_crypto(suite);
  ngtcp2_crypto_cipher cipher{const_cast<SuiteCrypto*>(s)};
  ngtcp2_crypto_cipher_ctx ctx{new_hp_context(*s, hp_key)};
  uint8_t mask[kHpSampleLength] = {};
  const int rv = header_protection_mask(mask, &cipher, &ctx, sample.data());
  delete_cipher_context(nullptr, &ctx, nullptr);
  if (rv != 0) return "failed";
  return hex_of(std::span<const uint8_t>(mask, NGTCP2_HP_MASKLEN));
}

TEST(QuicProtection, HeaderProtectionMasksOfTheSamples) {
  struct Case {
    const char* name;
    uint16_t suite;
    const char *hp, *sample, *mask;
  } cases[] = {
      {"client initial", tls::suite::kAes128GcmSha256, "9f50449e04a0e810283a1e9933adedd2",
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server initial", tls::suite::kAes128GcmSha256, "c206b8d9b9f0f37644430b490eeaa314",
       "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
      {"chacha20 short header", tls::suite::kChacha20Poly1305Sha256,
       "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4", "5e5cd55c41f69080575d7999c25a5bfb",
       "aefefe7d03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_of(c.suite, hex(c.hp), hex(c.sample)), c.mask);
  }
}

struct Sealed {
  int rv = -1;
  Bytes out;
};

// One payload through the encrypt (seal) or decrypt (open) callback with a fresh context.
Sealed crypt(bool encrypt, uint16_t suite, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
             std::span<const uint8_t> aad, std::span<const uint8_t> in) {
  const SuiteCrypto* s = suite_crypto(suite);
  const ngtcp2_crypto_aead aead = aead_of(*s);
  ngtcp2_crypto_aead_ctx ctx{new_aead_context(*s, key, encrypt)};
  Sealed r;
  if (encrypt) {
    r.out.resize(in.size() + kAeadTagLength);
    r.rv = encrypt_packet(r.out.data(), &aead, &ctx, in.data(), in.size(), nonce.data(), nonce.size(), aad.data(),
                          aad.size());
  } else {
    r.out.resize(in.size() > kAeadTagLength ? in.size() - kAeadTagLength : 0);
    r.rv = decrypt_packet(r.out.data(), &aead, &ctx, in.data(), in.size(), nonce.data(), nonce.size(), aad.data(),
                          aad.size());
  }
  delete_aead_context(nullptr, &ctx, nullptr);
  return r;
}

Sealed seal(uint16_t suite, std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> plaintext) {
  return crypt(true, suite, key, nonce, aad, plaintext);
}

Sealed open(uint16_t suite, std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> ciphertext) {
  return crypt(false, suite, key, nonce, aad, ciphertext);
}

TEST(QuicProtection, PayloadsOfTheSamplePacketsSealAndOpen) {
  auto server = initial_secrets(kDcid)->server;
  auto skeys = *derive_packet_keys(tls::suite::kAes128GcmSha256, server);
  const Bytes chacha_secret = hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  auto ckeys = *derive_packet_keys(tls::suite::kChacha20Poly1305Sha256, chacha_secret);
  EXPECT_EQ(hex_of(ckeys.key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(hex_of(ckeys.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(hex_of(ckeys.hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");

  struct Case {
    const char* name;
    uint16_t suite;
    const PacketKeys* keys;
    uint64_t pn;
    const char *header, *payload, *sealed;
  } cases[] = {
      // Appendix A.3: the server's Initial, packet number 1.
      {"server initial", tls::suite::kAes128GcmSha256, &skeys, 1, "c1000000010008f067a5502a4262b50040750001",
       "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00"
       "330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304",
       "5a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684d"
       "f3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
       "2158407dd074ee"},
      // Appendix A.5: a ChaCha20-Poly1305 short header packet, packet number 654360564.
      {"chacha20 short header", tls::suite::kChacha20Poly1305Sha256, &ckeys, 654360564, "4200bff4", "01",
       "655e5cd55c41f69080575d7999c25a5bfb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes nonce(c.keys->iv.span().begin(), c.keys->iv.span().end());
    for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= uint8_t(c.pn >> (8 * i));
    const Bytes aad = hex(c.header), plain = hex(c.payload), sealed = hex(c.sealed);
    auto s = seal(c.suite, c.keys->key, nonce, aad, plain);
    ASSERT_EQ(s.rv, 0);
    EXPECT_EQ(hex_of(s.out), c.sealed);
    auto o = open(c.suite, c.keys->key, nonce, aad, sealed);
    ASSERT_EQ(o.rv, 0);
    EXPECT_EQ(o.out, plain);
    // Any flipped bit of ciphertext, tag or header is refused as a decryption failure.
    for (size_t at : {size_t(0), sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[at] ^= 0x01;
      EXPECT_EQ(open(c.suite, c.keys->key, nonce, aad, bad).rv, NGTCP2_ERR_DECRYPT) << at;
    }
    Bytes bad_aad = aad;
    bad_aad[0] ^= 0x80;
    EXPECT_EQ(open(c.suite, c.keys->key, nonce, bad_aad, sealed).rv, NGTCP2_ERR_DECRYPT);
  }
}

TEST(QuicProtection, KeyUpdateDerivesTheNextSecretBothWays) {
  const uint16_t suite = tls::suite::kChacha20Poly1305Sha256;
  const Bytes secret = hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  auto next = next_traffic_secret(suite, secret);
  ASSERT_TRUE(next);
  EXPECT_EQ(hex_of(*next), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // The callback gives both directions the next generation: keys that open what the
  // next secret's keys seal.
  Bytes rx_secret(32), tx_secret(32), rx_iv(12), tx_iv(12);
  ngtcp2_crypto_aead_ctx rx_ctx{}, tx_ctx{};
  ASSERT_EQ(update_traffic_keys(suite, rx_secret.data(), tx_secret.data(), &rx_ctx, rx_iv.data(), &tx_ctx,
                                tx_iv.data(), secret.data(), secret.data(), secret.size()),
            0);
  EXPECT_EQ(hex_of(rx_secret), hex_of(*next));
  EXPECT_EQ(hex_of(tx_secret), hex_of(*next));
  auto keys = *derive_packet_keys(suite, *next);
  EXPECT_EQ(rx_iv, Bytes(keys.iv.span().begin(), keys.iv.span().end()));
  const Bytes aad = hex("4200bff4"), plain = hex("0102030405");
  const SuiteCrypto* s = suite_crypto(suite);
  const ngtcp2_crypto_aead aead = aead_of(*s);
  Bytes sealed(plain.size() + kAeadTagLength), opened(plain.size());
  ASSERT_EQ(encrypt_packet(sealed.data(), &aead, &tx_ctx, plain.data(), plain.size(), tx_iv.data(), 12, aad.data(),
                           aad.size()),
            0);
  EXPECT_EQ(sealed, seal(suite, keys.key, tx_iv, aad, plain).out);
  ASSERT_EQ(decrypt_packet(opened.data(), &aead, &rx_ctx, sealed.data(), sealed.size(), rx_iv.data(), 12, aad.data(),
                           aad.size()),
            0);
  EXPECT_EQ(opened, plain);
  delete_aead_context(nullptr, &rx_ctx, nullptr);
  delete_aead_context(nullptr, &tx_ctx, nullptr);
}


// Packets laid out and protected the way the library does it: the header (the AAD, ending in
// the packet number) then the payload sealed in place, then the header masked from a sample
// of the ciphertext four bytes past the start of the packet number.
struct PacketPlan {
  bool long_header;
  size_t pnlen;  // 1 to 4
  size_t payload;
  int key;       // index into the keys of the batch test
};

struct Keys {
  uint16_t suite;
  ngtcp2_crypto_aead aead;
  ngtcp2_crypto_aead_ctx aead_ctx;
  ngtcp2_crypto_cipher hp;
  ngtcp2_crypto_cipher_ctx hp_ctx;
};

Keys make_keys(uint16_t suite, uint8_t seed) {
  const SuiteCrypto* s = suite_crypto(suite);
  const Bytes key(s->key_length, seed), hp(s->key_length, uint8_t(seed + 1));
  return Keys{suite, aead_of(*s), {new_aead_context(*s, key, true)}, {const_cast<SuiteCrypto*>(s)},
              {new_hp_context(*s, hp)}};
}

void free_keys(Keys& k) {
  delete_aead_context(nullptr, &k.aead_ctx, nullptr);
  delete_cipher_context(nullptr, &k.hp_ctx, nullptr);
}

// Writes and protects one packet at buf[at]; returns its end. The nonce buffer is reused from
// packet to packet, as the library does.
size_t protect(Bytes& buf, size_t at, const PacketPlan& p, uint32_t pn, Keys& k, uint8_t (&nonce)[12]) {
  const size_t hdr = (p.long_header ? 20 : 9) + p.pnlen;
  uint8_t* h = buf.data() + at;
  h[0] = uint8_t((p.long_header ? 0xc0 : 0x40) | (p.pnlen - 1));
  for (size_t i = 1; i < hdr; ++i) h[i] = uint8_t(i * 7 + pn);
  uint8_t* payload = h + hdr;
  for (size_t i = 0; i < p.payload; ++i) payload[i] = uint8_t(i + pn);
  for (size_t i = 0; i < 12; ++i) nonce[i] = uint8_t(pn * 13 + i);
  EXPECT_EQ(encrypt_packet(payload, &k.aead, &k.aead_ctx, payload, p.payload, nonce, 12, h, hdr), 0);
  uint8_t mask[kHpSampleLength];
  const size_t pn_offset = hdr - p.pnlen;
  EXPECT_EQ(header_protection_mask(mask, &k.hp, &k.hp_ctx, h + pn_offset + 4), 0);
  h[0] = uint8_t(h[0] ^ (mask[0] & (p.long_header ? 0x0f : 0x1f)));
  for (size_t i = 0; i < p.pnlen; ++i) h[pn_offset + i] = uint8_t(h[pn_offset + i] ^ mask[1 + i]);
  std::memset(nonce, 0xee, sizeof nonce);
  return at + hdr + p.payload + kAeadTagLength;
}

TEST(QuicSealBatch, PacketsSealedTogetherMatchPacketsSealedOneByOne) {
  // Every header form and packet-number length, both suites, packets of two keys back to back
  // in one buffer, as one run of writes lays them out.
  const std::vector<PacketPlan> plans = {
      {false, 1, 1200, 0}, {false, 2, 1300, 0}, {false, 3, 40, 1}, {false, 4, 1400, 0},
      {true, 2, 600, 1},   {true, 4, 30, 0},    {false, 1, 20, 1}, {false, 4, 1380, 1},
  };
  auto run = [&](bool batched) {
    Keys keys[2] = {make_keys(tls::suite::kAes128GcmSha256, 3), make_keys(tls::suite::kChacha20Poly1305Sha256, 9)};
    Bytes buf(16 * 1024);
    uint8_t nonce[12];
    {
      std::unique_ptr<SealBatch> batch;
      if (batched) batch = std::make_unique<SealBatch>();
      size_t at = 0;
      for (size_t i = 0; i < plans.size(); ++i) at = protect(buf, at, plans[i], uint32_t(i), keys[plans[i].key], nonce);
      if (batched) {
        EXPECT_EQ(batch->pending(), plans.size());
        EXPECT_EQ(batch->seal(), 0);
        EXPECT_EQ(batch->pending(), 0u);
      }
    }
    for (auto& k : keys) free_keys(k);
    return buf;
  };
  const Bytes one_by_one = run(false), together = run(true);
  EXPECT_EQ(hex_of(together), hex_of(one_by_one));
}

TEST(QuicSealBatch, AKeyLetGoOfOrAStraySampleSealsWhatWaitsFirst) {
  // The Initial keys go while a run is written (the client drops them with its first
  // Handshake packet); a mask asked for bytes outside the packet just noted needs real
  // ciphertext. Both must leave the same bytes as sealing one by one.
  const PacketPlan a{true, 2, 900, 0}, b{false, 4, 1000, 0};
  auto run = [&](bool batched) {
    Bytes buf(8 * 1024);
    uint8_t nonce[12];
    std::string stray_mask;
    std::unique_ptr<SealBatch> batch;
    if (batched) batch = std::make_unique<SealBatch>();
    Keys first = make_keys(tls::suite::kAes128GcmSha256, 1);
    size_t at = protect(buf, 0, a, 1, first, nonce);
    at = protect(buf, at, a, 2, first, nonce);
    delete_aead_context(nullptr, &first.aead_ctx, nullptr);
    if (batched) EXPECT_EQ(batch->pending(), 0u);
    delete_cipher_context(nullptr, &first.hp_ctx, nullptr);
    // The next keys may well take the freed contexts' memory.
    Keys second = make_keys(tls::suite::kAes128GcmSha256, 5);
    at = protect(buf, at, b, 3, second, nonce);
    const size_t end = protect(buf, at, b, 4, second, nonce);
    uint8_t mask[kHpSampleLength];
    EXPECT_EQ(header_protection_mask(mask, &second.hp, &second.hp_ctx, buf.data() + 10), 0);
    stray_mask = hex_of(std::span<const uint8_t>(mask, sizeof mask));
    if (batched) {
      EXPECT_EQ(batch->pending(), 0u);
      EXPECT_EQ(batch->seal(), 0);
    }
    free_keys(second);
    buf.resize(end);
    return hex_of(buf) + " " + stray_mask;
  };
  EXPECT_EQ(run(true), run(false));
}

}  // namespace
}  // namespace vorna::transport::quic_detail
