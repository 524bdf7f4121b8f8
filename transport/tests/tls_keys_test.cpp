// The key schedule against the published trace of RFC 8448 (simple 1-RTT handshake), and the
// record protection against records sealed here with libcrypto directly.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "tls/key_schedule.hpp"
#include "tls/record.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/transport/tls/keys.hpp"

namespace vorna::transport::tls {
namespace {

// Checks the TLS 1.3 key schedule against fixed expected values, then the record layer against
// records sealed straight through libcrypto. hx turns spaced hex into bytes for inputs, while
// squash removes the spaces from expected text so that it can be compared with hex_of output. The
// schedule tests run from secrets to traffic keys and IVs. The record tests use the public HKDF
// functions to build keys for seal_independently, so RecordCipher is judged by records it did not
// make itself. The header test needs no keys at all.
std::vector<uint8_t> hx(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t.push_back(c);
  return *from_hex(t);
}
std::string hex_of(std::span<const uint8_t> b) { return to_hex(b); }
std::string squash(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t.push_back(c);
  return t;
}

TEST(TlsKeySchedule, MatchesRfc8448Trace) {
  const SuiteInfo& s = *find_suite(0x1301);
  KeySchedule ks;
  // The two derive calls take no suite argument, so the suite pointer has to be set before them.
  // The handshake step comes before the application step because the master secret is derived from
  // the handshake secret.
  ks.suite = &s;
  ks.derive_handshake(hx("8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d"),
                      hx("86 0c 06 ed c0 78 58 ee 8e 78 f0 e7 42 8c 58 ed d6 b4 3f 2c a3 e6 e9 5f 02 ed 06 3c f0 e1 ca d8"));
  ks.derive_application(
      hx("96 08 10 2a 0f 1c cc 6d b6 25 0b 7b 7e 41 7b 1a 00 0e aa da 3d aa e4 77 7a 76 86 c9 ff 83 df 13"));
  // The got member is a view into the vectors of ks, not a copy. These cases must therefore be
  // compared before wipe_handshake empties those vectors.
  struct Case {
    const char* name;
    std::span<const uint8_t> got;
    const char* want;
  };
  const Case cases[] = {
      {"handshake secret", ks.handshake_secret, "1d c8 26 e9 36 06 aa 6f dc 0a ad c1 2f 74 1b 01 04 6a a6 b9 9f 69 1e d2 21 a9 f0 ca 04 3f be ac"},
      {"c hs traffic", ks.client_handshake, "b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21"},
      {"s hs traffic", ks.server_handshake, "b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38"},
      {"master secret", ks.master_secret, "18 df 06 84 3d 13 a0 8b f2 a4 49 84 4c 5f 8a 47 80 01 bc 4d 4c 62 79 84 d5 a4 1d a8 d0 40 29 19"},
      {"c ap traffic", ks.client_application, "9e 40 64 6c e7 9a 7f 9d c0 5a f8 88 9b ce 65 52 87 5a fa 0b 06 df 00 87 f7 92 eb b7 c1 75 04 a5"},
      {"s ap traffic", ks.server_application, "a1 1a f9 f0 55 31 f8 56 ad 47 11 6b 45 a9 50 32 82 04 b4 f4 4b fb 6b 3a 4b 4f 1f 3f cb 63 16 43"},
      {"exp master", ks.exporter_master, "fe 22 f8 81 17 6e da 18 eb 8f 44 52 9e 67 92 c5 0c 9a 3f 89 45 2f 68 d8 ae 31 1b 43 09 d3 cf 50"},
  };
  // Comparing hex text instead of raw bytes makes a mismatch print both values in readable form,
  // with the name of the secret beside them.
  for (const auto& c : cases) EXPECT_EQ(hex_of(c.got), squash(c.want)) << c.name;

  // Traffic keys and IVs, and the server's finished key, through the public HKDF face.
  struct KeyCase {
    const char* name;
    std::span<const uint8_t> secret;
    const char* label;
    size_t len;
    const char* want;
  };
  const KeyCase keys[] = {
      {"server hs key", ks.server_handshake, "key", 16, "3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc"},
      {"server hs iv", ks.server_handshake, "iv", 12, "5d 31 3e b2 67 12 76 ee 13 00 0b 30"},
      {"client hs key", ks.client_handshake, "key", 16, "db fa a6 93 d1 76 2c 5b 66 6a f5 d9 50 25 8d 01"},
      {"client hs iv", ks.client_handshake, "iv", 12, "5b d3 c7 1b 83 6e 0b 76 bb 73 26 5f"},
      {"server finished key", ks.server_handshake, "finished", 32,
       "00 8d 3b 66 f8 16 ea 55 9f 96 b5 37 e8 85 c3 1f c0 68 bf 49 2c 65 2f 01 f2 88 a1 d8 cd c1 9f c8"},
  };
  // The labels are passed bare, as "key" or "iv". TLS 1.3 puts "tls13 " in front of each label
  // inside the HKDF input, so the expected values match only if hkdf_expand_label adds that prefix
  // itself. The context is empty in all five rows.
  for (const auto& k : keys) {
    auto out = hkdf_expand_label(0x1301, k.secret, k.label, {}, k.len);
    ASSERT_TRUE(out) << k.name;
    EXPECT_EQ(hex_of(*out), squash(k.want)) << k.name;
  }

  ks.wipe_handshake();
  // Wiping clears the application traffic secrets and the master secret along with the handshake
  // ones, so traffic keys have to be derived from them earlier. The exporter secret is kept,
  // because exports are requested after the handshake.
  EXPECT_TRUE(ks.client_handshake.empty() && ks.master_secret.empty() && ks.client_application.empty());
  EXPECT_EQ(ks.exporter_master.size(), 32u) << "the exporter outlives the handshake";
}

// HKDF-Expand can produce at most 255 hash blocks. With the 32-byte hash of 0x1301 the limit is
// 8160 bytes, so a request for 8161 must fail. An unknown suite gives an empty result from the
// HKDF calls and a length of 0 from suite_key_length.
TEST(TlsKeySchedule, PublicHkdfRefusesBadInput) {
  const std::vector<uint8_t> secret(32, 1);
  EXPECT_FALSE(hkdf_expand_label(0x9999, secret, "key", {}, 16));
  EXPECT_FALSE(hkdf_expand_label(0x1301, secret, "key", {}, 255 * 32 + 1));
  EXPECT_FALSE(hkdf_extract(0x0000, secret, secret));
  EXPECT_EQ(suite_hash_length(0x1302), 48u);
  EXPECT_EQ(suite_key_length(0x1303), 32u);
  EXPECT_EQ(suite_key_length(0x1234), 0u);
}

// Seals inner plaintext (content || type || padding) with libcrypto alone, as a peer would.
std::vector<uint8_t> seal_independently(uint16_t suite, std::span<const uint8_t> secret, uint64_t seq,
                                        std::span<const uint8_t> inner) {
  const SuiteInfo& s = *find_suite(suite);
  auto key = *hkdf_expand_label(suite, secret, "key", {}, s.key_len);
  auto iv = *hkdf_expand_label(suite, secret, "iv", {}, 12);
  uint8_t nonce[12];
  std::memcpy(nonce, iv.data(), 12);
  // The sequence number is XORed big-endian into the last eight bytes of the IV, and the first
  // four stay as derived. For seq 1 only nonce[11] changes, in its lowest bit.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(seq >> (8 * i));
  // The length field counts the ciphertext and the 16-byte tag. An inner plaintext of three bytes
  // gives 19, so the header is 23, 3, 3, 0, 19.
  std::vector<uint8_t> rec = {23, 3, 3, uint8_t((inner.size() + 16) >> 8), uint8_t(inner.size() + 16)};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, s.cipher(), nullptr, key.data(), nonce);
  // A null output pointer makes libcrypto take these five bytes as additional authenticated data.
  // This has to come before any plaintext is fed in.
  EVP_EncryptUpdate(c, nullptr, &len, rec.data(), 5);
  // Growing the vector may move its storage, so the pointers below are taken from rec again after
  // the resize. The last 16 bytes are room for the tag.
  rec.resize(5 + inner.size() + 16);
  EVP_EncryptUpdate(c, rec.data() + 5, &len, inner.data(), int(inner.size()));
  // For these AEAD ciphers the final call writes no more ciphertext, but it completes the tag. The
  // tag can be read only after it.
  EVP_EncryptFinal_ex(c, rec.data() + 5 + inner.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, rec.data() + 5 + inner.size());
  EVP_CIPHER_CTX_free(c);
  return rec;
}

TEST(TlsRecord, OpensPaddedRecordsOfEverySuiteAndRefusesTampering) {
  // 48 bytes cover the longest hash among the three suites. Each suite uses just the first
  // hash_len bytes of it.
  const std::vector<uint8_t> secret(48, 7);
  struct Inner {
    const char* name;
    std::vector<uint8_t> inner;
    uint8_t type;
    size_t length;
  };
  // The type is the last nonzero byte, and the zeros after it are padding. In {0, 0, 22, 0} one
  // zero is stripped, 22 is the type, and the two leading zeros remain as content of length 2. An
  // all-zero plaintext still opens, with type 0 and length 0.
  const Inner inners[] = {
      {"plain", {'h', 'i', 23}, 23, 2},
      {"padded", {'h', 'i', 23, 0, 0, 0, 0}, 23, 2},
      {"empty app data", {23}, 23, 0},
      {"zeros inside content", {0, 0, 22, 0}, 22, 2},
      {"no type at all", {0, 0, 0}, 0, 0},
  };
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    const std::span<const uint8_t> sec(secret.data(), find_suite(suite)->hash_len);
    // One opener reads all the records of a suite, so its internal sequence number has to advance
    // in step with seq. The last argument of create is false for opening and true for sealing.
    auto opener = RecordCipher::create(*find_suite(suite), sec, false);
    uint64_t seq = 0;
    for (const auto& in : inners) {
      auto rec = seal_independently(uint16_t(suite), sec, seq++, in.inner);
      // 99 matches no expected value, so a row that expects 0 passes only if open really writes
      // its outputs.
      uint8_t type = 99;
      size_t n = 99;
      ASSERT_TRUE(opener->open(std::span(rec).first(5), std::span(rec).subspan(5), type, n)) << in.name << " " << suite;
      EXPECT_EQ(type, in.type) << in.name;
      EXPECT_EQ(n, in.length) << in.name;
    }
    // Our own sealing, reopened; then each region of a record flipped once.
    auto sealer = RecordCipher::create(*find_suite(suite), sec, true);
    auto reader = RecordCipher::create(*find_suite(suite), sec, false);
    std::vector<uint8_t> rec;
    const std::vector<uint8_t> msg = {'a', 'b', 'c'};
    ASSERT_TRUE(sealer->seal(23, msg, rec));
    uint8_t type = 0;
    size_t n = 0;
    // open decrypts in place and leaves the plaintext after the five header bytes. Working on a
    // copy keeps rec sealed for the replay and the flips below.
    std::vector<uint8_t> copy = rec;
    ASSERT_TRUE(reader->open(std::span(copy).first(5), std::span(copy).subspan(5), type, n));
    EXPECT_EQ(std::vector<uint8_t>(copy.begin() + 5, copy.begin() + 5 + ptrdiff_t(n)), msg);
    // A replayed record fails: the reader has moved on to sequence number 1.
    copy = rec;
    EXPECT_FALSE(reader->open(std::span(copy).first(5), std::span(copy).subspan(5), type, n));
    // Each region of a fresh record flipped once: header (AAD), ciphertext, tag.
    for (size_t at : {size_t(0), size_t(4), size_t(5), size_t(7), rec.size() - 1}) {
      auto bad = rec;
      bad[at] ^= 1;
      // A new cipher starts at sequence number 0, the number rec was sealed under. The used reader
      // would refuse even an intact record, and the flip would then prove nothing.
      auto fresh = RecordCipher::create(*find_suite(suite), sec, false);
      EXPECT_FALSE(fresh->open(std::span(bad).first(5), std::span(bad).subspan(5), type, n)) << at;
    }
    auto fresh = RecordCipher::create(*find_suite(suite), sec, false);
    EXPECT_TRUE(fresh->open(std::span(rec).first(5), std::span(rec).subspan(5), type, n)) << "untouched it opens";
  }
}

TEST(TlsRecord, HeaderLimits) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool encrypted;
    bool bad;
    bool complete;
  };
  // A short header is neither bad nor complete: more bytes may still arrive. The limits are 0x4000
  // = 16384 for plaintext and 0x4100 = 16640 for ciphertext, each accepted exactly and refused one
  // higher. The complete rows hold no body, so a result here means that the header alone was
  // parsed.
  const Case cases[] = {
      {"short", {22, 3, 3}, false, false, false},
      {"unknown type", {24, 3, 3, 0, 1}, false, true, false},
      {"plaintext at 2^14", {22, 3, 3, 0x40, 0x00}, false, false, true},
      {"plaintext over 2^14", {22, 3, 3, 0x40, 0x01}, false, true, false},
      {"ciphertext at 2^14+256", {23, 3, 3, 0x41, 0x00}, true, false, true},
      {"ciphertext over 2^14+256", {23, 3, 3, 0x41, 0x01}, true, true, false},
      {"empty handshake", {22, 3, 3, 0, 0}, false, true, false},
  };
  for (const auto& c : cases) {
    HeaderError err{};
    bool bad = false;
    auto h = peek_header(c.bytes, c.encrypted, err, bad);
    EXPECT_EQ(bad, c.bad) << c.name;
    EXPECT_EQ(h.has_value(), c.complete) << c.name;
  }
}

}  // namespace
}  // namespace vorna::transport::tls
