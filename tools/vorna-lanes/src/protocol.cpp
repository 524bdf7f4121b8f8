/*
 * Encodes and decodes the payloads of the test's frames and moves the data of one lane in one
 * direction. Sender and receiver each compute the same pseudo-random block from the plan, so the
 * receiver can compare content without being sent a reference copy. send_lane announces the byte
 * count, writes stamped and hashed chunks and finishes the stream; read_lane_header and then
 * receive_lane take the same steps at the other end. Both ends build a digest over the chunk
 * hashes, and the resulting reports are equal when the lane arrived intact.
 */
#include "vorna/lanes_tool/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "vorna/base/bytes.hpp"
#include "vorna/lanes_tool/options.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::lanes_tool {

namespace {

using wire::FrameType;

Error bad_payload(std::string_view what) { return Error(ErrorKind::InvalidData, "malformed " + std::string(what)); }

// A last chunk shorter than 16 bytes gets only the start of the stamp.
void stamp(std::span<uint8_t> chunk, uint32_t lane, Direction d, uint64_t seq) {
  uint8_t s[kStampSize];
  store_be32(s, lane);
  store_be32(s + 4, uint32_t(d));
  store_be64(s + 8, seq);
  std::memcpy(chunk.data(), s, std::min(chunk.size(), kStampSize));
}

std::string lane_text(uint32_t lane, Direction d) {
  return "lane " + std::to_string(lane) + (d == Direction::Up ? " (to the listener)" : " (to the dialler)");
}

}  // namespace

// The plan takes 26 bytes: 1 + 4 + 8 + 4 + 1 + 8. Field order and widths must match decode_plan.
std::vector<uint8_t> encode_plan(const TestPlan& p) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8(kProtocolVersion);
  w.u32(p.lanes);
  w.u64(p.bytes);
  w.u32(p.chunk);
  w.u8(p.reverse ? 1 : 0);
  w.u64(p.seed);
  return out;
}

Result<TestPlan> decode_plan(std::span<const uint8_t> b) {
  ByteReader r(b);
  uint8_t version = 0, flags = 0;
  TestPlan p;
  // The reads stop at the first field that is cut short, and r.empty() refuses bytes left over
  // after the last.
  if (!(r.u8(version) && r.u32(p.lanes) && r.u64(p.bytes) && r.u32(p.chunk) && r.u8(flags) && r.u64(p.seed) &&
        r.empty()))
    return tl::unexpected(bad_payload("test plan"));
  if (version != kProtocolVersion)
    return fail(ErrorKind::Unsupported, "test plan version " + std::to_string(version) + " is not supported");
  // The peer picks these numbers, and chunk sizes the buffers of each lane. A chunk of 0 would
  // also keep the loop in send_lane from ever ending, as left would not shrink.
  if (p.lanes == 0 || p.lanes > kMaxLanes || p.chunk < kMinChunk || p.chunk > kMaxChunk || flags > 1)
    return fail(ErrorKind::InvalidData, "test plan out of range");
  p.reverse = flags == 1;
  return p;
}

std::vector<uint8_t> encode_lane_header(const LaneHeader& h) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u32(h.lane);
  w.u64(h.bytes);
  return out;
}

Result<LaneHeader> decode_lane_header(std::span<const uint8_t> b) {
  ByteReader r(b);
  LaneHeader h;
  if (!(r.u32(h.lane) && r.u64(h.bytes) && r.empty())) return tl::unexpected(bad_payload("lane header"));
  return h;
}

std::vector<uint8_t> encode_lane_report(const LaneReport& x) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u32(x.lane);
  w.u64(x.bytes);
  w.bytes(x.digest);
  return out;
}

Result<LaneReport> decode_lane_report(std::span<const uint8_t> b) {
  ByteReader r(b);
  LaneReport x;
  if (!(r.u32(x.lane) && r.u64(x.bytes) && r.copy(x.digest) && r.empty()))
    return tl::unexpected(bad_payload("lane report"));
  return x;
}

std::vector<uint8_t> encode_totals(const Totals& t) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u64(t.bytes_in);
  w.u64(t.bytes_out);
  return out;
}

Result<Totals> decode_totals(std::span<const uint8_t> b) {
  ByteReader r(b);
  Totals t;
  if (!(r.u64(t.bytes_in) && r.u64(t.bytes_out) && r.empty())) return tl::unexpected(bad_payload("totals"));
  return t;
}

std::vector<uint8_t> lane_block(const TestPlan& plan, uint32_t lane, Direction d) {
  // splitmix64, seeded per lane and direction
  uint64_t x = plan.seed ^ (uint64_t(lane) << 32) ^ (uint64_t(d) << 63) ^ 0x9E3779B97F4A7C15ull;
  std::vector<uint8_t> b(plan.chunk);
  for (size_t i = 0; i < b.size(); i += 8) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last step copies only what is left: a block of 1027 bytes ends with 3 bytes of z.
    std::memcpy(b.data() + i, &z, std::min<size_t>(8, b.size() - i));
  }
  return b;
}

// send and plan are held by reference across the awaits, so the caller must keep them alive until
// the task is done.
rt::Task<Result<LaneReport>> send_lane(transport::PeerSend& send, const TestPlan& plan, uint32_t lane, Direction d) {
  const uint64_t total = plan.bytes_in_direction(d);
  // Sent even when the direction carries nothing; the lane is then this frame and the end of the
  // stream.
  VORNA_CO_CHECK(co_await wire::write_frame(send, FrameType::LaneFiles, encode_lane_header({lane, total})));
  std::vector<uint8_t> block = lane_block(plan, lane, d);
  auto digest = std::make_unique<crypto::Blake3>();  // on the heap: a large coroutine frame trips g++ 12
  uint64_t left = total;
  for (uint64_t seq = 0; left > 0; ++seq) {
    // With 2.5 MiB in 1 MiB chunks, n is 1048576 twice and then 524288.
    const size_t n = size_t(std::min<uint64_t>(left, plan.chunk));
    const std::span<uint8_t> chunk(block.data(), n);
    // The block is reused for every chunk and only the stamp changes. It must be in place before
    // the hash is taken, as the hash covers it.
    stamp(chunk, lane, d, seq);
    const crypto::Blake3Hash h = crypto::chunk_hash(chunk);
    digest->update(h);
    const auto header = wire::encode_plain_stream_header(seq, h, n);
    VORNA_CO_CHECK(co_await rt::write_all(send, header.bytes()));
    VORNA_CO_CHECK(co_await rt::write_all(send, chunk));
    left -= n;
  }
  VORNA_CO_CHECK(co_await send.finish());
  co_return LaneReport{lane, total, digest->finalize()};
}

rt::Task<Result<LaneHeader>> read_lane_header(rt::AsyncRead& recv) {
  VORNA_CO_TRY_ASSIGN(wire::ControlFrame f, co_await wire::read_frame(recv));
  if (f.type != FrameType::LaneFiles)
    co_return fail(ErrorKind::InvalidData, "a lane opened with frame type " + std::to_string(int(f.type)));
  co_return decode_lane_header(f.payload);
}

rt::Task<Result<LaneReport>> receive_lane(rt::AsyncRead& recv, const TestPlan& plan, const LaneHeader& header,
                                          Direction d) {
  const std::string where = lane_text(header.lane, d);
  auto bad = [&](const std::string& what) { return fail(ErrorKind::InvalidData, where + ": " + what); };
  const uint64_t want = plan.bytes_in_direction(d);
  // Lanes count from 0, so a plan with 4 lanes allows 0 to 3.
  if (header.lane >= plan.lanes) co_return bad("no such lane in the plan");
  if (header.bytes != want)
    co_return bad("announces " + std::to_string(header.bytes) + " bytes, the plan " + std::to_string(want));

  const std::vector<uint8_t> expected = lane_block(plan, header.lane, d);
  std::vector<uint8_t> want_stamp(kStampSize), buf(plan.chunk);
  auto digest = std::make_unique<crypto::Blake3>();
  uint64_t left = want;
  for (uint64_t seq = 0; left > 0; ++seq) {
    const std::string at = "chunk " + std::to_string(seq);
    auto h = co_await wire::read_chunk_header(recv, false, plan.chunk, std::nullopt);
    if (!h) co_return bad(at + ": " + h.error().text);
    // Computed just as in send_lane, so chunks split in any other way are refused even if their
    // sizes add up.
    const size_t n = size_t(std::min<uint64_t>(left, plan.chunk));
    if (h->index != seq) co_return bad(at + ": carries index " + std::to_string(h->index));
    if (h->length != n)
      co_return bad(at + ": " + std::to_string(h->length) + " bytes where " + std::to_string(n) + " were due");
    const std::span<uint8_t> chunk(buf.data(), n);
    if (auto r = co_await rt::read_exact(recv, chunk); !r) co_return bad(at + ": " + r.error().text);
    // Checked before the content, so damage on the way is told apart from a chunk that was sent
    // wrong with a matching hash.
    if (crypto::chunk_hash(chunk) != h->hash) co_return bad(at + ": BLAKE3 does not match the bytes");
    stamp(want_stamp, header.lane, d, seq);
    // The block's first 16 bytes are never compared, since the stamp replaced them. For a last
    // chunk of 5 bytes s is 5, and the second comparison covers 0 bytes.
    const size_t s = std::min(n, kStampSize);
    if (std::memcmp(chunk.data(), want_stamp.data(), s) != 0 ||
        std::memcmp(chunk.data() + s, expected.data() + s, n - s) != 0)
      co_return bad(at + ": the bytes differ from the ones sent");
    digest->update(h->hash);
    left -= n;
  }
  uint8_t extra = 0;
  // Asks for one byte more: a count of 0 is the end of the stream, anything else is surplus data.
  // This waits until the sender has finished its side.
  auto end = co_await recv.read_some(std::span<uint8_t>(&extra, 1));
  if (!end) co_return bad("after the last chunk: " + end.error().text);
  if (*end != 0) co_return bad("bytes after the last chunk");
  co_return LaneReport{header.lane, want, digest->finalize()};
}

}  // namespace vorna::lanes_tool
