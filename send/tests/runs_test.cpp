/*
 * Tests how files are grouped into runs, admitted to a window, written to a data stream and
 * settled by the receiver's answers. The first tests take the pieces one at a time; the DriveSend
 * tests run the whole sender over an in-memory connection. There, drive() joins a MemoryOffer,
 * which prepares the files, to a script that plays the receiver through Peer and DataStream. A
 * script reads announcements from the control stream and payloads from the data stream, then
 * answers in the announced order. What the sender reported for each file comes back in an Outcome.
 */
#include "vorna/send/runs.hpp"

#include <stdlib.h>

#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Runs are half-open index ranges. Two files of 1,048,576 bytes make exactly 2 MiB and stay
// together, while one byte more in the second file moves it to a run of its own. No files give no
// runs, but a single empty file still gives one.
TEST(RunGrouping, CutsAtSixtyFourFilesOrTwoMebibytes) {
  struct Case {
    std::vector<uint64_t> sizes;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  const std::vector<Case> cases = {
      {std::vector<uint64_t>(65, 10), {{0, 64}, {64, 65}}},
      {{1'000'000, 1'000'000, 1'000'000}, {{0, 2}, {2, 3}}},
      {{1'048'576, 1'048'576, 1}, {{0, 2}, {2, 3}}},
      {{1'048'576, 1'048'577}, {{0, 1}, {1, 2}}},
      {{0}, {{0, 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_runs(c.sizes), c.runs) << c.sizes.size() << " files";
}

// The arguments are the files and bytes already in flight, then the size of the next file. With 7
// MiB in flight a file of 1 MiB just fits and one byte more does not. An empty window takes even
// 100 MiB, or such a file could never be sent. A zero-byte file still passes when the bytes are
// full.
TEST(RunAdmission, BoundsFilesAndBytesButAlwaysAdmitsALoneFile) {
  constexpr uint64_t MiB = 1024 * 1024;
  struct Case {
    size_t n;
    uint64_t b, size;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {1023, 0, 1, true},      {1024, 0, 1, false},         {0, 0, 100 * MiB, true},
      {1, 7 * MiB, MiB, true}, {1, 7 * MiB, MiB + 1, false}, {1, 8 * MiB, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run_admits(c.n, c.b, c.size), c.admitted) << c.n << " " << c.b << " " << c.size;
  // Both limits hold at once: 50 + 50 reaches 100 and passes, 50 + 51 does not, and two files fill
  // the window even with no bytes in flight.
  RunLimits small;
  small.window_files = 2;
  small.window_bytes = 100;
  EXPECT_TRUE(run_admits(1, 50, 50, small));
  EXPECT_FALSE(run_admits(2, 0, 0, small));
  EXPECT_FALSE(run_admits(1, 50, 51, small));
}

// The environment belongs to the whole process, so the variable is removed again at the end; a
// value left behind would change the packed flag that later tests see in the announcements.
TEST(PackedMode, OnlyATrimmedZeroTurnsItOff) {
  struct Case {
    const char* value;
    bool on;
  };
  const std::vector<Case> cases = {{nullptr, true}, {" 0 ", false}, {"0", false}, {"00", true}, {"off", true}, {"", true}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("VORNA_PACKED", c.value, 1);
    else
      ::unsetenv("VORNA_PACKED");
    EXPECT_EQ(packed_mode_from_env(), c.on) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VORNA_PACKED");
}

// Builds a window entry by hand. Without data the entry has a size but no frame, as an empty file
// does; with data the frame has no header, so all its bytes are payload.
InFlightFile in_flight(uint32_t index, uint64_t size, bool data) {
  InFlightFile f;
  f.index = index;
  f.size = size;
  if (data) f.data = transfer::DataFrame{std::make_shared<const std::vector<uint8_t>>(size, uint8_t(index)), 0};
  return f;
}

// The window is a first-in, first-out queue with a running byte count. The three files hold 0 + 5
// + 7 = 12 bytes; taking the empty one leaves 12 and taking the next leaves 7.
TEST(RunWindowTest, QueueBytesFlagsAndStoredSignals) {
  RunWindow w;
  EXPECT_FALSE(w.pop_in_flight());
  EXPECT_EQ(w.bytes(), 0u);
  std::vector<InFlightFile> batch{in_flight(1, 0, false), in_flight(2, 5, true), in_flight(3, 7, true)};
  // The byte total is passed in beside the batch, so it must equal the sum of the sizes, or the
  // count would drift as files are popped. The entries are moved out, which leaves the batch
  // empty.
  w.append_batch(batch, 12);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(w.size(), 3u);
  // Only files with data are collected, so the empty file 1 is left out and two frames remain.
  EXPECT_EQ(w.collect_data().size(), 2u);
  auto f = w.peek_front();
  EXPECT_FALSE(f.empty);
  EXPECT_EQ(f.index, 1u);
  EXPECT_FALSE(f.has_data);  // an empty file still takes its place
  EXPECT_EQ(w.pop_in_flight()->index, 1u);
  EXPECT_EQ(w.bytes(), 12u);
  EXPECT_EQ(w.pop_in_flight()->index, 2u);
  EXPECT_EQ(w.bytes(), 7u);
  // The request is a one-time flag: the first planner_view() returns and clears it, so one request
  // cannot cause two resends.
  w.request_resend();
  auto v = w.planner_view();
  EXPECT_TRUE(v.resend);
  EXPECT_FALSE(w.planner_view().resend);  // taken
  EXPECT_EQ(v.files, 1u);
  // Signals given before anybody waits are kept.
  rt::Runtime rt(2, 1);
  bool both = rt.block_on([&]() -> rt::Task<bool> {
    // select_timeout gives true when the wait ended before the time ran out. The calls above came
    // before this wait, so a signal that was not stored would show as false after 30 seconds.
    bool a = co_await rt::select_timeout(30s, w.planner_signal.notified());
    bool b = co_await rt::select_timeout(30s, w.reader_signal.notified());
    co_return a && b;
  }());
  EXPECT_TRUE(both);
}


// Makes a frame whose first `header` bytes count as header and the rest as payload. The pattern
// depends on seed and position, so frames that are swapped, cut or repeated do not compare equal.
transfer::DataFrame frame_of(size_t len, uint8_t seed, size_t header = 5) {
  std::vector<uint8_t> b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return {std::make_shared<const std::vector<uint8_t>>(std::move(b)), header};
}

// The bytes expected on the wire, headers included, without the stream's 16-byte tag.
std::vector<uint8_t> joined(const std::vector<transfer::DataFrame>& fs) {
  std::vector<uint8_t> out;
  for (auto& f : fs) out.insert(out.end(), f.bytes->begin(), f.bytes->end());
  return out;
}

// Unpaced, small frames share one write and a large one goes alone. Paced, the header is written
// first and the payload follows in slices: 600,005 bytes are 5 of header and 600,000 of payload,
// which make 1 + 3 = 4 writes. The tag is not counted as a write of its own.
TEST(RunStreamTest, GathersSmallFramesAndSlicesPacedOnes) {
  struct Case {
    const char* name;
    std::vector<size_t> lens;
    uint64_t rate;
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"unpaced: two small ones gathered, the large one alone", {10, 65'536, 70'000}, 0, 2},
      {"unpaced: all small in one write", {10, 20, 30}, 0, 1},
      {"paced: header and three slices", {600'005}, 1'000'000'000'000, 4},
      {"nothing to write", {}, 0, 0},
  };
  for (const auto& c : cases) {
    rt::Runtime rt(2, 1);
    auto [near, far] = testsupport::memory_conn_pair();
    auto progress = transfer::TransferProgress::create();
    // A rate of zero leaves the limit unset, which is the unpaced case. The paced rate is huge, so
    // it selects slicing without slowing the test.
    if (c.rate) progress->set_rate_limit(c.rate);
    std::vector<transfer::DataFrame> frames;
    for (size_t i = 0; i < c.lens.size(); ++i) frames.push_back(frame_of(c.lens[i], static_cast<uint8_t>(i)));
    const std::array<uint8_t, 16> tag{1, 2, 3};
    RunStream stream(near, progress, tag);
    std::vector<uint8_t> got;
    // Room for exactly the tag and all frames. It stays empty when nothing is to be written, which
    // tells the reader below not to wait for a stream.
    got.resize(frames.empty() ? 0 : 16 + joined(frames).size());
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The receiver reads as the sender writes (a paced frame is larger than the pipe).
      // It keeps the stream open until the sender is done.
      transport::BiStream kept;
      // The lambda captures nothing and takes all it needs as parameters. A coroutine keeps its
      // parameters in its own frame, but captures would die with the temporary lambda while the
      // task still runs. The two pointers stay valid because the task is joined before their
      // targets go.
      auto reader = rt::spawn(ex, [](std::shared_ptr<testsupport::MemoryConn> far, std::vector<uint8_t>* got,
                                     transport::BiStream* kept) -> rt::Task<void> {
        // No stream is opened for an empty list, so accept_bi() would have nothing to return.
        if (got->empty()) co_return;
        auto s = co_await far->accept_bi();
        if (!s) co_return;
        *kept = std::move(*s);
        (void)co_await rt::read_exact(*kept->recv, *got);
      }(far, &got, &kept));
      co_await stream.write_frames(frames);
      (void)co_await reader.join();
    }());
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream.writes(), c.writes);
    // The stream is opened by the first write and not by the constructor, so writing no frames
    // leaves it closed.
    EXPECT_EQ(stream.open(), !frames.empty());
    if (frames.empty()) continue;
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), got.begin()));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.end()), joined(frames));
    uint64_t payload = 0;
    for (auto& f : frames) payload += f.bytes->size() - f.header_len;
    // Only payload is counted: lengths 10, 65,536 and 70,000 with 5 header bytes each give
    // 135,531. The tag is left out too.
    EXPECT_EQ(progress->stage.net_bytes.load(), payload);
  }
}

// A failed write does not end the stream object. It marks it failed, later frames are passed over,
// and resend() opens a new stream, writes the tag and the given frames from the beginning, and
// clears the mark.
TEST(RunStreamTest, AfterAFailedWriteFramesAreSkippedUntilTheResend) {
  rt::Runtime rt(2, 1);
  auto [near, far] = testsupport::memory_conn_pair();
  auto progress = transfer::TransferProgress::create();
  const std::array<uint8_t, 16> tag{9, 8, 7};
  RunStream stream(near, progress, tag);
  std::vector<transfer::DataFrame> a{frame_of(100, 1)}, b{frame_of(200, 2)}, c{frame_of(300, 3)};
  std::vector<transfer::DataFrame> all{a[0], b[0], c[0]};
  // Both start as the opposite of what is expected, so a coroutine that returns early fails the
  // test.
  bool failed_after_drop = false, failed_after_resend = true;
  // The first stream gives the tag and frame a. The second gives the tag and all three frames, 100
  // + 200 + 300 bytes.
  std::vector<uint8_t> first(16 + 100), second(16 + 600);
  rt.block_on([&]() -> rt::Task<void> {
    co_await stream.write_frames(a);
    {
      auto s = co_await far->accept_bi();
      if (!s) co_return;
      (void)co_await rt::read_exact(*s->recv, first);
    }  // the receiver drops the stream
    co_await stream.write_frames(b);
    failed_after_drop = stream.failed();
    co_await stream.write_frames(c);  // skipped: no stream is opened for it
    co_await stream.resend(all);
    failed_after_resend = stream.failed();
    // The next stream to arrive must be the one from resend(). Had the write of c opened a stream,
    // that one would come first and the bytes below would differ.
    auto s = co_await far->accept_bi();
    if (!s) co_return;
    (void)co_await rt::read_exact(*s->recv, second);
  }());
  EXPECT_TRUE(failed_after_drop);
  EXPECT_FALSE(failed_after_resend);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), first.begin()));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), second.begin()));
  EXPECT_EQ(std::vector<uint8_t>(second.begin() + 16, second.end()), joined(all));
}

// --- the scripted receiver ---------------------------------------------------------------------

struct SmallFile {
  std::vector<uint8_t> bytes;
  // BLAKE3 of the whole content, which is what the receiver must confirm for the file.
  core::Hash32 root{};
};

// The seed gives each file its own content, so a payload delivered under the wrong index is
// noticed.
SmallFile small_file(size_t size, uint8_t seed) {
  SmallFile f;
  for (size_t i = 0; i < size; ++i) f.bytes.push_back(static_cast<uint8_t>(seed * 31 + i * 7));
  f.root = crypto::blake3(f.bytes);
  return f;
}

// A preparer over files held in memory, encoded by the real chunk encoder; indices listed in
// `fail` come back as errors, and runs that start at `hang_from` never finish.
struct MemoryOffer {
  std::map<uint64_t, SmallFile> files;
  std::set<uint64_t> fail;
  // Compared with the first index of a run only: with 2 here and runs of two files, the run {0, 1}
  // is prepared and the run {2} hangs.
  std::optional<uint64_t> hang_from;
  std::shared_ptr<rt::Notify> never = std::make_shared<rt::Notify>();
  // prepare() writes through this handle, so it must be set before the first run is prepared;
  // drive() does that.
  transfer::ProgressHandle progress;

  RunPreparer preparer() {
    // The returned function holds a pointer to this object, so the offer must stay where it is
    // until the sender has ended.
    return [this](std::vector<uint64_t> idx) { return prepare(this, std::move(idx)); };
  }
  static rt::Task<std::vector<PreparedRunFile>> prepare(MemoryOffer* self, std::vector<uint64_t> idx) {
    auto& files = self->files;
    auto& fail = self->fail;
    auto& hang_from = self->hang_from;
    auto& progress = self->progress;
    // The coroutine holds its own share of the signal, so the object it waits on stays alive even
    // if the offer goes first.
    auto never = self->never;
    {
      if (hang_from && idx.front() >= *hang_from) co_await never->notified();
      std::vector<PreparedRunFile> out;
      // There is one entry for each index, in the order asked. A failed file keeps its place and
      // carries an error instead of a file, so the sender can tell which index to skip.
      for (uint64_t i : idx) {
        PreparedRunFile p;
        if (fail.count(i)) {
          p.error = {"not_ready", "the list of offered files changed"};
        } else {
          const auto& f = files.at(i);
          transfer::RunFile rf;
          rf.manifest.name = "f" + std::to_string(i);
          rf.manifest.size = static_cast<int64_t>(f.bytes.size());
          // An empty file has no chunks and skips the encoder, so no chunk frame is made for it.
          // Any other file here is one single chunk.
          rf.manifest.chunk_count = f.bytes.empty() ? 0 : 1;
          if (!f.bytes.empty()) rf = transfer::encode_chunk_frame(f.bytes, f.root, std::move(rf), 0, 0, 1, *progress);
          InFlightFile x;
          x.name = rf.manifest.name;
          x.index = static_cast<uint32_t>(i);
          x.size = f.bytes.size();
          x.chunk_count = static_cast<uint64_t>(rf.manifest.chunk_count);
          x.root = f.root;
          x.data = rf.frame;
          p.file = std::move(x);
        }
        out.push_back(std::move(p));
      }
      co_return out;
    }
  }
};

// The receiver's side of the control stream. Scripts read the sender's frames through next() or
// lane_files() and answer with the other methods.
struct Peer {
  transport::BiStream ctl;
  std::shared_ptr<testsupport::MemoryConn> conn;
  std::vector<std::string> log;  // every control frame the sender wrote: "type payload"

  rt::Task<Result<wire::ControlFrame>> next() {
    auto f = co_await wire::read_frame(*ctl.recv);
    // Logged before the type is looked at, so a frame the script did not expect is in the log too.
    // A failed read adds nothing.
    if (f) log.push_back(std::to_string(int(f->type)) + " " + text_of(f->payload));
    co_return f;
  }
  rt::Task<Result<core::LaneFiles>> lane_files() {
    auto f = co_await next();
    if (!f) co_return fail(f.error().message());
    if (f->type != FrameType::LaneFiles) co_return fail("got frame " + std::to_string(int(f->type)));
    co_return core::parse_lane_files(text_of(f->payload));
  }
  // The result of the write is dropped: the sender may already have left, and the tests judge by
  // what the sender reports.
  rt::Task<void> send(FrameType t, std::string json) { (void)co_await wire::write_frame(*ctl.send, t, bytes_of(json)); }
  // Roots are matched to files by position, so both lists must have the same length and order.
  rt::Task<void> done(std::vector<uint32_t> files, std::vector<core::Hash32> roots) {
    auto d = core::make_lane_done(std::move(files), roots, std::nullopt);
    auto json = core::lane_done_to_json(d);
    co_await send(FrameType::LaneDone, json);
  }
  // Tells the sender the receiver is alive, with rx as its receipt count. It settles no file.
  rt::Task<void> keepalive(int64_t rx) {
    core::Ack a;
    a.rx = rx;
    auto json = core::ack_to_json(a);
    co_await send(FrameType::Ack, json);
  }
};

// One data stream: its tag, then (index, payload) frames as the sender wrote them.
struct DataStream {
  transport::BiStream s;
  std::array<uint8_t, 16> tag{};
  // Must come before frame(), since the tag is the first thing on the stream and would otherwise
  // be read as a chunk header.
  rt::Task<bool> open(testsupport::MemoryConn& conn) {
    auto a = co_await conn.accept_bi();
    if (!a) co_return false;
    s = std::move(*a);
    co_return static_cast<bool>(co_await rt::read_exact(*s.recv, tag));
  }
  // Returns the payload alone. The index in the header is not checked, so scripts rely on frames
  // coming in the announced order.
  rt::Task<Result<std::vector<uint8_t>>> frame() {
    auto h = co_await wire::read_chunk_header(*s.recv, false, 1 << 20, std::nullopt);
    if (!h) co_return fail(h.error().message());
    std::vector<uint8_t> payload(h->length);
    if (auto r = co_await rt::read_exact(*s.recv, payload); !r) co_return fail(r.error().message());
    co_return payload;
  }
};

struct Outcome {
  Result<void> result;
  // In the order the sender settled them, which is not always index order.
  std::vector<std::pair<uint64_t, RunOutcome::Kind>> settled;
  transfer::ProgressHandle progress;
};

std::string proto_error_json(std::string code, std::string message) {
  core::ProtoError e{std::move(code), std::move(message)};
  return core::proto_error_to_json(e);
}

using Script = std::function<rt::Task<void>(Peer&, MemoryOffer&)>;

// Runs drive_send over the in-memory connection against the script; once it returns, the
// sender's control stream ends. Once the script ends, the receiver drops its control stream
// (unless told to keep it), so a sender still waiting for answers ends instead of hanging.
Outcome drive(MemoryOffer& offer, std::vector<uint64_t> requested, RunLimits limits, Script script,
              std::optional<std::chrono::milliseconds> stall = std::chrono::seconds(60), bool keep_open = false) {
  rt::Runtime rt(2, 2);
  // The result starts as a failure. The progress object is shared with the offer, so the encoder
  // and the sender count into the same place.
  Outcome out{fail("not run"), {}, transfer::TransferProgress::create()};
  offer.progress = out.progress;
  auto [near, far] = testsupport::memory_conn_pair();
  out.result = rt.block_on([&]() -> rt::Task<Result<void>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctl = co_await near->open_bi();
    if (!ctl) co_return fail("no control stream");
    auto far_ctl = co_await far->accept_bi();
    if (!far_ctl) co_return fail("no far control stream");
    auto [ev_tx, ev_rx] = rt::channel<ControlEvent>(8);
    // Frames from the receiver pass from this task through a channel of eight events to the
    // ControlChannel, where drive_send takes them.
    auto reader = rt::spawn(ex, read_control(std::move(ctl->recv), ev_tx));
    ControlChannel ch(*ctl->send, ev_rx, std::string(32, 'a'));
    // Shared with the script's task, so the control stream outlives this coroutine if the script
    // is still running when the wait below gives up.
    auto peer = std::make_shared<Peer>();
    peer->ctl = std::move(*far_ctl);
    peer->conn = far;
    auto scripted = rt::spawn(ex, [](Script& script, std::shared_ptr<Peer> peer, MemoryOffer& offer, bool keep) -> rt::Task<void> {
      co_await script(*peer, offer);
      // Dropping the streams is what the sender sees as the receiver leaving.
      if (!keep) peer->ctl = {};
    }(script, peer, offer, keep_open));
    RunInput in;
    in.transfer_id = std::string(32, 'a');
    in.requested = requested;
    // Sizes go with `requested` by position. An index the offer does not hold counts as size 0 and
    // does not stop the test here.
    for (auto i : requested) in.sizes.push_back(offer.files.count(i) ? offer.files[i].bytes.size() : 0);
    in.prepare = offer.preparer();
    in.progress = out.progress;
    in.peer = near;
    // Records each file as it is settled; `out` outlives the call because block_on() returns only
    // when the coroutine is done.
    in.settled = [&](uint64_t i, const RunOutcome& o) { out.settled.emplace_back(i, o.kind); };
    in.limits = limits;
    in.stall = stall;
    auto r = co_await drive_send(ch, std::move(in));
    (void)co_await ctl->send->finish();  // the sender leaves, as its session's end would
    (void)co_await rt::select_timeout(30s, scripted.join());
    co_return r;
  }());
  return out;
}

MemoryOffer offer_of(size_t n, size_t size = 1000) {
  MemoryOffer o;
  for (size_t i = 0; i < n; ++i) o.files[i] = small_file(size, static_cast<uint8_t>(i));
  return o;
}

// Five files in runs of two give the announcements {0, 1}, {2, 3} and {4}, and the script answers
// each one before it reads the next.
TEST(DriveSend, AnnouncesWritesAndSettlesEveryFile) {
  auto offer = offer_of(5);
  RunLimits limits;
  limits.run_files = 2;
  std::vector<std::string> log;
  std::vector<std::vector<uint8_t>> payloads;
  std::array<uint8_t, 16> tag{};
  ::unsetenv("VORNA_PACKED");
  auto out = drive(offer, {0, 1, 2, 3, 4}, limits, [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
    DataStream d;
    bool opened = false;
    for (int runs = 0; runs < 3; ++runs) {
      auto lf = co_await p.lane_files();
      if (!lf) co_return;
      // The stream is opened once, after the first announcement; later runs use the same stream
      // and send no new tag.
      if (!opened) opened = co_await d.open(*p.conn);
      std::vector<core::Hash32> roots;
      for (size_t k = 0; k < lf->files.size(); ++k) {
        auto payload = co_await d.frame();
        if (!payload) co_return;
        payloads.push_back(*payload);
        // Hashing the received bytes gives the file's root, because these files are a single
        // chunk.
        roots.push_back(crypto::blake3(*payload));
      }
      co_await p.done(lf->files, roots);
    }
    tag = d.tag;
    log = p.log;
  });
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_EQ(out.settled.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out.settled[i], std::make_pair(uint64_t(i), RunOutcome::Kind::Delivered));
  ASSERT_EQ(payloads.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(payloads[i], offer.files[i].bytes);
  ASSERT_EQ(log.size(), 3u);
  // The announcement names the data stream: its fileNonce is the stream's 16-byte tag in hex. The
  // packed flag is true because the variable was unset above.
  EXPECT_EQ(log[0], "17 {\"version\":2,\"transferId\":\"" + std::string(32, 'a') + "\",\"fileNonce\":\"" + to_hex(tag) +
                        "\",\"files\":[0,1],\"packed\":true}");
  EXPECT_EQ(out.progress->run_files_announced.load(), 5);
  // Five files of 1,000 bytes, with one chunk each.
  EXPECT_EQ(out.progress->bytes_done.load(), 5000);
  EXPECT_EQ(out.progress->chunks_done.load(), 5);
}

// With room for two files, the sender must hold back the rest until a LaneDone frees places. How
// the six are split into runs depends on timing, so only the sum and the upper bound are checked.
TEST(DriveSend, AdmissionHoldsFilesUntilTheReceiverAnswers) {
  auto offer = offer_of(6);
  RunLimits limits;
  limits.window_files = 2;
  std::vector<size_t> announced;
  size_t max_outstanding = 0;
  auto out = drive(offer, {0, 1, 2, 3, 4, 5}, limits, [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
    DataStream d;
    bool opened = false;
    size_t answered = 0, seen = 0;
    while (answered < 6) {
      auto lf = co_await p.lane_files();
      if (!lf) co_return;
      announced.push_back(lf->files.size());
      seen += lf->files.size();
      // Taken after the announcement and before the answer, when the number of unanswered files is
      // at its highest.
      max_outstanding = std::max(max_outstanding, seen - answered);
      if (!opened) opened = co_await d.open(*p.conn);
      std::vector<core::Hash32> roots;
      for (size_t k = 0; k < lf->files.size(); ++k) roots.push_back(crypto::blake3(*(co_await d.frame())));
      co_await p.done(lf->files, roots);
      answered += lf->files.size();
    }
  });
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.settled.size(), 6u);
  EXPECT_LE(max_outstanding, 2u);
  EXPECT_EQ(std::accumulate(announced.begin(), announced.end(), size_t{0}), 6u);
}

// File 2 cannot be prepared, so it cuts the run: the control stream carries {0, 1}, then the Skip
// for 2, then {3}. The order matters because the receiver answers files in the order it learns of
// them.
TEST(DriveSend, ASenderSideFailureIsSkippedAfterTheFilesBeforeIt) {
  auto offer = offer_of(4);
  offer.fail = {2};
  std::vector<std::string> log;
  auto out = drive(offer, {0, 1, 2, 3}, {}, [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
    DataStream d;
    auto first = co_await p.lane_files();
    if (!first) co_return;
    auto skip = co_await p.next();
    auto second = co_await p.lane_files();
    if (!second) co_return;
    co_await d.open(*p.conn);
    // One LaneDone may answer several runs. No frame is sent for file 2, so the payload of file 3
    // comes right after that of file 1.
    std::vector<uint32_t> files = first->files;
    files.insert(files.end(), second->files.begin(), second->files.end());
    std::vector<core::Hash32> roots;
    for (size_t k = 0; k < files.size(); ++k) roots.push_back(crypto::blake3(*(co_await d.frame())));
    co_await p.done(files, roots);
    log = p.log;
  });
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("\"files\":[0,1]"), std::string::npos) << log[0];
  EXPECT_EQ(log[1], "13 {\"index\":2,\"code\":\"not_ready\",\"message\":\"the list of offered files changed\"}");
  EXPECT_NE(log[2].find("\"files\":[3]"), std::string::npos) << log[2];
  std::vector<std::pair<uint64_t, RunOutcome::Kind>> want = {{0, RunOutcome::Kind::Delivered},
                                                             {1, RunOutcome::Kind::Delivered},
                                                             {2, RunOutcome::Kind::NotSent},
                                                             {3, RunOutcome::Kind::Delivered}};
  // The skip is settled when the planner writes it, the others when the receiver answers.
  std::sort(out.settled.begin(), out.settled.end());
  // The pairs are sorted by index first, so only each file's outcome is compared.
  EXPECT_EQ(out.settled, want);
}

// The receiver's answer to the first announcement, and the error the call must end with.
TEST(DriveSend, BadAnswersEndTheCall) {
  // Takes the roots from the offer, so a script can answer without reading the data stream.
  const auto roots_of = [](MemoryOffer& o, std::vector<uint32_t> f) {
    std::vector<core::Hash32> r;
    for (auto i : f) r.push_back(o.files[i].root);
    return r;
  };
  struct Case {
    const char* name;
    std::function<rt::Task<void>(Peer&, MemoryOffer&)> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"out of order",
       [&](Peer& p, MemoryOffer& o) -> rt::Task<void> { std::vector<uint32_t> f{1, 0};
         // Each root belongs to its file, so the order is the only thing wrong: file 0 is next,
         // and an answer that starts with 1 is refused.
         auto r = roots_of(o, f);
         co_await p.done(f, r); },
       "the receiver answered for a file that was not next (bad frame)"},
      {"wrong root",
       [&](Peer& p, MemoryOffer& o) -> rt::Task<void> {
         auto r = roots_of(o, std::vector<uint32_t>{0});
         // A single changed bit is enough for the root to be refused.
         r[0][0] ^= 1;
         std::vector<uint32_t> f{0};
         co_await p.done(f, r);
       },
       "receiver confirmed a different root hash (hash mismatch)"},
      {"4097 files",
       [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
         core::LaneDone d;
         d.files.assign(4097, 0);
         // There are 64 hex digits for each of the 4097 files, so the lengths agree and the number
         // of files alone makes the answer bad.
         d.roots = std::string(64 * 4097, 'a');
         co_await p.send(FrameType::LaneDone, core::lane_done_to_json(d));
       },
       "bad LaneDone from peer: not one root for each file"},
      {"upper-case roots",
       [&](Peer& p, MemoryOffer& o) -> rt::Task<void> {
         core::LaneDone d;
         d.files = {0};
         // Roots are accepted in lower case only, though the upper-case digits stand for the same
         // bytes.
         for (char c : to_hex(o.files[0].root)) d.roots.push_back(static_cast<char>(std::toupper(c)));
         co_await p.send(FrameType::LaneDone, core::lane_done_to_json(d));
       },
       "bad LaneDone from peer: not one root for each file"},
      {"pause code misspelt",
       [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
         // Only the exact code "paused" is a pause. Any other code ends the call with the
         // receiver's error text, which the same library function builds for the comparison.
         auto json = proto_error_json("pause", "stop");
         co_await p.send(FrameType::ProtoError, json);
       },
       core::proto_error_from_slice(proto_error_json("pause", "stop"))},
      {"paused",
       [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
         // The message is ignored for a pause: the call ends with the fixed marker, whatever text
         // came with it.
         auto json = proto_error_json("paused", "anything");
         co_await p.send(FrameType::ProtoError, json);
       },
       std::string(kPausedMarker)},
      {"other frame",
       [&](Peer& p, MemoryOffer&) -> rt::Task<void> { co_await p.send(FrameType::SelectEnd, "{\"req\":1}"); },
       "expected the receiver's answer for a file of the run"},
  };
  for (const auto& c : cases) {
    auto offer = offer_of(2);
    auto answer = c.answer;
    // The peer stays until the sender ends, so the bad answer, not its leaving, ends the call.
    auto out = drive(offer, {0, 1}, {}, [answer](Peer& p, MemoryOffer& o) -> rt::Task<void> {
      auto lf = co_await p.lane_files();
      if (!lf) co_return;
      co_await answer(p, o);
    }, std::chrono::seconds(60), /*keep_open=*/true);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    // File 1 must not count as delivered in any case, even where the bad answer named it with its
    // correct root.
    EXPECT_TRUE(std::none_of(out.settled.begin(), out.settled.end(),
                             [](auto& s) { return s.second == RunOutcome::Kind::Delivered && s.first == 1; }))
        << c.name;
  }
}

// A Skip takes the file's turn in the order of answers: after it the sender expects file 1, not
// file 0 again.
TEST(DriveSend, ReceiverSkipSettlesTheFileAsRefused) {
  auto offer = offer_of(2);
  auto out = drive(offer, {0, 1}, {}, [&](Peer& p, MemoryOffer& o) -> rt::Task<void> {
    auto lf = co_await p.lane_files();
    if (!lf) co_return;
    core::Skip skip{0, "exists", "kept the local copy"};
    auto json = core::skip_to_json(skip);
    co_await p.send(FrameType::Skip, json);
    std::vector<uint32_t> f{1};
    std::vector<core::Hash32> r{o.files[1].root};
    co_await p.done(f, r);
  }, std::chrono::seconds(60), /*keep_open=*/true);  // the sender may still be writing when the answers are in
  ASSERT_TRUE(out.result) << out.result.error().message();
  std::vector<std::pair<uint64_t, RunOutcome::Kind>> want = {{0, RunOutcome::Kind::Refused},
                                                             {1, RunOutcome::Kind::Delivered}};
  // Both files are settled by answers on one control stream, so the order is fixed and no sorting
  // is needed.
  EXPECT_EQ(out.settled, want);
}

// Keep-alives that report zero bytes received make the sender repeat its frames on a new stream.
// Three of them bring one resend and the next five bring the second, so the receiver sees 1 + 1 +
// 1 = 3 streams.
TEST(DriveSend, ZeroReceiptKeepAlivesResendOnAFreshStreamAtMostTwice) {
  auto offer = offer_of(2);
  std::vector<std::array<uint8_t, 16>> tags;
  int streams_after_three = 0, streams_after_eight = 0;
  auto out = drive(offer, {0, 1}, {}, [&](Peer& p, MemoryOffer& o) -> rt::Task<void> {
    auto lf = co_await p.lane_files();
    if (!lf) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    // Collect every data stream the sender opens, with its tag and first payload.
    auto got = std::make_shared<std::vector<std::pair<std::array<uint8_t, 16>, std::vector<uint8_t>>>>();
    auto seen = std::make_shared<rt::Notify>();
    // Accepts streams in the background while the script goes on sending keep-alives. Each entry
    // is stored before the signal is given, so the script finds it once it wakes.
    auto acceptor = rt::spawn(ex, [](std::shared_ptr<testsupport::MemoryConn> c, decltype(got) got,
                                     std::shared_ptr<rt::Notify> seen) -> rt::Task<void> {
      for (;;) {
        DataStream d;
        if (!(co_await d.open(*c))) co_return;
        auto f = co_await d.frame();
        got->emplace_back(d.tag, f ? *f : std::vector<uint8_t>{});
        seen->notify_one();
      }
    }(p.conn, got, seen));
    (void)co_await rt::select_timeout(30s, seen->notified());  // the first stream
    for (int i = 0; i < 3; ++i) co_await p.keepalive(0);
    (void)co_await rt::select_timeout(30s, seen->notified());  // exactly one resend
    streams_after_three = static_cast<int>(got->size());
    for (int i = 0; i < 5; ++i) co_await p.keepalive(0);
    (void)co_await rt::select_timeout(30s, seen->notified());
    // An Ack for the file answers nothing, so the budget holds until the LaneDone.
    std::vector<uint32_t> f{0, 1};
    std::vector<core::Hash32> r{o.files[0].root, o.files[1].root};
    co_await p.done(f, r);
    streams_after_eight = static_cast<int>(got->size());
    for (auto& g : *got) tags.push_back(g.first);
    // The loop would go on waiting for another stream, so it has to be stopped.
    acceptor.abort();
  });
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.progress->run_resends.load(), 2u);
  EXPECT_EQ(streams_after_three, 2);
  EXPECT_EQ(streams_after_eight, 3);
  // A resend keeps the tag of the first stream, so the receiver can match it to the announcement
  // it already has.
  for (auto& t : tags) EXPECT_EQ(t, tags.front());
}

// File 0 fills a window of one, so the planner is waiting for room when the pause arrives. No
// answer will make room, so the pause itself has to end that wait. Nothing was answered, so
// nothing is settled.
TEST(DriveSend, PauseStopsAPlannerWaitingForAdmission) {
  auto offer = offer_of(4);
  RunLimits limits;
  limits.window_files = 1;
  auto out = drive(offer, {0, 1, 2, 3}, limits, [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
    auto lf = co_await p.lane_files();
    if (!lf) co_return;
    auto json = proto_error_json("paused", "paused by client");
         co_await p.send(FrameType::ProtoError, json);
  }, std::chrono::seconds(60), /*keep_open=*/true);  // the pause, not the peer's leaving, ends the run
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), kPausedMarker);
  EXPECT_TRUE(out.settled.empty());
}

// Run {0, 1} is announced, while run {2} stays in preparation and cannot see the pause. After 300
// ms the sender gives up with an error other than the pause marker, so the caller can tell this
// apart from a pause that ended in order.
TEST(DriveSend, APlannerStuckInPreparationFailsThePauseAfterTheGrace) {
  auto offer = offer_of(3);
  offer.hang_from = 2;
  RunLimits limits;
  limits.run_files = 2;
  limits.stop_grace = 300ms;
  auto out = drive(offer, {0, 1, 2}, limits, [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
    auto lf = co_await p.lane_files();
    if (!lf) co_return;
    auto json = proto_error_json("paused", "paused by client");
         co_await p.send(FrameType::ProtoError, json);
  }, std::chrono::seconds(60), /*keep_open=*/true);  // only the grace may end the call
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "the stopped run did not end");
}

// A keep-alive puts the limit off but does not lift it: one second after the last frame from the
// receiver, the call ends. The limit appears in the message.
TEST(DriveSend, SilenceAfterAKeepAliveEndsTheCall) {
  auto offer = offer_of(1);
  auto out = drive(
      offer, {0}, {},
      [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
        auto lf = co_await p.lane_files();
        if (!lf) co_return;
        co_await p.keepalive(5);
      },
      std::chrono::seconds(1), true);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "connection lost: the receiver has been silent for 1s");
}

// A receiver that takes a run and never answers it, from the first run on or after answering
// one, is given up after the silence limit; it never sent a keep-alive to start the count.
TEST(DriveSend, ASilentReceiverIsGivenUpFromTheStartOfTheRun) {
  struct Case {
    const char* name;
    int answered;  // runs answered before the silence
  };
  for (const Case& c : {Case{"the first run never answered", 0}, Case{"the second run never answered", 1}}) {
    SCOPED_TRACE(c.name);
    auto offer = offer_of(2);
    RunLimits limits;
    // One file for each run, so `answered` also counts files.
    limits.run_files = 1;
    bool sender_left = false;
    auto out = drive(
        offer, {0, 1}, limits,
        [&](Peer& p, MemoryOffer& o) -> rt::Task<void> {
          for (int k = 0; k < c.answered; ++k) {
            auto lf = co_await p.lane_files();
            if (!lf) co_return;
            std::vector<core::Hash32> roots;
            for (auto i : lf->files) roots.push_back(o.files[i].root);
            co_await p.done(lf->files, roots);
          }
          // Silent: takes whatever comes until the sender leaves, within a bound only a hang reaches.
          auto until_left = [](Peer& p) -> rt::Task<void> {
            // Reading fails once the sender's control stream ends, and that ends the loop.
            while (co_await p.next()) {
            }
          };
          // The script stays in this wait and so holds its control stream open, which leaves the
          // silence limit as the only thing that can end the call.
          sender_left = co_await rt::select_timeout(60s, until_left(p));
        },
        std::chrono::seconds(1));
    EXPECT_TRUE(sender_left) << "the sender still waits for the silent receiver";
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "connection lost: the receiver has been silent for 1s");
    EXPECT_EQ(out.settled.size(), size_t(c.answered));
  }
}

// No file is announced, so the receiver has nothing to answer. The sender must finish when the
// planner is done and the window is empty, and not wait for a reply.
TEST(DriveSend, AllFilesSkippedBySenderEndsOnceThePlannerIsDone) {
  auto offer = offer_of(3);
  offer.fail = {0, 1, 2};
  int skips = 0;
  auto out = drive(offer, {0, 1, 2}, {}, [&](Peer& p, MemoryOffer&) -> rt::Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto f = co_await p.next();
      if (f && f->type == FrameType::Skip) skips += 1;
    }
  }, std::chrono::seconds(60), /*keep_open=*/true);  // the run ends by itself, not by the peer leaving
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(skips, 3);
  EXPECT_EQ(out.settled.size(), 3u);
}

}  // namespace
}  // namespace vorna::send
