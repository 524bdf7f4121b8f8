#include "vorna/nat/lan_beacon.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "vorna/base/bytes.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/nat/labels.hpp"

namespace vorna::nat {

namespace {

std::array<uint8_t, 32> key_salt() {
  core::Sha256Hasher h;
  core::hash_len_prefixed(h, labels::kLanKeySalt);
  return h.finish();
}

std::array<uint8_t, kBeaconTagSize> beacon_tag(const LanKey& key, std::span<const uint8_t> body) {
  std::array<uint8_t, kBeaconTagSize> tag{};
  unsigned n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), body.data(), body.size(), tag.data(), &n) ||
      n != tag.size())
    std::abort();  // libcrypto without SHA-256: nothing sensible can follow
  return tag;
}

// The longest prefix of s of at most kBeaconMaxText bytes that does not split a character.
std::string_view fitting(std::string_view s) {
  if (s.size() <= kBeaconMaxText) return s;
  size_t n = kBeaconMaxText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void put_text(std::vector<uint8_t>& out, std::string_view s) {
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

LanKey derive_lan_key(std::string_view code) {
  const auto salt = key_salt();
  LanKey key{};
  static const char kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(code.empty() ? &kEmpty : code.data(), static_cast<int>(code.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(kLanKeyIterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    std::abort();
  return key;
}

LanKeyCache::~LanKeyCache() {
  for (auto& [code, key] : keys_) crypto::secure_wipe(std::span(key));
}

LanKey LanKeyCache::get(std::string_view code) {
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(code); it != keys_.end()) return it->second;
  }
  const LanKey key = derive_lan_key(code);
  std::lock_guard lock(mu_);
  keys_.emplace(std::string(code), key);
  return key;
}

uint64_t lan_time_window_at(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs) / 30;
}

uint64_t lan_time_window() { return lan_time_window_at(std::chrono::system_clock::now()); }

std::vector<uint8_t> lan_beacon_encode(const LanKey& key, const LanBeacon& beacon) {
  const std::string_view fp = fitting(beacon.fingerprint);
  const std::string_view addrs = fitting(beacon.addresses);
  std::vector<uint8_t> out;
  out.reserve(kBeaconMinSize + fp.size() + addrs.size());
  out.insert(out.end(), labels::kBeaconMagic.begin(), labels::kBeaconMagic.end());
  out.push_back(kBeaconFormatVersion);
  out.push_back(static_cast<uint8_t>(beacon.kind));
  uint8_t window[8];
  store_be64(window, beacon.window);
  out.insert(out.end(), window, window + 8);
  out.push_back(beacon.min_version);
  out.push_back(beacon.max_version);
  put_text(out, fp);
  put_text(out, addrs);
  const auto tag = beacon_tag(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<LanBeacon> lan_beacon_decode(const LanKey& key, std::span<const uint8_t> d, uint64_t local_window) {
  if (d.size() < kBeaconMinSize) return std::nullopt;
  if (!std::equal(labels::kBeaconMagic.begin(), labels::kBeaconMagic.end(), d.begin())) return std::nullopt;
  if (d[4] != kBeaconFormatVersion) return std::nullopt;
  const size_t l1 = d[16];
  if (17 + l1 >= d.size()) return std::nullopt;
  const size_t l2 = d[17 + l1];
  const size_t body = 18 + l1 + l2;
  if (body > d.size() || body + kBeaconTagSize > d.size()) return std::nullopt;
  const auto tag = beacon_tag(key, d.first(body));
  if (!crypto::ct_equal(tag, d.subspan(body, kBeaconTagSize))) return std::nullopt;
  const uint64_t window = load_be64(&d[6]);
  const uint64_t apart = window > local_window ? window - local_window : local_window - window;
  if (apart >= kBeaconWindowSpread) return std::nullopt;
  const auto text_at = [&](size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(d.data() + at), n);
  };
  LanBeacon b;
  b.fingerprint = text_at(17, l1);
  b.addresses = text_at(18 + l1, l2);
  if (!utf8::valid(b.fingerprint) || !utf8::valid(b.addresses)) return std::nullopt;
  b.kind = static_cast<BeaconKind>(d[5]);
  b.window = window;
  b.min_version = d[14];
  b.max_version = d[15];
  return b;
}

}  // namespace vorna::nat
