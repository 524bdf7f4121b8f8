#pragma once
// Shared by the certificate and SAS tests: a scratch folder, running the OpenSSL CLI and node,
// a tiny DER writer for hand-made certificates, and libcrypto helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::transport::certtest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A folder of its own under the build tree, removed at the end of the test.
class ScratchDir : public testsupport::TempDir {
 public:
  ScratchDir() : TempDir("cert-test", VORNA_BUILD_DIR) {}
  fs::path operator/(const std::string& name) const { return path() / name; }
};

inline void write_file(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

struct RunResult {
  int status = -1;
  std::string out;  // stdout and stderr
};
// Runs a shell command line built by the test itself (fixed text and scratch paths only).
inline RunResult run(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
inline std::string shell_path(const fs::path& p) { return "'" + p.string() + "'"; }

// ---- DER writer ----
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes oid(const Bytes& content) { return tlv(0x06, content); }
inline Bytes bits(const Bytes& bytes, uint8_t unused = 0) { return tlv(0x03, cat({Bytes{unused}, bytes})); }

inline const Bytes kOidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline const Bytes kOidPrime256v1{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline const Bytes kOidSecp384r1{0x2B, 0x81, 0x04, 0x00, 0x22};
inline const Bytes kOidEcdsaSha256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
inline const Bytes kOidAltKey{0x55, 0x1D, 0x48};
inline const Bytes kOidKeyUsage{0x55, 0x1D, 0x0F};
inline const Bytes kOidMldsa44{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
inline const Bytes kOidMldsa65{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
inline const Bytes kOidMldsa87{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};
inline const Bytes kDerNull{0x05, 0x00};

// SubjectPublicKeyInfo with an optional parameters element.
inline Bytes spki(const Bytes& alg_oid, const Bytes* params, const Bytes& key, uint8_t unused = 0) {
  Bytes alg = params ? seq({oid(alg_oid), *params}) : seq({oid(alg_oid)});
  return seq({alg, bits(key, unused)});
}
inline Bytes ec_spki(const Bytes& point) {
  const Bytes curve = oid(kOidPrime256v1);
  return spki(kOidEcPublicKey, &curve, point);
}
inline Bytes extension(const Bytes& ext_oid, const Bytes& value, bool critical = false) {
  return critical ? seq({oid(ext_oid), tlv(0x01, {0xFF}), tlv(0x04, value)}) : seq({oid(ext_oid), tlv(0x04, value)});
}

// A certificate with the given subject key and extensions (none: no extensions block). The
// signature value is a placeholder: the hybrid check never reads it.
inline Bytes make_cert(const Bytes& subject_spki, const std::vector<Bytes>& exts) {
  const Bytes alg = seq({oid(kOidEcdsaSha256)});
  const Bytes name = seq({tlv(0x31, seq({oid({0x55, 0x04, 0x03}), tlv(0x0C, {'v', 'o', 'r', 'n', 'a'})}))});
  const Bytes validity = seq({tlv(0x17, Bytes{'7', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                              tlv(0x18, Bytes{'4', '0', '9', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})});
  Bytes ext_list;
  for (const auto& e : exts) ext_list.insert(ext_list.end(), e.begin(), e.end());
  Bytes tbs_content = cat({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {0x01}), alg, name, validity, name, subject_spki});
  if (!exts.empty()) tbs_content = cat({tbs_content, tlv(0xA3, tlv(0x30, ext_list))});
  const Bytes placeholder_sig = seq({tlv(0x02, {0x01}), tlv(0x02, {0x01})});
  return seq({tlv(0x30, tbs_content), alg, bits(placeholder_sig)});
}

// ---- libcrypto helpers ----
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
inline X509Ptr parse_x509(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The uncompressed public point of a certificate's EC key, read by libcrypto.
inline Bytes cert_ec_point(std::span<const uint8_t> der) {
  auto x = parse_x509(der);
  if (!x) return {};
  EVP_PKEY* k = X509_get0_pubkey(x.get());
  Bytes out(65);
  size_t len = 0;
  if (!k || EVP_PKEY_get_octet_string_param(k, "pub", out.data(), out.size(), &len) != 1) return {};
  out.resize(len);
  return out;
}

// The offset of needle in hay, or npos; count gives the number of occurrences.
inline size_t find_bytes(std::span<const uint8_t> hay, std::span<const uint8_t> needle, size_t* count = nullptr) {
  size_t first = std::string::npos, n = 0;
  auto it = hay.begin();
  while ((it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end()) {
    if (n++ == 0) first = static_cast<size_t>(it - hay.begin());
    ++it;
  }
  if (count) *count = n;
  return first;
}

}  // namespace vorna::transport::certtest
