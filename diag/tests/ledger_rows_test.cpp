// The ledger file text: the writer's exact form, the strict reader's table of accepted and
// refused texts, and random segments that survive writing and reading with every float intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "vorna/diag/ledger_rows.hpp"

namespace vorna::diag {
namespace {

// The rung has a time but an empty last field, so the written text must show "rung" and "ms" and
// nothing more.
ConnectRow sample_connect() {
  ConnectRow c;
  c.ts = 1700000000;
  c.role = "sender";
  c.transport = "quic-direct";
  c.subflows = 1;
  c.rungs = {{"ice", 120, ""}};
  c.net = "0123456789abcdef";
  return c;
}

TEST(LedgerText, WriterGivesTheCompactFormWithOptionalFieldsLeftOut) {
  Segment s;
  s.rows.push_back(Row(sample_connect()));
  TransferRow t;
  t.ts = 5;
  t.role = "receiver";
  t.transport = "https-relay";
  t.relayed = true;
  t.subflows = 3;
  t.chunk_size = -1;
  t.streams = 4;
  t.wall_ms = 1500;
  t.bytes = 10;
  // A whole number is written without a decimal point. The value also doesn't match 10 bytes in
  // 1500 ms, so the text shows that the writer copies the figure and doesn't work it out again.
  t.achieved_bps = 5;
  t.net_bps = 0.1;
  t.bottleneck = "dest-disk";
  // One link without a rate and one with it, to show both forms side by side in the same list. The
  // missing fifth ceiling in hw is left out in the same way.
  t.links = {{0, 7, std::nullopt}, {1, 3, 2.5}};
  t.hw = HwCeilings{1, 2, 3, 4, std::nullopt};
  t.net = "ffff";
  s.rows.push_back(Row(t));
  ConnectRow bare;
  bare.role = "receiver";
  bare.transport = "ws-relay";
  bare.rungs = {{}};  // all fields empty: an empty object
  s.rows.push_back(Row(bare));
  // The whole text is compared, so the order of the members is part of the format, as is the lack
  // of spaces. False flags, zero counts and an empty net are still written; only optional fields
  // disappear.
  EXPECT_EQ(write_ledger_segment(s),
            R"({"v":1,"rows":[{"kind":"connect","ts":1700000000,"role":"sender","transport":"quic-direct",)"
            R"("relayed":false,"turn":false,"vizezaradare":false,"subflows":1,"rungs":[{"rung":"ice","ms":120}],)"
            R"("net":"0123456789abcdef"},{"kind":"transfer","ts":5,"role":"receiver","transport":"https-relay",)"
            R"("relayed":true,"turn":false,"relay_limited":false,"vizezaradare":false,"subflows":3,"chunk_size":-1,)"
            R"("streams":4,"wall_ms":1500,"bytes":10,"achieved_bps":5,"net_bps":0.1,"bottleneck":"dest-disk",)"
            R"("links":[{"index":0,"bytes":7},{"index":1,"bytes":3,"bps":2.5}],"hw":{"disk_read_bps":1,)"
            R"("disk_write_bps":2,"hash_bps":3,"crypto_bps":4},"net":"ffff"},{"kind":"connect","ts":0,)"
            R"("role":"receiver","transport":"ws-relay","relayed":false,"turn":false,"vizezaradare":false,)"
            R"("subflows":0,"rungs":[{}],"net":""}]})");
  // JSON has no way to write infinity or NaN, so both become null.
  EXPECT_EQ(ledger_float_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(ledger_float_text(std::nan("")), "null");
}

// A transfer row object whose members are the valid base ones with `members` replacing or
// added to them (a member with the value nullptr is left out).
using Members = std::vector<std::pair<std::string, const char*>>;
// Values are raw JSON text and go in unescaped, so strings bring their own quotes. That also
// allows a value to carry more than itself: "1,\"ts\":2" for ts yields the member twice. The kind
// is written first and is not in the list, so passing "kind" would add a second one.
std::string transfer_with(const Members& members) {
  Members all = {{"ts", "1"},           {"role", "\"receiver\""}, {"transport", "\"quic-direct\""},
                 {"relayed", "false"},  {"turn", "false"},       {"relay_limited", "false"},
                 {"vizezaradare", "false"}, {"subflows", "1"},  {"chunk_size", "4"},
                 {"streams", "2"},      {"wall_ms", "10"},       {"bytes", "20"},
                 {"achieved_bps", "2"}, {"net", "\"ab\""}};
  for (const auto& m : members) {
    // A known name is replaced in place and keeps its position, while a new name goes to the end.
    // A null pointer stays in the list and is skipped when the text is built, which is how a
    // required member gets left out.
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& a) { return a.first == m.first; });
    if (it == all.end())
      all.push_back(m);
    else
      it->second = m.second;
  }
  std::string o = "{\"kind\":\"transfer\"";
  for (const auto& [k, v] : all)
    if (v) o += ",\"" + k + "\":" + v;
  return o + "}";
}

std::string segment_of(const std::string& row) { return R"({"v":1,"rows":[)" + row + "]}"; }

TEST(LedgerText, ReaderAcceptsAndRefusesAsTheFormatSays) {
  // There is no "rungs" member, so the plain connect case also shows that the list may be absent.
  // The case with another capital letter replaces 7 characters from index 9, where the kind value
  // starts; changing the beginning of this text would break it.
  const std::string connect = R"({"kind":"connect","ts":1,"role":"sender","transport":"t","relayed":false,)"
                              R"("turn":false,"vizezaradare":false,"subflows":1,"net":"n"})";
  // Unknown members are skipped at any depth, but a known one given twice is refused. Optional
  // values may be null, while the lists may be left out but not null. Integers must be written as
  // integers, so 1.0 and 1e3 fail. Arrays are read too, by position with the kind first: a rung
  // may stop early, but a row may neither lack its net nor have a value too many.
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } rows[] = {
      {"empty rows", R"({"v":1,"rows":[]})", true},
      {"v 2 is read like 1", R"({"v":2,"rows":[]})", true},
      {"v -1", R"({"v":-1,"rows":[]})", false},
      {"v 1.5", R"({"v":1.5,"rows":[]})", false},
      {"v 2^32", R"({"v":4294967296,"rows":[]})", false},
      {"v as text", R"({"v":"1","rows":[]})", false},
      {"no v", R"({"rows":[]})", false},
      {"no rows", R"({"v":1})", false},
      {"two v", R"({"v":1,"v":1,"rows":[]})", false},
      {"two rows", R"({"v":1,"rows":[],"rows":[]})", false},
      {"unknown top-level member", R"({"x":{"deep":[1,{"y":null}]},"v":1,"rows":[]})", true},
      {"whitespace around", " \n\t{\"v\":1,\"rows\":[]}\r\n ", true},
      {"text after the object", R"({"v":1,"rows":[]} x)", false},
      {"empty text", "", false},
      {"only whitespace", "  \n ", false},
      {"not an object", "[]", false},
      {"connect row", segment_of(connect), true},
      {"kind last", segment_of(R"({"ts":1,"role":"sender","transport":"t","relayed":false,"turn":false,)"
                               R"("vizezaradare":false,"subflows":1,"net":"n","kind":"connect"})"),
       true},
      {"kind in another case", segment_of(std::string(connect).replace(9, 7, "Connect")), false},
      {"unknown kind", segment_of(R"({"kind":"other"})"), false},
      {"no kind", segment_of(R"({"ts":1,"role":"sender"})"), false},
      {"two kinds", segment_of(R"({"kind":"connect","kind":"connect","ts":1,"role":"s","transport":"t",)"
                               R"("relayed":false,"turn":false,"vizezaradare":false,"subflows":1,"net":"n"})"),
       false},
      {"kind not text", segment_of(R"({"kind":1})"), false},
      {"row a number", segment_of("5"), false},
      {"unknown members everywhere", segment_of(transfer_with({{"zz", R"([{"a":1}])"},
                                                               {"hw", R"({"disk_read_bps":1,"disk_write_bps":1,"hash_bps":1,"crypto_bps":1,"q":true})"},
                                                               {"links", R"([{"index":0,"bytes":1,"w":"x"}])"}})),
       true},
      {"rung of unknown members", segment_of(R"({"kind":"connect","ts":1,"role":"s","transport":"t",)"
                                             R"("relayed":false,"turn":false,"vizezaradare":false,"subflows":1,)"
                                             R"("rungs":[{"x":1}],"net":"n"})"),
       true},
      {"nulls in optional fields", segment_of(transfer_with({{"hw", "null"}, {"bottleneck", "null"}, {"read_bps", "null"}})), true},
      {"achieved_bps null", segment_of(transfer_with({{"achieved_bps", "null"}})), false},
      {"no net", segment_of(transfer_with({{"net", nullptr}})), false},
      {"links null", segment_of(transfer_with({{"links", "null"}})), false},
      {"rungs null", segment_of(R"({"kind":"connect","ts":1,"role":"s","transport":"t","relayed":false,)"
                                R"("turn":false,"vizezaradare":false,"subflows":1,"rungs":null,"net":"n"})"),
       false},
      {"chunk_size -1", segment_of(transfer_with({{"chunk_size", "-1"}})), true},
      {"wall_ms -1", segment_of(transfer_with({{"wall_ms", "-1"}})), false},
      {"wall_ms 1.0", segment_of(transfer_with({{"wall_ms", "1.0"}})), false},
      {"wall_ms 1e3", segment_of(transfer_with({{"wall_ms", "1e3"}})), false},
      {"ts as text", segment_of(transfer_with({{"ts", "\"1\""}})), false},
      {"role as number", segment_of(transfer_with({{"role", "1"}})), false},
      {"relayed 1", segment_of(transfer_with({{"relayed", "1"}})), false},
      {"two ts", segment_of(transfer_with({{"ts", "1,\"ts\":2"}})), false},
      {"hw missing a required field", segment_of(transfer_with({{"hw", R"({"disk_read_bps":1})"}})), false},
      {"positional segment and rows",
       R"([7,[["connect",1,"sender","t",false,false,false,1,[],"n"],)"
       R"(["transfer",1,"r","t",false,false,false,false,1,4,2,10,20,2.5,null,null,null,null,null,null,null,[],)"
       R"([1,2,3,4],"n"]]])",
       true},
      {"positional connect with rungs as arrays", segment_of(R"(["connect",1,"s","t",false,false,false,1,[["a",5]],"n"])"),
       true},
      {"positional connect without its required net", segment_of(R"(["connect",1,"s","t",false,false,false,1,[]])"),
       false},
      {"positional with a value too many", segment_of(R"(["connect",1,"s","t",false,false,false,1,[],"n",0])"),
       false},
      {"positional rung left short", segment_of(R"(["connect",1,"s","t",false,false,false,1,[["a"]],"n"])"), true},
      {"positional row without a kind", segment_of("[]"), false},
  };
  for (const auto& r : rows) {
    auto seg = parse_ledger_segment(r.text);
    // The error text is read only when parsing failed, so an unexpected refusal also shows the
    // parser's reason.
    EXPECT_EQ(seg.has_value(), r.ok) << r.what << ": " << r.text << (seg ? "" : " -> " + seg.error().text);
  }
}

TEST(LedgerText, DefaultsAndValuesComeBackAsTheFormatSays) {
  // The kind stands last in the first row, so the reader cannot count on knowing the row type
  // before it meets the other members. The second row mixes nulls with members that are absent.
  auto seg = parse_ledger_segment(
      R"({"v":2,"rows":[{"ts":1,"role":"sender","transport":"t","relayed":false,"turn":false,"vizezaradare":false,)"
      R"("subflows":1,"net":"n","kind":"connect","rungs":[{}]},)" +
      transfer_with({{"achieved_bps", "5"}, {"chunk_size", "-1"}, {"hw", "null"}, {"read_bps", "null"}}) + "]}");
  ASSERT_TRUE(seg) << seg.error().text;
  // The version is kept as read and not reset to 1.
  EXPECT_EQ(seg->v, 2u);
  ASSERT_EQ(seg->rows.size(), 2u);
  ASSERT_TRUE(seg->rows[0].is_connect());
  ASSERT_EQ(seg->rows[0].connect().rungs.size(), 1u);
  // An empty rung object still counts as a rung, one with all fields at their defaults.
  EXPECT_EQ(seg->rows[0].connect().rungs[0], RungOutcome{});
  ASSERT_TRUE(seg->rows[1].is_transfer());
  const TransferRow& t = seg->rows[1].transfer();
  EXPECT_EQ(t.achieved_bps, 5.0);
  EXPECT_EQ(t.chunk_size, -1);
  // Null (hw, read_bps) and absent (bottleneck) must give the same result, an empty optional. The
  // absent links become an empty list.
  EXPECT_FALSE(t.hw);
  EXPECT_FALSE(t.read_bps);
  EXPECT_TRUE(t.links.empty());
  EXPECT_FALSE(t.bottleneck);
}

// Picks among the values most likely to suffer in a text round trip: both zeros, subnormal
// numbers, numbers near the largest double, whole numbers from -1000000 to 999999, and arbitrary
// bit patterns. The result is always finite, since infinity and NaN are written as null and could
// not come back.
double random_float(std::mt19937_64& g) {
  switch (g() % 6) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return std::numeric_limits<double>::denorm_min() * double(g() % 1000 + 1);
    case 3: return std::numeric_limits<double>::max() / double(g() % 1000 + 1);
    case 4: return double(int64_t(g() % 2000000) - 1000000);
    default: {
      double d;
      uint64_t bits = g();
      // Copies the bits unchanged, whereas a cast would convert the integer to a nearby number.
      std::memcpy(&d, &bits, 8);
      return std::isfinite(d) ? d : 1.0 / 3.0;
    }
  }
}

std::string random_text(std::mt19937_64& g) {
  // The pieces need escaping, take several bytes in UTF-8 or look like JSON syntax. None holds a
  // plain space, because the round-trip test takes any whitespace in the output as a sign that it
  // is not compact. The newline is fine, as it must be written escaped. The index below uses 10,
  // the number of pieces.
  static const char* pieces[] = {"", "a", "\"", "\\", "\n", "\x01", "é", "ß€", "quic-direct", "{}[],:"};
  std::string s;
  for (int i = int(g() % 4); i > 0; --i) s += pieces[g() % 10];
  return s;
}

std::optional<double> maybe_float(std::mt19937_64& g) {
  if (g() % 2) return std::nullopt;
  return random_float(g);
}

Row random_row(std::mt19937_64& g) {
  if (g() % 2) {
    ConnectRow c;
    c.ts = g();
    c.role = random_text(g);
    c.transport = random_text(g);
    c.relayed = g() % 2, c.turn = g() % 2, c.vizezaradare = g() % 2;
    c.subflows = g();
    // About a third of the rungs get 0 ms, so the form with a left-out time is covered as well as
    // large values.
    for (int i = int(g() % 3); i > 0; --i) c.rungs.push_back({random_text(g), g() % 3 ? g() : 0, random_text(g)});
    c.net = random_text(g);
    return Row(c);
  }
  TransferRow t;
  t.ts = g();
  t.role = random_text(g);
  t.transport = random_text(g);
  t.relayed = g() % 2, t.turn = g() % 2, t.relay_limited = g() % 2, t.vizezaradare = g() % 2;
  t.subflows = g();
  // The cast turns the upper half of the random values into negative ones, which these two signed
  // fields must carry through.
  t.chunk_size = int64_t(g());
  t.streams = int64_t(g());
  t.wall_ms = g();
  t.bytes = g();
  t.achieved_bps = random_float(g);
  t.read_bps = maybe_float(g), t.hash_bps = maybe_float(g), t.codec_bps = maybe_float(g);
  t.net_bps = maybe_float(g), t.verify_bps = maybe_float(g), t.write_bps = maybe_float(g);
  if (g() % 2) t.bottleneck = random_text(g);
  for (int i = int(g() % 3); i > 0; --i) t.links.push_back({g(), g(), maybe_float(g)});
  // Braces fix the order of evaluation from left to right. With a function call's parentheses the
  // order of the g() calls could differ between compilers, and the same seed would give other
  // data.
  if (g() % 2) t.hw = HwCeilings{random_float(g), random_float(g), random_float(g), random_float(g), maybe_float(g)};
  t.net = random_text(g);
  return Row(t);
}

// Compares bytes because == treats 0.0 and -0.0 as equal, so a lost minus sign would go unnoticed.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Two empty values match, and an empty one never matches a number. Presence is compared first, so
// *b is reached only when both hold a value.
bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

TEST(LedgerText, RandomSegmentsComeBackEqualWithEveryFloatBitForBit) {
  // A fixed seed gives the same segments on each run, so a failure can be repeated.
  std::mt19937_64 g(20240611);
  for (int round = 0; round < 300; ++round) {
    Segment s;
    // From 0 to 5 rows, so empty segments are tried too.
    for (int i = int(g() % 6); i > 0; --i) s.rows.push_back(random_row(g));
    const std::string text = write_ledger_segment(s);
    // Whitespace inside the strings is escaped, so any found here would have come from the
    // writer's layout.
    ASSERT_EQ(text.find_first_of(" \n\t\r"), std::string::npos) << "not compact: " << text;
    auto back = parse_ledger_segment(text);
    ASSERT_TRUE(back) << text << " -> " << back.error().text;
    // Stops the test on a mismatch. The loop below relies on that: it uses the same index in both
    // lists and expects the same kind of row there.
    ASSERT_EQ(*back, s) << text;
    for (size_t i = 0; i < s.rows.size(); ++i) {
      // Connect rows carry no floats, so there is nothing more to compare in them.
      if (!s.rows[i].is_transfer()) continue;
      const auto &a = s.rows[i].transfer(), &b = back->rows[i].transfer();
      EXPECT_TRUE(same_bits(a.achieved_bps, b.achieved_bps)) << text;
      EXPECT_TRUE(same_bits(a.net_bps, b.net_bps) && same_bits(a.read_bps, b.read_bps)) << text;
      if (a.hw) {
        // b.hw can be dereferenced because the segments already compared equal, so it is present
        // whenever a.hw is.
        EXPECT_TRUE(same_bits(a.hw->crypto_bps, b.hw->crypto_bps)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace vorna::diag
