// The inputs of the peer TLS configurations: post-quantum policy, cipher choice and benchmark
// rates, the provider with its hardware rule, the pin check and the builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorna/base/bytes.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"
#include "vorna/transport/trust/pinning.hpp"
#include "vorna/transport/trust/pq_policy.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {
namespace {

using tls::group::kSecp256r1;
using tls::group::kSecp384r1;
using tls::group::kX25519;
using tls::group::kX25519MlKem768;
constexpr uint16_t k128 = tls::suite::kAes128GcmSha256;
constexpr uint16_t k256 = tls::suite::kAes256GcmSha384;
constexpr uint16_t kCha = tls::suite::kChacha20Poly1305Sha256;

// These six suites follow the TLS 1.3 ones in a provider's list. The builders do not count them as
// usable: a provider holding nothing else is refused in ProviderRefusals below.
const std::vector<uint16_t> kTls12Six = {0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8};
// Takes the head by value and appends to that copy, so the caller's order stays in front. The
// tests compare whole vectors, which makes the order of suites part of what they check.
std::vector<uint16_t> with_tls12(std::vector<uint16_t> head) {
  head.insert(head.end(), kTls12Six.begin(), kTls12Six.end());
  return head;
}

// Restores the process-wide inputs after each test.
class ProcessInputs : public ::testing::Test {
 protected:
  // A derived fixture that overrides SetUp has to call this one. Otherwise TearDown would write
  // the member defaults (mode 0, Auto) into the process instead of the saved values.
  void SetUp() override {
    mode_ = pq_mode();
    choice_ = cipher_choice();
    rates_ = bench_rates();
  }
  // GoogleTest runs this even when a failed ASSERT leaves the test body early, so a changed mode,
  // choice or rate does not reach the next test.
  void TearDown() override {
    set_pq_mode(mode_);
    set_cipher_choice(choice_);
    set_bench_rates(rates_);
  }

 private:
  uint8_t mode_ = 0;
  CipherChoice choice_ = CipherChoice::Auto;
  BenchRates rates_;
};

// The bytes are 0 for prefer, 1 for require, 2 for off and 255 for text that names no policy. Case
// and surrounding blanks are ignored, including the UTF-8 no-break and ideographic spaces of the
// last row, but a blank inside a word is not: "of f" gives 255. Digits are not accepted either, so
// "1" gives 255 and not require.
TEST(PqPolicy, ParseTable) {
  const std::vector<std::pair<std::string, uint8_t>> rows = {
      {"on", 0},          {"auto", 0},      {"prefer", 0},    {" PREFER\t", 0}, {"only", 1},
      {"strict", 1},      {"require", 1},   {"Required", 1},  {"off", 2},       {"none", 2},
      {"\n classical ", 2}, {"", 255},       {"   ", 255},     {"prefered", 255}, {"of f", 255},
      {"0", 255},         {"1", 255},       {"requirE\r\n", 1}, {"\xC2\xA0off\xE3\x80\x80", 2},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_pq_mode(text), want) << '"' << text << '"';
  // An unset variable and an empty one both give 255, the value that resolve_pq_mode treats as
  // "nothing said".
  EXPECT_EQ(pq_mode_from_env(std::nullopt), 255);
  EXPECT_EQ(pq_mode_from_env(""), 255);
  EXPECT_EQ(pq_mode_from_env(" off "), 2);
}

TEST(PqPolicy, ResolveAndGroups) {
  // byte, VORNA_PQ, resolved policy
  const std::vector<std::array<uint8_t, 3>> rows = {
      {0, 2, 0}, {1, 2, 1}, {2, 0, 2}, {2, 255, 2}, {255, 255, 0}, {255, 0, 0},
      {255, 1, 1}, {255, 2, 2}, {3, 2, 0}, {7, 1, 0}, {254, 2, 0},
  };
  // A first byte of 0, 1 or 2 wins over the environment, and 255 hands the decision to it: {255,
  // 1} gives 1, while {255, 255} ends at 0. Any other byte in the table becomes 0 without a look
  // at the environment, so {254, 2} gives 0 and not 2. The int casts keep a uint8_t from printing
  // as a character.
  for (const auto& r : rows) EXPECT_EQ(resolve_pq_mode(r[0], r[1]), r[2]) << int(r[0]) << "/" << int(r[1]);

  const std::vector<uint16_t> prefer = {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1};
  const std::vector<uint16_t> classical = {kX25519, kSecp256r1, kSecp384r1};
  EXPECT_EQ(kx_groups_for_policy(0), prefer);
  EXPECT_EQ(kx_groups_for_policy(1), std::vector<uint16_t>{kX25519MlKem768});
  // Here 3 and 255 give the classical groups, although resolve_pq_mode turns 3 into 0. A raw byte
  // must therefore be resolved before it is passed in, or the hybrid group is lost.
  for (uint8_t m : {2, 3, 255}) EXPECT_EQ(kx_groups_for_policy(m), classical) << int(m);

  // The default provider counts only "off".
  EXPECT_EQ(crypto_provider_for(2, 0).kx_groups, classical);
  EXPECT_EQ(crypto_provider_for(255, 2).kx_groups, classical);
  // Require does not narrow this provider to the hybrid group alone: modes 1 and 0 give the same
  // four groups. Contrast kx_groups_for_policy(1) above, which returns one.
  EXPECT_EQ(crypto_provider_for(1, 0).kx_groups, prefer);
  EXPECT_EQ(crypto_provider_for(255, 1).kx_groups, prefer);
  // An explicit 0 beats an environment that says off.
  EXPECT_EQ(crypto_provider_for(0, 2).kx_groups, prefer);
  EXPECT_EQ(crypto_provider_for(0, 0).cipher_suites, with_tls12({k256, k128, kCha}));
}

TEST_F(ProcessInputs, ApplyGuiSettings) {
  struct Row {
    const char* name;
    const char* cipher;
    std::optional<BenchReport> report;
    CipherChoice want_choice;
    BenchRates want;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // Each row starts from ChaCha20 and rates 5/6.
  const std::vector<Row> rows = {
      {"auto", "auto", std::nullopt, CipherChoice::Auto, {5, 6}},
      {"aes128", "aes128", std::nullopt, CipherChoice::Aes128, {5, 6}},
      {"aes256", "aes256", std::nullopt, CipherChoice::Aes256, {5, 6}},
      {"unknown text keeps the choice", "AES128", std::nullopt, CipherChoice::ChaCha20, {5, 6}},
      {"empty text keeps the choice", "", std::nullopt, CipherChoice::ChaCha20, {5, 6}},
      {"report with both rates", "auto", BenchReport{1000, 1500}, CipherChoice::Auto, {1000, 1500}},
      {"report without a chacha rate", "auto", BenchReport{1000, std::nullopt}, CipherChoice::Auto, {5, 6}},
      {"general rate 0", "auto", BenchReport{0, 1500}, CipherChoice::Auto, {0, 0}},
      {"negative chacha rate", "auto", BenchReport{1000, -1}, CipherChoice::Auto, {0, 0}},
      {"infinite rate", "auto", BenchReport{inf, 1500}, CipherChoice::Auto, {0, 0}},
      {"NaN rate", "auto", BenchReport{1000, nan}, CipherChoice::Auto, {0, 0}},
  };
  // The rates have three outcomes. Without a report, or with one that lacks the ChaCha20 rate, 5/6
  // stays. Two positive finite numbers are stored as given. A zero, negative, infinite or NaN rate
  // on either side clears both to 0, so {1000, -1} does not leave 1000 behind.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // No row asks for ChaCha20, so finding it afterwards shows that the text was ignored. "AES128"
    // in capitals is such a text: the names are matched with their case.
    set_cipher_choice(CipherChoice::ChaCha20);
    set_bench_rates({5, 6});
    apply_gui_settings(r.cipher, r.report);
    EXPECT_EQ(cipher_choice(), r.want_choice);
    EXPECT_EQ(bench_rates().crypto_bps, r.want.crypto_bps);
    EXPECT_EQ(bench_rates().crypto_chacha_bps, r.want.crypto_chacha_bps);
  }
}

// Only a "0", after trimming, switches the rule off. "00", "false", "off" and the empty string all
// leave it on, as does an unset variable.
TEST(CipherRule, AutoHwSwitchFromEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {std::nullopt, true}, {"0", false}, {" 0 ", false}, {"\t0\n", false}, {"00", true},
      {"false", true},      {"off", true}, {"", true},     {"1", true},      {"0x", true},
  };
  for (const auto& [v, want] : rows) {
    // The view points into the row's own string, which outlives the call. An unset variable stays
    // nullopt and is not turned into an empty string.
    std::optional<std::string_view> sv;
    if (v) sv = *v;
    EXPECT_EQ(cipher_auto_hw_from_env(sv), want) << (v ? "\"" + *v + "\"" : "unset");
  }
  // The once-values are stable.
  EXPECT_EQ(cipher_auto_hw_enabled(), cipher_auto_hw_enabled());
#if defined(__x86_64__)
  // The builtin returns an int that is merely non-zero on success, hence the comparison before it
  // is matched with a bool.
  EXPECT_EQ(cpu_has_aes(), __builtin_cpu_supports("aes") != 0);
#endif
}

// With Auto and the rule on, ChaCha20 moves to the front when the CPU lacks AES instructions or
// when its rate is more than 1.15 times the general one. For a general rate of 1000 the limit is
// 1150, which does not count, while 1151 does. Both rates must be present for the comparison. An
// explicit choice ignores hardware and rates and leaves a single suite, without the TLS 1.2 ones.
TEST(CipherRule, ProviderTable) {
  struct Row {
    const char* name;
    ProviderInputs in;
    std::vector<uint16_t> suites;
    bool own_order;
  };
  // pq_mode is left at its default, and the loop below relies on that default giving the prefer
  // groups.
  auto in = [](CipherChoice c, bool hw, bool aes, double general, double chacha) {
    ProviderInputs i;
    i.choice = c;
    i.auto_hw_enabled = hw;
    i.has_aes = aes;
    i.rates = {general, chacha};
    return i;
  };
  const auto Auto = CipherChoice::Auto;
  const auto chacha_first = with_tls12({kCha, k256, k128});
  const auto default_order = with_tls12({k256, k128, kCha});
  const std::vector<Row> rows = {
      {"AES instructions, no benchmark", in(Auto, true, true, 0, 0), default_order, false},
      {"no AES instructions", in(Auto, true, false, 0, 0), chacha_first, true},
      {"1150 is not above 1.15 x 1000", in(Auto, true, true, 1000, 1150), default_order, false},
      {"1151 is", in(Auto, true, true, 1000, 1151), chacha_first, true},
      {"chacha rate without a general rate", in(Auto, true, true, 0, 5000), default_order, false},
      {"general rate without a chacha rate", in(Auto, true, true, 5000, 0), default_order, false},
      {"rule switched off, no AES", in(Auto, false, false, 0, 0), default_order, false},
      {"rule switched off, fast chacha", in(Auto, false, true, 1000, 9000), default_order, false},
      {"aes128 only", in(CipherChoice::Aes128, true, false, 1000, 9000), {k128}, false},
      {"aes256 only", in(CipherChoice::Aes256, true, false, 0, 0), {k256}, false},
      {"chacha20 only", in(CipherChoice::ChaCha20, true, true, 0, 0), {kCha}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const PeerProvider p = build_peer_provider(r.in);
    EXPECT_EQ(p.provider->cipher_suites, r.suites);
    // In this table server_preference is true exactly in the rows where ChaCha20 leads the list,
    // and false for the default order and for a single suite.
    EXPECT_EQ(p.server_preference, r.own_order);
    EXPECT_EQ(p.provider->kx_groups, kx_groups_for_policy(0));
  }
  ProviderInputs req;
  req.pq_mode = 1;
  EXPECT_EQ(build_peer_provider(req).provider->kx_groups, std::vector<uint16_t>{kX25519MlKem768});
}

TEST_F(ProcessInputs, ProviderReadsTheProcessInputsAtEveryCall) {
  set_pq_mode(pq::kOff);
  // Clearing the rates keeps the benchmark rule out of the Auto calls until line-up 1000/1151 is
  // set further down.
  set_bench_rates({});
  // The cipher choice comes in as an argument, while the post-quantum mode and the rates are read
  // from the process inputs.
  EXPECT_EQ(peer_crypto_provider(CipherChoice::Aes256)->cipher_suites, std::vector<uint16_t>{k256});
  EXPECT_EQ(peer_crypto_provider(CipherChoice::Auto)->kx_groups, kx_groups_for_policy(2));
  set_pq_mode(pq::kRequire);
  EXPECT_EQ(peer_crypto_provider(CipherChoice::Auto)->kx_groups, kx_groups_for_policy(1));
  set_pq_mode(7);  // an unknown byte counts as prefer
  EXPECT_EQ(peer_crypto_provider(CipherChoice::Auto)->kx_groups, kx_groups_for_policy(0));
  // The suite order under Auto depends on the environment switch and on the CPU, so the two order
  // checks run only where the rule is on and AES instructions exist.
  if (cipher_auto_hw_enabled() && cpu_has_aes()) {
    EXPECT_EQ(peer_crypto_provider(CipherChoice::Auto)->cipher_suites.front(), k256);
    set_bench_rates({1000, 1151});
    EXPECT_EQ(peer_crypto_provider(CipherChoice::Auto)->cipher_suites.front(), kCha);
  }
}

TEST(Pinning, CheckPeerPinTable) {
  // Five bytes are enough here because the fingerprint and the pin check work on the bytes as
  // given. The second array differs in its last byte only.
  const std::vector<uint8_t> cert = {0x30, 0x03, 0x02, 0x01, 0x07};
  const std::vector<uint8_t> other = {0x30, 0x03, 0x02, 0x01, 0x08};
  const std::string fp = core::cert_fingerprint_hex(cert);
  std::string upper = fp;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // If the fingerprint were all digits, the upper-case copy would equal it and the first row would
  // expect a correct pin to fail.
  ASSERT_NE(upper, fp) << "the fingerprint has letters";
  std::string last_flipped = fp;
  last_flipped.back() = last_flipped.back() == '0' ? '1' : '0';
  // The pin must match exactly, in lower case and at 64 characters. The colon row has 2 + 1 + 61 =
  // 64 characters, so its length is right and only the content can refuse it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"upper case", upper},
      {"63 characters", fp.substr(0, 63)},
      {"65 characters", fp + "0"},
      {"empty", ""},
      {"last character differs", last_flipped},
      {"colon-separated", fp.substr(0, 2) + ":" + fp.substr(2, 61)},
      {"fingerprint of another certificate", core::cert_fingerprint_hex(other)},
  };
  EXPECT_TRUE(check_peer_pin(bytes_of(fp), cert));
  for (const auto& [name, pin] : rows) {
    auto r = check_peer_pin(bytes_of(pin), cert);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, "vorna: peer certificate fingerprint mismatch (pin failed)") << name;
  }
  // The verifier pins the end-entity certificate only, whatever follows it in the chain.
  auto v = PinnedVerifier::create(fp, std::make_shared<const CryptoProvider>(crypto_provider_for(0, 0)), PinAuth::Hybrid);
  const std::vector<std::vector<uint8_t>> chain_rest = {cert};
  EXPECT_TRUE(v->verify_peer_certificate(cert, chain_rest));
  // The pinned certificate sits in the rest of the chain, yet the answer is a mismatch because the
  // end-entity certificate is another one.
  auto wrong = v->verify_peer_certificate(other, chain_rest);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, kPinMismatchText);
}

TEST(Pinning, VerifierAnswers) {
  auto provider = std::make_shared<const CryptoProvider>(crypto_provider_for(0, 0));
  auto hybrid = PinnedVerifier::create(std::string(64, 'a'), provider, PinAuth::Hybrid);
  auto classical = PinnedVerifier::create(std::string(64, 'a'), provider, PinAuth::Classical);
  // Hybrid mode offers one code point and nothing to fall back on, while classical mode hands
  // through the provider's list in its order.
  EXPECT_EQ(hybrid->supported_schemes(), std::vector<uint16_t>{0xFE65});
  EXPECT_EQ(classical->supported_schemes(), provider->signature_schemes);
  EXPECT_EQ(classical->supported_schemes(),
            (std::vector<uint16_t>{0x0403, 0x0503, 0x0807, 0x0804, 0x0805, 0x0806}));
  for (const auto& v : {hybrid, classical}) {
    EXPECT_TRUE(v->offer_client_auth());
    EXPECT_TRUE(v->client_auth_mandatory());
    EXPECT_TRUE(v->root_hint_subjects().empty());
    EXPECT_FALSE(v->requires_raw_public_keys());
  }
  const std::vector<uint8_t> junk = {1, 2, 3};
  // The refusal does not depend on the signature: the scheme is in the classical list and the
  // error still names the protocol version.
  auto r12 = hybrid->verify_tls12_signature(junk, 0x0403, junk, junk);
  ASSERT_FALSE(r12);
  EXPECT_EQ(r12.error().text, "vorna: TLS 1.2 is not supported between peers");
  // Hybrid mode refuses another scheme at the first step; classical mode refuses a scheme
  // outside the provider's list.
  auto r13 = hybrid->verify_tls13_signature(junk, 0x0403, junk, junk);
  ASSERT_FALSE(r13);
  EXPECT_EQ(r13.error().text,
            "vorna: peer did not sign the handshake with the hybrid post-quantum scheme (it runs an older vorna?)");
  EXPECT_FALSE(classical->verify_tls13_signature(junk, 0xFE65, junk, junk));
  // The expected fingerprint is copied as given.
  EXPECT_EQ(std::string(hybrid->peer_fp().begin(), hybrid->peer_fp().end()), std::string(64, 'a'));
}

class Builders : public ProcessInputs {
 protected:
  // One certificate is generated for the whole suite and shared by its tests, which must leave it
  // unchanged; the broken identity below is therefore a separate object.
  static void SetUpTestSuite() { cert_ = new SessionCert(std::move(*generate_self_signed_cert())); }
  static void TearDownTestSuite() { delete cert_; }
  // The span looks into the shared certificate's fingerprint text without copying it, so it is
  // valid only until TearDownTestSuite deletes the certificate.
  static std::span<const uint8_t> fp() {
    return {reinterpret_cast<const uint8_t*>(cert_->fingerprint.data()), cert_->fingerprint.size()};
  }
  static SessionCert* cert_;
};
SessionCert* Builders::cert_ = nullptr;

TEST_F(Builders, ProviderRefusals) {
  struct Row {
    const char* name;
    CryptoProvider provider;
    std::string text;
  };
  // The braces fill suites, groups and signature schemes in that order. The schemes are empty in
  // each row, yet the error names the suites or the groups, so those are reported first.
  const std::vector<Row> rows = {
      {"TLS 1.2 suites only", {kTls12Six, kx_groups_for_policy(0), {}}, "unexpected error: no usable cipher suites configured"},
      {"no suites", {{}, kx_groups_for_policy(0), {}}, "unexpected error: no usable cipher suites configured"},
      {"no groups", {with_tls12({k128}), {}, {}}, "unexpected error: no kx groups configured"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const PeerProvider p{std::make_shared<const CryptoProvider>(r.provider), false};
    auto s = peer_tls_config(*cert_, fp(), p);
    auto c = peer_tls_client_config(*cert_, fp(), p);
    ASSERT_FALSE(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(s.error().text, r.text);
    EXPECT_EQ(c.error().text, r.text);
  }
  SessionCert broken;
  broken.cert_der = cert_->cert_der;
  broken.fingerprint = cert_->fingerprint;
  // The key bytes hold no ECDSA key while the seed has 32 bytes, so the ECDSA half is the one that
  // is rejected. All four builders must report it.
  broken.key_der = crypto::SecretBytes(std::vector<uint8_t>{0x30, 0x00});
  broken.mldsa_seed = crypto::SecretBytes(std::vector<uint8_t>(32, 1));
  for (auto r : {peer_tls_config(broken, fp()), peer_tls_client_config(broken, fp()), quic_server_crypto(broken, fp()),
                 quic_client_crypto(broken, fp())}) {
    ASSERT_FALSE(r);
    // rfind with position 0 is a starts-with test; the text after the prefix is left open.
    EXPECT_EQ(r.error().text.rfind("identity: ECDSA key rejected: ", 0), 0u) << r.error().text;
  }
}

TEST_F(Builders, ShapeOfEachConfiguration) {
  set_pq_mode(pq::kPrefer);
  set_cipher_choice(CipherChoice::Aes128);
  // Without a provider argument the builders take the mode and the cipher choice from the process
  // inputs set just above.
  auto s = peer_tls_config(*cert_, fp());
  auto c = peer_tls_client_config(*cert_, fp());
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(c) << c.error().text;
  for (const tls::Config* cfg : {&*s, &*c}) {
    EXPECT_EQ(cfg->alpn, std::vector<std::string>{"vorna/1"});
    EXPECT_EQ(cfg->signature_schemes, std::vector<uint16_t>{0xFE65});
    EXPECT_EQ(cfg->cipher_suites, std::vector<uint16_t>{k128});
    EXPECT_TRUE(cfg->signer);
    EXPECT_TRUE(cfg->verify_certificate);
    EXPECT_TRUE(cfg->verify_signature);
    EXPECT_FALSE(cfg->quic);
  }
  EXPECT_EQ(s->role, tls::Role::Server);
  EXPECT_TRUE(s->require_client_certificate);
  EXPECT_EQ(c->role, tls::Role::Client);

  const std::vector<uint8_t> tp = {0x0f, 0x00};
  auto qs = quic_server_crypto(*cert_, fp(), tp);
  auto qc = quic_client_crypto(*cert_, fp(), tp);
  ASSERT_TRUE(qs) << qs.error().text;
  ASSERT_TRUE(qc) << qc.error().text;
  EXPECT_TRUE(qs->quic && qc->quic);
  EXPECT_EQ(qs->quic_transport_parameters, tp);
  EXPECT_EQ(qs->role, tls::Role::Server);
  EXPECT_EQ(qc->role, tls::Role::Client);

  set_cipher_choice(CipherChoice::Aes256);
  auto st = speedtest_tls_config(fp(), "vorna-st/1");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(st->alpn, std::vector<std::string>{"vorna-st/1"});
  EXPECT_EQ(st->cipher_suites, std::vector<uint16_t>{k256});
  // The speed test uses the ordinary signature schemes and has no signer, unlike the peer
  // configurations, which allow 0xFE65 only and carry one.
  EXPECT_EQ(st->signature_schemes, default_signature_schemes());
  EXPECT_FALSE(st->signer) << "no client certificate";
  auto bad_alpn = speedtest_tls_config(fp(), "");
  ASSERT_FALSE(bad_alpn);
  EXPECT_EQ(bad_alpn.error().text.rfind("unexpected error: ", 0), 0u);
}

// QUIC version 1 protects its Initial packets with AES-128-GCM and SHA-256, so a list without that
// suite cannot start a connection. Aes256 and ChaCha20 leave one other suite each and fail for
// QUIC, while the same choices still build for TLS over TCP.
TEST_F(Builders, QuicNeedsTheInitialSuite) {
  const std::vector<std::pair<CipherChoice, bool>> rows = {
      {CipherChoice::Auto, true}, {CipherChoice::Aes128, true}, {CipherChoice::Aes256, false}, {CipherChoice::ChaCha20, false}};
  for (const auto& [choice, quic_ok] : rows) {
    SCOPED_TRACE(int(choice));
    set_cipher_choice(choice);
    EXPECT_TRUE(peer_tls_config(*cert_, fp()));
    EXPECT_TRUE(peer_tls_client_config(*cert_, fp()));
    for (auto r : {quic_server_crypto(*cert_, fp()), quic_client_crypto(*cert_, fp())}) {
      EXPECT_EQ(bool(r), quic_ok);
      if (!r) {
        EXPECT_EQ(r.error().text, "no initial cipher suite found");
      }
    }
  }
}

TEST_F(Builders, SpeedTestGroupsCountOnlyOff) {
  const std::vector<std::pair<uint8_t, std::vector<uint16_t>>> rows = {
      {pq::kPrefer, kx_groups_for_policy(0)},
      {pq::kRequire, kx_groups_for_policy(0)},
      {pq::kOff, kx_groups_for_policy(2)},
  };
  for (const auto& [mode, groups] : rows) {
    set_pq_mode(mode);
    auto st = speedtest_tls_config(fp(), "vorna-cloud/1");
    ASSERT_TRUE(st) << st.error().text;
    // Require gives the speed test the full prefer list, classical groups included. The peer
    // configuration checked below follows the same mode strictly and keeps the hybrid group alone.
    EXPECT_EQ(st->groups, groups) << int(mode);
    auto peer = peer_tls_client_config(*cert_, fp());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->groups, kx_groups_for_policy(mode)) << int(mode);
  }
}

}  // namespace
}  // namespace vorna::transport
