// The test protocol's lane data: what the receiver of a lane direction catches, and the payload
// codecs' refusals.
#include "vorna/lanes_tool/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorna/testsupport/script_streams.hpp"

namespace vorna::lanes_tool {
namespace {

using testsupport::streams::Bytes;
using testsupport::streams::run;
using testsupport::streams::ScriptedReader;
using testsupport::streams::Step;

// A send half that records the bytes and whether it was finished.
class RecordingSend final : public transport::PeerSend {
 public:
  // Takes at most 700 bytes per call and returns how many it took. A 1066-byte buffer needs two
  // calls, 700 and then 366, so a sender that ignored the count would leave a gap in data. After
  // finish it refuses, which exposes a sender that ends its stream too early.
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    if (finished) co_return fail(ErrorKind::BrokenPipe, "write after finish");
    const size_t n = std::min<size_t>(buf.size(), 700);  // partial writes, as a socket gives them
    data.insert(data.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    co_return n;
  }
  // Nothing to do, as write_some puts the bytes straight into data.
  rt::Task<Result<void>> flush() override { co_return Result<void>{}; }
  rt::Task<Result<void>> shutdown() override { return finish(); }
  rt::Task<Result<void>> finish() override {
    finished = true;
    co_return Result<void>{};
  }
  Bytes data;
  bool finished = false;
};

constexpr uint32_t kChunk = 1024;
// 5 * 1024 + 100 = 5220, the number the header mismatch below quotes. The short chunk at the end
// tests that the last length is taken from the plan's total and not assumed to be a whole chunk.
constexpr uint64_t kBytes = 5 * kChunk + 100;  // five whole chunks and a short one
// Offsets in one recorded direction: the LaneFiles frame (5 + 12 bytes), then per chunk a
// 2-byte length, 8-byte index, 32-byte hash and the payload.
constexpr size_t kHeaderFrame = 17;
// 1066 bytes, for whole chunks only: the short last one has a 1-byte length and a smaller payload.
constexpr size_t kChunkFrame = 2 + 8 + 32 + kChunk;
// Holds for i up to 5, since the five chunks before the short one are whole. chunk_at(2) is 17 + 2
// * 1066 = 2149, and chunk_at(5) = 5347 is where the short chunk starts.
size_t chunk_at(size_t i) { return kHeaderFrame + i * kChunkFrame; }

// Two lanes, so 0 and 1 exist and 2 is the first number to be refused. The seed is fixed, which
// keeps the payload the same from run to run.
TestPlan plan_of(bool reverse = false) { return TestPlan{2, kBytes, kChunk, reverse, 0x1234abcd}; }

struct Sent {
  Bytes wire;
  LaneReport report;
};

// Runs send_lane to its end against a RecordingSend and hands over the recorded bytes. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value; after a failed send
// the report is an empty one.
Sent send_direction(const TestPlan& plan, uint32_t lane, Direction d) {
  RecordingSend s;
  auto r = run(send_lane(s, plan, lane, d));
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_TRUE(s.finished) << "a direction ends by finishing its stream";
  return {std::move(s.data), r.value_or(LaneReport{})};
}

// Reads the direction back from wire, delivered in small pieces.
Result<LaneReport> receive_direction(const Bytes& wire, const TestPlan& plan, Direction d) {
  // Pieces of 333 bytes spread a whole chunk frame over at least four reads, so the receiver has
  // to put frames together itself.
  ScriptedReader r({Step::data(wire)}, 333);
  // The coroutine reaches r, plan and d through the lambda's captures. It has to finish within
  // this one expression, because the lambda object is gone after it.
  return run([&]() -> rt::Task<Result<LaneReport>> {
    // The header has to come off the stream first; receive_lane then holds what it announces
    // against the plan.
    VORNA_CO_TRY_ASSIGN(LaneHeader h, co_await read_lane_header(r));
    co_return co_await receive_lane(r, plan, h, d);
  }());
}

TEST(LanesToolProtocol, EveryByteOfADirectionArrivesChecked) {
  const TestPlan plan = plan_of();
  const Sent up = send_direction(plan, 1, Direction::Up);
  // 5347 + 141 = 5488 bytes in all.
  EXPECT_EQ(up.wire.size(), chunk_at(5) + 1 + 8 + 32 + 100);  // a 1-byte length for 100
  EXPECT_EQ(up.report.lane, 1u);
  EXPECT_EQ(up.report.bytes, kBytes);
  auto got = receive_direction(up.wire, plan, Direction::Up);
  ASSERT_TRUE(got) << got.error().text;
  // Compares the whole report, so the digests of both ends must agree as well as the lane and the
  // count.
  EXPECT_EQ(*got, up.report) << "the receiver's report matches the sender's";

  // Without reverse the way back carries no bytes, but still a header and a clean end.
  const Sent down = send_direction(plan, 1, Direction::Down);
  EXPECT_EQ(down.wire.size(), kHeaderFrame);
  auto back = receive_direction(down.wire, plan, Direction::Down);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->bytes, 0u);

  // Other lanes and directions carry other bytes, so a cross-wired lane cannot pass.
  const TestPlan both = plan_of(true);
  const Sent lane0 = send_direction(both, 0, Direction::Up);
  const Sent down1 = send_direction(both, 1, Direction::Down);
  EXPECT_NE(lane0.report.digest, up.report.digest);
  EXPECT_NE(down1.report.digest, up.report.digest);
  // Same plan and same lane, so the direction alone must change the block.
  EXPECT_NE(lane_block(both, 0, Direction::Up), lane_block(both, 0, Direction::Down));
}

// Each row damages a copy of one good recording and names the message expected. The rows are built
// so that a particular check has to fire, and a change to the wire layout means changing the
// offsets here too.
TEST(LanesToolProtocol, TheReceiverCatchesDamage) {
  const TestPlan plan = plan_of();
  const Sent up = send_direction(plan, 1, Direction::Up);
  // Writes over the 12 bytes behind the 5-byte frame start and leaves the frame itself intact, so
  // it is the lane number or the count that gets refused, not the framing.
  auto set_lane_header = [](Bytes& w, uint32_t lane, uint64_t bytes) {
    const auto h = encode_lane_header({lane, bytes});
    std::memcpy(w.data() + 5, h.data(), h.size());
  };
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* want;
  } rows[] = {
      {"a flipped payload byte", [](Bytes& w) { w[chunk_at(2) + 42 + 500] ^= 0x01; },
       "chunk 2: BLAKE3 does not match the bytes"},
      {"a changed payload with a matching hash",
       [](Bytes& w) {
         // The payload starts 42 bytes into a chunk frame, after 2 of length, 8 of index and 32 of
         // hash.
         uint8_t* p = w.data() + chunk_at(3) + 42;
         p[77] ^= 0x80;
         // With the hash made to fit the changed bytes, the hash check passes, and only the
         // comparison with the bytes the plan calls for can find the change.
         const auto h = crypto::chunk_hash(std::span<const uint8_t>(p, kChunk));
         std::memcpy(w.data() + chunk_at(3) + 10, h.data(), h.size());
       },
       "chunk 3: the bytes differ from the ones sent"},
      {"two chunks swapped",
       [](Bytes& w) {
         // Chunk 1 is saved before chunk 2 is copied over it. Both frames are 1066 bytes long and
         // keep their own matching hashes, so the index is what gives the swap away.
         std::vector<uint8_t> one(w.begin() + ptrdiff_t(chunk_at(1)), w.begin() + ptrdiff_t(chunk_at(2)));
         std::copy(w.begin() + ptrdiff_t(chunk_at(2)), w.begin() + ptrdiff_t(chunk_at(3)),
                   w.begin() + ptrdiff_t(chunk_at(1)));
         std::copy(one.begin(), one.end(), w.begin() + ptrdiff_t(chunk_at(2)));
       },
       "chunk 1: carries index 2"},
      {"the end cut off", [](Bytes& w) { w.erase(w.end() - 10, w.end()); }, "chunk 5: "},
      {"a whole chunk missing", [](Bytes& w) { w.erase(w.begin() + ptrdiff_t(chunk_at(5)), w.end()); }, "chunk 5: "},
      {"a byte after the last chunk", [](Bytes& w) { w.push_back(0); }, "bytes after the last chunk"},
      {"a header with another count", [&](Bytes& w) { set_lane_header(w, 1, kBytes + 1); },
       "announces 5221 bytes, the plan 5220"},
      {"a lane the plan does not have", [&](Bytes& w) { set_lane_header(w, 2, kBytes); }, "no such lane"},
      {"another lane's bytes", [&](Bytes& w) { set_lane_header(w, 0, kBytes); },
       "lane 0 (to the listener): chunk 0: the bytes differ"},
      {"a chunk frame longer than the chunk size", [](Bytes& w) { w[chunk_at(0) + 1] = 0x09; }, "chunk 0: "},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so damage does not add up.
    Bytes wire = up.wire;
    row.damage(wire);
    auto got = receive_direction(wire, plan, Direction::Up);
    ASSERT_FALSE(got) << row.name;
    EXPECT_NE(got.error().text.find(row.want), std::string::npos) << row.name << ": " << got.error().text;
  }
}

TEST(LanesToolProtocol, PayloadCodecsRefuseWhatIsNotTheirs) {
  const TestPlan plan = plan_of(true);
  const Bytes good = encode_plan(plan);
  auto back = decode_plan(good);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, plan);
  // Returns a copy of the good plan with one byte replaced. Numbers have their high byte first, so
  // offset 4 is the low byte of the lane count, and writing 65 there makes 65 lanes, one over the
  // limit.
  auto changed = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Layout: version, lanes (4), bytes (8), chunk (4), flags, seed (8).
  const struct {
    const char* name;
    Bytes bytes;
    const char* want;
  } rows[] = {
      {"another version", changed(0, 2), "version 2 is not supported"},
      {"no lanes", changed(4, 0), "out of range"},
      {"65 lanes", changed(4, 65), "out of range"},
      {"a 512-byte chunk",
       [&] {
         Bytes b = good;
         // The chunk size lies at 13 to 16 and 1024 is 00 00 04 00, so a 2 at offset 15 turns it
         // into 512.
         b[15] = 0x02;
         return b;
       }(),
       "out of range"},
      {"an unknown flag", changed(17, 2), "out of range"},
      {"cut short", Bytes(good.begin(), good.end() - 1), "malformed test plan"},
      {"one byte too many",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       "malformed test plan"},
  };
  for (const auto& row : rows) {
    auto r = decode_plan(row.bytes);
    ASSERT_FALSE(r) << row.name;
    EXPECT_NE(r.error().text.find(row.want), std::string::npos) << row.name << ": " << r.error().text;
  }

  const LaneReport report{3, 99, crypto::chunk_hash(good)};
  EXPECT_EQ(decode_lane_report(encode_lane_report(report)), report);
  // One byte short must fail to decode, not give a report with a part missing.
  Bytes short_report = encode_lane_report(report);
  short_report.pop_back();
  EXPECT_FALSE(decode_lane_report(short_report));
  const Totals totals{1, 2};
  EXPECT_EQ(decode_totals(encode_totals(totals)), totals);
  EXPECT_FALSE(decode_totals(Bytes(15)));
  // A lane header is 12 bytes, so 13 is one too many.
  EXPECT_FALSE(decode_lane_header(Bytes(13)));
}

}  // namespace
}  // namespace vorna::lanes_tool
