/*
 * Parses a certificate as strict DER and returns its P-256 point and ML-DSA-65 public key. A
 * Reader walks the elements of one nesting level; each nested element gets a Reader of its own,
 * and a final empty() test refuses leftover bytes. read_hybrid_cert lets OpenSSL parse the input
 * first, then walks the structure itself, and only then judges the keys. The results point into
 * the caller's buffer, which must outlive them.
 */
#include "cert_der.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "vorna/base/bytes.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::transport::der {

namespace {

// The OID constants hold content bytes only, without tag and length, because they are compared
// with Tlv::content.
constexpr std::array<uint8_t, 7> kOidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<uint8_t, 8> kOidPrime256v1{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The first two arcs share a byte: 2 * 40 + 5 = 85 = 0x55, then 29 = 0x1D and 72 = 0x48.
constexpr std::array<uint8_t, 3> kOidAltPublicKey{0x55, 0x1D, 0x48};  // 2.5.29.72
constexpr std::array<uint8_t, 9> kOidMldsa65{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
constexpr size_t kEcPointSize = 65;
constexpr size_t kMldsaPublicKeySize = 1952;

template <size_t N>
bool same(std::span<const uint8_t> a, const std::array<uint8_t, N>& b) {
  return a.size() == N && std::equal(a.begin(), a.end(), b.begin());
}

// INTEGER content: at least one byte, no redundant leading 0x00 or 0xFF.
bool valid_integer(std::span<const uint8_t> c) {
  if (c.empty()) return false;
  // 00 7F is refused because 7F alone means the same, while 00 80 is kept because 80 alone would
  // be negative. Likewise FF 80 is refused and FF 7F is kept.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) return false;
  return true;
}

// OBJECT IDENTIFIER content: at least one byte, every subidentifier minimal and complete.
bool valid_oid(std::span<const uint8_t> c) {
  // The high bit says that more bytes follow, so a last byte carrying it leaves a subidentifier
  // unfinished.
  if (c.empty() || (c.back() & 0x80)) return false;
  bool at_start = true;
  for (uint8_t b : c) {
    // A leading 0x80 adds only zero bits: 80 01 would be a second way to write 1.
    if (at_start && b == 0x80) return false;
    at_start = !(b & 0x80);
  }
  return true;
}

// AlgorithmIdentifier content: an OID and at most one parameters element.
bool algorithm(std::span<const uint8_t> content, std::span<const uint8_t>& oid, std::optional<Tlv>& params) {
  Reader r(content);
  auto o = r.next(tag::kOid);
  if (!o || !valid_oid(o->content)) return false;
  oid = o->content;
  params.reset();
  if (!r.empty()) {
    params = r.next();
    if (!params) return false;
  }
  return r.empty();
}

// Takes the content of the SEQUENCE, whose header the caller has already consumed; spki() below
// takes the whole element.
std::optional<Spki> spki_content(std::span<const uint8_t> content) {
  Reader r(content);
  auto alg = r.next(tag::kSequence);
  auto bits = r.next(tag::kBitString);
  if (!alg || !bits || !r.empty()) return std::nullopt;
  Spki out;
  if (!algorithm(alg->content, out.algorithm, out.parameters)) return std::nullopt;
  auto b = bit_string(bits->content);
  if (!b) return std::nullopt;
  out.key = *b;
  return out;
}

// OpenSSL's own X.509 parser must accept the bytes as one whole certificate too.
bool openssl_accepts(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed, so a single byte after the certificate makes this false.
  const bool ok = x != nullptr && p == der.data() + der.size();
  X509_free(x);
  ERR_clear_error();
  return ok;
}

}  // namespace

// Consumes one element, and only on success; after a failure in_ is unchanged. For 30 82 07 B2 the
// byte 0x82 announces two length bytes, so len is 0x07B2 = 1970 and the content starts at offset
// 4.
std::optional<Tlv> Reader::next() {
  if (in_.size() < 2) return std::nullopt;
  const uint8_t t = in_[0];
  if ((t & 0x1F) == 0x1F) return std::nullopt;  // high tag numbers never occur here
  size_t pos = 1;
  const uint8_t first = in_[pos++];
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 4 || in_.size() - pos < n) return std::nullopt;  // indefinite or oversized
    // Each length has one accepted form: 82 00 90 is refused here because 81 90 suffices, and 81
    // 7F below because 7F does.
    if (in_[pos] == 0) return std::nullopt;                            // leading zero byte
    len = size_t(load_be(in_.data() + pos, n));
    pos += n;
    if (len < 0x80) return std::nullopt;  // long form for a short length
  }
  // Compared with the bytes that remain, not as pos + len, so a huge length cannot overflow the
  // sum.
  if (len > in_.size() - pos) return std::nullopt;
  Tlv out{t, in_.subspan(pos, len)};
  in_ = in_.subspan(pos + len);
  return out;
}

// A different tag or empty input consumes nothing.
std::optional<Tlv> Reader::next(uint8_t want) {
  if (peek_tag() != want) return std::nullopt;
  return next();
}

// Empty input gives nullopt, which equals no tag, so checks for optional fields need no separate
// test for the end.
std::optional<uint8_t> Reader::peek_tag() const {
  if (in_.empty()) return std::nullopt;
  return in_[0];
}

std::optional<Bits> bit_string(std::span<const uint8_t> content) {
  // The first byte counts the unused bits in the last one: 05 A0 is a three-bit string. With no
  // data bytes the count has to be 0.
  if (content.empty() || content[0] > 7) return std::nullopt;
  if (content.size() == 1 && content[0] != 0) return std::nullopt;
  return Bits{content[0], content.subspan(1)};
}

std::optional<Spki> spki(std::span<const uint8_t> in) {
  Reader r(in);
  auto seq = r.next(tag::kSequence);
  if (!seq || !r.empty()) return std::nullopt;
  return spki_content(seq->content);
}

// Faults in the structure are all reported as invalid DER before any key is looked at; the more
// specific errors therefore concern a well-formed certificate.
Result<HybridCertView> read_hybrid_cert(std::span<const uint8_t> der) {
  auto not_der = [] { return fail(ErrorKind::InvalidData, "certificate is not valid DER"); };
  // The size limit is tested before openssl_accepts, which casts the size to long.
  if (der.empty() || der.size() > kMaxCertificateSize || !openssl_accepts(der)) return not_der();

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
  Reader top(der);
  auto cert = top.next(tag::kSequence);
  if (!cert || !top.empty()) return not_der();
  Reader c(cert->content);
  auto tbs = c.next(tag::kSequence);
  auto sig_alg = c.next(tag::kSequence);
  auto sig = c.next(tag::kBitString);
  if (!tbs || !sig_alg || !sig || !c.empty() || !bit_string(sig->content)) return not_der();

  // TBSCertificate: [0] version, serial, signature, issuer, validity, subject, SPKI,
  // [1] issuerUniqueID, [2] subjectUniqueID, [3] extensions.
  Reader t(tbs->content);
  if (t.peek_tag() == tag::kContext0) {
    auto v = t.next();
    if (!v) return not_der();
    Reader vr(v->content);
    auto vi = vr.next(tag::kInteger);
    if (!vi || !vr.empty() || !valid_integer(vi->content)) return not_der();
  }
  auto serial = t.next(tag::kInteger);
  if (!serial || !valid_integer(serial->content)) return not_der();
  // Only tag and length are checked here; the contents have already been through OpenSSL's parser.
  for (int i = 0; i < 4; ++i)  // signature, issuer, validity, subject
    if (!t.next(tag::kSequence)) return not_der();
  auto key_info = t.next(tag::kSequence);
  if (!key_info) return not_der();
  // An absent field is skipped, a malformed one refused. The tests run in the required order, so a
  // [1] placed after [2] stays unread and fails the t.empty() test below.
  if (t.peek_tag() == tag::kContext1 && !t.next()) return not_der();
  if (t.peek_tag() == tag::kContext2 && !t.next()) return not_der();
  std::optional<Tlv> exts;
  if (t.peek_tag() == tag::kContext3) {
    exts = t.next();
    if (!exts) return not_der();
  }
  if (!t.empty()) return not_der();

  auto key = spki_content(key_info->content);
  if (!key) return not_der();

  // Extensions ::= SEQUENCE SIZE (1..MAX) OF SEQUENCE { extnID, critical DEFAULT FALSE, extnValue }
  size_t alt_count = 0;
  std::span<const uint8_t> alt_value;
  if (exts) {
    Reader er(exts->content);
    auto list = er.next(tag::kSequence);
    if (!list || !er.empty() || list->content.empty()) return not_der();
    Reader es(list->content);
    while (!es.empty()) {
      auto ext = es.next(tag::kSequence);
      if (!ext) return not_der();
      Reader x(ext->content);
      auto oid = x.next(tag::kOid);
      if (!oid || !valid_oid(oid->content)) return not_der();
      if (x.peek_tag() == tag::kBoolean) {
        auto crit = x.next();
        // DER leaves out the default FALSE and writes TRUE as FF, so 01 01 00 and 01 01 01 are
        // both refused.
        if (!crit || crit->content.size() != 1 || crit->content[0] != 0xFF) return not_der();
      }
      auto value = x.next(tag::kOctetString);
      if (!value || !x.empty()) return not_der();
      if (same(oid->content, kOidAltPublicKey)) {
        // Counts without stopping at the first match, so the remaining extensions are still
        // checked and a duplicate is noticed.
        ++alt_count;
        alt_value = value->content;
      }
    }
  }

  if (!same(key->algorithm, kOidEcPublicKey)) return fail(ErrorKind::InvalidData, "certificate key is not an EC key");
  // The curve must be given by its OID; explicit curve parameters are a SEQUENCE and fail the tag
  // test.
  if (!key->parameters || key->parameters->tag != tag::kOid || !same(key->parameters->content, kOidPrime256v1))
    return fail(ErrorKind::InvalidData, "certificate key is not on P-256");
  // The size is tested before bytes[0] is read, so an empty key is not indexed.
  if (key->key.unused != 0 || key->key.bytes.size() != kEcPointSize || key->key.bytes[0] != 0x04)
    return fail(ErrorKind::InvalidData, "certificate key is not an uncompressed P-256 point");

  if (alt_count == 0)
    return fail(ErrorKind::InvalidData, "certificate has no post-quantum key (peer runs an older vorna?)");
  if (alt_count > 1) return fail(ErrorKind::InvalidData, "certificate has more than one alternative key");
  // The extension value is itself a complete SubjectPublicKeyInfo with its own header, hence
  // spki() and not spki_content().
  auto alt = spki(alt_value);
  if (!alt) return fail(ErrorKind::InvalidData, "alternative key is not a valid SubjectPublicKeyInfo");
  // ML-DSA takes no algorithm parameters, so even an explicit NULL is refused.
  if (!same(alt->algorithm, kOidMldsa65) || alt->parameters)
    return fail(ErrorKind::InvalidData, "alternative key is not ML-DSA-65");
  if (alt->key.unused != 0 || alt->key.bytes.size() != kMldsaPublicKeySize)
    return fail(ErrorKind::InvalidData, "alternative key has the wrong length");

  return HybridCertView{key->key.bytes, alt->key.bytes};
}

}  // namespace vorna::transport::der
