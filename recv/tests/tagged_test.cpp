/*
 * Runs tagged readers over hand-made streams of chunk frames and compares the records they leave:
 * failure, Acks, journal, partial file and progress counters. A test builds a FileRig, makes
 * frames from its content, some with a wrong field, and feeds them to a reader. Readers started on
 * one rig share its intake, journal, control stream and counters, so their effects add up. Joining
 * the readers needs a feed that was ended or broken, or a reader that gives up by itself; until
 * then tests poll for an Ack or a counter.
 */
#include <gtest/gtest.h>

#include <lz4.h>
#include <zstd.h>

#include "sink_util.hpp"
#include "stream_feed.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/tagged.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/script_streams.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes content_of(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = uint8_t('a' + (x >> 29));  // eight letters: compresses, yet every chunk differs
  }
  return b;
}

// Index, value and payload are written as given, which lets a test send a wrong hash or an
// impossible index. The announced length is the payload's own, so a header that promises more than
// follows has to be built by hand. Without a flag the plain header is used; flag 0 still gives the
// form with a flag.
Bytes chunk_frame(int64_t index, std::span<const uint8_t> payload, const core::Hash32& value,
                  std::optional<uint8_t> flag = std::nullopt) {
  auto h = flag ? wire::encode_stream_header(uint64_t(index), *flag, value, payload.size())
                : wire::encode_plain_stream_header(uint64_t(index), value, payload.size());
  Bytes f(h.bytes().begin(), h.bytes().end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// One file of several 1 KiB chunks being received: partial file, journal, intake objects, a
// control stream the test reads back, and readers over fed streams.
struct FileRig {
  static constexpr int64_t kChunk = 1024;
  rt::Runtime rt{2, 2};
  testsupport::TempDir dir;
  Bytes content;
  core::FileManifest manifest;
  std::shared_ptr<platform::FdFile> partial;
  catalog::ResumeJournalPtr journal;
  FileIntakePtr intake;
  test::LockedWriter control_out;
  std::shared_ptr<ControlSend> control = std::make_shared<ControlSend>(control_out);
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  std::shared_ptr<std::atomic<int64_t>> in_flight = std::make_shared<std::atomic<int64_t>>(0);
  std::vector<rt::JoinHandle<void>> readers;

  // The default size gives three chunks, 1024 + 1024 + 500 = 2548 bytes, so chunk_count is (2548 +
  // 1023) / 1024 = 3. With cvs the tests put chaining values in the frames in place of plain chunk
  // hashes.
  explicit FileRig(size_t size = 2 * 1024 + 500, bool cvs = false, uint8_t codec = 0) : codec(codec) {
    content = content_of(size, 7);
    manifest = test::manifest_of("f.bin", std::string(content.begin(), content.end()), kChunk);
    auto f = platform::FdFile::open_rw(dir.path() / "f.bin.vorna");
    EXPECT_TRUE(f);
    partial = std::make_shared<platform::FdFile>(std::move(*f));
    auto j = catalog::open_resume_journal_at(dir.path() / "f.bin", manifest);
    EXPECT_TRUE(j);
    journal = *j;
    intake = make_file_intake(partial, manifest, cvs);
  }
  uint8_t codec;

  // A view into content, not a copy; i must be below the chunk count. At the default size chunk 2
  // starts at 2048 and min(1024, 500) makes it 500 bytes long.
  std::span<const uint8_t> chunk(int64_t i) const {
    const size_t off = size_t(i * kChunk);
    return std::span<const uint8_t>(content).subspan(off, std::min<size_t>(kChunk, content.size() - off));
  }
  core::Hash32 hash(int64_t i) const { return crypto::chunk_hash(chunk(i)); }
  core::Hash32 cv(int64_t i) const { return *crypto::chunk_cv(chunk(i), uint64_t(i), kChunk); }
  Bytes frame(int64_t i) const { return chunk_frame(i, chunk(i), hash(i), codec ? std::optional<uint8_t>(0) : std::nullopt); }

  // A new struct on each call, but over the rig's shared objects. codec is copied at this moment,
  // so it has to be set before the reader starts.
  TaggedReaderInputs inputs(std::chrono::seconds timeout = 90s) {
    TaggedReaderInputs in;
    in.intake = intake;
    in.journal = journal;
    in.progress = progress;
    in.control = control;
    in.codec = codec;
    in.chunk_timeout = timeout;
    in.in_flight = in_flight;
    return in;
  }
  void start(test::Feed& feed, std::chrono::seconds timeout = 90s) {
    readers.push_back(spawn_tagged_reader(rt.executor(), std::move(feed.stream), inputs(timeout)));
  }
  void join_all() {
    // The lambda is a coroutine that reaches its captures through the closure object. That
    // temporary lives until the whole expression ends, which is after block_on returns; a task
    // kept beyond this statement would refer to a dead closure.
    rt.block_on([&]() -> rt::Task<void> {
      for (auto& r : readers) (void)co_await r.join();
    }());
  }
  std::optional<core::ProtoError> failure() { return rt.block_on(intake->failure.peek()); }
  // The Acks written so far, as JSON texts.
  std::vector<std::string> acks() {
    // Parses the whole control output anew on each call, and control_frames leaves out a frame
    // that is cut short, so this can be polled while a reader is writing. The order is that of
    // writing.
    std::vector<std::string> out;
    for (auto& [type, json] : test::control_frames(control_out.data())) {
      EXPECT_EQ(type, 3);
      out.push_back(json);
    }
    return out;
  }
  Bytes partial_bytes() {
    Bytes b(content.size());
    auto r = partial->read_at(0, b);
    EXPECT_TRUE(r);
    return b;
  }
};

// Compared as whole text, so an Ack with a further field, such as a write rate, does not match.
std::string ack(int64_t index, int64_t hw) {
  return "{\"index\":" + std::to_string(index) + ",\"highWater\":" + std::to_string(hw) + "}";
}

TEST(TaggedReader, WholeFileWrittenMarkedAndAcknowledged) {
  FileRig rig;
  test::Feed feed;
  // Out of index order, the last chunk shorter; frames cut across pushes.
  const Bytes all = testsupport::streams::concat({rig.frame(2), rig.frame(0), rig.frame(1)});
  // 333 bytes is less than the shortest payload here, so each frame is spread over more than one
  // piece. FeedRecv never joins two pieces in one read, so the reader has to put the frames
  // together itself.
  for (size_t at = 0; at < all.size(); at += 333) feed.push(Bytes(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(std::min(all.size(), at + 333))));
  feed.end();
  rig.start(feed);
  rig.join_all();
  EXPECT_EQ(rig.failure(), std::nullopt);
  EXPECT_TRUE(catalog::journal_is_complete(*rig.journal));
  EXPECT_TRUE(rig.intake->signal.raised());
  EXPECT_EQ(rig.partial_bytes(), rig.content);
  // highWater counts the chunks committed so far and is not the highest index: chunk 2 arrives
  // first and is acknowledged with 1.
  EXPECT_EQ(rig.acks(), (std::vector<std::string>{ack(2, 1), ack(0, 2), ack(1, 3)}));
  EXPECT_EQ(rig.progress->bytes_done.load(), int64_t(rig.content.size()));
  EXPECT_EQ(rig.progress->chunks_done.load(), 3);
  EXPECT_EQ(rig.progress->stage.write_bytes.load(), rig.content.size());
  EXPECT_EQ(rig.in_flight->load(), 0);
}

// Each case gives one stream to a fresh rig. Some put the fault after a good frame, to show that a
// chunk committed before the fault stays in the journal with its Ack.
TEST(TaggedReader, FrameFaults) {
  const size_t size = 2 * 1024 + 500;  // chunks 1024, 1024, 500
  auto zstd = [](std::span<const uint8_t> b) {
    Bytes z(ZSTD_compressBound(b.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), b.data(), b.size(), 3));
    return z;
  };
  struct Case {
    const char* name;
    uint8_t codec;
    std::function<Bytes(FileRig&)> stream;
    // nullopt means the reader must end without recording a failure.
    std::optional<core::ProtoError> failure;
    std::vector<std::string> acks;
    int64_t chunks;  // in the journal afterwards
  } cases[] = {
      {"length above the chunk size", 0,
       [](FileRig& r) {
         // One byte above the chunk size of 1024. The good frame 2 behind it must not be handled
         // any more, hence the single Ack.
         Bytes big(1025, 1);
         return testsupport::streams::concat({r.frame(0), chunk_frame(1, big, r.hash(1)), r.frame(2)});
       },
       core::ProtoError{"bad_frame", "invalid frame (chunk payload length 1025 above chunk size 1024)"}, {ack(0, 1)}, 1},
      {"a terabyte announced, a few bytes sent", 0,
       [](FileRig& r) {
         // 2^40 = 1099511627776 bytes are announced but 64 follow, so the expected length failure
         // has to come from the header, not from a payload that arrived.
         auto h = wire::encode_plain_stream_header(1, r.hash(1), uint64_t(1) << 40);
         Bytes f(h.bytes().begin(), h.bytes().end());
         f.resize(f.size() + 64, 7);
         return f;
       },
       core::ProtoError{"bad_frame", "invalid frame (chunk payload length 1099511627776 above chunk size 1024)"}, {}, 0},
      {"index at chunk count", 0, [](FileRig& r) { return chunk_frame(3, r.chunk(0), r.hash(0)); },
       core::ProtoError{"bad_frame", "invalid frame index=3"}, {}, 0},
      {"index negative", 0, [](FileRig& r) { return chunk_frame(-2, r.chunk(0), r.hash(0)); },
       core::ProtoError{"bad_frame", "invalid frame index=-2"}, {}, 0},
      {"last chunk of a full chunk's length", 0,
       [](FileRig& r) { return chunk_frame(2, Bytes(1024, 3), r.hash(2)); },
       core::ProtoError{"bad_frame", "invalid frame index=2 (bad length)"}, {}, 0},
      {"wrong hash", 0,
       [](FileRig& r) { return testsupport::streams::concat({r.frame(0), chunk_frame(1, r.chunk(1), r.hash(0))}); },
       core::ProtoError{"hash_mismatch", "chunk 1 hash mismatch"}, {ack(0, 1)}, 1},
      {"same chunk twice written once", 0,
       [](FileRig& r) { return testsupport::streams::concat({r.frame(1), r.frame(1)}); }, std::nullopt,
       {ack(1, 1), ack(1, 1)}, 1},
      {"zstd chunk", 1, [&](FileRig& r) { return chunk_frame(0, zstd(r.chunk(0)), r.hash(0), 1); }, std::nullopt,
       {ack(0, 1)}, 1},
      {"lz4 chunk", 2,
       [](FileRig& r) {
         // A raw LZ4 block does not carry its decompressed size, so the receiving side has to know
         // the 1024 from elsewhere, here the chunk's expected length.
         auto c = r.chunk(1);
         Bytes z(LZ4_compressBound(int(c.size())));
         z.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(c.data()), reinterpret_cast<char*>(z.data()),
                                              int(c.size()), int(z.size()))));
         // The value is the hash of the plain chunk, not of z, so it can be checked only after
         // decompression.
         return chunk_frame(1, z, r.hash(1), 1);
       },
       std::nullopt, {ack(1, 1)}, 1},
      {"flag 0 on a codec session is plain", 1, [](FileRig& r) { return r.frame(2); }, std::nullopt, {ack(2, 1)}, 1},
      {"zstd that decompresses short", 1,
       [&](FileRig& r) { return chunk_frame(0, zstd(r.chunk(0).first(1000)), r.hash(0), 1); },
       core::ProtoError{"bad_frame", "decompress chunk 0: decompress: got 1000 bytes, expected 1024"}, {}, 0},
      {"garbage that is not zstd", 1, [](FileRig& r) { return chunk_frame(0, Bytes(50, 0xEE), r.hash(0), 7); },
       core::ProtoError{"bad_frame", "decompress chunk 0: Unknown frame descriptor"}, {}, 0},
  };
  for (auto& c : cases) {
    FileRig rig(size, false, c.codec);
    test::Feed feed;
    rig.codec = c.codec;
    feed.push(c.stream(rig));
    feed.end();
    rig.start(feed);
    rig.join_all();
    EXPECT_EQ(rig.failure(), c.failure) << c.name;
    EXPECT_EQ(rig.acks(), c.acks) << c.name;
    EXPECT_EQ(catalog::journal_chunks_present(*rig.journal), c.chunks) << c.name;
    // Whatever happened, no provisional bytes are left behind.
    EXPECT_EQ(rig.in_flight->load(), 0) << c.name;
    EXPECT_EQ(rig.progress->bytes_done.load(), c.chunks == 0 ? 0 : int64_t(rig.progress->stage.write_bytes.load()))
        << c.name;
  }
}

TEST(TaggedReader, ChainingValuesDependOnPosition) {
  FileRig rig(6 * 1024, true);
  rig.cv(3);
  test::Feed feed;
  // Chunk 0 checked by its chaining value; chunk 3's value and bytes sent as index 4.
  feed.push(testsupport::streams::concat({chunk_frame(0, rig.chunk(0), rig.cv(0)), chunk_frame(4, rig.chunk(3), rig.cv(3))}));
  feed.end();
  rig.start(feed);
  rig.join_all();
  // Bytes and value of chunk 3 fit each other and chunk 4 has the same length, so only the index
  // is wrong. A plain hash, which knows no index, would pass here; the chaining value was made for
  // position 3 and does not.
  EXPECT_EQ(rig.failure(), (core::ProtoError{"hash_mismatch", "chunk 4 hash mismatch"}));
  EXPECT_EQ(rig.intake->arrival_cvs->get(0), rig.cv(0));
  EXPECT_EQ(rig.intake->arrival_cvs->get(4), std::nullopt);
  EXPECT_EQ(rig.acks(), std::vector<std::string>{ack(0, 1)});
}

TEST(TaggedReader, LayerReplacesTheFramesValues) {
  FileRig rig(3 * 1024, true);
  auto layer = std::make_shared<std::vector<core::Hash32>>(std::vector<core::Hash32>{rig.cv(0), rig.cv(1), rig.cv(2)});
  test::Feed feed;
  core::Hash32 junk{};
  junk.fill(9);
  // Chunk 0 has good bytes under a junk value, chunk 1 bad bytes under the right value. Checked
  // against the layer, the first is accepted and the second refused; the frame's own value would
  // already have refused chunk 0.
  feed.push(testsupport::streams::concat({chunk_frame(0, rig.chunk(0), junk), chunk_frame(1, Bytes(1024, 0), rig.cv(1))}));
  feed.end();
  auto in = rig.inputs();
  in.cv_layer = layer;
  rig.readers.push_back(spawn_tagged_reader(rig.rt.executor(), std::move(feed.stream), in));
  rig.join_all();
  EXPECT_EQ(rig.failure(), (core::ProtoError{"hash_mismatch", "chunk 1 hash mismatch"}));
  EXPECT_EQ(catalog::journal_chunks_present(*rig.journal), 1);
}

TEST(TaggedReader, TwoStreamsOneChunkWrittenOnce) {
  FileRig rig;
  test::Feed a, b;
  a.push(rig.frame(0));
  b.push(rig.frame(0));
  a.end();
  b.end();
  rig.start(a);
  rig.start(b);
  rig.join_all();
  EXPECT_EQ(rig.failure(), std::nullopt);
  // The copy that lost is acknowledged with the highWater of that moment: 0 while the other
  // copy was still being committed, 1 after.
  auto acks = rig.acks();
  ASSERT_EQ(acks.size(), 2u);
  // The two texts should differ only in highWater, so sorting puts the lower one first whichever
  // reader wrote its Ack earlier.
  std::sort(acks.begin(), acks.end());
  EXPECT_TRUE(acks[0] == ack(0, 0) || acks[0] == ack(0, 1)) << acks[0];
  EXPECT_EQ(acks[1], ack(0, 1));
  EXPECT_EQ(rig.progress->stage.write_bytes.load(), 1024u);
  EXPECT_EQ(rig.progress->chunks_done.load(), 1);
}

TEST(TaggedReader, StopAfterChunksBeforeItsAck) {
  FileRig rig;
  // Takes effect on the second chunk: it reaches the journal but gets no Ack, and frame 2 is not
  // taken at all. After such a stop the journal is one chunk ahead of the Acks.
  rig.intake->stop_after_chunks = 2;
  test::Feed feed;
  feed.push(testsupport::streams::concat({rig.frame(0), rig.frame(1), rig.frame(2)}));
  feed.end();
  rig.start(feed);
  rig.join_all();
  EXPECT_EQ(rig.failure(), (core::ProtoError{"test_interrupt", "simulated interruption"}));
  EXPECT_EQ(rig.acks(), std::vector<std::string>{ack(0, 1)});
  EXPECT_EQ(catalog::journal_chunks_present(*rig.journal), 2);
}

TEST(TaggedReader, FrameInFlightAndItsTakeBack) {
  FileRig rig(2 * 1024 + 500, false, 1);
  // A "compressed" frame of 200 wire bytes for a 1024-byte chunk: 50 bytes in count 256.
  test::Feed feed;
  // Progress inside a compressed frame is scaled to the plain size: 50 of 200 wire bytes give 50 *
  // 1024 / 200 = 256. The payload is not real zstd data, which does not matter because the frame
  // is never completed.
  const Bytes whole = chunk_frame(0, Bytes(200, 1), rig.hash(0), 1);
  const size_t header = whole.size() - 200;
  feed.push(Bytes(whole.begin(), whole.begin() + ptrdiff_t(header + 50)));
  rig.start(feed);
  ASSERT_TRUE(testsupport::eventually([&] { return rig.in_flight->load() == 256; }));
  EXPECT_NE(rig.progress->receive_activity_ms.load(), 0u);
  EXPECT_EQ(rig.progress->bytes_done.load(), 0) << "nothing of it is on disk yet";
  // A reset inside a frame takes back the provisional 256 bytes but is no failure of the file.
  feed.error();
  rig.join_all();
  EXPECT_EQ(rig.progress->bytes_done.load(), 0);
  EXPECT_EQ(rig.in_flight->load(), 0);
  EXPECT_EQ(rig.failure(), std::nullopt);
}

// What the screens show of the file is what is on disk: after every chunk written, and while
// the next one is half arrived, in any order and with the short last chunk.
TEST(TaggedReader, ShownProgressIsWhatIsOnDisk) {
  for (const uint8_t codec : {uint8_t{0}, uint8_t{1}}) {
    FileRig rig(5 * 1024 + 300, false, codec);
    rig.progress->bytes_total = int64_t(rig.content.size());
    rig.progress->chunks_total = rig.manifest.chunk_count;
    auto on_disk = [&] { return catalog::journal_bytes_present(*rig.journal); };
    auto shown = [&] { return rig.progress->snapshot().sel_bytes_done; };
    test::Feed feed;
    rig.start(feed);
    // 5 * 1024 + 300 bytes make six chunks. Index 5, the short one, comes third, so from then on
    // the bytes on disk are no multiple of 1024.
    const std::vector<int64_t> order = {3, 0, 5, 1, 4, 2};
    for (size_t k = 0; k < order.size(); ++k) {
      const Bytes f = rig.frame(order[k]);
      // The whole header and half the payload: 512 bytes are held back from a full chunk, 150 from
      // the last one.
      const size_t half = f.size() - rig.chunk(order[k]).size() / 2;
      feed.push(Bytes(f.begin(), f.begin() + ptrdiff_t(half)));
      // Without this wait the next check could run before the reader has seen the half frame, and
      // would then prove nothing.
      ASSERT_TRUE(testsupport::eventually([&] { return rig.in_flight->load() > 0; }));
      EXPECT_EQ(shown(), on_disk()) << "codec " << int(codec) << ", chunk " << order[k] << " half in";
      feed.push(Bytes(f.begin() + ptrdiff_t(half), f.end()));
      ASSERT_TRUE(testsupport::eventually([&] { return rig.acks().size() == k + 1; }));
      EXPECT_EQ(on_disk(), rig.progress->stage.write_bytes.load());
      EXPECT_EQ(shown(), on_disk()) << "codec " << int(codec) << ", chunk " << order[k] << " written";
      EXPECT_EQ(rig.progress->bytes_moved.load(), on_disk());
    }
    feed.end();
    rig.join_all();
    EXPECT_EQ(shown(), int64_t(rig.content.size()));
    EXPECT_EQ(rig.progress->bytes_done.load(), int64_t(rig.content.size()));
    EXPECT_EQ(rig.progress->chunks_done.load(), rig.manifest.chunk_count);
    EXPECT_EQ(rig.in_flight->load(), 0);
  }
}

TEST(TaggedReader, SilenceBetweenFramesWaitsButMidFrameStalls) {
  testsupport::DiagCapture diag;
  FileRig rig;
  test::Feed feed;
  feed.push(rig.frame(0));
  rig.start(feed, 1s);
  ASSERT_TRUE(testsupport::eventually([&] { return rig.acks().size() == 1; }));
  // Longer than the chunk timeout between frames: nothing happens.
  rig.rt.block_on(rt::sleep_for(1500ms));
  const Bytes f1 = rig.frame(1);
  feed.push(Bytes(f1.begin(), f1.begin() + 100));  // then silence inside the frame
  // The feed is neither ended nor broken, so joining returns only because the reader drops the
  // stream by itself after 1 s of silence.
  rig.join_all();
  EXPECT_EQ(rig.acks().size(), 1u);
  EXPECT_EQ(catalog::journal_chunks_present(*rig.journal), 1);
  EXPECT_EQ(rig.failure(), std::nullopt);
  EXPECT_NE(diag.text().find("[recv] data stream stalled mid-frame (no data for 1s); dropping subflow"), std::string::npos);
  EXPECT_EQ(rig.in_flight->load(), 0);
}

TEST(TaggedReader, WriteRateOnlyWhenDueAndOncePer300ms) {
  FileRig rig;
  test::Feed feed;
  // Below 8 MiB written: never.
  feed.push(rig.frame(0));
  rig.start(feed);
  ASSERT_TRUE(testsupport::eventually([&] { return rig.acks().size() == 1; }));
  EXPECT_EQ(rig.acks()[0], ack(0, 1));
  // Enough written for a rate, but a report was just made: none.
  rig.progress->stage.write_ns = 1'000'000'000;
  // 16 MiB over 1 s of write time. The reader is waiting for a frame, so these hand-set counters
  // stand until the next chunk adds to them.
  rig.progress->stage.write_bytes = 16 * 1024 * 1024;
  rig.progress->receive_mark_ms = transfer::process_now_ms() + 10'000;
  feed.push(rig.frame(1));
  ASSERT_TRUE(testsupport::eventually([&] { return rig.acks().size() == 2; }));
  EXPECT_EQ(rig.acks()[1], ack(1, 2));
  // Due: the rate of all bytes written over all write time.
  rig.progress->receive_mark_ms = 0;
  feed.push(rig.frame(2));
  feed.end();
  rig.join_all();
  auto a = core::parse_ack(rig.acks().at(2));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->dw_bps.has_value());
  // The real time of the last two writes is added to the 1 s, so the rate is not exact. The bytes
  // grow by 1024 + 500 to 16 MiB + 1524, which bounds it from above; it stays over 8 MiB/s unless
  // those writes take about another second.
  EXPECT_GT(*a->dw_bps, 8 * 1024 * 1024);
  EXPECT_LE(*a->dw_bps, 16 * 1024 * 1024 + 2048 + 500);
}

}  // namespace
}  // namespace vorna::recv
