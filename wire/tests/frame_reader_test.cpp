/*
 * Tests BufferedFrameReader against scripted streams that deliver set pieces, wait, fail or stay
 * silent. The helpers build frames byte by byte, apart from the library's own encoders, so a
 * mistake shared by encoder and reader would show. A table covers accepted and refused frames, and
 * the later tests cover read counts, a wait given up midway and the buffer's growth.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include "vorna/wire/frame_reader.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/script_streams.hpp"

namespace vorna::wire {
namespace {

using namespace std::chrono_literals;
using testsupport::streams::Bytes;
using testsupport::streams::ScriptedReader;
using testsupport::streams::Step;

Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes f{type, uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8),
          uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
// A header with no payload behind it, so that a length can be announced that never arrives.
Bytes header(uint8_t type, uint32_t len) { return {type, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// claimed_len overrides the plain length written in the body, to make it disagree with the
// compressed data.
Bytes packed(uint8_t inner, const Bytes& plain, std::optional<uint32_t> claimed_len = std::nullopt) {
  Bytes z(ZSTD_compressBound(plain.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  const uint32_t n = claimed_len.value_or(uint32_t(plain.size()));
  Bytes body{inner, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  body.insert(body.end(), z.begin(), z.end());
  return frame(19, body);
}

struct Read {
  std::vector<ControlFrame> frames;
  std::optional<std::string> error;
  std::vector<bool> ready;  // frame_ready() after each frame
};

// Reads frames until an error (or `max` frames).
Read read_all(ScriptedReader& r, size_t max = 100) {
  // The lambda is a temporary holding references to r and max; it lives until run returns, which
  // is after the coroutine has finished.
  return testsupport::streams::run([&]() -> rt::Task<Read> {
    BufferedFrameReader reader(r);
    Read out;
    while (out.frames.size() < max) {
      auto f = co_await reader.read_frame_buffered();
      if (!f) {
        out.error = f.error().text;
        break;
      }
      out.frames.push_back(std::move(*f));
      // Asked before the next read, so it shows what the buffer alone can give.
      out.ready.push_back(reader.frame_ready());
    }
    co_return out;
  }());
}

// The refusal cases that end in Step::forever would hang if the reader waited for the payload, so
// passing shows that the header alone was enough. Whole frames end in "early eof" as well, because
// the reader reports the end of the stream that way even between frames.
TEST(BufferedFrameReader, FramesAndRefusals) {
  const Bytes hello = frame(1, text("{\"a\":1}"));
  const Bytes done = frame(4, text("{\"ok\":true}"));
  // Exactly the 16 MiB limit, 16777216 bytes; the case one byte above it must fail.
  const Bytes big(16 * 1024 * 1024, 'x');
  const Bytes plain_json = text(std::string(2000, 'q'));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<uint8_t, size_t>> want;  // type, payload size
    std::string error;
  } cases[] = {
      {"two frames in one piece", {Step::data(testsupport::streams::concat({hello, done}))}, {{1, 7}, {4, 11}}, "early eof"},
      {"header split over reads",
       {Step::data(Bytes(hello.begin(), hello.begin() + 3)), Step::wait(5ms), Step::data(Bytes(hello.begin() + 3, hello.end()))},
       {{1, 7}},
       "early eof"},
      {"type 20 refused before its payload", {Step::data(header(20, 10)), Step::forever()}, {}, "UnknownType(20)"},
      {"type 0 refused", {Step::data(header(0, 0))}, {}, "UnknownType(0)"},
      {"over 16 MiB refused unread", {Step::data(header(6, 16 * 1024 * 1024 + 1)), Step::forever()}, {}, "BodyTooLarge(16777217)"},
      {"exactly 16 MiB read", {Step::data(frame(6, big))}, {{6, big.size()}}, "early eof"},
      {"packed unpacked", {Step::data(packed(18, plain_json))}, {{18, plain_json.size()}}, "early eof"},
      {"packed inner 19", {Step::data(packed(19, plain_json))}, {}, "BadPacked"},
      {"packed inner type 25", {Step::data(packed(25, plain_json))}, {}, "UnknownType(25)"},
      {"packed wrong length", {Step::data(packed(18, plain_json, 1999))}, {}, "BadPacked"},
      {"packed inner too large", {Step::data(packed(18, plain_json, 16 * 1024 * 1024 + 1))}, {}, "BodyTooLarge(16777217)"},
      {"packed too short", {Step::data(frame(19, {18, 0, 0}))}, {}, "BadPacked"},
      {"end inside a frame", {Step::data(Bytes(done.begin(), done.end() - 2))}, {}, "early eof"},
      {"read error passed on", {Step::data(Bytes(done.begin(), done.begin() + 2)), Step::error()}, {}, "reset by script"},
  };
  for (auto& c : cases) {
    ScriptedReader r(c.steps);
    auto got = read_all(r);
    ASSERT_EQ(got.frames.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(uint8_t(got.frames[i].type), c.want[i].first) << c.name;
      EXPECT_EQ(got.frames[i].payload.size(), c.want[i].second) << c.name;
    }
    EXPECT_EQ(got.error.value_or(""), c.error) << c.name;
  }
}

TEST(BufferedFrameReader, BurstCostsOneReadAndKeepsWhatFollows) {
  const Bytes a = frame(13, text("{\"index\":1}"));
  const Bytes b = frame(4, text("{\"ok\":true}"));
  const Bytes c = frame(3, text("{\"index\":2,\"highWater\":3}"));
  // The frames take 16, 16 and 30 bytes, so the first piece holds 58 of the 62: two whole frames
  // and 26 bytes of the third.
  const Bytes all = testsupport::streams::concat({a, b, c});
  // The third frame is cut: its tail arrives later.
  ScriptedReader r({Step::data(Bytes(all.begin(), all.end() - 4)), Step::data(Bytes(all.end() - 4, all.end()))});
  // Stopping at three keeps a further read, for the end of the stream, out of the count below.
  auto got = read_all(r, 3);
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0].payload, text("{\"index\":1}"));
  EXPECT_EQ(got.frames[1].payload, text("{\"ok\":true}"));
  EXPECT_EQ(got.frames[2].payload, text("{\"index\":2,\"highWater\":3}"));
  // Two frames out of the first read, the third after one more; only the cut one was not
  // ready without a read.
  EXPECT_EQ(r.reads.load(), 2);
  // The last false is the empty buffer after the third frame.
  EXPECT_EQ(got.ready, (std::vector<bool>{true, false, false}));
}

TEST(BufferedFrameReader, AbandonedWaitLosesNothing) {
  // 10,005 bytes with the header; the first piece holds 6000 of them, 5995 of payload.
  const Bytes f = frame(6, Bytes(10'000, 'c'));
  ScriptedReader r({Step::data(Bytes(f.begin(), f.begin() + 6000)), Step::wait(300ms), Step::data(Bytes(f.begin() + 6000, f.end())),
                    Step::data(frame(4, text("{}")))});
  auto got = testsupport::streams::run([&]() -> rt::Task<Read> {
    BufferedFrameReader reader(r);
    Read out;
    // Given up while the frame is incomplete; whatever was read stays buffered.
    auto first = co_await rt::select_timeout(20ms, reader.read_frame_buffered());
    // Not expected to run, as 20 ms is shorter than the 300 ms pause; a frame given here would
    // still be counted.
    if (first && *first) out.frames.push_back(std::move(**first));
    // The first call finishes the abandoned frame from the kept bytes, the second shows that the
    // stream is still at a frame boundary.
    for (int i = 0; i < 2; ++i) {
      auto next = co_await reader.read_frame_buffered();
      if (!next) {
        out.error = next.error().text;
        break;
      }
      out.frames.push_back(std::move(*next));
    }
    co_return out;
  }());
  ASSERT_EQ(got.frames.size(), 2u) << got.error.value_or("");
  EXPECT_EQ(got.frames[0].payload, Bytes(10'000, 'c'));
  EXPECT_EQ(uint8_t(got.frames[1].type), 4);
}

TEST(BufferedFrameReader, AnnouncedLengthIsNotAllocated) {
  // 16 MiB announced, a few bytes sent, then silence: the buffer stays small.
  ScriptedReader r({Step::data(testsupport::streams::concat({header(6, 16 * 1024 * 1024), Bytes(100, 'a')})), Step::forever()});
  size_t capacity = 0;
  testsupport::streams::run([&]() -> rt::Task<void> {
    BufferedFrameReader reader(r);
    auto got = co_await rt::select_timeout(50ms, reader.read_frame_buffered());
    EXPECT_FALSE(got.has_value());
    capacity = reader.capacity();
    EXPECT_EQ(reader.buffered(), 105u);
  }());
  EXPECT_GT(capacity, 0u);
  // The first read offers 4096 bytes and brings 105; the second needs 4096 spare, so the buffer
  // grows to 4201, under the bound of 8197.
  EXPECT_LE(capacity, 2 * BufferedFrameReader::kMinRead + 5);
}

}  // namespace
}  // namespace vorna::wire
