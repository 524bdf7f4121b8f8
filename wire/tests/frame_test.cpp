/*
 * Checks that control frames, packed frames, chunk headers and uvarints are encoded, decoded and
 * refused exactly as their wire layouts demand. Expected bytes are put together by hand from small
 * builders, so a mistake shared by an encoder and its decoder still shows. The coroutines run to
 * completion through run or run_pooled, over a ScriptedReader that plays out steps and counts what
 * happened to it, or a RecordingWriter that keeps what it was given. Where a pure decoder exists
 * beside a stream reader, both get the same bytes and must agree. The deadline tests measure real
 * elapsed time.
 */
#include "vorna/wire/frame.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorna/testsupport/script_streams.hpp"

namespace vorna::wire {
namespace {

using namespace vorna::testsupport::streams;

// Most significant byte first, whatever the host's byte order: 16777217 becomes 01 00 00 01.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Five bytes: the type, then the payload length, which does not count the header itself. The type
// is a raw number, so that tests can build headers with types the reader must refuse.
Bytes header(uint8_t type, uint32_t len) { return concat({{type}, be32(len)}); }
Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// Highly repetitive text that zstd shrinks well. The loop appends whole phrases until there are at
// least n bytes and resize cuts the surplus, so the last phrase may be incomplete; n = 0 gives an
// empty buffer.
Bytes text_bytes(size_t n) {
  static const std::string phrase = "{\"name\":\"holiday/photo-0001.jpg\",\"size\":4194304},";
  Bytes out;
  while (out.size() < n) out.insert(out.end(), phrase.begin(), phrase.end());
  out.resize(n);
  return out;
}

// The C++ standard fixes the output of mt19937, so a seed yields the same bytes on each platform.
// Each byte keeps the low 8 bits of one draw. The result has no pattern for zstd to use, which the
// 100 KB random case in the packing test depends on.
Bytes random_bytes_of(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

// Calls the zstd library directly rather than the code under test, so the packed bodies built from
// it are independent of our own packer. ZSTD_compressBound gives the worst-case size, so the
// output always has room; resize then trims it to the bytes really written.
Bytes zstd_frame(const Bytes& plain) {
  Bytes out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A type-19 frame on the wire with the given packed body.
Bytes packed_wire(const Bytes& body) { return concat({header(19, uint32_t(body.size())), body}); }
// Layout of a packed body: one byte for the inner type, four for the length after unpacking, then
// the zstd data. The declared length is a separate argument so that tests can make it disagree
// with the data.
Bytes packed_body(uint8_t inner, uint32_t plain_len, const Bytes& z) { return concat({{inner}, be32(plain_len), z}); }

// The script holds nothing after the wire bytes, so a reader that asks for more meets the end of
// the stream.
Result<ControlFrame> read_one(const Bytes& wire) {
  ScriptedReader r({Step::data(wire)});
  return run(read_frame(r));
}

// These texts are compared literally in the tests further down, and to_error carries the same text
// over under ErrorKind::Other.
TEST(FrameError, TextForms) {
  EXPECT_EQ(FrameError::body_too_large(16777217).text(), "BodyTooLarge(16777217)");
  EXPECT_EQ(FrameError::unknown_type(0).text(), "UnknownType(0)");
  EXPECT_EQ(FrameError::unknown_type(255).text(), "UnknownType(255)");
  EXPECT_EQ(FrameError::bad_packed().text(), "BadPacked");
  EXPECT_EQ(FrameError::bad_packed().to_error(), Error(ErrorKind::Other, "BadPacked"));
}

// Writes and reads back through streams that cut the bytes into small pieces.
TEST(Frame, RoundTripSizes) {
  struct Case {
    FrameType type;
    size_t size;
  };
  // The sizes take in an empty payload, a single byte and the largest payload allowed, which must
  // still be accepted.
  const Case cases[] = {
      {FrameType::Hello, 0},        {FrameType::Ack, 1},
      {FrameType::CvLayer, 511},    {FrameType::LaneDone, 70000},
      {FrameType::Catalog, kMaxFramePayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes payload = random_bytes_of(c.size, uint32_t(c.size));
    // Seven bytes per write forces many partial writes: the 70000-byte case, 70005 with its
    // header, takes 10001 of them. The 16 MiB case gets 1 MiB per write instead, or it would need
    // over two million.
    RecordingWriter w(c.size > 100000 ? 1 << 20 : 7);
    auto wr = run(write_frame(w, c.type, payload));
    ASSERT_TRUE(wr) << wr.error().text;
    EXPECT_EQ(w.flushes, 1);
    ASSERT_FALSE(w.offered.empty());
    EXPECT_EQ(w.offered[0], 5 + c.size);  // handed over as one buffer
    ASSERT_EQ(w.data.size(), 5 + c.size);
    // The header is compared with hand-built bytes, because reading back alone would not notice a
    // layout that writer and reader both got wrong.
    EXPECT_EQ(Bytes(w.data.begin(), w.data.begin() + 5), header(uint8_t(c.type), uint32_t(c.size)));

    // 4093 is no divisor of the frame sizes used here, so the larger payloads arrive in uneven
    // pieces.
    ScriptedReader r({Step::data(w.data)}, 4093);
    auto got = run(read_frame(r));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->type, c.type);
    EXPECT_TRUE(got->payload == payload);
  }
}

// Two frames lie back to back, and the first has no payload. If reading it took even one byte
// beyond its five-byte header, the second header would be parsed from the wrong position.
TEST(Frame, ZeroLengthReadsNothingFurther) {
  Bytes wire = concat({header(4, 0), header(12, 2), {'{', '}'}});
  ScriptedReader r({Step::data(wire)});
  // A coroutine lambda reaches its captures through the closure object, so the closure must
  // outlive the task. This one is a temporary, which lasts until the end of the full expression,
  // and run has finished by then. Storing the task and running it in a later statement would leave
  // it dangling.
  auto both = run([&]() -> rt::Task<std::pair<Result<ControlFrame>, Result<ControlFrame>>> {
    auto a = co_await read_frame(r);
    auto b = co_await read_frame(r);
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(both.first);
  EXPECT_EQ(both.first->type, FrameType::Done);
  EXPECT_TRUE(both.first->payload.empty());
  ASSERT_TRUE(both.second);
  EXPECT_EQ(both.second->type, FrameType::PeerInfo);
  EXPECT_EQ(both.second->payload, (Bytes{'{', '}'}));
}

// A refused frame must leave no trace on the stream: no header, no partial payload and no flush.
// Types 0 and 20 lie just outside the accepted range. In the last case the frame itself is valid,
// but the writer accepts zero bytes, which has to end in an error rather than an endless retry.
TEST(Frame, WriteRefusals) {
  struct Case {
    const char* name;
    FrameType type;
    size_t size;
    size_t max_per_write;
    ErrorKind kind;
    std::string text;
    bool flushed;
  };
  const Case cases[] = {
      {"too large", FrameType::Catalog, kMaxFramePayload + 1, SIZE_MAX, ErrorKind::Other, "BodyTooLarge(16777217)",
       false},
      {"type 0", FrameType(0), 3, SIZE_MAX, ErrorKind::Other, "UnknownType(0)", false},
      {"type 20", FrameType(20), 3, SIZE_MAX, ErrorKind::Other, "UnknownType(20)", false},
      {"write zero", FrameType::Ack, 3, 0, ErrorKind::WriteZero, "write zero", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.size, 'x');
    RecordingWriter w(c.max_per_write);
    auto res = run(write_frame(w, c.type, payload));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), Error(c.kind, c.text));
    EXPECT_TRUE(w.data.empty());
    EXPECT_EQ(w.flushes, c.flushed ? 1 : 0);
  }
}

TEST(Frame, ReadFailures) {
  // The packed cases below declare a length of 600 because that is what z really unpacks to;
  // change the two together.
  const Bytes small = text_bytes(600);
  const Bytes z = zstd_frame(small);
  struct Case {
    const char* name;
    Bytes wire;
    ErrorKind kind;
    std::string text;
  };
  // Several rows also fix the order of checks. The header-only rows for a bad type or length would
  // give "early eof" if the payload were read first. An inner type of 19 is BadPacked, since
  // packing does not nest, while 25 and 0 are UnknownType. The two-frame row declares 1200, the
  // true sum of both halves, and still fails because a body must hold exactly one zstd frame.
  const Case cases[] = {
      {"empty stream", {}, ErrorKind::UnexpectedEof, "early eof"},
      {"ends inside the header", {1, 0, 0}, ErrorKind::UnexpectedEof, "early eof"},
      {"ends inside the payload", concat({header(3, 10), {1, 2, 3, 4}}), ErrorKind::UnexpectedEof, "early eof"},
      {"type 0, length 2^32-1", header(0, 0xFFFFFFFF), ErrorKind::Other, "UnknownType(0)"},
      {"type 20", header(20, 2), ErrorKind::Other, "UnknownType(20)"},
      {"length 16 MiB + 1", header(1, 16777217), ErrorKind::Other, "BodyTooLarge(16777217)"},
      {"length 2^32-1", header(6, 0xFFFFFFFF), ErrorKind::Other, "BodyTooLarge(4294967295)"},
      {"packed body of 4 bytes", packed_wire({6, 0, 0, 2}), ErrorKind::Other, "BadPacked"},
      {"packed empty body", packed_wire({}), ErrorKind::Other, "BadPacked"},
      {"packed inner 19", packed_wire(packed_body(19, 600, z)), ErrorKind::Other, "BadPacked"},
      {"packed inner 25", packed_wire(packed_body(25, 600, z)), ErrorKind::Other, "UnknownType(25)"},
      {"packed inner 0", packed_wire(packed_body(0, 600, z)), ErrorKind::Other, "UnknownType(0)"},
      {"packed plain 16 MiB + 1", packed_wire(packed_body(6, 16777217, z)), ErrorKind::Other,
       "BodyTooLarge(16777217)"},
      {"packed one byte more", packed_wire(packed_body(6, 601, z)), ErrorKind::Other, "BadPacked"},
      {"packed one byte less", packed_wire(packed_body(6, 599, z)), ErrorKind::Other, "BadPacked"},
      {"packed garbage", packed_wire(packed_body(6, 600, text_bytes(40))), ErrorKind::Other, "BadPacked"},
      {"packed trailing byte", packed_wire(packed_body(6, 600, concat({z, {0}}))), ErrorKind::Other, "BadPacked"},
      {"packed two frames", packed_wire(packed_body(6, 1200, concat({z, z}))), ErrorKind::Other, "BadPacked"},
      {"packed cut short", packed_wire(packed_body(6, 600, Bytes(z.begin(), z.end() - 1))), ErrorKind::Other,
       "BadPacked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_one(c.wire);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error(c.kind, c.text));
  }
}

// Both fields of the first header are invalid, and the type must be the one reported. The second
// header has length 0x01000000, which is 16777216: the limit itself is allowed. Type 19 comes back
// as it stands, as unpacking belongs to read_frame.
TEST(Frame, TypeTestedBeforeLengthInPureHeader) {
  const uint8_t h[5] = {0, 0xFF, 0xFF, 0xFF, 0xFF};
  auto r = parse_frame_header(std::span<const uint8_t, 5>(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError::unknown_type(0));
  const uint8_t ok[5] = {19, 0x01, 0x00, 0x00, 0x00};
  auto o = parse_frame_header(std::span<const uint8_t, 5>(ok));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type, 19);
  EXPECT_EQ(o->length, kMaxFramePayload);
}

TEST(Packing, WhenItApplies) {
  struct Case {
    const char* name;
    FrameType type;
    Bytes payload;
    bool packed;
  };
  // Packing starts at 512 bytes, and at most kMaxFramePayload bytes are taken. Random data is left
  // alone because packing would not make it smaller. Types 19 and 0 are refused even though their
  // text would shrink well.
  const Case cases[] = {
      {"511 bytes of text", FrameType::Catalog, text_bytes(511), false},
      {"512 bytes of text", FrameType::Catalog, text_bytes(512), true},
      {"100 KB random", FrameType::Catalog, random_bytes_of(100000, 7), false},
      {"100 KB text", FrameType::LaneDone, text_bytes(100000), true},
      {"16 MiB zeros", FrameType::Catalog, repeat(kMaxFramePayload, 0), true},
      {"16 MiB + 1 zeros", FrameType::Catalog, repeat(kMaxFramePayload + 1, 0), false},
      {"type 19", FrameType::Packed, text_bytes(100000), false},
      {"type 0", FrameType(0), text_bytes(100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = compress_control_frame(c.type, c.payload);
    // An empty result means that the frame should be sent as it is; it is not an error.
    ASSERT_EQ(body.has_value(), c.packed);
    if (!body) continue;
    // The comparison includes the five bytes in front of the zstd data, so packing has to win
    // overall and not just in the compressed part.
    EXPECT_LT(body->size(), c.payload.size());
    EXPECT_EQ((*body)[0], uint8_t(c.type));
    EXPECT_EQ(Bytes(body->begin() + 1, body->begin() + 5), be32(uint32_t(c.payload.size())));
    // Through a stream: written as type 19, read back as the inner frame.
    RecordingWriter w;
    // The caller names the Packed type here and passes the finished body. read_frame undoes the
    // packing by itself, so whoever reads sees the inner type and payload.
    ASSERT_TRUE(run(write_frame(w, FrameType::Packed, *body)));
    EXPECT_EQ(w.data[0], 19);
    ScriptedReader r({Step::data(w.data)});
    auto got = run(read_frame(r));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->type, c.type);
    EXPECT_TRUE(got->payload == c.payload);
  }
}

TEST(Packing, BodyIsOneStandardZstdFrame) {
  // An independent decoder (the zstd library's simple API) reads what we pack.
  Bytes payload = text_bytes(100000);
  auto body = compress_control_frame(FrameType::Catalog, payload);
  ASSERT_TRUE(body);
  // The zstd data starts after the inner type byte and the four-byte length.
  const uint8_t* z = body->data() + 5;
  size_t zn = body->size() - 5;
  // Succeeds only if the frame header records its content size; zstd returns a special huge value
  // when the size is missing or the header is invalid.
  EXPECT_EQ(ZSTD_getFrameContentSize(z, zn), payload.size());
  Bytes out(payload.size());
  // zstd reports errors as very large size_t values, so equality with the payload size rules out a
  // failure as well as a short result.
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), z, zn), payload.size());
  EXPECT_TRUE(out == payload);
}

// Bytes A0 to BF, all different, so a hash that is shifted, reversed or cut short cannot compare
// equal.
std::array<uint8_t, 32> test_hash() {
  std::array<uint8_t, 32> h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(0xA0 + i);
  return h;
}

// The length comes last among the arguments but first on the wire, as a uvarint. 300 is 2 * 128 +
// 44, so the first byte is 44 with the continuation bit, 0xAC, and the second is 2. The big-endian
// index, the one-byte flag and the hash follow: 2 + 8 + 1 + 32 = 43 bytes. The plain form leaves
// out the flag byte.
TEST(ChunkHeader, ThreeHundredBytesWithCodec) {
  const auto hash = test_hash();
  const Bytes hash_bytes(hash.begin(), hash.end());
  auto h = encode_stream_header(0x0102030405060708, 1, hash, 300);
  Bytes want = concat({{0xAC, 0x02}, {1, 2, 3, 4, 5, 6, 7, 8}, {1}, hash_bytes});
  EXPECT_EQ(h.size(), 43u);
  EXPECT_EQ(Bytes(h.bytes().begin(), h.bytes().end()), want);
  auto p = encode_plain_stream_header(0x0102030405060708, hash, 300);
  Bytes want_plain = concat({{0xAC, 0x02}, {1, 2, 3, 4, 5, 6, 7, 8}, hash_bytes});
  EXPECT_EQ(Bytes(p.bytes().begin(), p.bytes().end()), want_plain);
}

// Encoded sizes at the LEB128 boundaries, decoded back purely and through a stream.
TEST(ChunkHeader, LengthsRoundTrip) {
  struct Case {
    uint64_t len;
    size_t varint_bytes;
  };
  // Each byte carries seven bits of the value. 127 fits in one and 128 needs two; 2^56 - 1 fills
  // eight exactly, and 2^63 needs a tenth byte for its top bit.
  const Case cases[] = {{0, 1},           {127, 1},           {128, 2},          {16383, 2}, {16384, 3},
                        {4194304, 4},     {(1ull << 56) - 1, 8}, {1ull << 63, 10}, {UINT64_MAX, 10}};
  for (const auto& c : cases) {
    for (bool flag : {true, false}) {
      SCOPED_TRACE(std::to_string(c.len) + (flag ? " flag" : " plain"));
      // XOR with 0x55 makes the index differ from the length, so a decoder that mixed up the two
      // fields would be caught.
      auto enc = flag ? encode_stream_header(c.len ^ 0x55, 1, test_hash(), c.len)
                      : encode_plain_stream_header(c.len ^ 0x55, test_hash(), c.len);
      // Behind the length there are 8 bytes of index and 32 of hash, plus one for the flag when
      // present.
      EXPECT_EQ(enc.size(), c.varint_bytes + (flag ? 41 : 40));
      Bytes wire(enc.bytes().begin(), enc.bytes().end());

      // The bytes do not say which form they have; the reader must be told through the flag
      // argument, and the plain form yields no flag value.
      ChunkHeader want{c.len, c.len ^ 0x55, flag ? std::optional<uint8_t>(1) : std::nullopt, test_hash()};
      auto pure = decode_chunk_header(wire, flag);
      // Two layers: the outer result tells error from success, the inner optional tells a complete
      // header from one that needs more bytes.
      ASSERT_TRUE(pure && *pure);
      EXPECT_EQ((*pure)->first, want);
      // The second member is the number of bytes used, here the whole buffer.
      EXPECT_EQ((*pure)->second, wire.size());
      // One byte short is "need more", not an error.
      auto part = decode_chunk_header(std::span(wire).first(wire.size() - 1), flag);
      ASSERT_TRUE(part);
      EXPECT_FALSE(*part);

      // One byte per read puts a break at each possible place in the header. UINT64_MAX as the
      // payload bound switches off the length refusal, which the largest cases would otherwise run
      // into.
      ScriptedReader r({Step::data(wire)}, 1);
      auto got = run(read_chunk_header(r, flag, UINT64_MAX, 1s));
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(Uvarint, Table) {
  const Bytes ff9 = repeat(9, 0xFF);
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<uint64_t> value;
    ErrorKind kind;
    std::string text;
  };
  // Nine bytes of 0xFF supply 63 one bits, so the tenth may add just bit 63: 0x01 gives
  // UINT64_MAX, 0x00 gives 2^63 - 1, and 0x02 overflows. A tenth byte with its continuation bit
  // set is "too long", whatever its other bits say. Encodings longer than necessary, such as 80 00
  // for zero, are accepted.
  const Case cases[] = {
      {"max", concat({ff9, {0x01}}), UINT64_MAX, {}, ""},
      {"tenth byte 2", concat({ff9, {0x02}}), std::nullopt, ErrorKind::Other, "uvarint overflows u64"},
      {"tenth byte 0x7f", concat({ff9, {0x7F}}), std::nullopt, ErrorKind::Other, "uvarint overflows u64"},
      {"ten continuation bytes", repeat(10, 0xFF), std::nullopt, ErrorKind::Other, "uvarint too long"},
      {"ten continuation bytes of 0x80", repeat(10, 0x80), std::nullopt, ErrorKind::Other, "uvarint too long"},
      {"non-minimal zero", {0x80, 0x00}, 0, {}, ""},
      {"non-minimal tenth byte 0", concat({ff9, {0x00}}), (1ull << 63) - 1, {}, ""},
      {"zero", {0x00}, 0, {}, ""},
      {"127", {0x7F}, 127, {}, ""},
      {"128", {0x80, 0x01}, 128, {}, ""},
      {"300", {0xAC, 0x02}, 300, {}, ""},
      {"ends after a continuation byte", {0x80}, std::nullopt, ErrorKind::UnexpectedEof,
       "stream ended inside a frame"},
      {"empty stream", {}, std::nullopt, ErrorKind::UnexpectedEof, "stream ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After a complete value, a further byte must stay unread.
    ScriptedReader r({Step::data(c.value ? concat({c.wire, {0x33}}) : c.wire)});
    auto got = run(read_uvarint(r, 1s));
    if (c.value) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.value);
      // The reader cannot give bytes back, so taking the extra 0x33 would lose the first byte of
      // whatever follows the number.
      EXPECT_EQ(r.delivered.load(), c.wire.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Error(c.kind, c.text));
    }
    // The pure decoder agrees wherever the bytes suffice.
    UvarintDecoder d;
    // Starts as "no value yet", which is also what remains for the empty input, where the loop
    // never runs.
    Result<std::optional<uint64_t>> step = std::optional<uint64_t>{};
    for (uint8_t b : c.wire) {
      step = d.push(b);
      if (!step || *step) break;
    }
    // The pure decoder has no notion of a stream ending, so for the two cut-short inputs there is
    // nothing to compare.
    if (c.value) {
      ASSERT_TRUE(step && *step);
      EXPECT_EQ(**step, *c.value);
    } else if (c.kind == ErrorKind::Other) {
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error().text, c.text);
    }
  }
}

TEST(Uvarint, PayloadBound) {
  struct Case {
    uint64_t len;
    uint64_t chunk_size;
    bool ok;
  };
  // The bound is inclusive: 4194304 passes against itself and 4194305 fails, and with a bound of 0
  // an empty payload is still fine.
  const Case cases[] = {{4194304, 4194304, true}, {4194305, 4194304, false}, {0, 0, true}, {1, 0, false},
                        {UINT64_MAX, 4194304, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto enc = encode_stream_header(9, 0, test_hash(), c.len);
    Bytes wire(enc.bytes().begin(), enc.bytes().end());
    // Subtracting the 41 fixed bytes leaves the size of the encoded length, between 1 and 10.
    size_t varint = enc.size() - 41;
    // Only the length is on the stream: a refusal must come before anything else is read.
    ScriptedReader lonely({Step::data(Bytes(wire.begin(), wire.begin() + ptrdiff_t(varint)))});
    auto got = run(read_chunk_header(lonely, true, c.chunk_size, 1s));
    ScriptedReader full({Step::data(wire)});
    auto full_got = run(read_chunk_header(full, true, c.chunk_size, 1s));
    auto pure = decode_chunk_header(wire, true, c.chunk_size);
    ScriptedReader just_len({Step::data(wire)});
    // read_uvarint takes the same bound directly and must refuse with the same text; nullopt means
    // no stall timeout.
    auto len = run(read_uvarint(just_len, std::nullopt, c.chunk_size));
    if (c.ok) {
      ASSERT_TRUE(full_got) << full_got.error().text;
      EXPECT_EQ(full_got->length, c.len);
      // An accepted length makes the reader go on to the index, and there the length-only stream
      // ends.
      EXPECT_EQ(got.error().kind, ErrorKind::UnexpectedEof);
      ASSERT_TRUE(pure && *pure);
      ASSERT_TRUE(len);
      EXPECT_EQ(*len, c.len);
    } else {
      Error want(ErrorKind::Other, "chunk payload length " + std::to_string(c.len) + " above chunk size " +
                                       std::to_string(c.chunk_size));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), want);
      ASSERT_FALSE(full_got);
      EXPECT_EQ(full_got.error(), want);
      // The rest of the header was available and yet stayed unread: for 4194305, 4 of the 45 bytes
      // were taken.
      EXPECT_EQ(full.delivered.load(), varint);
      ASSERT_FALSE(pure);
      EXPECT_EQ(pure.error(), want);
      ASSERT_FALSE(len);
      EXPECT_EQ(len.error(), want);
    }
  }
}

// A byte is waiting in the script, so the zero read count shows that the stream was not touched at
// all.
TEST(ExactDeadline, EmptyBufferReadsNothing) {
  ScriptedReader r({Step::data({1})});
  auto res = run(read_exact_deadline(r, {}, 1s));
  EXPECT_TRUE(res);
  EXPECT_EQ(r.reads.load(), 0);
}

TEST(ExactDeadline, EndsAndErrors) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    StallTimeout stall;
    Error want;
  };
  // The buffer below wants 10 bytes and no script supplies that many. Timed and untimed reads take
  // the same errors from the stream, so setting a timeout must not change what a caller sees.
  const Case cases[] = {
      {"ends midway, timed", {Step::data({1, 2, 3})}, 1s, Error(ErrorKind::UnexpectedEof, "stream ended inside a frame")},
      {"ends midway, untimed", {Step::data({1, 2, 3})}, std::nullopt,
       Error(ErrorKind::UnexpectedEof, "stream ended inside a frame")},
      {"stream error, timed", {Step::data({1}), Step::error()}, 1s, Error(ErrorKind::ConnectionReset, "reset by script")},
      {"stream error, untimed", {Step::error()}, std::nullopt, Error(ErrorKind::ConnectionReset, "reset by script")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader r(c.steps);
    Bytes buf(10);
    auto res = run(read_exact_deadline(r, buf, c.stall));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.want);
  }
}

TEST(ExactDeadline, StallTextUsesWholeSeconds) {
  EXPECT_EQ(frame_stall_error(60), Error(ErrorKind::TimedOut, "no data for 60s inside a frame"));
  // A 1.5 s timeout that fires reads as 1s; the pending read is cancelled and has finished.
  ScriptedReader r({Step::data({7}), Step::forever()});
  Bytes buf(4);
  auto t0 = std::chrono::steady_clock::now();
  auto res = run(read_exact_deadline(r, buf, 1500ms));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), Error(ErrorKind::TimedOut, "no data for 1s inside a frame"));
  EXPECT_GE(waited, 1500ms);
  EXPECT_EQ(r.cancelled.load(), 1);
  // A read still pending at this point could write into buf after the function had returned, so
  // the timeout path has to wait until the cancelled read has ended.
  EXPECT_EQ(r.pending.load(), 0);
}

// Each read gets a fresh timeout: steady trickling within the timeout never fails, even when
// the whole read takes longer than the timeout. Run on one thread and on a pool.
TEST(ExactDeadline, ProgressRenewsTheTimeout) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "single");
    std::vector<Step> steps;
    // Five gaps of 350 ms make 1.75 s in total. A single 1 s deadline for the whole buffer would
    // expire before the third byte, due at 1.05 s, whereas each gap on its own stays well below
    // the limit.
    for (uint8_t i = 0; i < 5; ++i) {
      steps.push_back(Step::wait(350ms));
      steps.push_back(Step::data({i}));
    }
    ScriptedReader r(steps);
    Bytes buf(5);
    auto t0 = std::chrono::steady_clock::now();
    auto res = pooled ? run_pooled(read_exact_deadline(r, buf, 1s)) : run(read_exact_deadline(r, buf, 1s));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(buf, (Bytes{0, 1, 2, 3, 4}));
    EXPECT_EQ(r.cancelled.load(), 0);
  }
}

// The timer uses the executor of the coroutine that awaits it, so the same helper works on one
// thread and on the pool.
rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A caller that gives up on a timed read (here by racing it against a short sleep) cancels
// the pending read long before the stall timeout.
TEST(ExactDeadline, CallerCancellationReachesTheRead) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "single");
    ScriptedReader r({Step::data({1}), Step::forever()});
    Bytes buf(8);
    // The closure has a name so that it outlives the coroutine, which reaches r and buf through
    // it.
    auto race = [&]() -> rt::Task<size_t> {
      // The operator waits for one side to finish, cancels the other and returns a variant whose
      // index names the winner: 0 for the read, 1 for the sleep. An error returned as a Result is
      // not an exception, so a read that failed early would count as the winner and be noticed.
      auto v = co_await (read_exact_deadline(r, buf, 30s) || sleep_for(100ms));
      co_return v.index();
    };
    auto t0 = std::chrono::steady_clock::now();
    size_t winner = pooled ? run_pooled(race()) : run(race());
    EXPECT_EQ(winner, 1u);
    // Far below the 30 s stall timeout, so it must have been the cancellation that ended the read;
    // the wide margin tolerates a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(r.cancelled.load(), 1);
    EXPECT_EQ(r.pending.load(), 0);
  }
}

// A lane resting before the first byte of a frame never times out; a stall after the first
// byte does, and the stalled read is cancelled.
TEST(LaneStall, FirstByteWaitsLaterBytesDoNot) {
  auto full = encode_plain_stream_header(5, test_hash(), 3);
  Bytes wire(full.bytes().begin(), full.bytes().end());
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "single");
    // The silence of 1.3 s is longer than the 1 s stall timeout, yet it comes before the first
    // byte and so must not count.
    ScriptedReader quiet({Step::wait(1300ms), Step::data(wire)});
    auto ok = pooled ? run_pooled(read_chunk_header(quiet, false, 100, 1s))
                     : run(read_chunk_header(quiet, false, 100, 1s));
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->index, 5u);

    // Two-byte length, stalled after its first byte.
    ScriptedReader stalled({Step::data({0x80}), Step::forever()});
    auto bad = pooled ? run_pooled(read_uvarint(stalled, 1s)) : run(read_uvarint(stalled, 1s));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error(ErrorKind::TimedOut, "no data for 1s inside a frame"));
    EXPECT_EQ(stalled.cancelled.load(), 1);
    EXPECT_EQ(stalled.pending.load(), 0);

    // Stalled inside the fixed part of the header.
    ScriptedReader mid({Step::data(Bytes(wire.begin(), wire.begin() + 10)), Step::forever()});
    auto bad2 = pooled ? run_pooled(read_chunk_header(mid, false, 100, 1s)) : run(read_chunk_header(mid, false, 100, 1s));
    ASSERT_FALSE(bad2);
    EXPECT_EQ(bad2.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(mid.cancelled.load(), 1);
  }
}

}  // namespace
}  // namespace vorna::wire
