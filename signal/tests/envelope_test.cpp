// The envelope codec: golden texts for every message type, the writer's escapes and number
// forms, the reader's accepted forms and its refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>

#include <vorna/signal/message.hpp>
#include <vorna/signal/offer.hpp>
#include <vorna/signal/sascommit.hpp>
#include <vorna/signal/stats.hpp>

namespace vorna::signal {
namespace {

// Thirty-two bytes encode to 44 characters: ten full groups of three, then two bytes that need one
// '=' of padding. The same text stands in for an epk, a token and a commitment in the goldens
// below.
const std::string kCommit32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// The raw form of kCommit32. The sasCommit golden hands these bytes to the writer and expects
// kCommit32 in the payload, so the two must change together.
std::array<uint8_t, 32> bytes_0_to_31() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Sets exactly the ten members that the offer golden shows. Members left alone, such as transport,
// token, relay_tcp and require_verify, must not appear in that text, so this also checks that
// unset members are omitted. Adding a member here means adding its key to the golden in sorted
// position.
Offer sample_offer() {
  Offer o;
  o.ufrag = "uf";
  o.pwd = "pw";
  o.fingerprint = std::string(64, 'a');
  o.epk = kCommit32;
  o.wire_rev = 2;
  o.wire_min = 2;
  o.pq = "require";
  o.caps = {"redial", "fec"};
  o.mc_udp_port = 40000;
  o.mc_paths = 2;
  return o;
}

// One expected wire text with an optional way to build it. An entry without a builder is still
// parsed and rewritten; an entry with one also proves that the writer arrives at the same text
// from typed arguments.
struct Golden {
  // Doubles as the expected type name: the test compares the part before the first '-' with
  // message_type_name. A second case for one type therefore takes a suffix, as "join-receiver"
  // does, and the prefix must be spelled exactly like the wire name.
  const char* name;
  std::string text;
  // Builds the same envelope with the application's writers; empty for inbound-only types.
  std::function<Envelope()> build;
};

// The texts are byte-exact: envelope members come in the order type, code, role, payload, and
// payload keys are in byte order. The app version and the two revision numbers in both join texts
// are literals, so raising any of them in the join writer means editing both entries. The platform
// is spliced in from platform_name(), which keeps the texts valid on each build target.
std::vector<Golden> goldens() {
  return {
      {"join",
       R"({"type":"join","code":"","role":"sender","payload":{"allowFanout":true,"appVersion":"0.34.0","code":"","platform":")" +
           std::string(platform_name()) + R"(","role":"sender","sigRev":1,"wireRev":2}})",
       [] { return join_envelope("", SignalRole::Sender, true); }},
      {"join-receiver",
       R"({"type":"join","code":"ROOM","role":"receiver","payload":{"allowFanout":false,"appVersion":"0.34.0","code":"ROOM","platform":")" +
           std::string(platform_name()) + R"(","role":"receiver","sigRev":1,"wireRev":2}})",
       [] { return join_envelope("ROOM", SignalRole::Receiver, false); }},
      {"peerJoined", R"({"type":"peerJoined","code":"ROOM"})", nullptr},
      {"offer",
       R"({"type":"offer","code":"ROOM","role":"sender","payload":{"caps":["redial","fec"],"epk":")" + kCommit32 +
           R"(","fingerprint":")" + std::string(64, 'a') +
           R"(","mc_paths":2,"mc_udp_port":40000,"pq":"require","pwd":"pw","ufrag":"uf","wire_min":2,"wire_rev":2}})",
       [] { return offer_envelope(MessageType::Offer, "ROOM", SignalRole::Sender, sample_offer()); }},
      {"answer",
       R"({"type":"answer","code":"ROOM","role":"receiver","payload":{"fingerprint":"ff","pwd":"","relay_tcp":"127.0.0.1:8443","require_verify":true,"token":")" +
           kCommit32 + R"(","transport":"https","ufrag":""}})",
       [] {
         // ufrag and pwd are left empty on purpose: the golden still carries them as "", while
         // other unset members, such as epk, caps and wire_rev, are absent. The difference between
         // an empty member and an omitted one is part of the format checked here.
         Offer o;
         o.fingerprint = "ff";
         o.transport = "https";
         o.token = kCommit32;
         o.relay_tcp = "127.0.0.1:8443";
         o.require_verify = true;
         return offer_envelope(MessageType::Answer, "ROOM", SignalRole::Receiver, o);
       }},
      {"candidate", R"({"type":"candidate","code":"ROOM","role":"receiver","payload":{"candidate":"1 1 udp 2130706431 127.0.0.1 5000 typ host"}})",
       [] { return candidate_envelope("ROOM", SignalRole::Receiver, "1 1 udp 2130706431 127.0.0.1 5000 typ host"); }},
      {"fingerprint", R"({"type":"fingerprint","code":"ROOM","payload":{"fingerprint":"abcd"}})", nullptr},
      {"bye", R"({"type":"bye","code":"","role":"sender","payload":{"message":""}})",
       [] { return bye_envelope("", SignalRole::Sender); }},
      {"error", R"({"type":"error","code":"ROOM","payload":{"code":"upgradeRequired","message":"please update","minApp":"0.40.0","updateUrl":"https://vorna.app/download"}})",
       nullptr},
      {"relayData", R"({"type":"relayData","code":"ROOM","payload":{"data":"AQID"}})", nullptr},
      {"assign", R"({"type":"assign","code":"ROOM","payload":{"room":"ROOM.1"}})", nullptr},
      {"turn", R"({"type":"turn","code":"ROOM","payload":{"credential":"c","urls":["turn:127.0.0.1:3478?transport=udp"],"username":"1700000000"}})",
       nullptr},
      {"limits", R"({"type":"limits","code":"","payload":{"disabledCaps":["fec","zctl"],"hardAfter":"2025-03-01","latestApp":"0.35.0","maxBytes":1000,"minApp":"0.30.0","notice":"","plan":"free","reauthSecs":600,"serverCaps":["tag","chat"],"updateUrl":""}})",
       nullptr},
      {"stats", R"({"type":"stats","code":"live-0123456789abcdef","role":"sender","payload":{"bytes":0,"files":3,"rungs":[{},{"err":"timed out","ms":250,"rung":"ice"}],"transport":"quic-direct"}})",
       [] {
         // bytes is not set, yet the text must hold "bytes":0, whereas a default RungOutcome must
         // shrink to {}. An outcome is given as rung, ms, err but written as err, ms, rung,
         // because its keys are sorted like those of the payload itself.
         StatsReport r;
         r.transport = "quic-direct";
         r.files = 3;
         r.rungs = {RungOutcome{}, RungOutcome{"ice", 250, "timed out"}};
         return stats_envelope("live-0123456789abcdef", SignalRole::Sender, r);
       }},
      {"sasCommit", R"({"type":"sasCommit","code":"ROOM","role":"sender","payload":{"commit":")" + kCommit32 + R"(","epoch":1,"phase":"ice"}})",
       [] {
         auto b = bytes_0_to_31();
         return sas_commit_envelope("ROOM", SignalRole::Sender, b, PhaseAnnouncement{"ice", 1});
       }},
      {"tagSub", R"({"type":"tagSub","code":""})", [] { return tag_sub_envelope(); }},
      {"tagEvent", R"({"type":"tagEvent","code":"","payload":{"files":[{"n":"a.txt","s":5}],"from":"@bob","id":"o1","kind":"offer","replay":true,"totalBytes":5,"ts":-3}})",
       nullptr},
      {"auth", R"({"type":"auth","code":"","payload":{"token":"tok.en"}})", [] { return auth_envelope("tok.en"); }},
  };
}

// Checks each golden in up to three ways: parsing and rewriting gives the same bytes, the builder
// gives the same bytes, and the built envelope equals the parsed one. The last check catches a
// difference in the in-memory form that the text alone would hide.
TEST(Envelope, GoldenTextsRoundTripForEveryType) {
  std::set<MessageType> covered;
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto e = parse_envelope(g.text);
    ASSERT_TRUE(e) << e.error().text;
    // find returns npos when there is no '-', and substr then keeps the whole name: "peerJoined"
    // stays as it is, while "join-receiver" is cut at index 4 to "join".
    EXPECT_EQ(message_type_name(e->type), std::string_view(g.name).substr(0, std::string_view(g.name).find('-')));
    EXPECT_EQ(write_envelope(*e), g.text);
    if (g.build) {
      Envelope built = g.build();
      EXPECT_EQ(write_envelope(built), g.text);
      EXPECT_EQ(built, *e);
    }
    covered.insert(e->type);
  }
  // A set is used because join appears twice: 18 goldens cover 17 distinct types. When a type is
  // added and kMessageTypeCount grows, this fails until the new type has a golden.
  EXPECT_EQ(covered.size(), kMessageTypeCount);
}

// The join goldens take their platform from platform_name() itself, so they would accept any value
// it returned. Only the literals here pin the name; on a target that is neither Linux nor Windows,
// just the agreement between payload and function is checked.
TEST(Envelope, JoinAnnouncesThisPlatform) {
#if defined(__linux__)
  EXPECT_EQ(platform_name(), "linux");
#elif defined(_WIN32)
  EXPECT_EQ(platform_name(), "windows");
#endif
  auto p = join_payload(JoinPayload{"C", SignalRole::Sender, false});
  EXPECT_EQ(p["platform"], std::string(platform_name()));
}

TEST(Envelope, NamesAndOrderOfTypesAndRoles) {
  // Listed in enumerator order, since the loop turns the index into a MessageType. A type inserted
  // in the middle of the enum must be inserted at the same place here, and the array must hold at
  // least kMessageTypeCount names because the loop indexes it up to that count.
  const char* names[] = {"join",  "peerJoined", "offer", "answer", "candidate", "fingerprint", "bye",    "error",   "relayData",
                         "assign", "turn",      "limits", "stats", "sasCommit", "tagSub",      "tagEvent", "auth"};
  for (size_t i = 0; i < kMessageTypeCount; ++i) {
    auto t = static_cast<MessageType>(i);
    EXPECT_EQ(message_type_name(t), names[i]);
    EXPECT_EQ(message_type_from_name(names[i]), t);
  }
  // Lookup is exact: neither a different case nor a trailing space is forgiven.
  EXPECT_FALSE(message_type_from_name("Bye"));
  EXPECT_FALSE(message_type_from_name("bye "));
  EXPECT_EQ(role_name(SignalRole::Sender), "sender");
  EXPECT_EQ(role_name(SignalRole::Receiver), "receiver");
  EXPECT_FALSE(role_from_name("Sender"));
}

TEST(Envelope, WriterEscapesAndOptionalMembers) {
  struct Case {
    Envelope e;
    // The last two cases separate an absent payload, which leaves the key out, from a payload
    // holding null, which writes "payload":null. The reader does not keep that distinction: it
    // turns a null payload into an absent one, so such an envelope does not compare equal after a
    // round trip.
    std::string text;
  } cases[] = {
      {{MessageType::Bye, "", std::nullopt, std::nullopt}, R"({"type":"bye","code":""})"},
      {{MessageType::Bye, "q\"b\\t\tc\x01" "d\x1f", std::nullopt, std::nullopt},
       R"({"type":"bye","code":"q\"b\\t\tc\u0001d\u001f"})"},
      {{MessageType::Bye, "\b\f\n\r", std::nullopt, std::nullopt}, R"({"type":"bye","code":"\b\f\n\r"})"},
      {{MessageType::Bye, "caf\xC3\xA9/x\x7f", std::nullopt, std::nullopt}, "{\"type\":\"bye\",\"code\":\"caf\xC3\xA9/x\x7f\"}"},
      {{MessageType::Bye, std::string("nul\0", 4), std::nullopt, std::nullopt}, R"({"type":"bye","code":"nul\u0000"})"},
      // Bytes that are not UTF-8 go out as U+FFFD, so the text stays valid JSON.
      {{MessageType::Bye, "a\xFF" "b", std::nullopt, std::nullopt}, "{\"type\":\"bye\",\"code\":\"a\xEF\xBF\xBD" "b\"}"},
      {{MessageType::Assign, "R", SignalRole::Receiver, std::nullopt}, R"({"type":"assign","code":"R","role":"receiver"})"},
      {{MessageType::Assign, "R", std::nullopt, Value(nullptr)}, R"({"type":"assign","code":"R","payload":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_envelope(c.e), c.text);
}

// Builds one tree twice with different insertion orders, nested object included, and expects
// identical bytes. The goldens and any comparison of written text depend on this.
TEST(Envelope, PayloadKeysAreSortedWhateverTheInsertionOrder) {
  Value a = Value::object();
  a["zeta"] = 1;
  a["Zeta"] = 2;
  a["alpha"] = Value::object();
  a["alpha"]["b"] = true;
  a["alpha"]["a"] = false;
  a["\xC3\xA9"] = "e";  // above every ASCII key in byte order
  a["_"] = nullptr;
  Value b = Value::object();
  b["_"] = nullptr;
  b["\xC3\xA9"] = "e";
  b["alpha"] = Value::object();
  b["alpha"]["a"] = false;
  b["alpha"]["b"] = true;
  b["Zeta"] = 2;
  b["zeta"] = 1;
  // Plain byte order, not alphabetical order: 'Z' (0x5A) comes before '_' (0x5F), which comes
  // before 'a' (0x61), and the two-byte key starting with 0xC3 is last.
  const std::string want = "{\"Zeta\":2,\"_\":null,\"alpha\":{\"a\":false,\"b\":true},\"zeta\":1,\"\xC3\xA9\":\"e\"}";
  EXPECT_EQ(write_value(a), want);
  EXPECT_EQ(write_value(b), want);
}

TEST(Envelope, NumberForms) {
  // A finite double always shows a fraction or an exponent, so 1.0 is "1.0" and cannot read back
  // as the integer 1. Positional form runs from 0.00001 up to 1e15; 0.000001 and 1e16 switch to an
  // exponent, written without '+' or leading zeros. NaN and the infinities have no JSON number and
  // become null.
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(0), "0"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(100.0), "100.0"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(123.456), "123.456"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e16), "1.5e16"},
      {Value(1e21), "1e21"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_value(c.v), c.text) << c.text;
}

// Draws random bit patterns rather than random values, so that tiny, huge and subnormal magnitudes
// all have a chance to turn up. The seed is fixed, so a failure repeats on the next run.
TEST(Envelope, FloatsReadBackBitForBit) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Non-finite values are written as null and cannot come back. They have the top one of 2048
    // exponent values, so about ten of the 20000 draws are skipped.
    if (!std::isfinite(d)) continue;
    Envelope e{MessageType::Stats, "", std::nullopt, Value::array({d})};
    auto back = parse_envelope(write_envelope(e));
    ASSERT_TRUE(back) << write_envelope(e);
    double r = (*back->payload)[0].get<double>();
    // Compares bytes because == would accept 0.0 in place of -0.0.
    ASSERT_EQ(std::memcmp(&r, &d, sizeof d), 0) << write_envelope(e);
  }
}

TEST(Envelope, ReaderAcceptedForms) {
  auto obj = [](std::initializer_list<std::pair<const std::string, Value>> m) { return Value(Value::object_t(m)); };
  // These forms are read but not written by this codec: members in any order, escaped keys,
  // unknown members, a null role or payload meaning absent, a type or role as a one-member object
  // whose value is null, and an array holding type, code, role and payload by position with the
  // last two optional. Inside a payload a repeated key keeps its last value, so {"a":1,"a":2}
  // gives 2, while a repeated envelope member is refused in MalformedEnvelopes.
  struct Case {
    const char* text;
    Envelope want;
  } cases[] = {
      {R"({"type":"bye","code":""})", {MessageType::Bye, "", std::nullopt, std::nullopt}},
      {" \t\r\n{\"type\":\"bye\",\"code\":\"\"} \n", {MessageType::Bye, "", std::nullopt, std::nullopt}},
      {R"({"code":"X","type":"bye"})", {MessageType::Bye, "X", std::nullopt, std::nullopt}},
      {R"({"\u0074ype":"bye","c\u006fde":"X"})", {MessageType::Bye, "X", std::nullopt, std::nullopt}},
      {R"({"type":"bye","code":"","role":null,"payload":null})", {MessageType::Bye, "", std::nullopt, std::nullopt}},
      {R"({"type":"bye","code":"","extra":{"deep":[1,2,{"x":null}]},"more":"x"})", {MessageType::Bye, "", std::nullopt, std::nullopt}},
      {R"({"type":{"bye":null},"code":""})", {MessageType::Bye, "", std::nullopt, std::nullopt}},
      {R"({"type":"bye","code":"","role":{"receiver":null}})", {MessageType::Bye, "", SignalRole::Receiver, std::nullopt}},
      {R"({"type":"bye","code":"\u0041\/\ud83d\ude00"})", {MessageType::Bye, "A/\xF0\x9F\x98\x80", std::nullopt, std::nullopt}},
      {R"({"type":"bye","code":"","payload":{"a":1,"a":2}})", {MessageType::Bye, "", std::nullopt, obj({{"a", 2}})}},
      {R"({"type":"bye","code":"","payload":{"b":[],"a":{}}})", {MessageType::Bye, "", std::nullopt, obj({{"a", Value::object()}, {"b", Value::array()}})}},
      {R"(["assign",""])", {MessageType::Assign, "", std::nullopt, std::nullopt}},
      {R"(["assign","R","sender"])", {MessageType::Assign, "R", SignalRole::Sender, std::nullopt}},
      {R"([{"assign":null},"R",null,{"room":"S"}])", {MessageType::Assign, "R", std::nullopt, obj({{"room", "S"}})}},
      {R"(["assign","R",null,null])", {MessageType::Assign, "R", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().text;
    EXPECT_EQ(*e, c.want) << c.text;
  }
}

TEST(Envelope, ReaderNumberValues) {
  // Wraps a bare number as the whole payload so that its parsed kind can be inspected. It uses
  // EXPECT and returns an empty Value on failure because ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  auto payload = [](const std::string& num) {
    auto e = parse_envelope(R"({"type":"stats","code":"","payload":)" + num + "}");
    EXPECT_TRUE(e) << num << ": " << (e ? "" : e.error().text);
    return e ? *e->payload : Value();
  };
  using T = Value::value_t;
  // Non-negative integers are held unsigned and negative ones signed, which together cover
  // everything from the int64 minimum to the uint64 maximum.
  EXPECT_EQ(payload("5").type(), T::number_unsigned);
  EXPECT_EQ(payload("18446744073709551615").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(payload("-9223372036854775808").get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(payload("-5").type(), T::number_integer);
  // Beyond 64 bits, with a fraction or an exponent: a double.
  EXPECT_EQ(payload("18446744073709551616").type(), T::number_float);
  // The spelling decides, not the value: 1e9 is a whole number but has an exponent, so it is a
  // double.
  EXPECT_EQ(payload("1e9").type(), T::number_float);
  EXPECT_EQ(payload("1.5").get<double>(), 1.5);
  // An integer zero has no sign, so "-0" must become a double to keep it.
  Value z = payload("-0");
  EXPECT_EQ(z.type(), T::number_float);
  EXPECT_TRUE(std::signbit(z.get<double>()));
  // An underflow reads as zero.
  EXPECT_EQ(payload("1e-400").get<double>(), 0.0);
  EXPECT_EQ(write_value(payload("1e-400")), "0.0");
  // The sign of a zero survives even with an extreme exponent. Overflow is treated differently
  // from underflow: 1e400 is an error in MalformedEnvelopes.
  EXPECT_EQ(write_value(payload("-0.0e-999")), "-0.0");
}

// Depth counts the envelope as level 1: payload containers may reach level 127.
std::string nested_payload(size_t levels) {
  // Gives that many arrays nested in one another, the innermost empty. With 126 levels the deepest
  // container is at level 127, counting the envelope; with 127 it is at 128 and is refused.
  return R"({"type":"bye","code":"","payload":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(Envelope, PayloadDepthLimit) {
  auto ok = parse_envelope(nested_payload(126));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(write_envelope(*ok), nested_payload(126));
  auto deep = parse_envelope(nested_payload(127));
  ASSERT_FALSE(deep);
  // The error points at the bracket that goes too deep. The text before the payload is 34
  // characters, so the 127th '[' is at column 34 + 127 = 161.
  EXPECT_EQ(deep.error().text, "recursion limit exceeded at line 1 column 161");
  // The same limit holds for members that are skipped.
  auto s = parse_envelope(R"({"type":"bye","code":"","x":)" + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(s);
  auto s2 = parse_envelope(R"({"type":"bye","code":"","x":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(s2);
  // The shorter key "x" leaves 28 characters in front, giving 28 + 127 = 155. Skipped members are
  // still walked with the depth count, so an ignored key is no way round the limit.
  EXPECT_EQ(s2.error().text, "recursion limit exceeded at line 1 column 155");
}

TEST(Envelope, MalformedEnvelopes) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"   ", "unexpected end of input at line 1 column 4"},
      {"nope", "invalid literal at line 1 column 1"},
      {R"("bye")", "invalid type: string, expected an envelope object or array at line 1 column 1"},
      {"7", "invalid type: number, expected an envelope object or array at line 1 column 1"},
      {"null", "invalid type: null, expected an envelope object or array at line 1 column 1"},
      {R"({"type":"bye"})", "missing field `code` at line 1 column 14"},
      {R"({"code":""})", "missing field `type` at line 1 column 11"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"Bye","code":""})", "unknown message type at line 1 column 9"},
      {R"({"type":"nope","code":""})", "unknown message type at line 1 column 9"},
      {R"({"type":7,"code":""})", "invalid type: number, expected a message type at line 1 column 9"},
      {R"({"type":null,"code":""})", "invalid type: null, expected a message type at line 1 column 9"},
      {R"({"type":["bye"],"code":""})", "invalid type: array, expected a message type at line 1 column 9"},
      {R"({"type":{},"code":""})", "expected a message type, found an empty object at line 1 column 9"},
      {R"({"type":{"Bye":null},"code":""})", "unknown message type at line 1 column 10"},
      {R"({"type":{"bye":1},"code":""})", "invalid type: number, expected null at line 1 column 16"},
      {R"({"type":{"bye":null,"x":null},"code":""})", "expected a message type as an object with one member at line 1 column 21"},
      {R"({"type":"bye","code":7})", "invalid type: number, expected a string at line 1 column 22"},
      {R"({"type":"bye","code":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"type":"bye","code":"","code":""})", "duplicate field `code` at line 1 column 25"},
      {R"({"type":"bye","type":"bye","code":""})", "duplicate field `type` at line 1 column 15"},
      {R"({"type":"bye","\u0074ype":"join","code":""})", "duplicate field `type` at line 1 column 15"},
      {R"({"type":"bye","code":"","role":null,"role":null})", "duplicate field `role` at line 1 column 37"},
      {R"({"type":"bye","code":"","payload":1,"payload":1})", "duplicate field `payload` at line 1 column 37"},
      {R"({"type":"bye","code":"","role":"admin"})", "unknown role at line 1 column 32"},
      {R"({"type":"bye","code":"","role":"Sender"})", "unknown role at line 1 column 32"},
      {R"({"type":"bye","code":"","role":7})", "invalid type: number, expected a role at line 1 column 32"},
      {R"({"type":"bye","code":"","role":true})", "invalid type: boolean, expected a role at line 1 column 32"},
      {R"({"type":"bye","code":"","role":["sender"]})", "invalid type: array, expected a role at line 1 column 32"},
      {R"({"type":"bye","code":"","role":{"sender":0}})", "invalid type: number, expected null at line 1 column 42"},
      {R"({"type":"bye","code":""}{"type":"bye","code":""})", "trailing characters at line 1 column 25"},
      {R"({"type":"bye","code":""} x)", "trailing characters at line 1 column 26"},
      {R"({"type":"bye","code":"",})", "trailing comma at line 1 column 25"},
      {R"({"type":"bye","code":"","x":[1,]})", "trailing comma at line 1 column 32"},
      {R"({"type":"bye","code":"","payload":{"a":}})", "expected value at line 1 column 40"},
      {R"({"type":"bye","code":"","payload":01})", "invalid number at line 1 column 36"},
      {R"({"type":"bye","code":"","payload":1e400})", "number out of range at line 1 column 35"},
      {R"({"type":"bye","code":"\x"})", "invalid escape at line 1 column 23"},
      {R"({"type":"bye","code":"\ud800"})", "lone surrogate in \\u escape at line 1 column 23"},
      {"{\"type\":\"bye\",\"code\":\"\xC3\"}", "invalid UTF-8 in string at line 1 column 23"},
      {"{\"type\":\"bye\",\"code\":\"a\nb\"}", "control character in string at line 1 column 24"},
      {"{\"type\":\"bye\",\n\"code\":7}", "invalid type: number, expected a string at line 2 column 8"},
      {R"({"type":"bye","code":"")", "unexpected end of input at line 1 column 24"},
      {R"(["assign"])", "invalid length 1, expected an envelope of 2 to 4 elements at line 1 column 10"},
      {R"([])", "invalid length 0, expected an envelope of 2 to 4 elements at line 1 column 2"},
      {R"(["assign","",null,null,1])", "invalid length: more than 4 elements, expected an envelope of 2 to 4 elements at line 1 column 24"},
      {R"(["assign",7])", "invalid type: number, expected a string at line 1 column 11"},
      {R"(["assign","","boss"])", "unknown role at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    ASSERT_FALSE(e) << c.text;
    // Compares the complete text, so both the wording and the position are fixed; rewording a
    // message in the reader means changing it here too.
    EXPECT_EQ(e.error().text, c.error) << c.text;
  }
}

// An independent JSON implementation (node) reads what the writer writes: JSON.stringify of its
// parse, with keys sorted the same way, must give back the same bytes for trees of strings,
// small integers, booleans and nulls; and every float text must read back as the same number
// with no more digits than JavaScript's own shortest form.
TEST(Envelope, NodeReadsTheWriterOutput) {
  std::mt19937 rng(11);
  // Chosen to exercise each kind of escaping: quotes, backslashes, short escapes, a NUL kept by
  // the explicit length 5, other control bytes, and two-, three- and four-byte UTF-8. The
  // three-byte one is U+2028, which JSON.stringify leaves unescaped.
  std::vector<std::string> strings = {"", "plain", "q\"uote", "back\\slash", "tab\tnl\ncr\r", std::string("nul\0x", 5),
                                      "\x01\x1f\x7f", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "/slash/", "\xE2\x80\xA8"};
  // A std::function, so that the lambda can call itself through the captured reference. The
  // modulus drops from 6 to 4 once depth exceeds 3, which leaves only the four scalar cases;
  // containers thus occur at depths 0 to 3 and the recursion ends.
  std::function<Value(int)> tree = [&](int depth) -> Value {
    int k = static_cast<int>(rng() % (depth > 3 ? 4 : 6));
    switch (k) {
      case 0: return Value(strings[rng() % strings.size()]);
      // Gives -1000000 to 999999, well within what a JavaScript number holds exactly. The cast
      // comes before the subtraction so that it is done in signed arithmetic.
      case 1: return Value(static_cast<int64_t>(rng() % 2000000) - 1000000);
      case 2: return Value(rng() % 2 == 0);
      case 3: return Value(nullptr);
      case 4: {
        Value a = Value::array();
        for (unsigned i = 0, n = rng() % 4; i < n; ++i) a.push_back(tree(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // The index is appended to keep keys distinct within one object: if "plain" is drawn
        // twice, the keys are "plain0" and "plain1".
        for (unsigned i = 0, n = rng() % 4; i < n; ++i) o[strings[rng() % strings.size()] + std::to_string(i)] = tree(depth + 1);
        return o;
      }
    }
  };
  std::string dir = testing::TempDir();
  std::string trees_path = dir + "/sig_trees.txt", floats_path = dir + "/sig_floats.txt";
  {
    // The enclosing block closes and flushes both files before node opens them. Binary mode keeps
    // "\n" from being translated, as the comparison is by byte.
    std::ofstream t(trees_path, std::ios::binary), f(floats_path, std::ios::binary);
    // One envelope per line works as framing because the writer escapes newlines inside strings.
    for (int i = 0; i < 300; ++i) t << write_envelope(Envelope{MessageType::Stats, strings[i % strings.size()], SignalRole::Sender, tree(0)}) << "\n";
    std::mt19937_64 r64(3);
    for (int i = 0; i < 2000; ++i) {
      uint64_t bits = r64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
      char hex[32];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
      // Each line pairs the 16-digit hex bit pattern with the decimal text, so the exact value is
      // known without trusting the text under test.
      f << hex << " " << write_value(Value(d)) << "\n";
    }
  }
  // VORNA_REPO_ROOT has to be a string literal, since it is joined to its neighbours at compile
  // time. Redirecting stderr puts messages from node into the captured output, where a failure
  // prints them.
  std::string cmd = "node " VORNA_REPO_ROOT "/signal/tests/js/json_check.mjs '" + trees_path + "' '" + floats_path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // Requires the full output, not just a zero exit status, so a run that checked fewer trees
  // fails. The 300 must follow the loop bound used when writing the trees, and anything extra on
  // stderr fails the test as well.
  EXPECT_EQ(out, "trees 300 ok\nfloats ok\n");
}

}  // namespace
}  // namespace vorna::signal
