// Payload records of the server's messages (limits, error, tagEvent, sasCommit, candidate,
// fingerprint, relayData, assign, turn) and the written forms of sasCommit and stats.
#include <gtest/gtest.h>

#include <vorna/signal/limits.hpp>
#include <vorna/signal/records.hpp>
#include <vorna/signal/sascommit.hpp>
#include <vorna/signal/stats.hpp>
#include <vorna/signal/tagevent.hpp>

#include "payload_fixture.hpp"

namespace vorna::signal {
namespace {

using testing_util::payload_of;

// Feeds JSON payloads to the record readers and compares the outcome with a table, where nullopt
// means the payload is refused; the writers are compared with exact text, which also pins key
// order and omitted defaults. Payloads go through the real envelope parser first, and its failure
// is reported separately, so a refusal has to come from the record reader. The parse_ functions
// only tell whether a record was read, while the read_ functions also give the reason. This
// constant is the base64 text of the bytes 0 to 31, the `seq` array of the sasCommit tests.
const std::string kCommit32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Only `plan` is required. A field left out takes its default, but one present as null or with the
// wrong type refuses the whole record. Unknown keys are ignored, and keys are case-sensitive, so
// "Plan":7 does no harm. The array form may stop early but may not have an eleventh element.
TEST(LimitsRecord, Reading) {
  Limits plan_only;
  plan_only.plan = "pro";
  plan_only.max_bytes = 1000;
  // The members are initialized in the order that the array form uses. maxBytes is the largest
  // unsigned 64-bit value; the row with ...616, one more, is refused.
  Limits full{"pro", 18446744073709551615u, "0.30.0", "0.35.0", "2025-03-01", "https://u", "hi", {"fec", "zctl"}, {"tag"}, 600};
  Limits two;
  two.plan = "free";
  struct Case {
    const char* payload;
    std::optional<Limits> want;
  } cases[] = {
      {R"({"plan":"pro","maxBytes":1000})", plan_only},
      {R"({"plan":"pro","maxBytes":1000,"other":[null,{"x":1}],"Plan":7})", plan_only},
      {R"({"plan":"pro","maxBytes":18446744073709551615,"minApp":"0.30.0","latestApp":"0.35.0","hardAfter":"2025-03-01","updateUrl":"https://u","notice":"hi","disabledCaps":["fec","zctl"],"serverCaps":["tag"],"reauthSecs":600})",
       full},
      {R"(["pro",18446744073709551615,"0.30.0","0.35.0","2025-03-01","https://u","hi",["fec","zctl"],["tag"],600])", full},
      {R"(["free",0])", two},
      {R"({"maxBytes":1000})", std::nullopt},
      {R"({"plan":"pro","notice":null})", std::nullopt},
      {R"({"plan":"pro","maxBytes":1.5})", std::nullopt},
      {R"({"plan":"pro","maxBytes":-1})", std::nullopt},
      {R"({"plan":"pro","maxBytes":1e9})", std::nullopt},
      {R"({"plan":"pro","maxBytes":18446744073709551616})", std::nullopt},
      {R"({"plan":"pro","serverCaps":null})", std::nullopt},
      {R"({"plan":"pro","disabledCaps":["fec",1]})", std::nullopt},
      {R"({"plan":7})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["p",0,"","","","","",[],[],0,"eleventh"])", std::nullopt},
      {R"("pro")", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Value> p;
    // The null row is built directly, so it tests a JSON null given to the reader whatever
    // parse_envelope makes of a null payload. The std::string is needed because `!=` on two char
    // pointers would compare addresses.
    if (std::string(c.payload) != "null") p = payload_of(c.payload);
    else p = Value(nullptr);
    EXPECT_EQ(parse_limits(p), c.want) << c.payload;
  }
  EXPECT_EQ(parse_limits(std::nullopt), std::nullopt);
  // The message puts the field name in backticks before the cause, so a changed wording in the
  // reader shows up here.
  auto why = read_limits(payload_of(R"({"plan":"pro","maxBytes":-1})"));
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().text, "`maxBytes`: invalid value: negative number, expected an unsigned 64-bit integer");
}

// A date needs four, two and two digits with dashes and must exist in the calendar; a time after
// it is ignored. 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has
// one.
TEST(LimitsRecord, HardAfterDate) {
  struct Case {
    const char* text;
    std::optional<CalendarDate> want;
  } cases[] = {
      {"2025-03-01", CalendarDate{2025, 3, 1}},
      {"2025-03-01T12:00:00Z", CalendarDate{2025, 3, 1}},
      {"2024-02-29", CalendarDate{2024, 2, 29}},
      {"2025-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", CalendarDate{2000, 2, 29}},
      {"2025-13-01", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"2025-04-31", std::nullopt},
      {"2025-3-01", std::nullopt},
      {"2025/03/01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hard_after_date(c.text), c.want) << c.text;
}

// Only `message` is required; the other three default to "". Being optional does not excuse a
// wrong type: "code":5 refuses the record.
TEST(SignalErrorRecord, Reading) {
  struct Case {
    const char* payload;
    std::optional<SignalError> want;
  } cases[] = {
      {R"({"message":"m"})", SignalError{"m", "", "", ""}},
      {R"({"message":"m","code":"upgradeRequired","minApp":"0.40.0","updateUrl":"https://u","x":1})",
       SignalError{"m", "upgradeRequired", "0.40.0", "https://u"}},
      {R"(["m","c","v","u"])", SignalError{"m", "c", "v", "u"}},
      {R"(["m"])", SignalError{"m", "", "", ""}},
      {R"(["m","c","v","u","x"])", std::nullopt},
      {R"({"code":"upgradeRequired"})", std::nullopt},
      {R"({"message":null})", std::nullopt},
      {R"({"message":"m","code":5})", std::nullopt},
      {R"("m")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signal_error(payload_of(c.payload)), c.want) << c.payload;
  EXPECT_EQ(parse_signal_error(std::nullopt), std::nullopt);
}

// Wraps the payload in a tagEvent envelope because parse_tag_event takes the whole envelope. The
// EXPECT matters: without it, an envelope that failed to parse would return nullopt and satisfy
// the rows that expect a refusal.
std::optional<TagEvent> tag_event_of(const std::string& payload) {
  auto e = parse_envelope(R"({"type":"tagEvent","code":"","payload":)" + payload + "}");
  EXPECT_TRUE(e) << payload;
  return e ? parse_tag_event(*e) : std::nullopt;
}

TEST(TagEventRecord, Reading) {
  // The lowest signed 64-bit value is written as a subtraction because 9223372036854775808 does
  // not fit the signed type before the minus is applied.
  TagEvent full{"offer", "o1", "@bob", {{"a.txt", 5}, {"b", 18446744073709551615u}}, 18446744073709551615u,
                "k", "t#room", -9223372036854775807 - 1, "hello", -1, true};
  // A kind the tests use nowhere else still yields an event: the reader keeps the text and does
  // not check it against known kinds.
  TagEvent kind_only;
  kind_only.kind = "somethingNew";
  struct Case {
    std::string payload;
    std::optional<TagEvent> want;
  } cases[] = {
      {R"({"kind":"somethingNew"})", kind_only},
      {R"({"kind":"somethingNew","unknown":{"a":[1,2]},"Kind":1})", kind_only},
      {R"({"kind":"offer","id":"o1","from":"@bob","files":[{"n":"a.txt","s":5},["b",18446744073709551615]],"totalBytes":18446744073709551615,"key":"k","room":"t#room","expiresAt":-9223372036854775808,"body":"hello","ts":-1,"replay":true})",
       full},
      {R"(["offer","o1","@bob",[["a.txt",5],{"s":18446744073709551615,"n":"b"}],18446744073709551615,"k","t#room",-9223372036854775808,"hello",-1,true])",
       full},
      {R"(["somethingNew"])", kind_only},
      {R"({"kind":"x","files":[]})", TagEvent{"x", "", "", {}, 0, "", "", 0, "", 0, false}},
      {R"({"id":"o1"})", std::nullopt},
      {R"({"kind":"offer","id":null})", std::nullopt},
      {R"({"kind":"offer","totalBytes":-1})", std::nullopt},
      {R"({"kind":"offer","totalBytes":1.5})", std::nullopt},
      {R"({"kind":"offer","ts":9223372036854775808})", std::nullopt},
      {R"({"kind":"offer","expiresAt":1e3})", std::nullopt},
      {R"({"kind":"offer","replay":0})", std::nullopt},
      {R"({"kind":"offer","files":[{"n":"a"}]})", std::nullopt},
      {R"({"kind":"offer","files":[["a"]]})", std::nullopt},
      {R"({"kind":"offer","files":[["a",1,2]]})", std::nullopt},
      {R"({"kind":"offer","files":[{"n":"a","s":null}]})", std::nullopt},
      {R"({"kind":"offer","files":{"n":"a","s":1}})", std::nullopt},
      {R"(["offer","","",[],0,"","",0,"",0,false,"twelfth"])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("offer")", std::nullopt},
  };
  // Each file entry may be an object or a two-element array, even mixed within one list, but needs
  // both name and size. One bad entry refuses the whole event.
  for (const auto& c : cases) EXPECT_EQ(tag_event_of(c.payload), c.want) << c.payload;
  EXPECT_EQ(parse_tag_event(Envelope{MessageType::TagEvent, "", std::nullopt, std::nullopt}), std::nullopt);
  // The error names the outer field and the missing inner key, but not which entry of the list was
  // at fault.
  auto why = read_tag_event(payload_of(R"({"kind":"offer","files":[{"n":"a"}]})"));
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().text, "`files`: missing field `s`");
}

// Keys come out in alphabetical order. An epoch of 0 and an empty phase are left out, so
// PhaseAnnouncement{"", 0} writes the same text as no announcement.
TEST(SasCommitMessage, Writing) {
  std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> seq;
  for (size_t i = 0; i < 32; ++i) seq[i] = static_cast<uint8_t>(i);
  struct Case {
    std::array<uint8_t, 32> commit;
    std::optional<PhaseAnnouncement> ann;
    std::string text;
  } cases[] = {
      {zero, std::nullopt, R"({"commit":")" + std::string(43, 'A') + R"(="})"},
      {seq, PhaseAnnouncement{"ice", 1}, R"({"commit":")" + kCommit32 + R"(","epoch":1,"phase":"ice"})"},
      {seq, PhaseAnnouncement{"", 3}, R"({"commit":")" + kCommit32 + R"(","epoch":3})"},
      {seq, PhaseAnnouncement{"https-relay", 0}, R"({"commit":")" + kCommit32 + R"(","phase":"https-relay"})"},
      {seq, PhaseAnnouncement{"", 0}, R"({"commit":")" + kCommit32 + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_value(sas_commit_payload(c.commit, c.ann)), c.text);
  // A repetition is the identical message.
  EXPECT_EQ(write_envelope(sas_commit_envelope("R", SignalRole::Sender, seq, PhaseAnnouncement{"ice", 1})),
            write_envelope(sas_commit_envelope("R", SignalRole::Sender, seq, PhaseAnnouncement{"ice", 1})));
}

// The phase decides whether there is an announcement: a phase alone gives epoch 0, while an epoch
// alone is dropped. So {"", 3}, written as "epoch":3, does not survive a round trip. The epoch
// must fit 32 bits, even though 4294967296 is a valid JSON integer. The array form runs commit,
// phase, epoch, unlike the written key order.
TEST(SasCommitMessage, Reading) {
  std::array<uint8_t, 32> seq;
  for (size_t i = 0; i < 32; ++i) seq[i] = static_cast<uint8_t>(i);
  struct Case {
    std::string payload;
    std::optional<SasCommit> want;
  } cases[] = {
      {R"({"commit":")" + kCommit32 + R"("})", SasCommit{seq, std::nullopt}},
      {R"({"commit":")" + kCommit32 + R"(","phase":"ice"})", SasCommit{seq, PhaseAnnouncement{"ice", 0}}},
      {R"({"commit":")" + kCommit32 + R"(","epoch":3})", SasCommit{seq, std::nullopt}},
      {R"({"commit":")" + kCommit32 + R"(","epoch":4294967295,"phase":"relay"})", SasCommit{seq, PhaseAnnouncement{"relay", 4294967295u}}},
      {R"([")" + kCommit32 + R"(","https",2])", SasCommit{seq, PhaseAnnouncement{"https", 2}}},
      {R"({"commit":")" + kCommit32 + R"(","epoch":4294967296,"phase":"ice"})", std::nullopt},
      {R"({"commit":")" + kCommit32 + R"(","phase":null})", std::nullopt},
      {R"({"commit":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="})", std::nullopt},  // 31 bytes
      {R"({"commit":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ=="})", std::nullopt},  // 34 bytes
      {R"({"commit":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})", std::nullopt},  // no padding
      {R"({"phase":"ice"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_sas_commit(payload_of(c.payload));
    EXPECT_EQ(got ? std::optional<SasCommit>(*got) : std::nullopt, c.want) << c.payload;
  }
}

TEST(SmallRecords, Reading) {
  // The fallback "-" differs from the expected text, so a refused payload fails the comparison
  // instead of dereferencing an empty result.
  EXPECT_EQ(parse_candidate(payload_of(R"({"candidate":"c1"})")).value_or(Candidate{"-"}).candidate, "c1");
  EXPECT_EQ(parse_candidate(payload_of(R"(["c2"])")).value_or(Candidate{"-"}).candidate, "c2");
  // With a duplicate key the last value wins.
  EXPECT_EQ(parse_candidate(payload_of(R"({"candidate":"a","candidate":"b"})")).value_or(Candidate{"-"}).candidate, "b");
  EXPECT_FALSE(parse_candidate(payload_of(R"({"candidate":null})")));
  EXPECT_FALSE(parse_candidate(payload_of(R"(["a","b"])")));
  EXPECT_FALSE(parse_candidate(payload_of(R"({})")));
  EXPECT_EQ(parse_fingerprint(payload_of(R"({"fingerprint":"ab"})")).value_or(Fingerprint{}).fingerprint, "ab");
  EXPECT_FALSE(parse_fingerprint(payload_of(R"({"fingerprint":1})")));
  EXPECT_EQ(parse_assign(payload_of(R"({"room":"R.2","x":1})")).value_or(Assign{}).room, "R.2");
  EXPECT_FALSE(parse_assign(payload_of(R"({"Room":"R.2"})")));

  // Base64 is read strictly. "AQI=" gives 1, 2, but "AQJ=" is refused because J sets a bit among
  // the two that padding leaves unused. Missing padding, the URL alphabet's "-" and "_", and a
  // trailing newline (a JSON escape here, since the literal is raw) are refused too. An empty
  // string is valid and gives no bytes.
  struct Relay {
    const char* payload;
    std::optional<std::vector<uint8_t>> want;
  } relays[] = {
      {R"({"data":""})", std::vector<uint8_t>{}},
      {R"({"data":"AQI="})", std::vector<uint8_t>{1, 2}},
      {R"({"data":"AQID"})", std::vector<uint8_t>{1, 2, 3}},
      {R"({"data":"AQI"})", std::nullopt},
      {R"({"data":"AQJ="})", std::nullopt},
      {R"({"data":"AQ-_"})", std::nullopt},
      {R"({"data":"AQID\n"})", std::nullopt},
      {R"({"data":null})", std::nullopt},
  };
  for (const auto& r : relays) {
    auto got = parse_relay_data(payload_of(r.payload));
    EXPECT_EQ(got ? std::optional<std::vector<uint8_t>>(got->data) : std::nullopt, r.want) << r.payload;
  }

  TurnConfig turn{{"turn:127.0.0.1:3478?transport=udp", "turn:[::1]:3478"}, "1700000000", "c2VjcmV0"};
  auto t = parse_turn_config(payload_of(R"({"urls":["turn:127.0.0.1:3478?transport=udp","turn:[::1]:3478"],"username":"1700000000","credential":"c2VjcmV0"})"));
  // Stops the test here on a refusal, because the next line dereferences the result.
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, turn);
  auto ta = parse_turn_config(payload_of(R"([["turn:127.0.0.1:3478?transport=udp","turn:[::1]:3478"],"1700000000","c2VjcmV0"])"));
  ASSERT_TRUE(ta);
  EXPECT_EQ(*ta, turn);
  // All three fields are required and `urls` must be a list of strings: the refused payloads lack
  // the credential, hold a number in the list, give a bare string for the list, and end the array
  // form too soon.
  EXPECT_FALSE(parse_turn_config(payload_of(R"({"urls":["a"],"username":"u"})")));
  EXPECT_FALSE(parse_turn_config(payload_of(R"({"urls":[1],"username":"u","credential":"c"})")));
  EXPECT_FALSE(parse_turn_config(payload_of(R"({"urls":"a","username":"u","credential":"c"})")));
  EXPECT_FALSE(parse_turn_config(payload_of(R"([["a"],"u"])")));
}

// `bytes` is written even at 0, whereas zero counts, empty texts and an empty rung list are left
// out. A rung with nothing to say still appears as {}, so the list keeps its length. Keys are
// alphabetical at both levels, not in member order.
TEST(StatsMessage, Writing) {
  struct Case {
    StatsReport report;
    const char* text;
  } cases[] = {
      {StatsReport{}, R"({"bytes":0})"},
      {StatsReport{"speedtest", 18446744073709551615u, 0, {}}, R"({"bytes":18446744073709551615,"transport":"speedtest"})"},
      {StatsReport{"", 5, 4294967295u, {RungOutcome{}}}, R"({"bytes":5,"files":4294967295,"rungs":[{}]})"},
      {StatsReport{"ws-relay", 1, 0, {RungOutcome{"quic-direct", 0, "timed out"}, RungOutcome{"", 12, ""}}},
       R"({"bytes":1,"rungs":[{"err":"timed out","rung":"quic-direct"},{"ms":12}],"transport":"ws-relay"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_value(stats_payload(c.report)), c.text);
  // Passing nullopt as the second argument adds no key: the envelope holds just type, code and
  // payload.
  EXPECT_EQ(write_envelope(stats_envelope("live-0123456789abcdef", std::nullopt, StatsReport{})),
            R"({"type":"stats","code":"live-0123456789abcdef","payload":{"bytes":0}})");
}

}  // namespace
}  // namespace vorna::signal
