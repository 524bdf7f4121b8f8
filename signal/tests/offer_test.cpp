// The connection offer: strict reading, default-omitting writing, the peer check and the
// post-quantum mode words.
#include <gtest/gtest.h>

#include <vorna/signal/offer.hpp>
#include <vorna/signal/pqmode.hpp>

#include "payload_fixture.hpp"

namespace vorna::signal {
namespace {

using testing_util::payload_of;

// Pins down the offer as it is written, read and judged. Writing and reading are checked against
// each other through one fully filled offer, and against fixed texts for defaults, wrong types and
// out-of-range numbers. The peer check then combines a received offer with this side's
// post-quantum mode, which is process-wide, so tests that change it use a fixture that restores
// it. The last tests cover the words that name a mode, in settings text and in an environment
// value.
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Gives each member a value other than its default, so a member that is dropped or swapped shows
// up in the comparisons. The ports, path count and wire_rev sit at the top of their types (65535,
// 255, 4294967295) to prove that the largest values survive a round trip.
Offer full_offer() {
  Offer o;
  o.ufrag = "uf";
  o.pwd = "pw";
  o.fingerprint = std::string(64, 'b');
  o.direct = "d";
  o.transport = "https";
  o.tcp = "127.0.0.1:4000,[::1]:4001";
  o.token = kKey32;
  o.relay_tcp = "127.0.0.1:8443";
  o.mc_udp_port = 65535;
  o.mc_paths = 255;
  o.epk = kKey32;
  o.require_verify = true;
  o.mobile = true;
  o.wire_rev = 4294967295u;
  o.wire_min = 2;
  o.pq = "off";
  o.caps = {"redial", "cv"};
  o.idk = "aWRr";
  o.idsig = "aWRzaWc=";
  o.idpq = "aWRwcQ==";
  return o;
}

// ufrag, pwd and fingerprint are written even when empty, because the reader demands them. The
// other members appear only when they differ from their default, and keys come out sorted, not in
// declared order.
TEST(Offer, WriterLeavesDefaultsOutAndSortsKeys) {
  EXPECT_EQ(write_value(offer_to_value(Offer{})), R"({"fingerprint":"","pwd":"","ufrag":""})");
  EXPECT_EQ(write_value(offer_to_value(full_offer())),
            R"({"caps":["redial","cv"],"direct":"d","epk":")" + kKey32 + R"(","fingerprint":")" + std::string(64, 'b') +
                R"(","idk":"aWRr","idpq":"aWRwcQ==","idsig":"aWRzaWc=","mc_paths":255,"mc_udp_port":65535,"mobile":true,"pq":"off","pwd":"pw","relay_tcp":"127.0.0.1:8443","require_verify":true,"tcp":"127.0.0.1:4000,[::1]:4001","token":")" +
                kKey32 + R"(","transport":"https","ufrag":"uf","wire_min":2,"wire_rev":4294967295})");
}

// The array form has no names, so position alone decides the member: moving a member in the
// declared order would change what an array means.
TEST(Offer, ReadsWhatItWritesInBothForms) {
  Offer o = full_offer();
  auto back = parse_offer(payload_of(write_value(offer_to_value(o))));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, o);
  // The array form gives the twenty members in declared order.
  std::string arr = R"(["uf","pw",")" + std::string(64, 'b') + R"(","d","https","127.0.0.1:4000,[::1]:4001",")" + kKey32 +
                    R"(","127.0.0.1:8443",65535,255,")" + kKey32 +
                    R"(",true,true,4294967295,2,"off",["redial","cv"],"aWRr","aWRzaWc=","aWRwcQ=="])";
  auto from_array = parse_offer(payload_of(arr));
  ASSERT_TRUE(from_array) << from_array.error().text;
  EXPECT_EQ(*from_array, o);
}

// Strict covers the types and ranges of known members, not unknown names: "extra" is ignored, and
// so is "Direct" with a number, as keys are case-sensitive. An explicit null is not the same as a
// missing member and fails even for an optional one. Numbers are tried one step past their limit,
// such as 65536 and 256, and 2.0 or 2e0 fails as a float although its value is whole.
TEST(Offer, StrictReading) {
  struct Case {
    const char* payload;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f"})", nullptr},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","extra":null,"Direct":5})", nullptr},
      {R"({"pwd":"p","fingerprint":"f"})", "missing field `ufrag`"},
      {R"({"ufrag":"u","pwd":"p"})", "missing field `fingerprint`"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","direct":null})", "`direct`: invalid type: null, expected a string"},
      {R"({"ufrag":null,"pwd":"p","fingerprint":"f"})", "`ufrag`: invalid type: null, expected a string"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","mc_udp_port":65536})",
       "`mc_udp_port`: invalid value: number out of range, expected an unsigned 16-bit integer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","mc_paths":256})",
       "`mc_paths`: invalid value: number out of range, expected an unsigned 8-bit integer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","wire_rev":-1})",
       "`wire_rev`: invalid value: negative number, expected an unsigned 32-bit integer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","wire_rev":2.0})",
       "`wire_rev`: invalid type: floating point number, expected an unsigned 32-bit integer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","wire_min":4294967296})",
       "`wire_min`: invalid value: number out of range, expected an unsigned 32-bit integer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","wire_min":2e0})",
       "`wire_min`: invalid type: floating point number, expected an unsigned 32-bit integer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","mobile":1})", "`mobile`: invalid type: integer, expected a boolean"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","caps":["a",1]})", "`caps`: invalid type: integer, expected a string element"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","caps":"a"})", "`caps`: invalid type: string, expected an array of strings"},
      {R"(["u","p","f"])", nullptr},
      {R"(["u","p"])", "invalid length 2, expected 3 to 20 elements"},
      {R"(["u","p","f","","","","","",0,0,"",false,false,0,0,"",[],"","","",""])", "invalid length 21, expected 3 to 20 elements"},
      {R"("offer")", "invalid type: string, expected an object or an array"},
      {R"(7)", "invalid type: integer, expected an object or an array"},
  };
  // The full error text is compared, so a change of wording in the reader has to be made here as
  // well.
  for (const auto& c : cases) {
    auto o = parse_offer(payload_of(c.payload));
    if (!c.error) {
      EXPECT_TRUE(o) << c.payload << ": " << o.error().text;
    } else {
      ASSERT_FALSE(o) << c.payload;
      EXPECT_EQ(o.error().text, c.error) << c.payload;
    }
  }
  EXPECT_FALSE(parse_offer(Value(nullptr)));
}

// A repeated key is not an error: the later "b" replaces "a".
TEST(Offer, DuplicateKeyInTheTextKeepsTheLastValue) {
  auto o = parse_offer(payload_of(R"({"ufrag":"a","ufrag":"b","pwd":"p","fingerprint":"f"})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ufrag, "b");
}

TEST(Offer, Key32) {
  std::array<uint8_t, 32> key;
  // Gives 32 distinct bytes, from 0xF0 at index 0 through 0xE0 at 16 to 0xEF at 31, so a byte lost
  // or out of place cannot go unnoticed.
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xF0 ^ i);
  Offer o;
  set_offer_epk(o, key);
  // 30 of the 32 bytes become 40 characters, and the last two become three characters and one "=",
  // which makes 44.
  EXPECT_EQ(o.epk.size(), 44u);
  EXPECT_EQ(o.epk.back(), '=');
  EXPECT_EQ(decode_key32(o.epk), key);

  // Only one spelling of a key is accepted. The cases that swap in a character keep the length at
  // 44, so they are refused for the character itself and not for the length.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kKey32, true},
      {kKey32.substr(0, 43), false},                            // padding left off
      {"-" + kKey32.substr(1), false},                          // URL-safe alphabet
      {kKey32.substr(0, 42) + "_=", false},
      {kKey32.substr(0, 42) + "f=", false},                     // unused low bits set
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},  // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},  // 33 bytes
      {"", false},
      {" " + kKey32.substr(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_key32(c.text).has_value(), c.ok) << c.text;
}

// The mode outlives a test, and the destructor runs even when an assertion has ended the test body
// early, so the next test starts from Prefer.
struct PqModeReset : ::testing::Test {
  ~PqModeReset() override { set_current_pq_mode(PqMode::Prefer); }
};

// Takes the peer's lowest revision first and its highest second, the reverse of the wire_rev,
// wire_min order in the table below.
std::string kVersionText(uint32_t lo, uint32_t hi) {
  return "version mismatch: the other side speaks p2p wire rev " + std::to_string(lo) + ".." + std::to_string(hi) +
      ", this build speaks 2..2 \xE2\x80\x94 both sides must update vorna (https://vorna.app/download)";
}
// The two mismatch texts differ in who has to act: in this one the other side must change its
// setting, in the next one this side must.
const std::string kPqRequireText =
    "post-quantum mismatch: this side requires post-quantum encryption and the other side reports it switched off "
    "\xE2\x80\x94 ask them to turn it on (Settings \xE2\x86\x92 Connection \xE2\x86\x92 Post-quantum encryption)";
const std::string kPqOffText =
    "post-quantum mismatch: the other side requires post-quantum encryption and it is switched off on this side "
    "\xE2\x80\x94 turn it on (Settings \xE2\x86\x92 Connection \xE2\x86\x92 Post-quantum encryption) and connect again";

// A revision of 0 counts as 1, so 0/0 reads as 1..1 and fails, while 2/0 reads as 1..2 and
// includes our 2. A peer at 3 passes with minimum 2 but not with minimum 3. Modes clash only when
// one side requires and the other is off; an empty or unknown word from the peer is no clash, even
// under Require.
TEST_F(PqModeReset, CheckPeerCompat) {
  struct Case {
    PqMode mine;
    uint32_t wire_rev, wire_min;
    std::string pq;
    std::string want;  // empty: compatible
  } cases[] = {
      {PqMode::Prefer, 0, 0, "", kVersionText(1, 1)},
      {PqMode::Prefer, 3, 2, "", ""},
      {PqMode::Prefer, 3, 3, "", kVersionText(3, 3)},
      {PqMode::Prefer, 2, 0, "", ""},
      {PqMode::Prefer, 1, 1, "", kVersionText(1, 1)},
      {PqMode::Require, 0, 0, "off", kVersionText(1, 1)},  // the version text wins
      {PqMode::Require, 2, 2, "off", kPqRequireText},
      {PqMode::Require, 2, 2, "none", kPqRequireText},
      {PqMode::Require, 2, 2, "classical", kPqRequireText},
      {PqMode::Require, 2, 2, "  OFF ", kPqRequireText},
      {PqMode::Off, 2, 2, "require", kPqOffText},
      {PqMode::Off, 2, 2, "required", kPqOffText},
      {PqMode::Off, 2, 2, "strict", kPqOffText},
      {PqMode::Off, 2, 2, "Only", kPqOffText},
      {PqMode::Prefer, 2, 2, "off", ""},
      {PqMode::Prefer, 2, 2, "require", ""},
      {PqMode::Require, 2, 2, "", ""},
      {PqMode::Require, 2, 2, "bogus", ""},
      {PqMode::Require, 2, 2, "prefer", ""},
      {PqMode::Require, 2, 2, "require", ""},
      {PqMode::Off, 2, 2, "off", ""},
      {PqMode::Off, 2, 2, "", ""},
  };
  for (const auto& c : cases) {
    // The check takes no mode argument and reads the current one, so it has to be set before the
    // call.
    set_current_pq_mode(c.mine);
    Offer peer;
    peer.wire_rev = c.wire_rev;
    peer.wire_min = c.wire_min;
    peer.pq = c.pq;
    auto got = check_peer_compat(peer);
    // No value means compatible, and value_or turns that into the empty string used in the table.
    EXPECT_EQ(got.value_or(""), c.want) << static_cast<int>(c.mine) << " " << c.wire_rev << "/" << c.wire_min << " " << c.pq;
  }
}

TEST_F(PqModeReset, CurrentModeFollowsTheStoredValue) {
  set_current_pq_mode(PqMode::Off);
  EXPECT_EQ(current_pq_mode(), PqMode::Off);
  set_current_pq_mode(PqMode::Require);
  EXPECT_EQ(current_pq_mode(), PqMode::Require);
  // The words match what the peer check reads from an offer. Prefer gives an empty word, which the
  // writer then leaves out.
  EXPECT_EQ(pq_offer_word(PqMode::Require), "require");
  EXPECT_EQ(pq_offer_word(PqMode::Off), "off");
  EXPECT_EQ(pq_offer_word(PqMode::Prefer), "");
}

// Words are trimmed at both ends, including Unicode spaces, and compared without regard to case,
// but a space inside, as in "o ff", breaks the word. Blank text means Prefer, while an unknown
// word gives no mode at all.
TEST(PqMode, Words) {
  struct Case {
    std::string text;
    std::optional<PqMode> want;
  } cases[] = {
      {"prefer", PqMode::Prefer}, {"AUTO", PqMode::Prefer},    {"on", PqMode::Prefer},
      {"", PqMode::Prefer},       {" \t\n", PqMode::Prefer},   {"require", PqMode::Require},
      {"  Required\t", PqMode::Require}, {"STRICT", PqMode::Require}, {"only", PqMode::Require},
      {"off", PqMode::Off},       {"None", PqMode::Off},       {"classical", PqMode::Off},
      {"\xC2\xA0off\xE3\x80\x80", PqMode::Off},  // no-break space and ideographic space trimmed
      {"o ff", std::nullopt},     {"bogus", std::nullopt},     {"\xC3\x96" "FF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pq_mode(c.text), c.want) << c.text;

  // Here a blank value gives no mode, unlike parse_pq_mode, which reads it as Prefer. A variable
  // that is set but empty therefore counts the same as one that is not set.
  EXPECT_EQ(pq_mode_from_env_value(std::nullopt), std::nullopt);
  EXPECT_EQ(pq_mode_from_env_value(""), std::nullopt);
  EXPECT_EQ(pq_mode_from_env_value(" \t "), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, so the value is refused as a whole and the "strict"
  // before it does not count.
  EXPECT_EQ(pq_mode_from_env_value("strict\xFF"), std::nullopt);
  EXPECT_EQ(pq_mode_from_env_value(" strict "), PqMode::Require);
  EXPECT_EQ(pq_mode_from_env_value("maybe"), std::nullopt);
}

}  // namespace
}  // namespace vorna::signal
