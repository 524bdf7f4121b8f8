// The LAN beacon against vectors computed outside this code (Python's hashlib and hmac, see
// below): the key derivation, byte-exact beacons, and the decoder's table of accepted and
// dropped datagrams.
//
//   salt = sha256(struct.pack('>I', 12) + b'vorna-lan-v1').digest()
//   key = hashlib.pbkdf2_hmac('sha256', code.encode(), salt, 200000, 32)
//   body = b'VRNL' + bytes([3, kind]) + struct.pack('>Q', window) + bytes([2, 2, len(fp)]) + fp
//          + bytes([len(addrs)]) + addrs
//   beacon = body + hmac.new(key, body, hashlib.sha256).digest()
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/nat/labels.hpp"
#include "vorna/nat/lan_beacon.hpp"

namespace vorna::nat {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the beacon code from the bottom up: labels, key derivation, time windows, encoding, then
// decoding. The hex constants are whole datagrams for one code and fingerprint, so the encoder
// must produce them and the decoder must take them back. Decoder cases start from these datagrams,
// change a byte or the length, and compute a new tag through OpenSSL where a check other than the
// tag is meant. The tests share one key cache.
constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
constexpr std::string_view kFp = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr uint64_t kClaimWindow = 57000000;
constexpr std::string_view kClaimHex =
    "56524e4c0300000000000365c04002024039663836643038313838346337643635396132666561613063353561643031356133626634"
    "663162326230623832326364313564366331356230663030613038006b500582257e000aadda1333f7ed8bf74299cb9b6196b6241e28"
    "e3e554c5f1c2";
constexpr std::string_view kAnnounceAddrs = "192.168.1.20:50123,10.0.0.7:50123";
constexpr std::string_view kAnnounceHex =
    "56524e4c0301000000000365c04102024039663836643038313838346337643635396132666561613063353561643031356133626634"
    "663162326230623832326364313564366331356230663030613038213139322e3136382e312e32303a35303132332c31302e302e302e"
    "373a3530313233e586b8aee6103404b2b362436cc78ed8b32d8156d713055dafb8b62100993e15";

// Dereferences the result unchecked, so it is meant for the well-formed hex constants of this
// file.
Bytes unhex(std::string_view h) { return *from_hex(h); }

// Built on the first call and kept for the whole process. One derivation costs 200000 PBKDF2
// rounds, and the encoder and decoder tests all ask for the key of kCode.
LanKeyCache& keys() {
  static LanKeyCache cache;
  return cache;
}

TEST(LanLabels, KeepTheirLengthsAndTheSaltItsValue) {
  EXPECT_EQ(labels::kBeaconMagic.size(), 4u);
  EXPECT_EQ(labels::kLanKeySalt.size(), 12u);
  EXPECT_EQ(labels::kLanSas.size(), 16u);
  core::Sha256Hasher h;
  // The label goes in behind its 32-bit big-endian length, so the digest covers 4 + 12 bytes.
  // Changing the label or the prefix changes every derived key, and peers would no longer accept
  // each other's beacons.
  core::hash_len_prefixed(h, labels::kLanKeySalt);
  EXPECT_EQ(to_hex(h.finish()), "5b5c9003603de1f2ee8482a2e4277924e30d95815ede358aa96a93ecdfce9390");
}

TEST(LanKey, MatchesIndependentDerivationsAndTellsCaseAndSpacesApart) {
  struct Row {
    std::string code;
    std::string key;
  };
  // The code is used byte for byte: lower case or one leading space gives an unrelated key. Any
  // trimming or case folding must therefore happen before the derivation, and alike on both peers.
  const std::vector<Row> rows = {
      {std::string(kCode), "c201a72cfca72436edbb10b120cb63016381c3826728f3857f4e8894bf6a2da0"},
      {"abcdefghijklmnopqrstuvwxyz2345", "369cc0d075bc1b9fb52d39b0af86921469161907e3cbf9af1f9144ad75104a4a"},
      {" " + std::string(kCode), "b2364b600002ccaa224d91f032d6f5ddf7d7fa91dfcba245f4ebdc9667b6dbed"},
      // 75 bytes: longer than an HMAC block, so the password is hashed first.
      {"legal winner thank year wave sausage worth useful legal winner thank yellow",
       "d4dbe13df10447fff6d28b2b2b5308636491c4220ddc81db94e07412c2574907"},
  };
  for (const auto& r : rows) {
    const LanKey k = derive_lan_key(r.code);
    EXPECT_EQ(to_hex(k), r.key) << "'" << r.code << "'";
    EXPECT_EQ(keys().get(r.code), k) << "cached '" << r.code << "'";
  }
}

TEST(LanTimeWindow, CountsWholeThirtySecondPeriodsAndNothingBefore1970) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The window is the seconds divided by 30, rounded down, so 59 gives 1 and 60 gives 2. Times
  // before 1970 clamp to 0; without that, -31 would become a negative count and wrap to a huge
  // unsigned number.
  const std::vector<std::pair<int64_t, uint64_t>> rows = {
      {-31, 0}, {-1, 0}, {0, 0}, {29, 0}, {30, 1}, {59, 1}, {60, 2}, {1710000000, 57000000}};
  for (const auto& [secs, window] : rows)
    EXPECT_EQ(lan_time_window_at(system_clock::time_point(seconds(secs))), window) << secs;
  // Reads the real clock, so this part needs a machine whose date is set.
  const uint64_t now = lan_time_window();
  EXPECT_GE(now, 57000000u);  // after March 2024
}

TEST(LanBeaconEncode, GivesTheIndependentBytes) {
  const LanKey key = keys().get(kCode);
  const auto claim = lan_beacon_encode(key, LanBeacon{BeaconKind::Claim, kClaimWindow, 2, 2, std::string(kFp), ""});
  EXPECT_EQ(claim.size(), 114u);
  EXPECT_EQ(to_hex(claim), kClaimHex);
  const auto announce = lan_beacon_encode(
      key, LanBeacon{BeaconKind::Announce, kClaimWindow + 1, 2, 2, std::string(kFp), std::string(kAnnounceAddrs)});
  // The 50 fixed bytes are 4 of magic, 2 for format version and kind, 8 of window, 2 for the
  // version range, 2 length bytes and the 32-byte tag. The claim above has a 64-byte fingerprint
  // and no addresses: 50 + 64 = 114.
  EXPECT_EQ(announce.size(), 50 + 64 + kAnnounceAddrs.size());
  EXPECT_EQ(to_hex(announce), kAnnounceHex);
}

TEST(LanBeaconEncode, CutsAnOverlongTextAtACharacterBoundary) {
  const LanKey key = keys().get(kCode);
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\xc3\xa9";  // 300 bytes of 2-byte characters
  const auto d = lan_beacon_encode(key, LanBeacon{BeaconKind::Announce, 5, 2, 2, std::string(kFp), long_text});
  auto b = lan_beacon_decode(key, d, 5);
  ASSERT_TRUE(b);
  // One length byte allows 255 bytes, but byte 255 would be the first half of a character. The cut
  // falls back to 254, which is 127 whole characters. Half a character would make the text invalid
  // UTF-8, which the decoder drops even under a good tag.
  EXPECT_EQ(b->addresses, long_text.substr(0, 254));
  EXPECT_EQ(b->fingerprint, kFp);
}

// A datagram with its tag computed afresh (here, not by the code under test) after a change.
Bytes retagged(Bytes d, const LanKey& key) {
  // The tag is the last 32 bytes, so d must be at least that long and carry nothing after the tag.
  // HMAC reads the body and overwrites the old tag in place; d is a copy, so the caller's bytes
  // stay as they were.
  const size_t body = d.size() - 32;
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), d.data(), body, d.data() + body, &n);
  return d;
}

TEST(LanBeaconDecode, AcceptsAndDropsByTheTable) {
  const LanKey key = keys().get(kCode);
  const Bytes claim = unhex(kClaimHex);
  const Bytes announce = unhex(kAnnounceHex);
  const uint64_t w = kClaimWindow;
  auto with = [&](Bytes d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  auto cut = [](Bytes d, size_t n) { return Bytes(d.begin(), d.begin() + std::ptrdiff_t(n)); };
  auto plus = [](Bytes d, Bytes tail) {
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  struct Row {
    const char* name;
    Bytes datagram;
    uint64_t local_window;
    bool accepted;
  };
  // Offsets in the claim: format version 4, kind 5, version range 14 and 15, fingerprint length
  // 16, fingerprint 17 to 80, addresses length 81, tag 82 to 113. A fingerprint length of 97 ends
  // at 17 + 97 = 114, leaving no byte for the next length. An addresses length of 1 moves the tag
  // to 83, one byte past the end. The tag is located through the lengths, so trailing bytes are
  // ignored. Unknown kinds and foreign version ranges pass: judging them is left to the caller.
  const std::vector<Row> rows = {
      {"claim as built", claim, w, true},
      {"announce as built", announce, w + 1, true},
      {"empty", {}, w, false},
      {"49 bytes", cut(claim, 49), w, false},
      {"50 bytes of a claim", cut(claim, 50), w, false},
      {"other magic", retagged(with(claim, 3, 'M'), key), w, false},
      {"format version 2", retagged(with(claim, 4, 2), key), w, false},
      {"format version 4", retagged(with(claim, 4, 4), key), w, false},
      {"fingerprint length reaches the end", with(claim, 16, 97), w, false},
      {"addresses length past the tag", with(claim, 17 + 64, 1), w, false},
      {"tag cut by one byte", cut(claim, 113), w, false},
      {"tag cut in half", cut(claim, 98), w, false},
      {"trailing bytes", plus(claim, {1, 2, 3, 4, 5}), w, true},
      {"window 2 below", claim, w + 2, true},
      {"window 2 above", claim, w - 2, true},
      {"window 3 below", claim, w + 3, false},
      {"window 3 above", claim, w - 3, false},
      {"far future window", claim, 0, false},
      {"fingerprint not UTF-8", retagged(with(claim, 17, 0xff), key), w, false},
      {"addresses not UTF-8", retagged(with(announce, 18 + 64, 0xc3), key), w + 1, false},
      {"unknown kind", retagged(with(claim, 5, 7), key), w, true},
      {"version range 3..3", retagged(with(with(claim, 14, 3), 15, 3), key), w, true},
  };
  for (const auto& r : rows) EXPECT_EQ(lan_beacon_decode(key, r.datagram, r.local_window).has_value(), r.accepted) << r.name;

  // The same letters in lower case: the datagram is intact, but its tag does not verify under this
  // key.
  const LanKey other = keys().get("abcdefghijklmnopqrstuvwxyz2345");
  EXPECT_FALSE(lan_beacon_decode(other, claim, w)) << "another code's key";
}

TEST(LanBeaconDecode, GivesTheFieldsBack) {
  const LanKey key = keys().get(kCode);
  const auto a = lan_beacon_decode(key, unhex(kAnnounceHex), kClaimWindow);
  ASSERT_TRUE(a);
  // The window returned is the one the beacon carries, one above the local window it was decoded
  // with.
  EXPECT_EQ(*a, (LanBeacon{BeaconKind::Announce, kClaimWindow + 1, 2, 2, std::string(kFp), std::string(kAnnounceAddrs)}));
  const auto odd = lan_beacon_decode(key, retagged(unhex(kClaimHex), key), kClaimWindow);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->kind, BeaconKind::Claim);
  EXPECT_EQ(odd->addresses, "");
  // The window at the top of its range is compared without overflow.
  const uint64_t top = ~uint64_t{0};
  // The largest window is 2^64 - 1. A distance taken modulo 2^64 would put local window 1 only 2
  // away and accept the beacon; adding the tolerance to the window would wrap as well. The range 9
  // to 1 is upside down on purpose: the decoder hands versions back without comparing them.
  const auto high = lan_beacon_encode(key, LanBeacon{BeaconKind::Claim, top, 9, 1, "x", "y"});
  EXPECT_TRUE(lan_beacon_decode(key, high, top - 2));
  EXPECT_FALSE(lan_beacon_decode(key, high, 1));
  EXPECT_EQ(lan_beacon_decode(key, high, top)->min_version, 9);
}

TEST(LanBeaconDecode, AnySingleChangedByteBeforeTheTagIsDropped) {
  const LanKey key = keys().get(kCode);
  for (const auto& hex : {kClaimHex, kAnnounceHex}) {
    const Bytes good = unhex(hex);
    for (size_t i = 0; i + 32 < good.size(); ++i) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes d = good;
        // Some changes leave a well-formed beacon that only the tag can expose. Flipping the low
        // bit of byte 5 turns a claim into an announcement, and of byte 13 moves the window by
        // one, still within the tolerance.
        d[i] ^= flip;
        EXPECT_FALSE(lan_beacon_decode(key, d, kClaimWindow)) << "byte " << i << " of " << good.size();
      }
    }
  }
}

}  // namespace
}  // namespace vorna::nat
