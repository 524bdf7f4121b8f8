/*
 * Checks the identity proof carried in an offer: an Ed25519 and an ML-DSA-65 key come from one
 * 32-byte seed, and both sign a message that ties the identity to a code, a fingerprint and a sas
 * key. The tests build up from labels and key derivation, through the byte layout of the signed
 * message, to whole proofs that are verified, altered and exchanged with a separate node
 * implementation. Making a proof depends on a seed held outside the offer, so set_identity_seed
 * must run before local_identity_proof, and the fixture clears that seed after each test.
 */
#include "vorna/core/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "vorna/base/hex.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::core {
namespace {
namespace fs = std::filesystem;

// Gives a repeatable seed whose bytes count upwards from fill * 7, wrapping at 256: seed_of(1) is
// 7, 8, 9 and so on, seed_of(2) starts at 14. Different small fills therefore give different
// identities.
IdentitySeed seed_of(uint8_t fill) {
  IdentitySeed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(fill * 7 + i);
  return s;
}
std::array<uint8_t, 32> sas_key(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}
// 64 lower-case hex digits without separators, the form in which a fingerprint enters the signed
// message.
const std::string kFp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Identity : public ::testing::Test {
 protected:
  // The seed outlives a single test, so without this reset a later test could make a proof with
  // the seed left by an earlier one.
  void TearDown() override { set_identity_seed(std::nullopt); }
  OfferIdentity proof(const IdentitySeed& seed, std::string_view code, std::string_view fp,
                      const std::array<uint8_t, 32>& sas) {
    // local_identity_proof has no seed parameter and works from the one set here. The seed stays
    // set after proof() returns, until the next call or TearDown.
    set_identity_seed(seed);
    OfferIdentity o;
    local_identity_proof(o, code, fp, sas);
    return o;
  }
};

// The labels feed key derivation and signatures, so a changed byte would give every seed new keys
// or make peers reject each other's proofs. The sizes are written out by hand to catch a view that
// is cut short or takes in a terminator.
TEST(IdentityLabels, PinnedLengthsAndValues) {
  struct Case {
    std::string_view label, value;
    size_t size;
  } cases[] = {
      {labels::kIdentity, "vorna-id-v1", 11},
      {labels::kIdentityMldsaSeed, "vorna-mldsa-v1", 14},
      {labels::kIdentityFingerprint, "vorna-identity-fpr-mldsa1", 25},
      {labels::kTagBinding, "vorna-tag-bind-v1", 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.label.size(), c.size) << c.value;
    EXPECT_EQ(c.label, c.value);
    // Compares each label with the others, telling entries apart by address so that none is
    // compared with itself. Two equal labels would let bytes made for one use count for another.
    for (const auto& o : cases)
      if (&o != &c) {
        EXPECT_NE(c.label, o.label);
      }
  }
}

TEST(IdentityKeys, DerivationIsStableAndMatchesHkdf) {
  const auto a = seed_of(1), b = seed_of(2);
  auto k1 = derive_identity_key(a), k2 = derive_identity_key(a), kb = derive_identity_key(b);
  // 1952 and 4032 bytes are the ML-DSA-65 public and secret key sizes.
  EXPECT_EQ(k1.public_key.size(), 1952u);
  EXPECT_EQ(k1.secret_key.size(), 4032u);
  EXPECT_EQ(k1.public_key, k2.public_key);
  EXPECT_NE(k1.public_key, kb.public_key);

  // ξ through OpenSSL's HKDF (salt = identity label, info = ML-DSA seed label).
  uint8_t xi[32];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  // The lengths 11 and 14 given here and for the info below are the label sizes pinned in the test
  // above; a label of another length needs both places changed.
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const uint8_t*>(labels::kIdentity.data()), 11);
  EVP_PKEY_CTX_set1_hkdf_key(ctx, a.data(), 32);
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(labels::kIdentityMldsaSeed.data()), 14);
  // In and out value: the room in xi on entry, the number of bytes written on return.
  size_t len = 32;
  // Must stop the test on failure, since xi would otherwise be read without having been filled.
  ASSERT_EQ(EVP_PKEY_derive(ctx, xi, &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(crypto::mldsa65::keygen(std::span<const uint8_t, 32>(xi, 32)).public_key, k1.public_key);

  // RFC 8032 section 7.1, test 1.
  auto rfc_seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  auto pk = identity_ed25519_public(std::span<const uint8_t, 32>(rfc_seed.data(), 32));
  EXPECT_EQ(to_hex(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // An identity key is 64 bytes: the Ed25519 public key in bytes 0 to 31, then the fingerprint of
  // the ML-DSA public key in bytes 32 to 63. The Ed25519 half takes the seed directly, while the
  // ML-DSA half goes through HKDF first.
  const auto idk = identity_key_of_seed(a);
  const auto fp = identity_fingerprint(k1.public_key);
  EXPECT_TRUE(std::equal(fp.begin(), fp.end(), idk.begin() + 32));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(idk.data(), 32)), to_hex(identity_ed25519_public(a)));
}

TEST(IdentityKeys, BindingMessageLayout) {
  std::array<uint8_t, kIdentityKeySize> idk;
  idk.fill(0xAB);
  const auto sas = sas_key(0x5A);
  const auto m = tag_binding_message("t#alice", kFp, sas, idk);
  // The label takes 17 bytes, four length prefixes 16, the sas key 32 and the identity key 64,
  // which makes 129. The 7-byte code and the 64-digit fingerprint bring it to 200.
  ASSERT_EQ(m.size(), 129u + 7 + 64);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 17), "vorna-tag-bind-v1");
  // Length prefixes are 32-bit big-endian. They keep field boundaries unambiguous: without them,
  // bytes could move from the end of the code to the start of the fingerprint and leave the
  // message unchanged.
  auto u32_at = [&](size_t o) { return uint32_t(m[o]) << 24 | uint32_t(m[o + 1]) << 16 | uint32_t(m[o + 2]) << 8 | m[o + 3]; };
  EXPECT_EQ(u32_at(17), 7u);
  EXPECT_EQ(std::string(m.begin() + 21, m.begin() + 28), "t#alice");
  EXPECT_EQ(u32_at(28), 64u);
  EXPECT_EQ(std::string(m.begin() + 32, m.begin() + 96), kFp);
  EXPECT_EQ(u32_at(96), 32u);
  EXPECT_EQ(m[100], 0x5A);
  EXPECT_EQ(u32_at(132), 64u);
  EXPECT_EQ(m[136], 0xAB);
  EXPECT_EQ(m.back(), 0xAB);
}

TEST_F(Identity, ProofHasTheFieldSizesAndVerifies) {
  const auto sas = sas_key(3);
  auto o = proof(seed_of(1), "t#alice", kFp, sas);
  // A 64-byte Ed25519 signature and a 3309-byte ML-DSA-65 signature make 3373 bytes. Base64 needs
  // 1125 groups of four characters for that, so 4500.
  EXPECT_EQ(o.idsig.size(), 4500u);
  EXPECT_EQ(identity_base64_decode(o.idsig)->size(), 3373u);
  EXPECT_EQ(identity_base64_decode(o.idpq)->size(), 1952u);
  EXPECT_EQ(identity_base64_decode(o.idk)->size(), 64u);
  const auto idk = identity_key_of_seed(seed_of(1));
  EXPECT_EQ(identity_base64_decode(o.idk).value(), std::vector<uint8_t>(idk.begin(), idk.end()));
  // The result has two layers: an error for a bad proof, and inside a success an optional that
  // holds the idk text when an identity was proven.
  auto v = verify_peer_identity_binding(o, "t#alice", kFp, sas);
  ASSERT_TRUE(v.has_value()) << v.error().text;
  EXPECT_EQ(v->value(), o.idk);

  // A fingerprint in capitals with colons is normalised before it is signed.
  std::string loud;
  // Puts a colon before every pair but the first, giving 00:11:22 and so on. The proof made from
  // this form must verify against the plain kFp.
  for (size_t i = 0; i < kFp.size(); i += 2) loud += (i ? ":" : "") + kFp.substr(i, 2);
  for (char& c : loud) c = static_cast<char>(toupper(c));
  auto o2 = proof(seed_of(1), "t#alice", loud, sas);
  EXPECT_TRUE(verify_peer_identity_binding(o2, "t#alice", kFp, sas).has_value());
  // Both proofs sign the same normalised message with the same keys, so a purely deterministic
  // signer would have given equal text.
  EXPECT_NE(o2.idsig, o.idsig);  // hedged signing
}

TEST_F(Identity, NoProofWithoutTagCodeSeedOrFingerprint) {
  const auto sas = sas_key(3);
  struct Case {
    const char* what;
    bool seed;
    std::string code, fp;
  } cases[] = {
      {"plain code", true, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", kFp},
      {"no seed", false, "t#alice", kFp},
      {"bad fingerprint", true, "t#alice", kFp.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for every case, because the first one sets a seed that the "no seed" case would
    // otherwise inherit.
    set_identity_seed(std::nullopt);
    if (c.seed) set_identity_seed(seed_of(1));
    OfferIdentity o;
    // A proof that can't be made leaves all three fields empty instead of reporting an error. The
    // bad fingerprint has 63 digits.
    local_identity_proof(o, c.code, c.fp, sas);
    EXPECT_TRUE(o.idk.empty() && o.idsig.empty() && o.idpq.empty());
  }
  // Not a "t#" code: nothing is checked, whatever the fields hold.
  OfferIdentity junk{"!!", "??", "**"};
  auto v = verify_peer_identity_binding(junk, "ABC", kFp, sas);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_value());
  // An empty idk under a "t#" code means that no identity was offered, even with junk in the other
  // fields. An empty idpq beside a filled idk is an error instead, as the next test shows.
  auto empty = verify_peer_identity_binding(OfferIdentity{"", "??", "**"}, "t#alice", kFp, sas);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST_F(Identity, AnyChangedFieldIsImpersonation) {
  const auto sas = sas_key(3);
  const auto good = proof(seed_of(1), "t#alice", kFp, sas);
  const auto other = proof(seed_of(2), "t#alice", kFp, sas);
  // Flips the lowest bit of one decoded byte and encodes again. The text stays valid base64 of the
  // same length, so the refusal must come from the checks behind the decoder.
  auto flip_b64 = [](const std::string& t, size_t byte) {
    auto b = identity_base64_decode(t).value();
    b[byte] ^= 1;
    return identity_base64(b);
  };
  std::string fp_changed = kFp;
  // Replaces a '5', which leaves a well-formed fingerprint that differs in one digit.
  fp_changed[10] = 'f';
  auto sas_changed = sas;
  sas_changed[31] ^= 1;

  // An idpq whose fingerprint differs from idk, with both signatures valid under the keys used.
  OfferIdentity forged;
  {
    const auto seed_a = seed_of(1);
    const auto idk_a = identity_key_of_seed(seed_a);
    auto pq_b = derive_identity_key(seed_of(2));
    // The message names the idk of seed 1, yet the ML-DSA signature comes from the key of seed 2.
    // Both signatures hold, so only comparing the fingerprint of idpq with the second half of idk
    // can expose the swap.
    const auto msg = tag_binding_message("t#alice", kFp, sas, idk_a);
    uint8_t ed_pk[32], ed_sk[64];
    crypto_sign_seed_keypair(ed_pk, ed_sk, seed_a.data());
    std::vector<uint8_t> sig(64);
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), ed_sk);
    auto pq_sig = crypto::mldsa65::sign(pq_b.secret_key, msg, labels::kTagBinding).value();
    // Shows that the forged ML-DSA signature is itself valid; otherwise the case could pass for
    // the wrong reason.
    ASSERT_TRUE(crypto::mldsa65::verify(pq_b.public_key, msg, labels::kTagBinding, pq_sig));
    sig.insert(sig.end(), pq_sig.begin(), pq_sig.end());
    forged = {identity_base64(idk_a), identity_base64(sig), identity_base64(pq_b.public_key)};
  }

  // Byte 5 of idsig lies in the Ed25519 part and byte 1000 in the ML-DSA part, which starts at 64.
  // Bytes 0 and 40 of idk fall in its two halves. Cutting idsig to 4496 characters drops one whole
  // group, leaving valid base64 of 3372 bytes, one too few.
  struct Case {
    const char* what;
    OfferIdentity offer;
    std::string code, fp;
    std::array<uint8_t, 32> sas;
  } cases[] = {
      {"fingerprint text", good, "t#alice", fp_changed, sas},
      {"code", good, "t#alicf", kFp, sas},
      {"sas key", good, "t#alice", kFp, sas_changed},
      {"ed25519 signature", {good.idk, flip_b64(good.idsig, 5), good.idpq}, "t#alice", kFp, sas},
      {"ml-dsa signature", {good.idk, flip_b64(good.idsig, 1000), good.idpq}, "t#alice", kFp, sas},
      {"idk ed25519 half", {flip_b64(good.idk, 0), good.idsig, good.idpq}, "t#alice", kFp, sas},
      {"idk fingerprint half", {flip_b64(good.idk, 40), good.idsig, good.idpq}, "t#alice", kFp, sas},
      {"idpq of another identity", {good.idk, good.idsig, other.idpq}, "t#alice", kFp, sas},
      {"fields of two identities", {good.idk, other.idsig, good.idpq}, "t#alice", kFp, sas},
      {"forged pq half", forged, "t#alice", kFp, sas},
      {"short idsig", {good.idk, good.idsig.substr(0, 4496), good.idpq}, "t#alice", kFp, sas},
      {"idk not base64", {"*" + good.idk.substr(1), good.idsig, good.idpq}, "t#alice", kFp, sas},
      {"idk without padding", {good.idk.substr(0, good.idk.size() - 2), good.idsig, good.idpq}, "t#alice", kFp, sas},
      {"empty idpq", {good.idk, good.idsig, ""}, "t#alice", kFp, sas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = verify_peer_identity_binding(c.offer, c.code, c.fp, c.sas);
    ASSERT_FALSE(v.has_value());
    // Every cause gives the same text, so the message doesn't tell which check failed.
    EXPECT_EQ(v.error().text, "peer identity binding invalid — possible impersonation; aborting");
  }
}

TEST(IdentityBase64, StrictReading) {
  EXPECT_EQ(identity_base64(std::vector<uint8_t>(32, 0)).size(), 44u);
  // In "AB==" the B carries a set bit that belongs to no output byte. Accepting it would give one
  // byte string several spellings, and idk values are also compared as text.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"AAAA", true}, {"AA==", true}, {"AB==", false} /* unused bits set */, {"AA=", false},
      {"AA", false},  {"AA==AA==", false}, {"AA AA", false}, {"AA-_", false}, {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_base64_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(TagKeyMatches, Table) {
  std::vector<uint8_t> key64(64), key32(32), other32(32);
  for (int i = 0; i < 64; ++i) key64[i] = static_cast<uint8_t>(i + 1);
  std::copy(key64.begin(), key64.begin() + 32, key32.begin());
  other32 = key32;
  other32[31] ^= 1;
  const auto offered = identity_base64(key64);
  // Differs from key64 in the last byte only, which lies in the fingerprint half, so a 64-byte pin
  // has to be compared in full.
  auto other64 = key64;
  other64[63] ^= 1;
  struct Case {
    const char* what;
    std::string pin;
    bool match;
  } cases[] = {
      {"same text", offered, true},
      {"ed25519 half pinned", identity_base64(key32), true},
      {"other 32 bytes", identity_base64(other32), false},
      {"other 64 bytes", identity_base64(other64), false},
      {"pin not base64", "@@@@", false},
      {"pin of 48 bytes", identity_base64(std::vector<uint8_t>(key64.begin(), key64.begin() + 48)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_key_matches(c.pin, offered), c.match) << c.what;
  EXPECT_TRUE(tag_key_matches(identity_base64(key32), identity_base64(key32)));  // equal texts, any length
  // The first 32 bytes agree here too, but the offered key has 33. A 32-byte pin matches by prefix
  // only against a full 64-byte key.
  EXPECT_FALSE(tag_key_matches(identity_base64(key32),
                               identity_base64(std::vector<uint8_t>(key64.begin(), key64.begin() + 33))));
  EXPECT_FALSE(tag_key_matches(offered, identity_base64(key32)));  // a 64-byte pin never matches a shorter key
}

// Runs the node peer on one job and returns its JSON answer.
nlohmann::json run_peer(const nlohmann::json& job) {
  // Has to live until the command has finished, since the job file is inside it.
  testsupport::TempDir dir("vorna-idjob");
  const std::string path = dir.write("job.json", job.dump());
  const std::string cmd = std::string("node ") + VORNA_REPO_ROOT + "/core/tests/js/identity_peer.mjs " + path;
  const auto r = testsupport::run_command(cmd);
  EXPECT_TRUE(r.ok()) << r.out;
  // With exceptions turned off, output that isn't JSON gives a discarded value, which callers must
  // test for before indexing.
  return nlohmann::json::parse(r.out, nullptr, false);
}

nlohmann::json base_job(const IdentitySeed& seed, const std::string& code, const std::array<uint8_t, 32>& sas) {
  // Binary values travel as hex. The labels are sent along, so the peer works with the same ones,
  // and the caller still has to add "op".
  return {{"seed", to_hex(seed)},
          {"code", code},
          {"fingerprint", kFp},
          {"sas", to_hex(sas)},
          {"identity_label", labels::kIdentity},
          {"mldsa_label", labels::kIdentityMldsaSeed},
          {"fingerprint_label", labels::kIdentityFingerprint},
          {"binding_label", labels::kTagBinding}};
}

TEST_F(Identity, IndependentPeerAgreesInBothDirections) {
  const auto sas = sas_key(9);
  const std::string code = "t#bob";
  // Ours, checked by the node peer (which derives the keys on its own).
  const auto o = proof(seed_of(4), code, kFp, sas);
  auto job = base_job(seed_of(4), code, sas);
  job["op"] = "check";
  job["idk"] = o.idk;
  job["idsig"] = o.idsig;
  job["idpq"] = o.idpq;
  auto answer = run_peer(job);
  ASSERT_FALSE(answer.is_discarded());
  EXPECT_TRUE(answer["ok"].get<bool>()) << answer["why"];

  // The peer's, checked by us.
  auto make = base_job(seed_of(5), code, sas);
  make["op"] = "make";
  auto theirs = run_peer(make);
  ASSERT_FALSE(theirs.is_discarded());
  // A field missing from the answer reads as null, and its conversion to a string throws, which
  // fails the test.
  OfferIdentity offer{theirs["idk"], theirs["idsig"], theirs["idpq"]};
  auto v = verify_peer_identity_binding(offer, code, kFp, sas);
  ASSERT_TRUE(v.has_value()) << v.error().text;
  EXPECT_EQ(v->value(), offer.idk);
  // The peer was given only the seed, not the keys, so equal text shows that both sides derive the
  // same identity from it.
  EXPECT_EQ(offer.idk, identity_base64(identity_key_of_seed(seed_of(5))));
}

}  // namespace
}  // namespace vorna::core
