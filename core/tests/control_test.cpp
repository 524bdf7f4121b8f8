// Control records: exact JSON, round trips, malformed input and the checks on peer records.
#include <gtest/gtest.h>

#include <functional>

#include <vorna/core/control.hpp>
#include <vorna/crypto/blake3.hpp>

using namespace vorna;
using namespace vorna::core;

namespace {

// The text form of seq_hash(0), the bytes 0 to 31. Expected JSON strings are built from it, so the
// two must change together.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// Gives 32 consecutive byte values from start on, so different starts give hashes that are easy to
// tell apart: seq_hash(100) begins with 100 and ends with 131.
Hash32 seq_hash(uint8_t start = 0) {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(start + i);
  return h;
}

// A two-chunk file in 4 MiB chunks.
FileManifest two_chunks() {
  FileManifest m;
  m.name = "v.mkv";
  // 5,000,000 bytes are one full chunk of 4,194,304 and a rest of 805,696, hence a chunk count of
  // 2. Tests that change the size or the chunk size must keep the count right, or the manifest
  // check answers before the rule they are after.
  m.size = 5000000;
  m.chunk_size = 4194304;
  m.chunk_count = 2;
  m.root_hash = seq_hash();
  return m;
}
// Must stay below kHex: globals in one file are constructed from top to bottom, and this one reads
// kHex while it is being built. It mirrors two_chunks() field by field.
const std::string kTwoChunksJson =
    R"({"name":"v.mkv","size":5000000,"chunkSize":4194304,"chunkCount":2,"rootHash":")" + kHex + R"("})";

// Sets every optional field but lane, which a later test adds. It serves the JSON tests only:
// check_hello would refuse this mix, since fec goes with neither a codec nor a cv layer.
Hello full_hello() {
  Hello h;
  h.transfer_id = "t-1";
  h.manifest = two_chunks();
  h.streams = 4;
  h.file_nonce = kNonce;
  h.codec = "zstd";
  h.cv = h.cv_layer = h.fec = true;
  return h;
}

// Writes x, compares with the expected bytes, reads it back and compares with x.
template <class T, class W, class P>
void exact_round_trip(const T& x, W write, P parse, const std::string& want) {
  // Comparing the text byte by byte fixes the key order, the absence of spaces and the omission of
  // unset fields, none of which the parse back would notice.
  std::string got = write(x);
  EXPECT_EQ(got, want);
  auto back = parse(got);
  // A failed ASSERT returns from this helper only, so the calling test goes on with its other
  // records, and *back is not read when there is no value.
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, x) << want;
}

TEST(ControlRecords, ExactJsonAndRoundTrip) {
  exact_round_trip(full_hello(), hello_to_json, parse_hello,
                   R"({"version":2,"transferId":"t-1","manifest":)" + kTwoChunksJson +
                       R"(,"streams":4,"fileNonce":")" + kNonce + R"(","codec":"zstd","cv":true,"cvLayer":true,"fec":true})");
  // Only the required fields are set. The output shows that streams starts at 1 and that the
  // nonce, the codec and the false flags leave no key behind.
  Hello plain;
  plain.transfer_id = "t";
  plain.manifest = two_chunks();
  exact_round_trip(plain, hello_to_json, parse_hello,
                   R"({"version":2,"transferId":"t","manifest":)" + kTwoChunksJson + R"(,"streams":1})");

  // Bytes FF 80 split into the six-bit groups 63, 56 and 0, written as "/", "4" and "A", with one
  // "=" to fill up. The next two lines keep the absent bitmap (null) and the empty one ("") apart
  // through the round trip.
  exact_round_trip(ResumeState{std::vector<uint8_t>{0xFF, 0x80}}, resume_state_to_json, parse_resume_state,
                   R"({"haveBitmap":"/4A="})");
  exact_round_trip(ResumeState{}, resume_state_to_json, parse_resume_state, R"({"haveBitmap":null})");
  exact_round_trip(ResumeState{std::vector<uint8_t>{}}, resume_state_to_json, parse_resume_state, R"({"haveBitmap":""})");

  exact_round_trip(Ack{5, 6, 1000, 2000}, ack_to_json, parse_ack, R"({"index":5,"highWater":6,"dwBps":1000,"rx":2000})");
  // The heartbeat index is the largest unsigned 64-bit number; 2^63 is an ordinary index
  // that a signed field would lose.
  exact_round_trip(Ack{kHeartbeatAckIndex, 0, std::nullopt, std::nullopt}, ack_to_json, parse_ack,
                   R"({"index":18446744073709551615,"highWater":0})");
  // rx and dwBps are left out independently of each other.
  exact_round_trip(Ack{kHeartbeatAckIndex, 0, std::nullopt, 7}, ack_to_json, parse_ack,
                   R"({"index":18446744073709551615,"highWater":0,"rx":7})");
  exact_round_trip(Ack{uint64_t{1} << 63, 1, std::nullopt, std::nullopt}, ack_to_json, parse_ack,
                   R"({"index":9223372036854775808,"highWater":1})");
  // A default Ack already carries the heartbeat index, so code that builds a normal ack has to set
  // its index.
  EXPECT_TRUE(Ack{}.heartbeat());
  EXPECT_FALSE((Ack{uint64_t{1} << 63}).heartbeat());

  exact_round_trip(Done{false, seq_hash(), "hash mismatch"}, done_to_json, parse_done,
                   R"({"ok":false,"rootHash":")" + kHex + R"(","message":"hash mismatch"})");
  exact_round_trip(Done{true, seq_hash(), ""}, done_to_json, parse_done, R"({"ok":true,"rootHash":")" + kHex + R"("})");

  exact_round_trip(pause_request(), proto_error_to_json, parse_proto_error, R"({"code":"paused","message":"paused by client"})");
  // An empty code and message are still written here, while Done drops its empty message and Skip
  // drops both. The parser requires both keys in this record.
  exact_round_trip(ProtoError{"", ""}, proto_error_to_json, parse_proto_error, R"({"code":"","message":""})");

  exact_round_trip(Select{{0, 5}, true, {"redial", "zstd"}, BatchInfo{1, 2, 3, 4}, 9}, file_request_to_json, parse_select,
                   R"({"indices":[0,5],"all":true,"features":["redial","zstd"],)"
                   R"("batch":{"files":1,"bytes":2,"doneFiles":3,"doneBytes":4},"req":9})");
  // An empty select still writes indices and all; features, batch and a req of 0 are left out.
  exact_round_trip(Select{}, file_request_to_json, parse_select, R"({"indices":[],"all":false})");

  // 134,217,728 bytes are 128 MiB.
  exact_round_trip(speed_test_answer(), speed_test_to_json, parse_speed_test, R"({"size":134217728,"streams":8})");
  exact_round_trip(FecNack{{{3, 4}, {7, 4096}}}, fec_nack_to_json, parse_fec_nack, R"({"chunks":[[3,4],[7,4096]]})");
  exact_round_trip(FecNack{}, fec_nack_to_json, parse_fec_nack, R"({"chunks":[]})");
  exact_round_trip(PeerInfo{"203.0.113.5"}, peer_info_to_json, parse_peer_info, R"({"pubIp":"203.0.113.5"})");
  exact_round_trip(PeerInfo{}, peer_info_to_json, parse_peer_info, R"({"pubIp":""})");
  exact_round_trip(Skip{4, "not_ready", "the list of offered files changed"}, skip_to_json, parse_skip,
                   R"({"index":4,"code":"not_ready","message":"the list of offered files changed"})");
  exact_round_trip(Skip{4, "", ""}, skip_to_json, parse_skip, R"({"index":4})");
  exact_round_trip(SelectEnd{9}, select_end_to_json, parse_select_end, R"({"req":9})");
  exact_round_trip(LaneFiles{2, "t", kNonce, "lz4", {1, 2, 3}, true}, lane_files_to_json, parse_lane_files,
                   R"({"version":2,"transferId":"t","fileNonce":")" + kNonce + R"(","codec":"lz4","files":[1,2,3],"packed":true})");
  // 4294967295 is the largest unsigned 32-bit number and would turn negative in a signed 32-bit
  // field. The empty codec and the false packed flag are left out.
  exact_round_trip(LaneFiles{2, "t", kNonce, "", {4294967295u}, false}, lane_files_to_json, parse_lane_files,
                   R"({"version":2,"transferId":"t","fileNonce":")" + kNonce + R"(","files":[4294967295]})");
  Hash32 roots[] = {seq_hash(0), seq_hash(1)};
  // The roots are joined without a separator, 64 characters each and in the order of the files.
  // The second one starts at 01 and ends at 20, which is 32 in hex.
  std::string roots_hex = kHex + "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  exact_round_trip(make_lane_done({1, 2}, roots, 77), lane_done_to_json, parse_lane_done,
                   R"({"files":[1,2],"roots":")" + roots_hex + R"(","dwBps":77})");
  exact_round_trip(make_lane_done({}, {}, std::nullopt), lane_done_to_json, parse_lane_done, R"({"files":[],"roots":""})");
}

TEST(ControlRecords, AckFrame) {
  auto f = encode_ack_frame(Ack{kHeartbeatAckIndex, 3, std::nullopt, std::nullopt});
  std::string body = R"({"index":18446744073709551615,"highWater":3})";
  // A frame is one type byte, four length bytes with the highest first, and the JSON body. This
  // body has 44 bytes, so the frame starts with 3, 0, 0, 0, 44 and is 49 bytes long.
  ASSERT_EQ(f.size(), 5 + body.size());
  EXPECT_EQ(f[0], 3);
  // Each byte is widened to uint32_t before the shift; without that it would become a signed int,
  // and a high byte moved up by 24 bits could reach the sign bit.
  EXPECT_EQ((uint32_t{f[1]} << 24 | uint32_t{f[2]} << 16 | uint32_t{f[3]} << 8 | f[4]), body.size());
  EXPECT_EQ(std::string(f.begin() + 5, f.end()), body);
}

TEST(ControlRecords, EmptyObjectTable) {
  using Parse = std::function<std::string(std::string_view)>;
  // Turns any parse result into text, so parsers with different result types fit into one table.
  auto err = [](auto r) { return r ? std::string("accepted") : r.error().text; };
  struct Case {
    const char* record;
    Parse parse;
    std::string want;
  } cases[] = {
      {"Select", [&](auto s) { return err(parse_select(s)); }, "accepted"},
      {"PeerInfo", [&](auto s) { return err(parse_peer_info(s)); }, "accepted"},
      {"Hello", [&](auto s) { return err(parse_hello(s)); }, "missing field `version`"},
      {"ResumeState", [&](auto s) { return err(parse_resume_state(s)); }, "missing field `haveBitmap`"},
      {"Ack", [&](auto s) { return err(parse_ack(s)); }, "missing field `index`"},
      {"Done", [&](auto s) { return err(parse_done(s)); }, "missing field `ok`"},
      {"ProtoError", [&](auto s) { return err(parse_proto_error(s)); }, "missing field `code`"},
      {"Skip", [&](auto s) { return err(parse_skip(s)); }, "missing field `index`"},
      {"SpeedTest", [&](auto s) { return err(parse_speed_test(s)); }, "missing field `size`"},
      {"FecNack", [&](auto s) { return err(parse_fec_nack(s)); }, "missing field `chunks`"},
      {"SelectEnd", [&](auto s) { return err(parse_select_end(s)); }, "missing field `req`"},
      {"LaneFiles", [&](auto s) { return err(parse_lane_files(s)); }, "missing field `version`"},
      {"LaneDone", [&](auto s) { return err(parse_lane_done(s)); }, "missing field `files`"},
  };
  for (auto& c : cases) {
    // The parser notices a missing field at the closing brace, which is column 2 in "{}". When
    // several fields are missing, the error names the one that the record writes first.
    std::string want = c.want == "accepted" ? c.want : c.want + " at line 1 column 2";
    EXPECT_EQ(c.parse("{}"), want) << c.record;
  }
  auto s = parse_select("{}");
  EXPECT_EQ(*s, Select{});
  EXPECT_EQ(parse_peer_info("{}")->pub_ip, "");
}

TEST(ControlRecords, NullsAndIgnoredKeys) {
  // For these optional numbers null means the same as leaving the key out. This does not hold for
  // all keys: indices and batch refuse null, as MalformedTable shows.
  EXPECT_EQ(*parse_ack(R"({"index":1,"highWater":2,"dwBps":null,"rx":null})"), (Ack{1, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse_select(R"({"req":null})")->req, 0u);
  EXPECT_EQ(parse_lane_done(R"({"files":[],"roots":"","dwBps":null})")->dw_bps, std::nullopt);
  // "haveBitmap": null and "" both mean nothing held.
  auto a = parse_resume_state(R"({"haveBitmap":null})");
  auto b = parse_resume_state(R"({"haveBitmap":""})");
  ASSERT_TRUE(a && b);
  // The parsed values differ, one absent and one empty, but the check accepts both for a file of 9
  // chunks.
  EXPECT_TRUE(check_resume_bitmap(a->have_bitmap, 9));
  EXPECT_TRUE(check_resume_bitmap(b->have_bitmap, 9));
  // The record as the list of its one field.
  auto listed = parse_resume_state(R"([ "/4A=" ])");
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->have_bitmap, (std::vector<uint8_t>{0xFF, 0x80}));
  auto listed_null = parse_resume_state("[null]");
  ASSERT_TRUE(listed_null) << listed_null.error().text;
  EXPECT_EQ(listed_null->have_bitmap, std::nullopt);
  // "lane" is read; unknown keys read normally.
  std::string h = hello_to_json(full_hello());
  // Cuts off the closing brace, appends two keys and closes the object again. The unknown key
  // holds a nested value, so the parser has to skip a whole structure and not just one token.
  std::string with_lane = h.substr(0, h.size() - 1) + R"(,"lane":true,"future":[1,{"x":null}]})";
  auto hl = parse_hello(with_lane);
  ASSERT_TRUE(hl) << hl.error().text;
  Hello laned = full_hello();
  laned.lane = true;
  EXPECT_EQ(*hl, laned);
  // Written last, and only when set.
  EXPECT_EQ(hello_to_json(laned), h.substr(0, h.size() - 1) + R"(,"lane":true})");
  EXPECT_EQ(h.find("lane"), std::string::npos);
}

TEST(ControlRecords, MalformedTable) {
  using Parse = std::function<std::string(const std::string&)>;
  auto err = [](auto r) { return r ? std::string("accepted") : r.error().text; };
  Parse hello = [&](const std::string& s) { return err(parse_hello(s)); };
  Parse ack = [&](const std::string& s) { return err(parse_ack(s)); };
  Parse done = [&](const std::string& s) { return err(parse_done(s)); };
  Parse select = [&](const std::string& s) { return err(parse_select(s)); };
  Parse resume = [&](const std::string& s) { return err(parse_resume_state(s)); };
  Parse fec = [&](const std::string& s) { return err(parse_fec_nack(s)); };
  Parse lane = [&](const std::string& s) { return err(parse_lane_files(s)); };
  Parse perr = [&](const std::string& s) { return err(parse_proto_error(s)); };
  // Puts tail just before the closing brace of a valid hello, so tail must start with a comma or
  // be empty.
  auto hello_with = [](const std::string& tail) {
    return R"({"version":2,"transferId":"t","manifest":)" + kTwoChunksJson + R"(,"streams":1)" + tail + "}";
  };
  std::string upper = kHex;
  // A is still a hex digit, so only the rule that demands lower case can refuse this hash.
  upper[5] = 'A';
  struct Case {
    Parse parse;
    // marker is the piece of doc at whose first character the error must be reported. It has to be
    // long enough to hit the right place: the marker for the repeated index key runs on into the
    // next key, because a plain "index" would find the first one. The documents are raw strings,
    // so a \n written inside one is a JSON escape; it becomes a newline only after decoding, and
    // the base64 error counts it as offset 3.
    std::string doc, marker, text;
  } cases[] = {
      {hello, hello_with(R"(,"streams":2)"), R"("streams":2)", "duplicate field `streams`"},
      {hello, hello_with(R"(,"cv":"true")"), R"("true")", "invalid type: string, expected a boolean"},
      {hello, hello_with(R"(,"lane":1)"), R"(1})", "invalid type: number, expected a boolean"},
      {hello, R"({"version":-1})", "-1", "invalid value: negative number, expected an unsigned 32-bit integer"},
      {hello, R"({"version":4294967296})", "4294967296", "invalid value: number out of range, expected an unsigned 32-bit integer"},
      {hello, R"({"version":2,"transferId":"t","streams":1})", "}", "missing field `manifest`"},
      {hello, R"({"version":2,"transferId":"t","manifest":[],"streams":1})", "[]", "invalid type: array, expected an object"},
      {hello, hello_with("") + "\n\n  x", "x", "trailing characters"},
      {ack, R"({"index":-1,"highWater":0})", "-1", "invalid value: negative number, expected an unsigned 64-bit integer"},
      {ack, R"({"index":18446744073709551616,"highWater":0})", "18446744073709551616",
       "invalid value: number out of range, expected an unsigned 64-bit integer"},
      {ack, R"({"index":1,"highWater":2.5})", "2.5", "invalid value: number with a fraction, expected a signed 64-bit integer"},
      {ack, R"({"index":1,"highWater":2,"dwBps":"9"})", R"("9")", "invalid type: string, expected a signed 64-bit integer"},
      {ack, R"({"index":1,"highWater":2,"rx":1e6})", "1e6", "invalid value: number with an exponent, expected a signed 64-bit integer"},
      {ack, R"({"index":1,"index":1,"highWater":2})", R"("index":1,"h)", "duplicate field `index`"},
      {done, R"({"ok":true,"rootHash":")" + upper + R"("})", "\"0001", "invalid hash: want 64 lowercase hex chars"},
      {done, R"({"ok":true,"rootHash":")" + kHex.substr(0, 62) + R"(zz"})", "\"0001", "invalid hash: not hex"},
      {done, R"({"ok":true,"rootHash":null})", "null", "invalid type: null, expected a string"},
      {done, R"({"ok":"false","rootHash":")" + kHex + R"("})", R"("false")", "invalid type: string, expected a boolean"},
      {select, R"({"req":-1})", "-1", "invalid value: negative number, expected an unsigned 64-bit integer"},
      {select, R"({"indices":[1,2.0]})", "2.0", "invalid value: number with a fraction, expected a signed 64-bit integer"},
      {select, R"({"indices":null})", "null", "invalid type: null, expected an array"},
      {select, R"({"batch":{"files":1,"doneFiles":2,"doneBytes":3}})", "}}", "missing field `bytes`"},
      {select, R"({"batch":null})", "null", "invalid type: null, expected an object"},
      {resume, R"({"haveBitmap":"/4A"})", R"("/4A")", "invalid base64: length is not a multiple of 4"},
      {resume, R"({"haveBitmap":"/4B="})", R"("/4B=")", "invalid base64: trailing bits are not zero"},
      {resume, R"({"haveBitmap":"/4=="})", R"("/4==")", "invalid base64: trailing bits are not zero"},
      {resume, R"({"haveBitmap":"=4A="})", R"("=4A=")", "invalid base64: invalid padding"},
      {resume, R"({"haveBitmap":"ab==cdef"})", R"("ab==)", "invalid base64: invalid padding"},
      {resume, R"({"haveBitmap":"/4A*"})", R"("/4A*")", "invalid base64: invalid symbol at offset 3"},
      {resume, R"({"haveBitmap":"/4A\n"})", R"("/4A)", "invalid base64: invalid symbol at offset 3"},
      {resume, R"({"haveBitmap":7})", "7", "invalid type: number, expected a string"},
      {resume, "[]", "[]", "invalid length, expected a list of one element"},
      {resume, R"(["",""])", R"(["",""])", "invalid length, expected a list of one element"},
      {resume, R"([7])", "7]", "invalid type: number, expected a string"},
      {resume, R"(["/4A"])", R"("/4A")", "invalid base64: length is not a multiple of 4"},
      {fec, R"({"chunks":[[1]]})", "[1]", "invalid length, expected a pair [chunk index, symbols]"},
      {fec, R"({"chunks":[[1,2,3]]})", "[1,2,3]", "invalid length, expected a pair [chunk index, symbols]"},
      {fec, R"({"chunks":[[1,-2]]})", "-2", "invalid value: negative number, expected an unsigned 32-bit integer"},
      {fec, R"({"chunks":[[1,4294967296]]})", "4294967296", "invalid value: number out of range, expected an unsigned 32-bit integer"},
      {fec, R"({"chunks":[{"a":1}]})", R"({"a")", "invalid type: object, expected an array"},
      {lane, R"({"version":2,"transferId":"t","fileNonce":"1","files":[-1]})", "-1",
       "invalid value: negative number, expected an unsigned 32-bit integer"},
      {perr, R"({"code":"x"})", "}", "missing field `message`"},
      {perr, R"({"message":"x"})", "}", "missing field `code`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // A lone brace as marker means the last one in the document, where the outer object ends and
    // its missing fields are noticed.
    size_t p = c.marker == "}" ? c.doc.rfind('}') : c.marker == "}}" ? c.doc.find("}}") : c.doc.find(c.marker);
    ASSERT_NE(p, std::string::npos);
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < p; ++i)
      if (c.doc[i] == '\n') ++line, line_start = i + 1;
    size_t col = p - line_start + 1;
    EXPECT_EQ(c.parse(c.doc), c.text + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }
}

TEST(ControlChecks, ResumeBitmapTable) {
  using B = std::vector<uint8_t>;
  // Bits run from the highest down, one per chunk, in exactly as many bytes as needed, and the
  // unused low bits must be zero. Nine chunks need two bytes: 80 in the second marks chunk 8,
  // whereas 81 also marks a chunk 15 that does not exist. For 7 chunks 02 marks the last one and
  // 01 is already out of range. An absent or empty bitmap passes without the length rule, but a
  // zero byte for 0 chunks and a negative count are refused.
  struct Case {
    std::optional<B> bitmap;
    int64_t chunks;
    bool ok;
  } cases[] = {
      {std::nullopt, 9, true}, {B{}, 9, true},           {B{0xFF, 0x80}, 9, true}, {B{0xFF, 0x81}, 9, false},
      {B{0xFF, 0xC0}, 9, false}, {B{0xFF}, 9, false},    {B{0xFF, 0x80, 0}, 9, false}, {B{0xFF}, 8, true},
      {B{0xFF, 0}, 8, false},  {B{}, 0, true},           {B{0}, 0, false},         {B{0xFF, 0xFF}, 16, true},
      {B{0x01}, 8, true},      {B{0x01}, 7, false},      {B{0x02}, 7, true},       {B{0}, -1, false},
      {B{0x80}, 1, true},      {B{0x40}, 1, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = check_resume_bitmap(cases[i].bitmap, cases[i].chunks);
    EXPECT_EQ(r.has_value(), cases[i].ok) << i;
    if (!r) {
      EXPECT_EQ(r.error().text, "receiver sent an invalid resume bitmap");
    }
  }
  // The bitmap of a 9-chunk file as it travels.
  auto rs = parse_resume_state(R"({"haveBitmap":"/4A="})");
  ASSERT_TRUE(rs);
  EXPECT_TRUE(check_resume_bitmap(rs->have_bitmap, 9));
}

TEST(ControlChecks, Base64AgainstKnownVectors) {
  // RFC 4648 section 10.
  std::pair<std::string, std::string> v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                             {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                             {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
  for (auto& [plain, text] : v) {
    // The last vector holds bytes above 127 and yields both "+" and "/", so it tells the standard
    // alphabet from the one used in URLs.
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), text);
    auto d = base64_decode(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, bytes);
  }
}

TEST(ControlChecks, FecRepairRequestTable) {
  struct Case {
    // The rows follow one rule: the length in symbols of 1024 bytes, rounded up, plus 2, minus
    // those held, kept between 4 and 4096. For 5000 bytes that is 5 + 2 = 7; for 4 MiB it is 4098,
    // cut to 4096, and with 10 held it is 4088.
    uint64_t len, held;
    uint32_t want;
  } cases[] = {
      {0, 0, 4},          {1, 0, 4},      {2, 0, 4},          {1024, 0, 4},      {1025, 0, 4},
      {5000, 0, 7},       {10240, 0, 12}, {10240, 5, 7},      {10240, 10, 4},    {10240, 100, 4},
      {4194304, 0, 4096}, {4194304, 1, 4096}, {4194304, 10, 4088}, {4194304, 4098, 4},
  };
  // When more is held than needed, as with 100 held for 10240 bytes, the answer must be the
  // minimum of 4; a plain unsigned subtraction would wrap to a huge request.
  for (auto& c : cases) EXPECT_EQ(fec_repair_request(c.len, c.held), c.want) << c.len << "/" << c.held;
}

TEST(ControlChecks, FileNonceTable) {
  // A nonce is a 128-bit number stored with its highest byte first, so the value 1 sits in the
  // last byte.
  FileNonce one{};
  one[15] = 1;
  FileNonce ff;
  ff.fill(0xFF);
  FileNonce mixed{};
  mixed[13] = 0xAB;
  mixed[14] = 0xCD;
  mixed[15] = 0xEF;
  FileNonce odd{};
  odd[14] = 0x0A;
  odd[15] = 0xBC;
  struct Case {
    // The text is read as a hex number: one leading plus, either case and any run of leading zeros
    // are fine, so a text of 41 characters can still mean 1. The limit is the value, not the
    // length: 1 followed by 32 zeros is 2^128, the first number that does not fit. Spaces, a minus
    // sign, a 0x prefix and a text without digits are refused.
    std::string text;
    std::optional<FileNonce> want;
  } cases[] = {
      {std::string(31, '0') + "1", one},
      {"+1", one},
      {"1", one},
      {std::string(40, '0') + "1", one},
      {std::string(32, 'f'), ff},
      {"ABCDEF", mixed},
      {"abcdef", mixed},
      {"+00abc", odd},
      {"1" + std::string(32, '0'), std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"g", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_file_nonce(c.text), c.want) << c.text;
  // Formatting gives one fixed form, 32 lower-case digits with leading zeros, although parsing
  // accepts many.
  EXPECT_EQ(format_file_nonce(one), std::string(31, '0') + "1");
  std::string a = new_file_nonce(), b = new_file_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  auto pa = parse_file_nonce(a);
  ASSERT_TRUE(pa);
  // A new nonce must already be in that fixed form, or parsing and formatting it would give
  // another text.
  EXPECT_EQ(format_file_nonce(*pa), a);
}

TEST(ControlChecks, HelloTable) {
  // In order: whether streams are tagged and so need a nonce, whether cv was agreed, whether fec
  // was agreed, and the datagram size. This context allows everything, so a refusal under it comes
  // from the hello itself.
  HelloContext all{true, true, true, 1200};
  auto base = [] {
    Hello h;
    h.transfer_id = "t";
    h.manifest = two_chunks();
    h.streams = 2;
    h.file_nonce = kNonce;
    return h;
  };
  // Starts each row from a hello that passes and applies the edit, so the row differs from a good
  // one only where it says so.
  auto with = [&](auto edit) {
    Hello h = base();
    edit(h);
    return h;
  };
  const std::string cv_bad = "bad_frame/invalid cv mode for manifest";
  const std::string fec_bad = "bad_frame/invalid fec mode";
  struct Case {
    const char* what;
    Hello h;
    HelloContext ctx;
    std::string want;  // "" = accepted
  } cases[] = {
      {"plain", base(), all, ""},
      {"version 3", with([](Hello& h) { h.version = 3; }), all, "version_mismatch/version mismatch"},
      {"bad manifest", with([](Hello& h) { h.manifest.chunk_count = 3; }), all, "bad_manifest/invalid manifest"},
      {"no nonce", with([](Hello& h) { h.file_nonce.clear(); }), all, "bad_frame/hello carries no file nonce"},
      {"junk nonce", with([](Hello& h) { h.file_nonce = "xyz"; }), all, "bad_frame/hello carries no file nonce"},
      {"no nonce untagged", with([](Hello& h) { h.file_nonce.clear(); }), HelloContext{false, true, true, 1200}, ""},
      {"cv", with([](Hello& h) { h.cv = true; }), all, ""},
      {"cv and layer", with([](Hello& h) { h.cv = h.cv_layer = true; }), all, ""},
      {"layer without cv", with([](Hello& h) { h.cv_layer = true; }), all, cv_bad},
      {"cv not agreed", with([](Hello& h) { h.cv = true; }), HelloContext{true, false, true, 1200}, cv_bad},
      {"cv one chunk", with([](Hello& h) {
         h.cv = true;
         // Size and count change together to keep the manifest valid; what is refused is cv on a
         // file with a single chunk.
         h.manifest.size = 10;
         h.manifest.chunk_count = 1;
       }), all, cv_bad},
      {"cv chunk not power of two", with([](Hello& h) {
         h.cv = true;
         // 5,000,000 bytes still make two chunks of 3,000,000, so the manifest holds and only the
         // power-of-two rule for cv is broken.
         h.manifest.chunk_size = 3000000;
       }), all, cv_bad},
      {"fec", with([](Hello& h) { h.fec = true; }), HelloContext{true, true, true, 1053}, ""},
      {"fec small datagrams", with([](Hello& h) { h.fec = true; }), HelloContext{true, true, true, 1052}, fec_bad},
      {"fec not agreed", with([](Hello& h) { h.fec = true; }), HelloContext{true, true, false, 1200}, fec_bad},
      {"fec no nonce", with([](Hello& h) {
         h.fec = true;
         // The context of this row has untagged streams, where a hello without a nonce is
         // otherwise accepted; the refusal comes from fec, which needs the nonce in any case.
         h.file_nonce.clear();
       }), HelloContext{false, true, true, 1200}, fec_bad},
      {"fec codec", with([](Hello& h) {
         h.fec = true;
         h.codec = "zstd";
       }), all, fec_bad},
      {"fec layer", with([](Hello& h) { h.fec = h.cv = h.cv_layer = true; }), all, fec_bad},
      {"fec big chunks", with([](Hello& h) {
         h.fec = true;
         // Chunks of 8 MiB are twice the size used elsewhere. The file grows to 9,000,000 bytes so
         // that the count of 2 stays right and the fec rule decides.
         h.manifest.chunk_size = 8388608;
         h.manifest.size = 9000000;
       }), all, fec_bad},
  };
  for (auto& c : cases) {
    auto r = check_hello(c.h, c.ctx);
    // check_hello returns an error or nothing. Code and message are joined by a slash, so one
    // string checks both, and an accepted hello gives the empty string.
    EXPECT_EQ(r ? r->code + "/" + r->message : "", c.want) << c.what;
  }
}

TEST(ControlChecks, CvLayerDecoding) {
  CvLayer l{0x01020304, {seq_hash(0), seq_hash(100)}};
  auto bytes = cv_layer_to_bytes(l);
  // Eight header bytes, then 32 for each value. The header holds two 32-bit numbers with the
  // highest byte first: the layer's leading number and the count of values, here 2.
  ASSERT_EQ(bytes.size(), 8u + 64u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 2}));
  EXPECT_EQ(bytes[8], 0);
  EXPECT_EQ(bytes[8 + 32], 100);
  EXPECT_EQ(*parse_cv_layer(bytes), l);

  auto err = [](std::vector<uint8_t> b) {
    auto r = parse_cv_layer(b);
    return r ? std::string("accepted") : r.error().text;
  };
  // Any input shorter than the header is refused as such, whatever it holds. Eight zero bytes are
  // a full header with a count of 0 and pass the parser.
  for (size_t n = 0; n < 8; ++n) EXPECT_EQ(err(std::vector<uint8_t>(n, 0)), "cv layer: short header") << n;
  EXPECT_EQ(err({0, 0, 0, 0, 0, 0, 0, 0}), "accepted");
  auto longer = bytes;
  // The length must be exactly 8 + 32 times the count, 72 here, so one byte more is refused just
  // like one byte less.
  longer.push_back(0);
  EXPECT_EQ(err(longer), "cv layer: body length mismatch");
  EXPECT_EQ(err(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)), "cv layer: body length mismatch");
  // A huge count with no body behind it is refused without allocating.
  EXPECT_EQ(err({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "cv layer: body length mismatch");
  EXPECT_EQ(malformed_cv_layer(), proto_error("bad_manifest", "malformed cv layer"));
}

TEST(ControlChecks, CvLayerAgainstManifest) {
  // A real three-chunk file: chaining values and root from the BLAKE3 tree code.
  constexpr uint64_t kChunk = 65536;
  // Two full chunks and a short one of 100 bytes, 131,172 bytes in all, so the partial last chunk
  // is covered too.
  std::vector<uint8_t> file(2 * kChunk + 100);
  // i * 7 alone repeats every 256 bytes, which would make the two full chunks identical. The
  // shifted part adds 128 to each byte of the second chunk, so their contents differ.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  CvLayer l{3, {}};
  for (uint64_t k = 0; k * kChunk < file.size(); ++k) {
    auto part = std::span<const uint8_t>(file).subspan(k * kChunk, std::min<uint64_t>(kChunk, file.size() - k * kChunk));
    // k goes in because a BLAKE3 chaining value depends on where the chunk lies in the file, not
    // only on its bytes.
    auto cv = crypto::chunk_cv(part, k, kChunk);
    ASSERT_TRUE(cv);
    l.cvs.push_back(*cv);
  }
  FileManifest m;
  m.name = "f.bin";
  m.size = static_cast<int64_t>(file.size());
  m.chunk_size = kChunk;
  m.chunk_count = 3;
  m.root_hash = crypto::blake3(file);
  RootFromCvs root = [](std::span<const Hash32> cvs) { return crypto::root_from_cvs(cvs); };
  const auto mismatch = proto_error("bad_manifest", "cv layer does not match manifest root");

  EXPECT_EQ(check_cv_layer(l, m, root), std::nullopt);
  CvLayer changed = l;
  // One flipped bit in one value must be enough to change the computed root.
  changed.cvs[1][0] ^= 1;
  EXPECT_EQ(check_cv_layer(changed, m, root), mismatch);
  CvLayer swapped = l;
  // The same values in another order; the root depends on their order, so this must fail as well.
  std::swap(swapped.cvs[0], swapped.cvs[1]);
  EXPECT_EQ(check_cv_layer(swapped, m, root), mismatch);
  CvLayer fewer = l;
  fewer.cvs.pop_back();
  EXPECT_EQ(check_cv_layer(fewer, m, root), mismatch);
  FileManifest other_root = m;
  other_root.root_hash[31] ^= 0x80;
  EXPECT_EQ(check_cv_layer(l, other_root, root), mismatch);
  // A file of one chunk is refused even though the count adds up (and the root is never asked).
  FileManifest one = m;
  one.size = 10;
  one.chunk_count = 1;
  CvLayer single{0, {l.cvs[0]}};
  EXPECT_EQ(check_cv_layer(single, one, root), mismatch);
  FileManifest not_pow2 = m;
  not_pow2.chunk_size = 100000;
  EXPECT_EQ(check_cv_layer(l, not_pow2, root), mismatch);
}

TEST(ControlChecks, LaneFilesTable) {
  auto lf = [](uint32_t version, std::string nonce, std::vector<uint32_t> files) {
    return LaneFiles{version, "t", std::move(nonce), "", std::move(files), false};
  };
  // Even numbers, so the runs rise with gaps: indices must grow strictly but need not be
  // consecutive. The two lists differ only in length, 4096 being the most that is accepted. Equal
  // neighbours and a falling pair fail in the rows below.
  std::vector<uint32_t> inc4096, inc4097;
  for (uint32_t i = 0; i < 4097; ++i) {
    if (i < 4096) inc4096.push_back(i * 2);
    inc4097.push_back(i * 2);
  }
  const std::string invalid = "bad_frame/invalid run announcement";
  struct Case {
    LaneFiles l;
    std::string want;
  } cases[] = {
      {lf(2, kNonce, {5}), ""},
      {lf(2, "+1", inc4096), ""},
      {lf(2, kNonce, inc4097), invalid},
      {lf(2, kNonce, {}), invalid},
      {lf(2, kNonce, {1, 1}), invalid},
      {lf(2, kNonce, {2, 1}), invalid},
      {lf(3, kNonce, {1}), "version_mismatch/version mismatch"},
      {lf(2, "", {1}), "bad_frame/run announcement carries no stream tag"},
      {lf(2, "zz", {1}), "bad_frame/run announcement carries no stream tag"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = check_lane_files(cases[i].l);
    EXPECT_EQ(r ? r->code + "/" + r->message : "", cases[i].want) << i;
  }
  EXPECT_EQ(malformed_run_announcement(), proto_error("bad_frame", "malformed run announcement"));
}

TEST(ControlChecks, LaneDoneRoots) {
  Hash32 r3[] = {seq_hash(0), seq_hash(1), seq_hash(2)};
  LaneDone ok = make_lane_done({4, 5, 6}, r3, std::nullopt);
  ASSERT_EQ(ok.roots.size(), 192u);
  auto roots = lane_done_roots(ok);
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, std::vector<Hash32>(std::begin(r3), std::end(r3)));
  const std::string not_one = "bad LaneDone from peer: not one root for each file";
  // Three files need 3 * 64 = 192 characters. 0, 64, 128 and 256 are whole roots in the wrong
  // number, 191 and 193 miss by one character. The filler is a valid hex digit, so only the length
  // can be at fault.
  for (size_t len : {0, 64, 128, 191, 193, 256}) {
    LaneDone l = ok;
    l.roots = std::string(len, 'a');
    EXPECT_EQ(lane_done_roots(l).error().text, not_one) << len;
  }
  LaneDone bad = ok;
  // Position 100 lies in the second root, so checking only the first would miss it. As a capital,
  // G is reported under the lower-case rule, not as "not hex" like the zz in MalformedTable.
  bad.roots[100] = 'G';
  EXPECT_EQ(lane_done_roots(bad).error().text, "bad LaneDone from peer: invalid hash: want 64 lowercase hex chars");
}

TEST(ControlChecks, PeerErrorText) {
  // Text that cannot be read in full as an error record gives only the bare words "peer error"; no
  // part of what the peer sent is shown, not even a record that is complete but has something
  // after it.
  EXPECT_EQ(proto_error_from_slice("not json"), "peer error");
  EXPECT_EQ(proto_error_from_slice(R"({"code":"x"})"), "peer error");
  EXPECT_EQ(proto_error_from_slice(R"({"code":"x","message":"y"} trailing)"), "peer error");
  EXPECT_EQ(proto_error_from_slice(R"({"code":"io_error","message":"disk full"})"), "peer error: io_error disk full");
  // Unknown codes are plain failures, shown like any other.
  EXPECT_EQ(proto_error_from_slice(R"({"code":"new_code","message":"m"})"), "peer error: new_code m");
  std::string msg;
  // The doubled backslash leaves a JSON escape in the document, which the parser turns into a
  // control character. Of the 300 characters 30 are such controls and 270 are m.
  for (int i = 0; i < 300; ++i) msg += (i % 10 == 0) ? "\\u0007" : "m";
  // U+202E is an invisible character that reverses the direction of the text after it. It must
  // vanish, leaving c and 70 k, which are cut to 64 characters.
  std::string code = "c\\u202e" + std::string(70, 'k');
  std::string text = proto_error_from_slice(R"({"code":")" + code + R"(","message":")" + msg + R"("})");
  std::string want_code = "c" + std::string(63, 'k');
  ASSERT_TRUE(text.starts_with("peer error: " + want_code + " ")) << text;
  std::string shown = text.substr(std::string("peer error: ").size() + want_code.size() + 1);
  // Dropping comes before cutting. Cutting first would keep 256 characters with 26 controls among
  // them and leave only 230 m.
  EXPECT_EQ(shown, std::string(256, 'm'));
}

}  // namespace
