// ML-KEM-768 against the known-answer files in the shared test-vector folder, the accumulated
// 10 000-iteration test, and its refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mlkem768_internal.hpp"
#include "mlkem_mldsa_common.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/keccak.hpp"
#include "vorna/crypto/mlkem768.hpp"
#include "vorna/testsupport/command.hpp"

namespace vorna::crypto::mlkem768 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kVectorDir = fs::path(VORNA_SHARED_DIR) / "testvectors";

// "name = value" lines in file order. Some lines give a value twice, "name = {decimal} = hex" or
// "name = alias = hex": all parts are kept, the last one is the value.
struct Entry {
  std::string name;
  std::vector<std::string> parts;
};
using Entries = std::vector<Entry>;
Entries read_entries(const fs::path& p) {
  Entries out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto pos = line.find(" = ");
    if (pos == std::string::npos) continue;
    Entry e{line.substr(0, pos), {}};
    while (pos != std::string::npos) {
      const auto next = line.find(" = ", pos + 3);
      e.parts.push_back(line.substr(pos + 3, next == std::string::npos ? std::string::npos : next - pos - 3));
      pos = next;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The value (last part) of the n-th entry (0-based) with this name.
std::string value(const Entries& e, const std::string& name, int nth = 0) {
  for (const auto& x : e)
    if (x.name == name && nth-- == 0) return x.parts.back();
  ADD_FAILURE() << "no entry " << name;
  return {};
}
// The "{...}" part of an entry.
std::string decimal(const Entries& e, const std::string& name) {
  for (const auto& x : e)
    if (x.name == name)
      for (const auto& p : x.parts)
        if (!p.empty() && p[0] == '{') return p;
  ADD_FAILURE() << "no decimal entry " << name;
  return "{}";
}

Bytes hex(const std::string& s) {
  auto b = from_hex(s);
  EXPECT_TRUE(b.has_value()) << "bad hex: " << s.substr(0, 40);
  return b.value_or(Bytes{});
}

std::span<const uint8_t, 32> fixed32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  return std::span<const uint8_t, 32>(b.data(), 32);
}

// "{1, 2, 3}" as a polynomial.
detail::Poly decimal_poly(const std::string& s) {
  detail::Poly p{};
  std::stringstream ss(s.substr(1, s.size() - 2));
  std::string item;
  size_t i = 0;
  while (std::getline(ss, item, ',') && i < p.size()) p[i++] = static_cast<uint16_t>(std::stoi(item));
  EXPECT_EQ(i, p.size());
  return p;
}

std::string enc(int d, std::span<const detail::Poly> polys) {
  Bytes out(polys.size() * 32 * d);
  for (size_t i = 0; i < polys.size(); ++i) detail::byte_encode(d, polys[i], std::span(out).subspan(i * 32 * d, 32 * d));
  return to_hex(out);
}
std::string enc(int d, const detail::Poly& p) { return enc(d, std::span(&p, 1)); }

// The shared known-answer files and the accumulated figure of the shared README were made with
// the draft key generation, (rho, sigma) = G(d); the final standard hashes G(d || k). Everything
// after that first hash is the same, so those vectors run through the draft form of KeyGen.
KeyPair keygen_draft(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  return detail::keygen_internal(d, z, detail::KeyGenDomain::Draft);
}

#define REQUIRE_VECTORS()                                                                      \
  if (!fs::is_directory(kVectorDir)) GTEST_SKIP() << "no test-vector folder at " << kVectorDir; \
  static_assert(true)

// Every intermediate value of one KeyGen, Encaps and Decaps run, step by step.
TEST(MlKem768Vectors, IntermediateValues) {
  REQUIRE_VECTORS();
  using namespace detail;
  const Entries e = read_entries(kVectorDir / "ml-kem-768-intermediate.txt");
  ASSERT_FALSE(e.empty());
  const Bytes d = hex(value(e, "d")), z = hex(value(e, "z")), m = hex(value(e, "m"));

  // G(d) = rho || sigma (draft form)
  const auto rs = sha3_512(d);
  const Bytes rho(rs.begin(), rs.begin() + 32), sigma(rs.begin() + 32, rs.end());
  EXPECT_EQ(to_hex(rho), value(e, "ρ"));
  EXPECT_EQ(to_hex(sigma), value(e, "σ"));

  std::array<std::array<Poly, 3>, 3> a;
  for (uint8_t i = 0; i < 3; ++i)
    for (uint8_t j = 0; j < 3; ++j) a[i][j] = sample_ntt(fixed32(rho), j, i);
  EXPECT_EQ(a[0][0], decimal_poly(decimal(e, "A[0, 0]")));
  std::vector<Poly> rows, cols;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rows.push_back(a[i][j]), cols.push_back(a[j][i]);
  EXPECT_EQ(enc(12, rows), value(e, "A"));
  EXPECT_EQ(enc(12, cols), value(e, "A^T"));

  PolyVec s, ee;
  for (int i = 0; i < 3; ++i) s[i] = sample_cbd_prf(fixed32(sigma), static_cast<uint8_t>(i));
  for (int i = 0; i < 3; ++i) ee[i] = sample_cbd_prf(fixed32(sigma), static_cast<uint8_t>(3 + i));
  EXPECT_EQ(s[0], decimal_poly(decimal(e, "s[0]")));
  EXPECT_EQ(enc(12, s), value(e, "s"));
  EXPECT_EQ(enc(12, ee), value(e, "e"));
  for (auto& p : s) ntt(p);
  for (auto& p : ee) ntt(p);
  EXPECT_EQ(s[0], decimal_poly(decimal(e, "NTT(s[0])")));
  EXPECT_EQ(enc(12, s), value(e, "dkPKE", 0));
  EXPECT_EQ(enc(12, ee), value(e, "NTT(e)"));

  // The whole key pair.
  const auto kp = keygen_draft(fixed32(d), fixed32(z));
  EXPECT_EQ(to_hex(kp.encaps_key), value(e, "ek"));
  EXPECT_EQ(to_hex(kp.encaps_key).substr(0, 2304), value(e, "t"));
  EXPECT_EQ(to_hex(sha3_256(kp.encaps_key)), value(e, "H(ek)"));
  EXPECT_EQ(to_hex(kp.decaps_key), value(e, "dk"));

  // Encaps: K || r = G(m || H(ek)), then K-PKE.Encrypt step by step.
  Bytes kr_in = m;
  const auto h = sha3_256(kp.encaps_key);
  kr_in.insert(kr_in.end(), h.begin(), h.end());
  const auto kr = sha3_512(kr_in);
  const Bytes r(kr.begin() + 32, kr.end());
  EXPECT_EQ(to_hex(std::span(kr).first(32)), value(e, "K"));
  EXPECT_EQ(to_hex(r), value(e, "r", 0));

  Poly mu = byte_decode(1, m);
  for (auto& x : mu) x = decompress(1, x);
  EXPECT_EQ(enc(12, mu), value(e, "μ"));

  PolyVec y, e1;
  for (int i = 0; i < 3; ++i) y[i] = sample_cbd_prf(fixed32(r), static_cast<uint8_t>(i));
  for (int i = 0; i < 3; ++i) e1[i] = sample_cbd_prf(fixed32(r), static_cast<uint8_t>(3 + i));
  const Poly e2 = sample_cbd_prf(fixed32(r), 6);
  EXPECT_EQ(enc(12, y), value(e, "r", 1));
  EXPECT_EQ(enc(12, e1), value(e, "e1"));
  EXPECT_EQ(enc(12, e2), value(e, "e2"));
  for (auto& p : y) ntt(p);
  EXPECT_EQ(enc(12, y), value(e, "NTT(r)"));

  PolyVec u;
  for (int i = 0; i < 3; ++i) {
    Poly acc{};
    for (int j = 0; j < 3; ++j) acc = add(acc, multiply_ntts(a[j][i], y[j]));
    inv_ntt(acc);
    u[i] = add(acc, e1[i]);
  }
  EXPECT_EQ(enc(12, u), value(e, "u"));
  EXPECT_EQ(u[0], decimal_poly(decimal(e, "u[0]")));
  Poly cu0;
  for (int n = 0; n < 256; ++n) cu0[n] = compress(10, u[0][n]);
  EXPECT_EQ(cu0, decimal_poly(decimal(e, "compress(u[0])")));

  const Bytes t = hex(value(e, "t"));
  Poly v{};
  for (int j = 0; j < 3; ++j)
    v = add(v, multiply_ntts(byte_decode(12, std::span(t).subspan(j * 384, 384)), y[j]));
  inv_ntt(v);
  v = add(add(v, e2), mu);
  EXPECT_EQ(v, decimal_poly(decimal(e, "v")));
  Poly cv;
  for (int n = 0; n < 256; ++n) cv[n] = compress(4, v[n]);
  EXPECT_EQ(cv, decimal_poly(decimal(e, "compress(v)")));

  auto en = encaps(kp.encaps_key, fixed32(m));
  ASSERT_TRUE(en) << en.error().text;
  const std::string c_hex = to_hex(en->ciphertext);
  EXPECT_EQ(c_hex.substr(0, 1920), value(e, "c1"));
  EXPECT_EQ(c_hex.substr(1920), value(e, "c2"));
  EXPECT_EQ(c_hex, value(e, "c"));
  EXPECT_EQ(to_hex(en->shared_secret), value(e, "K"));

  // Decaps: K-PKE.Decrypt step by step, then the rejection key.
  const Bytes c = hex(value(e, "c"));
  PolyVec ud;
  for (int i = 0; i < 3; ++i) {
    ud[i] = byte_decode(10, std::span(c).subspan(i * 320, 320));
    for (auto& x : ud[i]) x = decompress(10, x);
  }
  EXPECT_EQ(enc(12, ud), value(e, "uᵈ"));
  Poly vd = byte_decode(4, std::span(c).subspan(960, 128));
  for (auto& x : vd) x = decompress(4, x);
  EXPECT_EQ(enc(12, vd), value(e, "vᵈ"));
  for (auto& p : ud) ntt(p);
  EXPECT_EQ(enc(12, ud), value(e, "NTT(uᵈ)"));
  Poly acc{};
  for (int i = 0; i < 3; ++i) acc = add(acc, multiply_ntts(s[i], ud[i]));
  inv_ntt(acc);
  EXPECT_EQ(enc(12, sub(vd, acc)), value(e, "w"));

  Bytes kbar(32);
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  j.squeeze(kbar);
  EXPECT_EQ(to_hex(kbar), value(e, "KBar"));
  auto k = decaps(kp.decaps_key, c);
  ASSERT_TRUE(k);
  EXPECT_EQ(to_hex(*k), value(e, "K"));
}

// Key generation and encapsulation whose matrix sampling reads more than 575 XOF bytes.
TEST(MlKem768Vectors, UnluckySample) {
  REQUIRE_VECTORS();
  const Entries e = read_entries(kVectorDir / "ml-kem-768-unluckysample.txt");
  const Bytes d = hex(value(e, "d")), z = hex(value(e, "z")), m = hex(value(e, "m"));
  const auto kp = keygen_draft(fixed32(d), fixed32(z));
  EXPECT_EQ(to_hex(kp.encaps_key), value(e, "ek"));
  EXPECT_EQ(to_hex(kp.decaps_key), value(e, "dk"));
  auto en = encaps(kp.encaps_key, fixed32(m));
  ASSERT_TRUE(en);
  EXPECT_EQ(to_hex(en->ciphertext), value(e, "c"));
  EXPECT_EQ(to_hex(en->shared_secret), value(e, "K"));
  auto k = decaps(kp.decaps_key, en->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(to_hex(*k), value(e, "K"));
}

// Ciphertexts that differ from the re-encryption only after a zero byte must be rejected.
TEST(MlKem768Vectors, ComparisonDoesNotStopAtZeroByte) {
  REQUIRE_VECTORS();
  const Entries e = read_entries(kVectorDir / "ml-kem-768-strcmp.txt");
  auto k = decaps(hex(value(e, "dk")), hex(value(e, "c")));
  ASSERT_TRUE(k) << k.error().text;
  EXPECT_EQ(to_hex(*k), value(e, "K"));
}

// Every key with one coefficient in q..4095 is refused.
TEST(MlKem768Vectors, ModulusCheckRefusesEveryKey) {
  REQUIRE_VECTORS();
  const auto path = kVectorDir / "ml-kem-768-modulus.txt.gz";
  const auto unzipped = testsupport::run_command("gzip -dc " + testsupport::shell_quote(path.string()));
  ASSERT_TRUE(unzipped.ok());
  const std::string& text = unzipped.out;
  std::stringstream ss(text);
  std::string line;
  const std::array<uint8_t, 32> m{};
  int count = 0;
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    const Bytes ek = hex(line);
    ASSERT_EQ(ek.size(), kEncapsKeySize);
    EXPECT_FALSE(encaps_key_valid(ek)) << "line " << count;
    auto r = encaps(ek, m);
    ASSERT_FALSE(r) << "line " << count;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    ++count;
  }
  EXPECT_EQ(count, 780);
}

// The final standard. This figure is not in the shared README (whose figure is for the draft
// key generation); @noble/post-quantum computes the same one independently (see the interop test).
TEST(MlKem768Accumulated, TenThousandIterations) {
  EXPECT_EQ(pqtest::mlkem_accumulated(10000, detail::KeyGenDomain::Final),
            "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

// The shared README's figure, with the draft key generation.
TEST(MlKem768Accumulated, TenThousandIterationsDraftKeyGen) {
  EXPECT_EQ(pqtest::mlkem_accumulated(10000, detail::KeyGenDomain::Draft),
            "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

TEST(MlKem768, RandomRoundTripAndImplicitRejection) {
  const auto kp = keygen();
  ASSERT_EQ(kp.encaps_key.size(), kEncapsKeySize);
  ASSERT_EQ(kp.decaps_key.size(), kDecapsKeySize);
  EXPECT_TRUE(encaps_key_valid(kp.encaps_key));
  auto en = encaps(kp.encaps_key);
  ASSERT_TRUE(en);
  auto k = decaps(kp.decaps_key, en->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(to_hex(*k), to_hex(en->shared_secret));
  // A changed byte anywhere (in u, in v, at either end) yields another key, consistently.
  for (size_t pos : {size_t{0}, size_t{500}, size_t{960}, kCiphertextSize - 1}) {
    Bytes bad = en->ciphertext;
    bad[pos] ^= 0x01;
    auto k1 = decaps(kp.decaps_key, bad), k2 = decaps(kp.decaps_key, bad);
    ASSERT_TRUE(k1 && k2);
    EXPECT_NE(to_hex(*k1), to_hex(en->shared_secret)) << pos;
    EXPECT_EQ(to_hex(*k1), to_hex(*k2)) << pos;
  }
  // Two encapsulations draw fresh randomness.
  auto en2 = encaps(kp.encaps_key);
  ASSERT_TRUE(en2);
  EXPECT_NE(en->ciphertext, en2->ciphertext);
}

TEST(MlKem768, RefusesMalformedInputs) {
  const std::array<uint8_t, 32> seed{1};
  const auto kp = keygen(seed, seed);
  auto ct = encaps(kp.encaps_key, seed)->ciphertext;
  const Bytes dk(kp.decaps_key.span().begin(), kp.decaps_key.span().end());

  struct Case {
    const char* name;
    Bytes ek;
    ErrorKind kind;
  };
  Bytes unreduced = kp.encaps_key;
  unreduced[0] = 0xFF, unreduced[1] |= 0x0F;  // first coefficient 4095
  const Case enc_cases[] = {
      {"empty key", {}, ErrorKind::InvalidInput},
      {"short key", Bytes(kp.encaps_key.begin(), kp.encaps_key.end() - 1), ErrorKind::InvalidInput},
      {"long key", [&] { Bytes b = kp.encaps_key; b.push_back(0); return b; }(), ErrorKind::InvalidInput},
      {"unreduced coefficient", unreduced, ErrorKind::InvalidData},
  };
  for (const auto& c : enc_cases) {
    auto r = encaps(c.ek, seed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }

  struct DecCase {
    const char* name;
    Bytes dk, ct;
    ErrorKind kind;
  };
  Bytes bad_hash = dk, bad_ek = dk;
  bad_hash[1152 + 1184] ^= 1;  // the stored H(ek)
  bad_ek[1152 + 10] ^= 1;      // the embedded ek
  const DecCase dec_cases[] = {
      {"short key", Bytes(dk.begin(), dk.end() - 1), ct, ErrorKind::InvalidInput},
      {"short ciphertext", dk, Bytes(ct.begin(), ct.end() - 1), ErrorKind::InvalidInput},
      {"long ciphertext", dk, [&] { Bytes b = ct; b.push_back(0); return b; }(), ErrorKind::InvalidInput},
      {"stored hash changed", bad_hash, ct, ErrorKind::InvalidData},
      {"embedded key changed", bad_ek, ct, ErrorKind::InvalidData},
  };
  for (const auto& c : dec_cases) {
    auto r = decaps(c.dk, c.ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace vorna::crypto::mlkem768
