#include "vorna/send/multilane.hpp"

#include <regex>
#include <set>

#include "vorna/base/bytes.hpp"
#include "vorna/send/replies.hpp"
#include "vorna/send/selection.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "lanes_support.hpp"
#include "quic_support.hpp"
#include "test_hooks.hpp"
#include "vorna/transport/quic/bonded_peer_conn.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"
#include "vorna/testsupport/forwarding_conn.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {
namespace {

using namespace std::chrono_literals;
using wire::ControlFrame;
using wire::FrameType;

constexpr int64_t kChunk = 65536;

// VORNA_TEST_KILL_SUBFLOW_AFTER=5 set or removed, and read again by the send side.
void cut_lanes_after_five_frames(bool on) {
  if (on) ::setenv("VORNA_TEST_KILL_SUBFLOW_AFTER", "5", 1);
  else ::unsetenv("VORNA_TEST_KILL_SUBFLOW_AFTER");
  reload_send_test_hooks();
}

// What the scripted receiver does after the Hello.
struct Plan {
  std::optional<std::vector<uint8_t>> bitmap;  // ResumeState
  std::string before_resume;                   // a Skip instead of ResumeState
  bool wrong_root = false;
  int pause_after = -1;      // chunks received before a pause
  int skip_after = -1;       // chunks received before a Skip
  int silent_after = -1;     // chunks acknowledged before the receiver goes silent
  bool refused_resume = false;  // the sender is expected to give up on the ResumeState
  bool cv_layer = false;        // chunk values offered up front
  bool fec = false;             // FEC negotiated
  bool ack_chunks = true;       // false: Done without a chunk's Ack, as for a file done at its last chunk
  std::optional<size_t> shorten_to;  // the file is cut to this size once the sender holds it open
  int slow_secs = 0;  // seconds of heartbeats with a growing byte count before any chunk's Ack
  bool read_lanes = true;  // false: the receiver takes the file and reads none of its lanes
  std::function<rt::Task<void>()> before_resume_state;  // runs before the ResumeState is written
  // Runs once the ResumeState is out, before any chunk is acknowledged.
  std::function<rt::Task<void>(transport::BiStream& ctl, const transfer::ProgressHandle& progress)> after_resume_state;
};

// Runs once the first chunk is in, before it is acknowledged.
using FirstChunkHook = std::function<rt::Task<void>()>;

struct Received {
  std::mutex mu;
  std::map<uint64_t, std::vector<uint8_t>> chunks;
  std::vector<std::string> bad;
  int streams = 0;
  int frames = 0;  // chunk frames read, second copies included
};

// Reads one data stream: the tag, then chunk frames; checks every chunk's value. A stream of
// another file ("tag {its nonce}") is not read further when the file has a tag.
rt::Task<void> read_lane(transport::BiStream s, std::string nonce, bool cv, int64_t chunk_size,
                         std::shared_ptr<Received> got, rt::Sender<uint64_t> arrived) {
  std::array<uint8_t, 16> tag{};
  if (!(co_await rt::read_exact(*s.recv, tag))) co_return;
  {
    std::lock_guard lk(got->mu);
    got->streams += 1;
    if (to_hex(tag) != nonce) {
      got->bad.push_back("tag " + to_hex(tag));
      if (!nonce.empty()) co_return;  // another file's lane; without a file tag nothing routes
    }
  }
  for (;;) {
    auto h = co_await wire::read_chunk_header(*s.recv, false, static_cast<uint64_t>(chunk_size), std::nullopt);
    if (!h) co_return;
    std::vector<uint8_t> payload(h->length);
    if (!(co_await rt::read_exact(*s.recv, payload))) co_return;
    auto value = cv ? *crypto::chunk_cv(payload, h->index, static_cast<uint64_t>(chunk_size)) : crypto::chunk_hash(payload);
    {
      std::lock_guard lk(got->mu);
      if (value != h->hash) got->bad.push_back("value of chunk " + std::to_string(h->index));
      got->chunks[h->index] = payload;
      got->frames += 1;
    }
    if (!co_await arrived.send(h->index)) co_return;
  }
}

rt::Task<void> accept_lanes(std::shared_ptr<transport::PeerConn> listener, std::string nonce, bool cv,
                            int64_t chunk_size, std::shared_ptr<Received> got, rt::Sender<uint64_t> arrived) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<void>> readers;
  for (;;) {
    auto s = co_await listener->accept_bi();
    if (!s) co_return;
    readers.push_back(rt::spawn(ex, read_lane(std::move(*s), nonce, cv, chunk_size, got, arrived)));
  }
}

struct Run {
  FileOutcome outcome;
  std::optional<wire::ControlFrame> reply;  // the sender's frame after the chunks (shorten_to)
  std::shared_ptr<Received> got = std::make_shared<Received>();
  core::Hello hello;
  std::optional<wire::ControlFrame> layer;  // the frame after the Hello, when one was announced
  std::vector<core::Hash32> cvs;
  std::vector<uint8_t> source;
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
};

rt::Task<Result<void>> write(transport::BiStream& ctl, FrameType t, const std::string& json) {
  return wire::write_frame(*ctl.send, t, bytes_of(json));
}

// The manifest of a file written by the test, its root taken from b3sum.
core::FileManifest manifest_on_disk(const std::filesystem::path& path, size_t size, int64_t chunk) {
  core::FileManifest m;
  m.name = path.filename().string();
  m.size = static_cast<int64_t>(size);
  m.chunk_size = chunk;
  m.chunk_count = static_cast<int64_t>(core::chunk_count_of(size, static_cast<uint64_t>(chunk)));
  auto root = core::parse_hash_hex(testsupport::b3sum(path));
  EXPECT_TRUE(root) << path;
  if (root) m.root_hash = *root;
  return m;
}

// Sends one file of `size` bytes over lanes of the connection to a scripted receiver at its
// other end that follows `plan`.
Run run_file_on(rt::Runtime& rt, transport::SharedPeerConn dialler, transport::SharedPeerConn listener, size_t size,
                Plan plan, bool redial = true, bool cv = true, bool skip = true,
                FirstChunkHook after_first_chunk = {}, std::shared_ptr<SubflowStats> stats = nullptr) {
  Run out;
  testsupport::TempDir dir;
  out.source = testsupport::pattern_bytes(size, 11);
  auto path = testsupport::write_bytes(dir / "file.bin", out.source);
  const core::FileManifest m = manifest_on_disk(path, size, kChunk);
  auto src = core::open_file_shared(path, m);
  EXPECT_TRUE(src.has_value());
  if (plan.shorten_to) std::filesystem::resize_file(path, *plan.shorten_to);
  rt.block_on([&](transport::SharedPeerConn dialler, transport::SharedPeerConn listener) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The receiver accepts the control stream once the Hello is on it (a QUIC stream shows
    // itself with its first bytes).
    auto ctl_near = co_await dialler->open_bi();
    if (!ctl_near) co_return;
    // The sender's control reader.
    auto [ev_tx, ev_rx] = rt::channel<ControlEvent>(8);
    auto reader = rt::spawn(ex, read_control(std::move(ctl_near->recv), ev_tx));
    ControlChannel ch(*ctl_near->send, ev_rx, std::string(32, 'a'));
    MultilaneInput in;
    in.conn = dialler;
    in.index = 3;
    catalog::ChunkHashes layer;
    for (int64_t c = 0; c < m.chunk_count; ++c) {
      auto part = std::span<const uint8_t>(out.source).subspan(static_cast<size_t>(c * kChunk),
                                                               std::min<size_t>(kChunk, size - static_cast<size_t>(c * kChunk)));
      out.cvs.push_back(*crypto::chunk_cv(part, static_cast<uint64_t>(c), kChunk));
    }
    if (plan.cv_layer && m.chunk_count >= 2) layer = std::make_shared<const std::vector<core::Hash32>>(out.cvs);
    in.file = catalog::ServedFile{m, std::make_shared<core::ChunkSource>(std::move(*src)), layer};
    in.cv_layer = plan.cv_layer;
    in.fec = plan.fec;
    in.stream_setting = 3;
    in.redial = redial;
    in.cv = cv;
    in.skip = skip;
    in.progress = out.progress;
    in.stats = stats;
    auto sender = rt::spawn(ex, send_file_multilane(ch, std::move(in)));

    // The receiver.
    auto ctl_far = co_await listener->accept_bi();
    if (!ctl_far) co_return;
    auto& ctl = *ctl_far;
    auto hf = co_await wire::read_frame(*ctl.recv);
    if (!hf) co_return;
    out.hello = *core::parse_hello(core::as_text(hf->payload));
    if (out.hello.cv_layer) {
      auto lf = co_await wire::read_frame(*ctl.recv);
      if (!lf) co_return;
      out.layer = *lf;
    }
    auto [arr_tx, arr_rx] = rt::unbounded_channel<uint64_t>();
    std::optional<rt::JoinHandle<void>> acceptor;
    if (plan.read_lanes)
      acceptor = rt::spawn(ex, accept_lanes(listener, out.hello.file_nonce, out.hello.cv, kChunk, out.got, arr_tx));
    if (!plan.before_resume.empty()) {
      (void)co_await write(ctl, FrameType::Skip, plan.before_resume);
    } else {
      if (plan.before_resume_state) co_await plan.before_resume_state();
      core::ResumeState rs{plan.bitmap};
      const std::string rs_json = core::resume_state_to_json(rs);
      (void)co_await write(ctl, FrameType::ResumeState, rs_json);
      if (plan.after_resume_state) co_await plan.after_resume_state(ctl, out.progress);
      auto have = plan.bitmap ? missing_chunk_list(*plan.bitmap, m.chunk_count) : std::vector<uint64_t>{};
      size_t need = plan.refused_resume ? 0 : plan.bitmap ? have.size() : static_cast<size_t>(m.chunk_count);
      // What the receiver's journal holds: the chunks it had, then each one acknowledged.
      auto chunk_len = [&](uint64_t i) {
        if (i >= static_cast<uint64_t>(m.chunk_count)) return int64_t{0};  // an index no chunk of the file has
        return std::min<int64_t>(kChunk, static_cast<int64_t>(size) - static_cast<int64_t>(i) * kChunk);
      };
      int64_t held_chunks = 0, held_bytes = 0;
      if (plan.bitmap) {
        held_chunks = m.chunk_count - static_cast<int64_t>(have.size());
        held_bytes = static_cast<int64_t>(size);
        for (uint64_t i : have) held_bytes -= chunk_len(i);  // `have`: the chunks still to come
      }
      if (plan.shorten_to) need = *plan.shorten_to / kChunk;  // the chunks the cut file still holds whole
      if (!plan.read_lanes) need = 0;
      // A slow path: the receiver's byte count grows with every heartbeat, and no chunk is
      // complete yet.
      for (int i = 1; i <= plan.slow_secs; ++i) {
        co_await rt::sleep_for(1s);
        core::Ack hb;
        hb.rx = int64_t(i) * 4096;  // under one chunk
        (void)co_await write(ctl, FrameType::Ack, core::ack_to_json(hb));
      }
      std::set<uint64_t> acked;
      int count = 0;
      while (acked.size() < need) {
        auto idx = co_await rt::select_timeout(60s, arr_rx.recv());
        if (!idx || !*idx) break;
        ++count;
        if (count == 1 && after_first_chunk) {
          auto hook = after_first_chunk;
          co_await hook();
        }
        if (count == plan.pause_after) {
          const std::string p = core::proto_error_to_json(core::pause_request());
          (void)co_await write(ctl, FrameType::ProtoError, p);
          break;
        }
        if (count == plan.skip_after) {
          const std::string s = "{\"index\":3,\"code\":\"io_error\",\"message\":\"full\"}";
          (void)co_await write(ctl, FrameType::Skip, s);
          break;
        }
        if (count - 1 == plan.silent_after) break;
        if (!acked.insert(**idx).second) continue;  // a second copy
        if (!plan.ack_chunks) continue;
        core::Ack a;
        a.index = **idx;
        const std::string aj = core::ack_to_json(a);
        (void)co_await write(ctl, FrameType::Ack, aj);
        // The watchdog's heartbeat: the chunks the journal holds and their bytes.
        const int64_t len = chunk_len(**idx);
        held_chunks += len > 0 ? 1 : 0;
        held_bytes += len;
        core::Ack hw;
        hw.high_water = held_chunks;
        hw.rx = held_bytes;
        const std::string hj = core::ack_to_json(hw);
        (void)co_await write(ctl, FrameType::Ack, hj);
      }
      if (plan.shorten_to) {
        // The next control frame, read within a bound only a hang reaches.
        auto f = co_await rt::select_timeout(60s, wire::read_frame(*ctl.recv));
        if (f && *f) out.reply = std::move(**f);
      } else if (plan.pause_after < 0 && plan.skip_after < 0 && plan.silent_after < 0 && !plan.refused_resume &&
                 plan.read_lanes) {
        core::Done d;
        d.ok = true;
        d.root_hash = m.root_hash;
        if (plan.wrong_root) d.root_hash[0] ^= 1;
        const std::string dj = core::done_to_json(d);
        (void)co_await write(ctl, FrameType::Done, dj);
      }
    }
    auto r = co_await rt::select_timeout(60s, sender.join());  // a bound only a hang reaches
    if (r && *r) out.outcome = std::move(**r);
    sender.abort();
    listener->close(0, "done");
    if (acceptor) acceptor->abort();
    reader.abort();
  }(dialler, listener));
  return out;
}

// The same over an in-memory connection.
Run run_file(size_t size, Plan plan, bool redial = true, bool cv = true, bool skip = true) {
  rt::Runtime rt(4, 4);
  auto [dialler, listener] = testsupport::memory_conn_pair();
  return run_file_on(rt, dialler, listener, size, std::move(plan), redial, cv, skip);
}

std::vector<uint8_t> assembled(const Run& r) {
  std::vector<uint8_t> all;
  for (auto& [i, c] : r.got->chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

TEST(Multilane, DeliversAnIntactFileOverSeveralLanes) {
  struct Case {
    const char* what;
    size_t size;
    bool cv;
  };
  for (Case c : {Case{"chaining values", 5 * kChunk + 123, true}, Case{"chunk hashes", 4 * kChunk, false},
                 Case{"one chunk", 1000, true}}) {
    SCOPED_TRACE(c.what);
    auto r = run_file(c.size, Plan{}, true, c.cv);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
    EXPECT_TRUE(r.got->bad.empty()) << r.got->bad.front();
    EXPECT_EQ(assembled(r), r.source);
    EXPECT_EQ(r.hello.cv, c.cv && c.size > kChunk) << "a one-chunk file has no cv";
    EXPECT_EQ(r.hello.file_nonce.size(), 32u);
    EXPECT_EQ(r.hello.streams, static_cast<int64_t>(std::min<uint64_t>(3, core::chunk_count_of(c.size, kChunk))));
    EXPECT_EQ(r.progress->bytes_sent.load(), static_cast<int64_t>(c.size));
    EXPECT_EQ(r.progress->finished_count(), 1u);
  }
}

// With the layer agreed, the file's chunk values follow the Hello in one binary frame: the file
// index and the count, big-endian, then every value in chunk order.
TEST(Multilane, ChunkValueLayerFollowsTheHello) {
  struct Case {
    const char* what;
    size_t size;
    bool cv, layer, sent;
  };
  for (Case c : {Case{"layer with chaining values", 3 * kChunk + 5, true, true, true},
                 Case{"not without chaining values", 3 * kChunk + 5, false, true, false},
                 Case{"not when not offered", 3 * kChunk + 5, true, false, false},
                 Case{"not for one chunk", 1000, true, true, false}}) {
    SCOPED_TRACE(c.what);
    Plan plan;
    plan.cv_layer = c.layer;
    auto r = run_file(c.size, plan, true, c.cv);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
    EXPECT_EQ(r.hello.cv_layer, c.sent);
    EXPECT_EQ(r.layer.has_value(), c.sent);
    if (!r.layer) continue;
    EXPECT_EQ(r.layer->type, FrameType::CvLayer);
    std::vector<uint8_t> want = {0, 0, 0, 3, 0, 0, 0, 4};
    for (auto& v : r.cvs) want.insert(want.end(), v.begin(), v.end());
    EXPECT_EQ(r.layer->payload, want);
  }
}

// Waits on the runtime, within a bound only a hang reaches, for a diagnostics line that
// matches `pattern` whole.
rt::Task<bool> line_shows(const testsupport::DiagCapture& diag, std::string pattern) {
  const std::regex re(pattern);
  for (int i = 0; i < 60'000; ++i) {
    for (const auto& l : diag.lines())
      if (std::regex_match(l, re)) co_return true;
    co_await rt::sleep_for(1ms);
  }
  co_return false;
}

// VORNA_DEBUG_MC with a short heartbeat period, read again by the send side.
struct DebugMc {
  struct Reload {
    ~Reload() { reload_send_test_hooks(); }
  } reload;  // destroyed last, once both variables are back
  testsupport::ScopedEnv on{"VORNA_DEBUG_MC", "1"};
  testsupport::ScopedEnv period{"VORNA_TEST_MC_DEBUG_PERIOD_MS", "1"};
  DebugMc() { reload_send_test_hooks(); }
};

// With VORNA_DEBUG_MC the file's start is written, a receiver that has not answered the Hello
// shows as parked, and while chunks are out the sender's queue, its chunks left and in flight
// and the link rows are written every period.
TEST(Multilane, DebugLinesShowTheFileWhileItIsSent) {
  DebugMc debug;
  testsupport::DiagCapture diag;
  bool parked = false, beat = false;
  Plan plan;
  plan.before_resume_state = [&]() -> rt::Task<void> {
    parked = co_await line_shows(diag, R"(\[mc-debug\] hb PARKED-AT-RESUMESTATE)");
  };
  // Nothing is acknowledged yet: all 12 chunks are left, and link 0 holds the one that is in.
  FirstChunkHook first = [&]() -> rt::Task<void> {
    beat = co_await line_shows(diag, R"(\[mc-debug\] hb q=\d+ rem=12 inflight=[1-9]\d* L0:r=0K,u=[1-9]\d*,resc=false)");
  };
  rt::Runtime rt(4, 4);
  auto [dialler, listener] = testsupport::memory_conn_pair();
  auto r = run_file_on(rt, dialler, listener, 12 * kChunk, plan, true, true, true, first);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_EQ(assembled(r), r.source);
  EXPECT_TRUE(parked) << diag.text();
  EXPECT_TRUE(beat) << diag.text();
  EXPECT_NE(diag.text().find("[mc-debug] file start: subflows=1 workers=3 chunks=12\n"), std::string::npos) << diag.text();
}

TEST(Multilane, KilledSubflowIsRedialedOnce) {
  cut_lanes_after_five_frames(true);
  testsupport::DiagCapture diag;
  auto r = run_file(12 * kChunk, Plan{});
  cut_lanes_after_five_frames(false);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_EQ(assembled(r), r.source);
  int redials = 0;
  for (auto& l : diag.lines()) redials += l.find("re-dialing a replacement") != std::string::npos;
  EXPECT_EQ(redials, 1);
  // Three lanes and the replacement, whose stream opens unless the two lanes left finished the
  // file first.
  EXPECT_GE(r.got->streams, 3);
  EXPECT_LE(r.got->streams, 4);
}

// The kill-after switch is a signed decimal as it stands; anything else leaves it off.
TEST(Multilane, KillAfterIsReadAsASignedDecimal) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"5", 5}, {"+5", 5}, {"-2", -2}, {" 5", 0}, {"5 ", 0}, {"99999999999999999999", 0}, {"x", 0}};
  for (const auto& c : cases) {
    {
      testsupport::ScopedEnv env("VORNA_TEST_KILL_SUBFLOW_AFTER", c.value);
      reload_send_test_hooks();
      EXPECT_EQ(send_test_hooks().kill_subflow_after, c.want) << '"' << c.value << '"';
    }
    reload_send_test_hooks();
  }
  EXPECT_EQ(send_test_hooks().kill_subflow_after, 0) << "unset";
}

// A lane's end is seen as it comes, not at the loop's next tick: with ticks an hour apart and
// nothing from the receiver, the file's only lane failing ends the file at once.
TEST(Multilane, ALaneEndIsSeenWithoutATickOrAFrame) {
  struct Reload {
    ~Reload() { reload_send_test_hooks(); }
  } reload;
  testsupport::ScopedEnv tick("VORNA_TEST_FILE_TICK_MS", "3600000");
  testsupport::ScopedEnv kill("VORNA_TEST_KILL_SUBFLOW_AFTER", "1");
  reload_send_test_hooks();
  Plan plan;
  plan.refused_resume = true;  // the receiver answers the Hello and then says nothing
  auto r = run_file(1000, plan, /*redial=*/false);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Failed);
  EXPECT_EQ(r.outcome.failure, "connection lost: all bonded subflows dropped before completion");
}

TEST(Multilane, ResumeAndVerdicts) {
  const size_t size = 3 * kChunk;  // 3 chunks
  struct Case {
    const char* what;
    Plan plan;
    FileOutcome::Kind kind;
    std::string failure;
    int64_t refused_chunks;
  };
  std::vector<Case> cases = {
      {"bitmap one byte too long", Plan{std::vector<uint8_t>{0, 0}, "", false, -1, -1, -1, true},
       FileOutcome::Kind::Failed, "receiver sent an invalid resume bitmap", 0},
      {"bit past the chunk count", Plan{std::vector<uint8_t>{0x10}, "", false, -1, -1, -1, true},
       FileOutcome::Kind::Failed, "receiver sent an invalid resume bitmap", 0},
      {"everything present", Plan{std::vector<uint8_t>{0xE0}}, FileOutcome::Kind::Delivered, "", 0},
      {"wrong root", Plan{std::nullopt, "", true}, FileOutcome::Kind::Failed,
       "receiver confirmed a different root hash (hash mismatch)", 0},
      {"skip before resume", Plan{std::nullopt, "{\"index\":3,\"code\":\"io_error\",\"message\":\"no\"}"},
       FileOutcome::Kind::Refused, "", 3},
      {"skip after resume", Plan{std::nullopt, "", false, -1, 1}, FileOutcome::Kind::Refused, "", -1},
      {"pause", Plan{std::nullopt, "", false, 1}, FileOutcome::Kind::Failed, std::string(kPausedMarker), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_file(size, c.plan);
    EXPECT_EQ(r.outcome.kind, c.kind) << r.outcome.failure;
    EXPECT_EQ(r.outcome.failure, c.failure);
    if (c.refused_chunks >= 0 && c.kind == FileOutcome::Kind::Refused) EXPECT_EQ(r.outcome.chunks, c.refused_chunks);
    if (c.refused_chunks < 0) EXPECT_GE(r.outcome.chunks, 1);
  }
}

// A file that ends before its manifest does (cut after it was offered, or a manifest that
// claims more than the file holds): the lanes stop on the chunk that cannot be read, and the
// receiver is told why instead of both sides taking the stop for a lost connection and trying
// again until they give up. A receiver that takes Skip has the file passed over as one that
// changed on this side and the queue goes on; one that does not is sent an io_error with the
// read error that ends the transfer.
TEST(Multilane, AFileShorterThanItsManifestIsPassedOverAsChanged) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip agreed" : "no skip");
    Plan plan;
    plan.shorten_to = kChunk + 100;
    auto r = run_file(4 * kChunk, plan, true, true, skip);
    ASSERT_TRUE(r.reply) << "no answer reached the receiver";
    const std::string_view text = core::as_text(r.reply->payload);
    std::string message;
    if (skip) {
      EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::NotSent) << r.outcome.failure;
      ASSERT_EQ(r.reply->type, FrameType::Skip);
      auto s = core::parse_skip(text);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->index, 3);
      EXPECT_EQ(s->code, "not_ready");
      EXPECT_EQ(s->message, catalog::kChangedOnSender);
      EXPECT_EQ(r.outcome.code, "not_ready");
      EXPECT_EQ(r.outcome.message, catalog::kChangedOnSender);
      // The chunks not acknowledged when the lanes stopped: the three cut ones, and chunk 0
      // when its Ack came later.
      EXPECT_GE(r.outcome.chunks, 3);
      EXPECT_LE(r.outcome.chunks, 4);
    } else {
      EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Failed);
      ASSERT_EQ(r.reply->type, FrameType::ProtoError);
      auto e = core::parse_proto_error(text);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, "io_error");
      message = e->message;
      EXPECT_EQ("io_error: " + message, r.outcome.failure);
      // What the receiver makes of it ends the transfer, and so does the sender's own text.
      for (const std::string& t : {core::proto_error_from_slice(text), r.outcome.failure})
        EXPECT_EQ(core::classify_error_text(t), core::FailureKind::Io) << t;
      EXPECT_EQ(message.rfind("the sender could not read the file (chunk ", 0), 0u) << message;
      EXPECT_NE(message.find("short chunk read"), std::string::npos) << message;
    }
    EXPECT_EQ(assembled(r), std::vector<uint8_t>(r.source.begin(), r.source.begin() + kChunk));
  }
}

// The silence limit runs from the start of the file, not only once the receiver has answered.
TEST(Multilane, SilentReceiverIsGivenUp) {
  struct Case {
    const char* what;
    Plan plan;
  };
  Plan acks_one, acks_none, reads_none;
  acks_one.silent_after = 1;
  acks_none.silent_after = 0;
  reads_none.read_lanes = false;
  const Case cases[] = {
      {"one chunk acknowledged, then nothing", acks_one},
      {"chunks read, none acknowledged", acks_none},
      {"the file taken, none of it read", reads_none},
  };
  testsupport::ScopedEnv stall("VORNA_STALL_TIMEOUT_SECS", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_file(3 * kChunk, c.plan);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Failed);
    EXPECT_EQ(r.outcome.failure, "connection lost: the receiver has been silent for 1s");
  }
}

// Chunks that take long to arrive over a slow path are not written a second time on the same
// path while the receiver's heartbeats show its byte count still growing: the copy under way is
// arriving, and a duplicate would only take half its share.
TEST(Multilane, NoDuplicateWhileTheReceiverIsStillTakingInBytes) {
  // Longer than the stall test's threshold before the first acknowledgement.
  Plan plan;
  plan.slow_secs = 14;
  auto r = run_file(2 * kChunk, plan);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_EQ(assembled(r), r.source);
  std::lock_guard lk(r.got->mu);
  EXPECT_EQ(r.got->frames, 2) << "chunk frames written for a file of 2 chunks";
}

// A heartbeat counts the bytes of the file the receiver holds (its journal and the chunks partly
// in), less what it held before the file was resumed; one without that count stands for its
// chunks whole. Before any chunk is acknowledged that much shows as sent and in the file's row.
TEST(Multilane, HeartbeatsCountTheBytesReceivedSinceTheResume) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> bitmap;  // of 4 chunks
    int64_t high_water;
    std::optional<int64_t> rx;
    int64_t shown, to_send;
  };
  const Case cases[] = {
      {"a fresh file, part of chunk 0 in", std::nullopt, 0, 5000, 5000, 4 * kChunk},
      {"resumed with two chunks, part of a third in", std::vector<uint8_t>{0xC0}, 2, 2 * kChunk + 5000, 5000, 2 * kChunk},
      {"resumed, a chunk count without bytes", std::vector<uint8_t>{0xC0}, 3, std::nullopt, kChunk, 2 * kChunk},
      {"a byte count past the file", std::vector<uint8_t>{0xC0}, 2, 9 * kChunk, 2 * kChunk, 2 * kChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Plan plan;
    plan.bitmap = c.bitmap;
    int64_t sent = -1, row = -1;
    plan.after_resume_state = [&](transport::BiStream& ctl, const transfer::ProgressHandle& progress) -> rt::Task<void> {
      core::Ack hb;
      hb.high_water = c.high_water;
      hb.rx = c.rx;
      const std::string j = core::ack_to_json(hb);
      (void)co_await write(ctl, FrameType::Ack, j);
      for (int i = 0; i < 60'000 && progress->bytes_sent.load() != c.shown; ++i)
        co_await rt::sleep_for(1ms);  // a bound only a hang reaches
      sent = progress->bytes_sent.load();
      row = progress->file_bytes.load();
    };
    auto r = run_file(4 * kChunk, plan);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
    EXPECT_EQ(sent, c.shown);
    EXPECT_EQ(row, c.shown);
    EXPECT_EQ(r.progress->bytes_sent.load(), c.to_send);
  }
}

// A file that fails after ten seconds in which the receiver took in bytes but completed no chunk
// halves the data streams of the files after it, so that their chunks finish sooner.
TEST(Multilane, NoChunkCompleteInTenSecondsHalvesTheStreams) {
  testsupport::DiagCapture diag;
  Plan plan;
  plan.refused_resume = true;  // no chunk is awaited and no Done comes
  plan.after_resume_state = [](transport::BiStream& ctl, const transfer::ProgressHandle&) -> rt::Task<void> {
    for (int i = 1; i <= 11; ++i) {
      co_await rt::sleep_for(1s);
      core::Ack hb;
      hb.rx = int64_t(i) * 4096;  // under one chunk
      const std::string j = core::ack_to_json(hb);
      (void)co_await write(ctl, FrameType::Ack, j);
    }
    const std::string e = core::proto_error_to_json(core::ProtoError{"io_error", "disk full"});
    (void)co_await write(ctl, FrameType::ProtoError, e);
  };
  auto r = run_file(4 * kChunk, plan);
  ASSERT_EQ(r.outcome.kind, FileOutcome::Kind::Failed);
  EXPECT_NE(r.outcome.failure.find("disk full"), std::string::npos) << r.outcome.failure;
  EXPECT_NE(r.progress->send_window.load(), 0u);
  EXPECT_LT(r.progress->send_window.load(), 3u);
  const std::regex line(R"(\[send\] file\.bin: \d+ s on 3 data stream\(s\) ended with 44\.0 KB received and no chunk complete .* continuing on \d+, so chunks finish sooner)");
  bool shown = false;
  for (const auto& l : diag.lines()) shown = shown || std::regex_match(l, line);
  EXPECT_TRUE(shown) << diag.text();
}

// Acks name a chunk but not its file: one that comes late for an earlier file (before this
// file's ResumeState, or for a chunk this file has only reserved and read ahead) is dropped,
// neither ending the file nor counting a chunk that was never sent.
TEST(Multilane, LateAcksOfAnEarlierFileAreNotCredited) {
  constexpr int64_t kBig = 1 << 20;  // larger than the in-memory pipe: chunk 0's write waits for the reader
  constexpr int64_t kMarker = 12345;
  struct Case {
    const char* what;
    bool before_resume, for_read_ahead;
  };
  for (const Case& c : {Case{"an Ack before the ResumeState", true, false}, Case{"an Ack for the chunk read ahead", false, true}}) {
    SCOPED_TRACE(c.what);
    rt::Runtime rt(4, 4);
    testsupport::TempDir dir;
    auto bytes = testsupport::pattern_bytes(2 * kBig, 9);
    auto path = testsupport::write_bytes(dir / "two.bin", bytes);
    const core::FileManifest m = manifest_on_disk(path, 2 * kBig, kBig);
    auto src = core::open_file_shared(path, m);
    ASSERT_TRUE(src.has_value());
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto progress = transfer::TransferProgress::create();
    FileOutcome outcome;
    int64_t credited_early = -1;
    std::vector<uint8_t> got;
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ctl_near = co_await dialler->open_bi();
      if (!ctl_near) co_return;
      auto [ev_tx, ev_rx] = rt::channel<ControlEvent>(8);
      auto reader = rt::spawn(ex, read_control(std::move(ctl_near->recv), ev_tx));
      ControlChannel ch(*ctl_near->send, ev_rx, std::string(32, 'a'));
      MultilaneInput in;
      in.conn = dialler;
      in.index = 0;
      in.file = catalog::ServedFile{m, std::make_shared<core::ChunkSource>(std::move(*src)), nullptr};
      in.stream_setting = 1;
      in.redial = true;
      in.skip = true;
      in.progress = progress;
      auto sender = rt::spawn(ex, send_file_multilane(ch, std::move(in)));

      auto receiver = [&]() -> rt::Task<Result<void>> {
        VORNA_CO_TRY_ASSIGN(transport::BiStream ctl, co_await listener->accept_bi());
        VORNA_CO_CHECK(co_await wire::read_frame(*ctl.recv));  // the Hello
        auto ack = [&](uint64_t index, std::optional<int64_t> dw) -> rt::Task<Result<void>> {
          core::Ack a;
          a.index = index;
          a.dw_bps = dw;
          const std::string j = core::ack_to_json(a);
          co_return co_await write(ctl, FrameType::Ack, j);
        };
        if (c.before_resume) VORNA_CO_CHECK(co_await ack(0, std::nullopt));
        const std::string rs = core::resume_state_to_json(core::ResumeState{std::nullopt});
        VORNA_CO_CHECK(co_await write(ctl, FrameType::ResumeState, rs));
        VORNA_CO_TRY_ASSIGN(transport::BiStream lane, co_await listener->accept_bi());
        std::array<uint8_t, 16> tag{};
        VORNA_CO_CHECK(co_await rt::read_exact(*lane.recv, tag));
        VORNA_CO_TRY_ASSIGN(wire::ChunkHeader h0, co_await wire::read_chunk_header(*lane.recv, false, kBig, std::nullopt));
        // Chunk 0 is being written and chunk 1 is reserved as its lane's read-ahead.
        if (c.for_read_ahead) VORNA_CO_CHECK(co_await ack(1, std::nullopt));
        VORNA_CO_CHECK(co_await ack(core::kHeartbeatAckIndex, kMarker));
        for (int i = 0; i < 60'000 && progress->peer_write_rate.load() != static_cast<uint64_t>(kMarker); ++i)
          co_await rt::sleep_for(1ms);  // a bound only a hang reaches
        credited_early = progress->chunks_done.load();
        std::vector<uint8_t> p0(h0.length);
        VORNA_CO_CHECK(co_await rt::read_exact(*lane.recv, p0));
        VORNA_CO_CHECK(co_await ack(h0.index, std::nullopt));
        VORNA_CO_TRY_ASSIGN(wire::ChunkHeader h1, co_await wire::read_chunk_header(*lane.recv, false, kBig, std::nullopt));
        std::vector<uint8_t> p1(h1.length);
        VORNA_CO_CHECK(co_await rt::read_exact(*lane.recv, p1));
        VORNA_CO_CHECK(co_await ack(h1.index, std::nullopt));
        got = h0.index == 0 ? p0 : p1;
        auto& second = h0.index == 0 ? p1 : p0;
        got.insert(got.end(), second.begin(), second.end());
        core::Done d;
        d.ok = true;
        d.root_hash = m.root_hash;
        const std::string dj = core::done_to_json(d);
        co_return co_await write(ctl, FrameType::Done, dj);
      };
      auto script = rt::spawn(ex, receiver());
      auto r = co_await rt::select_timeout(60s, sender.join());  // a bound only a hang reaches
      if (r && *r) outcome = std::move(**r);
      sender.abort();
      listener->close(0, "done");
      (void)co_await script.join();
      reader.abort();
    }());
    EXPECT_EQ(outcome.kind, FileOutcome::Kind::Delivered) << outcome.failure;
    EXPECT_EQ(credited_early, 0) << "a late Ack was credited to a chunk not yet sent";
    EXPECT_EQ(progress->chunks_done.load(), 2);
    EXPECT_EQ(got, bytes);
  }
}

TEST(Multilane, Geometry) {
  struct Case {
    uint64_t chunk, cap;
  };
  for (Case c : {Case{4 << 20, 32}, Case{16 << 20, 8}, Case{uint64_t{256} << 20, 1}, Case{1, 32}})
    EXPECT_EQ(stream_cap_for(c.chunk), c.cap) << c.chunk;
  struct Bits {
    std::vector<uint8_t> bitmap;
    int64_t count;
    bool valid;
  };
  for (const auto& b : {Bits{{}, 10, true}, Bits{{0xFF, 0xC0}, 10, true}, Bits{{0xFF, 0xE0}, 10, false},
                        Bits{{0xFF}, 10, false}, Bits{{0xFF, 0, 0}, 10, false}, Bits{{0xFF}, 8, true}})
    EXPECT_EQ(resume_bitmap_valid(b.bitmap, b.count), b.valid);
}

}  // namespace
}  // namespace vorna::send

namespace vorna::send {
namespace {

rt::Task<Result<void>> sas_ok() { co_return Result<void>{}; }

// The whole sending side over one connection: catalog, a Select for every file, each file
// over lanes, SelectEnd; the scripted receiver checks every chunk and the assembled files.
// The receiving end of a file on data streams of its own: a ResumeState that holds nothing,
// then one Ack for every chunk as it first arrives.
rt::Task<Result<std::shared_ptr<Received>>> take_on_own_lanes(std::shared_ptr<transport::PeerConn> listener,
                                                               transport::BiStream& ctl, const core::Hello& hello) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto got = std::make_shared<Received>();
  auto [arr_tx, arr_rx] = rt::unbounded_channel<uint64_t>();
  // Data streams only: the control stream was accepted first.
  auto acceptor = rt::spawn(ex, accept_lanes(listener, hello.file_nonce, hello.cv, hello.manifest.chunk_size, got, arr_tx));
  (void)co_await write(ctl, FrameType::ResumeState, core::resume_state_to_json(core::ResumeState{std::nullopt}));
  std::set<uint64_t> acked;
  while (acked.size() < static_cast<size_t>(hello.manifest.chunk_count)) {
    auto idx = co_await rt::select_timeout(60s, arr_rx.recv());
    if (!idx || !*idx) co_return fail("no chunk");
    if (!acked.insert(**idx).second) continue;
    core::Ack a;
    a.index = **idx;
    (void)co_await write(ctl, FrameType::Ack, core::ack_to_json(a));
  }
  acceptor.abort();
  co_return got;
}

// A send session over the in-memory connection that offers hashed files of these sizes.
struct OfferingSession {
  testsupport::TempDir dir;
  catalog::CatalogHandle catalog = catalog::catalog_new();
  std::vector<std::vector<uint8_t>> contents;
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  std::shared_ptr<testsupport::MemoryConn> dialler, listener;
  SendSessionOptions opt;

  OfferingSession(const std::vector<size_t>& sizes, uint64_t seed) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      contents.push_back(testsupport::pattern_bytes(sizes[i], seed + i));
      auto p = testsupport::write_bytes(dir / ("f" + std::to_string(i)), contents.back());
      auto idx = catalog::catalog_add_pending(*catalog, p, "", contents.back().size());
      EXPECT_TRUE(catalog::hash_catalog_file(catalog, idx, p).has_value());
    }
    std::tie(dialler, listener) = testsupport::memory_conn_pair();
    opt.confirm_sas = [] { return sas_ok(); };
    SelectionConfig sc;
    sc.catalog = catalog;
    sc.progress = progress;
    sc.conn = dialler;
    sc.compression = 0;
    opt.on_select = make_selection_handler(sc);
  }

  // Starts the session, takes its control stream and first catalog page and asks with `select`.
  rt::Task<Result<transport::BiStream>> open(const std::string& select) {
    auto ex = co_await boost::asio::this_coro::executor;
    session = rt::spawn(ex, run_send_session(dialler, catalog, progress, opt));
    auto ctl = co_await listener->accept_bi();
    if (!ctl) co_return fail("no control stream");
    (void)co_await wire::read_frame(*ctl->recv);  // page 0
    (void)co_await write(*ctl, FrameType::Select, select);
    co_return std::move(*ctl);
  }
  // Reads the SelectEnd, closes the control stream and waits for the session's end.
  rt::Task<Result<void>> close(transport::BiStream& ctl) {
    auto end = co_await wire::read_frame(*ctl.recv);
    if (!end || end->type != FrameType::SelectEnd) co_return fail("no SelectEnd");
    (void)co_await ctl.send->finish();
    auto done = co_await rt::select_timeout(60s, session.join());
    if (!done) co_return fail("session did not end");
    if (!*done) co_return fail(std::move(done->error()));
    co_return std::move(**done);
  }
  rt::JoinHandle<Result<void>> session;
};

TEST(SendPipeline, SessionSelectionAndLanesEndToEnd) {
  rt::Runtime rt(4, 4);
  OfferingSession os({1000, 301'000, 601'000}, 40);
  auto& [dir, catalog, contents, progress, dialler, listener, opt, session_] = os;

  std::vector<std::vector<uint8_t>> got_files;
  std::vector<std::string> bad;
  // A lane the sender dials again for a file before it has read that file's last Acks may reach
  // the next file's acceptor; a receiver routes it by its tag, so only a tag of no earlier file
  // is wrong.
  std::set<std::string> earlier_tags;
  auto r = rt.block_on([&](std::shared_ptr<testsupport::MemoryConn> listener) -> rt::Task<Result<void>> {
    auto ctl = co_await os.open("{\"all\":true,\"req\":5,\"features\":[\"redial\",\"skip\",\"cv\"]}");
    if (!ctl) co_return fail(std::move(ctl.error()));
    for (size_t file = 0; file < 3; ++file) {
      auto hf = co_await wire::read_frame(*ctl->recv);
      if (!hf || hf->type != FrameType::Hello) co_return fail("expected Hello");
      auto hello = *core::parse_hello(core::as_text(hf->payload));
      auto taken = co_await take_on_own_lanes(listener, *ctl, hello);
      if (!taken) co_return fail(std::move(taken.error()));
      auto got = *taken;
      std::vector<uint8_t> all;
      for (auto& [i, c] : got->chunks) all.insert(all.end(), c.begin(), c.end());
      got_files.push_back(all);
      {
        std::lock_guard lk(got->mu);
        for (const std::string& b : got->bad)
          if (!(b.starts_with("tag ") && earlier_tags.count(b.substr(4)))) bad.push_back(b);
      }
      earlier_tags.insert(hello.file_nonce);
      core::Done d;
      d.ok = true;
      d.root_hash = hello.manifest.root_hash;
      const std::string dj = core::done_to_json(d);
      (void)co_await write(*ctl, FrameType::Done, dj);
    }
    co_return co_await os.close(*ctl);
  }(listener));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(got_files, contents);
  EXPECT_EQ(progress->all_delivered.load(), 1u);
  EXPECT_EQ(progress->finished_count(), 3u);
}

}  // namespace
}  // namespace vorna::send

namespace vorna::send {
namespace {

// The same file sends over TLS-over-TCP lanes on loopback: every lane its own TLS connection.
class MultilaneOverTlsLanes : public transport::lanetest::LanePeers {};


// With runs agreed, a small file that stands alone between larger ones is announced with a
// lane Hello: the small files of the selection share one data stream, one tag, and each frame
// goes under the file's catalog index; an empty one sends no frame; a file above 1 MiB keeps
// streams of its own.
TEST(SendPipeline, LoneSmallFilesShareOneStreamUnderTheirCatalogIndices) {
  rt::Runtime rt(4, 4);
  const std::vector<size_t> sizes = {1000, 1'500'000, 0, 1'500'001, 5000};
  OfferingSession os(sizes, 60);
  auto& [dir, catalog, contents, progress, dialler, listener, opt, session_] = os;

  std::vector<core::Hello> hellos;
  std::vector<std::vector<uint8_t>> got_files(sizes.size());
  std::vector<uint64_t> lane_indices;
  std::string lane_tag;
  auto r = rt.block_on([&](std::shared_ptr<testsupport::MemoryConn> listener) -> rt::Task<Result<void>> {
    auto ctl = co_await os.open("{\"all\":true,\"req\":5,\"features\":[\"redial\",\"skip\",\"pipe\",\"batch\"]}");
    if (!ctl) co_return fail(std::move(ctl.error()));
    std::optional<transport::BiStream> shared;
    for (size_t file = 0; file < sizes.size(); ++file) {
      auto hf = co_await wire::read_frame(*ctl->recv);
      if (!hf || hf->type != FrameType::Hello) co_return fail("expected Hello");
      auto hello = *core::parse_hello(core::as_text(hf->payload));
      hellos.push_back(hello);
      const std::string rs = core::resume_state_to_json(core::ResumeState{std::nullopt});
      if (hello.lane) {
        (void)co_await write(*ctl, FrameType::ResumeState, rs);
        if (hello.manifest.chunk_count == 1) {
          if (!shared) {
            auto s = co_await rt::select_timeout(60s, listener->accept_bi());
            if (!s || !*s) co_return fail("no shared stream");
            shared = std::move(**s);
            std::array<uint8_t, 16> tag{};
            if (!(co_await rt::read_exact(*shared->recv, tag))) co_return fail("no tag");
            lane_tag = to_hex(tag);
          }
          auto h = co_await rt::select_timeout(
              60s, wire::read_chunk_header(*shared->recv, false, static_cast<uint64_t>(hello.manifest.chunk_size), std::nullopt));
          if (!h || !*h) co_return fail("no frame");
          std::vector<uint8_t> payload((*h)->length);
          if (!(co_await rt::read_exact(*shared->recv, payload))) co_return fail("short frame");
          if (crypto::chunk_hash(payload) != (*h)->hash) co_return fail("frame value");
          lane_indices.push_back((*h)->index);
          got_files[file] = payload;
        }
      } else {
        auto got = co_await take_on_own_lanes(listener, *ctl, hello);
        if (!got) co_return fail(std::move(got.error()));
        for (auto& [i, c] : (*got)->chunks) got_files[file].insert(got_files[file].end(), c.begin(), c.end());
      }
      core::Done d;
      d.ok = true;
      d.root_hash = hello.manifest.root_hash;
      (void)co_await write(*ctl, FrameType::Done, core::done_to_json(d));
    }
    co_return co_await os.close(*ctl);
  }(listener));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(hellos.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hellos[i].lane, sizes[i] <= 1'048'576);
    if (hellos[i].lane) EXPECT_EQ(hellos[i].file_nonce, lane_tag) << "one tag for the selection's shared stream";
    EXPECT_EQ(got_files[i], contents[i]);
  }
  EXPECT_EQ(lane_indices, (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(progress->finished_count(), sizes.size());
}

// Which stuck chunk is written again, and on which link.
TEST(Rescue, PicksTheOldestOverdueChunkAndTheFastestFreeLink) {
  using Clock = std::chrono::steady_clock;
  struct Link {
    double rate;
    int64_t in_flight;
    bool rescuing;
  };
  struct Stuck {
    uint64_t chunk;
    size_t holder;
    double age_s;
  };
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::vector<Stuck> stuck;
    std::optional<std::pair<uint64_t, size_t>> pick;  // chunk, target
    bool over = false;
  };
  const double MB = 1e6;
  const std::vector<Case> cases = {
      {"unknown holder rate: overdue after 3 s, fastest link", {{0, 0, false}, {0, 1, false}, {5 * MB, 0, false}, {2 * MB, 0, false}},
       {{7, 1, 4}}, std::pair<uint64_t, size_t>{7, 2}, false},
      {"not yet overdue", {{0, 0, false}, {0, 1, false}, {5 * MB, 0, false}}, {{7, 1, 2}}, std::nullopt},
      {"slow holder with a long deadline", {{MB, 0, false}, {10'000, 2, false}}, {{3, 1, 20}}, std::nullopt},
      {"slow holder past its deadline, over its limit", {{MB, 0, false}, {10'000, 2, false}}, {{3, 1, 27}},
       std::pair<uint64_t, size_t>{3, 0}, true},
      {"the only other link is rescuing already", {{0, 0, true}, {0, 1, false}}, {{1, 1, 5}}, std::nullopt},
      {"a link of unknown rate that is not link 0 is no target", {{0, 1, false}, {0, 0, false}}, {{1, 0, 5}}, std::nullopt},
      {"the oldest of two overdue chunks", {{MB, 0, false}, {0, 2, false}, {0, 0, false}}, {{4, 1, 5}, {9, 1, 8}},
       std::pair<uint64_t, size_t>{9, 0}, true},
      {"equal rates: the first link", {{0, 1, false}, {3 * MB, 0, false}, {3 * MB, 0, false}}, {{2, 0, 4}},
       std::pair<uint64_t, size_t>{2, 1}, false},
  };
  auto [tx, rx] = rt::channel<LaneEnd>(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaneContext ctx(tx);
    ctx.manifest.chunk_size = kChunk;
    ctx.stats = std::make_shared<SubflowStats>();
    for (size_t l = 0; l < c.links.size(); ++l) {
      auto& row = SubflowStats::row(*ctx.stats->lock(), l);
      row.rate = c.links[l].rate;
      row.in_flight = c.links[l].in_flight;
      row.rescuing = c.links[l].rescuing;
    }
    const auto now = Clock::now();
    for (auto& s : c.stuck)
      (*ctx.in_flight->lock())[s.chunk] = InFlightChunk{now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.age_s)), s.holder, false};
    auto pick = pick_rescue(ctx, now);
    ASSERT_EQ(pick.has_value(), c.pick.has_value());
    if (!pick) continue;
    EXPECT_EQ(pick->chunk, c.pick->first);
    EXPECT_EQ(pick->target, c.pick->second);
    EXPECT_EQ(pick->holder_over_limit, c.over);
    auto flight = ctx.in_flight->lock();
    EXPECT_TRUE((*flight)[pick->chunk].resent);
    EXPECT_EQ((*flight)[pick->chunk].sent_at, now);
    EXPECT_TRUE((*ctx.stats->lock())[pick->target].rescuing);
  }
}

// A rescue that is aborted mid-write, as the file's lanes are at its end, must not leave its
// target marked: else that link is never picked for a rescue again in this session.
TEST(Rescue, AnAbortedRescueLeavesItsTargetFreeForTheNext) {
  using Clock = std::chrono::steady_clock;
  constexpr int64_t kBig = 1 << 20;  // larger than the in-memory pipe: the write must wait for the reader
  rt::Runtime rt(4, 4);
  testsupport::TempDir dir;
  auto bytes = testsupport::pattern_bytes(2 * kBig, 5);
  core::FileManifest m;
  m.name = "big.bin";
  m.size = 2 * kBig;
  m.chunk_size = kBig;
  m.chunk_count = 2;
  auto src = core::open_file_shared(testsupport::write_bytes(dir / "big.bin", bytes), m);
  ASSERT_TRUE(src.has_value());
  auto [dialler, listener] = testsupport::memory_conn_pair();
  auto [tx, rx] = rt::channel<LaneEnd>(4);
  auto ctx = std::make_shared<LaneContext>(tx);
  ctx->conn = dialler;
  ctx->tag = std::array<uint8_t, 16>{1, 2, 3};
  ctx->source = std::make_shared<core::ChunkSource>(std::move(*src));
  ctx->manifest = m;
  ctx->progress = transfer::TransferProgress::create();
  ctx->stats = std::make_shared<SubflowStats>();
  SubflowStats::row(*ctx->stats->lock(), 1).in_flight = 1;
  (*ctx->in_flight->lock())[0] = InFlightChunk{Clock::now() - 5s, 1, false};
  auto pick = pick_rescue(*ctx, Clock::now());
  ASSERT_TRUE(pick.has_value());
  ASSERT_EQ(pick->target, 0u);

  std::array<uint8_t, 16> tag{};
  auto seen = rt.block_on([&]() -> rt::Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto rescue = rt::spawn(ex, rescue_chunk(ex, ctx, *pick));
    auto s = co_await listener->accept_bi();
    if (!s) co_return false;
    // The tag is in: the rescue is writing, and waits for room in the pipe.
    bool got = static_cast<bool>(co_await rt::read_exact(*s->recv, tag));
    rescue.abort();
    (void)co_await rescue.join();
    co_return got;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(tag, *ctx->tag);
  EXPECT_FALSE((*ctx->stats->lock())[0].rescuing);
  (*ctx->in_flight->lock())[0].sent_at = Clock::now() - 5s;
  auto again = pick_rescue(*ctx, Clock::now());
  ASSERT_TRUE(again.has_value()) << "link 0 is still marked as rescuing";
  EXPECT_EQ(again->target, 0u);
  dialler->close(0, "done");
}

TEST_F(MultilaneOverTlsLanes, DeliversAndSurvivesAKilledLane) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "lane killed after 5 frames" : "plain");
    if (kill) cut_lanes_after_five_frames(true);
    testsupport::DiagCapture diag;
    auto p = pair();
    ASSERT_TRUE(p.dialler && p.listener);
    auto r = run_file_on(runtime_, p.dialler, p.listener, 12 * kChunk + 77, Plan{});
    cut_lanes_after_five_frames(false);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
    EXPECT_TRUE(r.got->bad.empty());
    EXPECT_EQ(assembled(r), r.source);
    int redials = 0;
    for (auto& l : diag.lines()) redials += l.find("re-dialing a replacement") != std::string::npos;
    EXPECT_EQ(redials, kill ? 1 : 0);
    p.dialler->close(0, "done");
  }
}

// The connection under test, with the lane dials it was asked to make in advance written down.
class PrewarmLog final : public testsupport::ForwardingConn {
 public:
  explicit PrewarmLog(transport::SharedPeerConn inner) : ForwardingConn(std::move(inner)) {}
  void prewarm_lanes(size_t n) override {
    most = std::max(most.load(), n);
    inner_->prewarm_lanes(n);
  }
  rt::Task<Result<transport::IndexedBiStream>> open_bi_indexed() override { return inner_->open_bi_indexed(); }
  rt::Task<Result<transport::IndexedBiStream>> open_bi_on(size_t slot) override { return inner_->open_bi_on(slot); }

  std::atomic<size_t> most{0};  // the largest pool asked for
};

// Lanes dialled in advance are no more than the file has chunks to send: a file that changed in
// one chunk costs one TLS lane, not one per stream; a whole file still goes over every stream.
TEST_F(MultilaneOverTlsLanes, DialsAheadNoMoreLanesThanChunksToSend) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> bitmap;  // of 8 chunks
    int lanes;  // at most
    size_t to_send;
  };
  for (const Case& c : {Case{"one chunk missing", std::vector<uint8_t>{0xFB}, 1, 1}, Case{"whole file", std::nullopt, 3, 8}}) {
    SCOPED_TRACE(c.what);
    auto p = pair();
    ASSERT_TRUE(p.dialler && p.listener);
    auto logged = std::make_shared<PrewarmLog>(p.dialler);
    Plan plan;
    plan.bitmap = c.bitmap;
    auto r = run_file_on(runtime_, logged, p.listener, 8 * kChunk, plan);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
    EXPECT_TRUE(r.got->bad.empty());
    EXPECT_LE(r.got->streams, c.lanes) << "data streams opened";
    EXPECT_LE(logged->most.load(), c.to_send) << "more lanes dialled ahead than chunks to send";
    if (c.bitmap) {
      ASSERT_EQ(r.got->chunks.size(), 1u);
      ASSERT_EQ(r.got->chunks.begin()->first, 5u);
      EXPECT_TRUE(std::equal(r.got->chunks[5].begin(), r.got->chunks[5].end(), r.source.begin() + 5 * kChunk));
    } else {
      EXPECT_EQ(assembled(r), r.source);
    }
    p.dialler->close(0, "done");
  }
}

// FEC asked for on TLS-over-TCP lanes, which carry no datagrams: the file goes over lanes,
// with its chunk-value layer as without FEC.
TEST_F(MultilaneOverTlsLanes, FecAskedForFallsBackToLanes) {
  auto p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  Plan plan;
  plan.fec = true;
  plan.cv_layer = true;
  auto r = run_file_on(runtime_, p.dialler, p.listener, 6 * kChunk + 5, plan);
  EXPECT_FALSE(r.hello.fec);
  EXPECT_TRUE(r.hello.cv_layer);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_TRUE(r.got->bad.empty());
  EXPECT_EQ(assembled(r), r.source);
  p.dialler->close(0, "done");
}

}  // namespace
}  // namespace vorna::send

namespace vorna::send {
namespace {

// And over one QUIC connection on loopback.
class MultilaneOverQuic : public transport::quic_test::QuicLoopback {};

TEST_F(MultilaneOverQuic, DeliversAndSurvivesAKilledLane) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "lane killed after 5 frames" : "plain");
    auto p = connect();
    ASSERT_TRUE(p.client && p.server);
    transport::SharedPeerConn d = std::make_shared<transport::QuicPeerConn>(p.client, transport::PathResources{p.client_ep, nullptr, std::nullopt, nullptr});
    transport::SharedPeerConn l = std::make_shared<transport::QuicPeerConn>(p.server, transport::PathResources{p.server_ep, nullptr, std::nullopt, nullptr});
    if (kill) cut_lanes_after_five_frames(true);
    testsupport::DiagCapture diag;
    auto r = run_file_on(rt_, d, l, 12 * kChunk + 77, Plan{});
    cut_lanes_after_five_frames(false);
    EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
    EXPECT_TRUE(r.got->bad.empty());
    EXPECT_EQ(assembled(r), r.source);
    int redials = 0;
    for (auto& line : diag.lines()) redials += line.find("re-dialing a replacement") != std::string::npos;
    EXPECT_EQ(redials, kill ? 1 : 0);
    d->close(0, "done");
  }
}

// FEC asked for on QUIC without the file tag that would mark the datagrams: lanes.
TEST_F(MultilaneOverQuic, FecWithoutTheFileTagGoesOverLanes) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  transport::SharedPeerConn d = std::make_shared<transport::QuicPeerConn>(p.client, transport::PathResources{p.client_ep, nullptr, std::nullopt, nullptr});
  transport::SharedPeerConn l = std::make_shared<transport::QuicPeerConn>(p.server, transport::PathResources{p.server_ep, nullptr, std::nullopt, nullptr});
  Plan plan;
  plan.fec = true;
  auto r = run_file_on(rt_, d, l, 4 * kChunk + 3, plan, /*redial=*/false);
  EXPECT_FALSE(r.hello.fec);
  EXPECT_TRUE(r.hello.file_nonce.empty());
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  d->close(0, "done");
}

// And over bonded QUIC: subflow 0 (control) between 127.0.0.1 endpoints, the data subflows
// between endpoints on 127.0.0.2 and 127.0.0.1.
class MultilaneOverBondedQuic : public transport::quic_test::QuicLoopback {
 protected:
  std::shared_ptr<transport::QuicEndpoint> endpoint_at(const char* addr,
                                                      std::optional<transport::QuicServerConfig> server = std::nullopt) {
    transport::BondedInterface at{std::nullopt, std::nullopt, boost::asio::ip::make_address(addr)};
    auto s = transport::udp_socket_at(rt_.executor(), at);
    EXPECT_TRUE(s) << s.error().text;
    auto ep = transport::quic_endpoint_on(std::move(*s), std::move(server));
    EXPECT_TRUE(ep) << ep.error().text;
    return *ep;
  }
  // One subflow between fresh endpoints on addr.
  transport::quic_test::QuicPair subflow(const char* addr) {
    transport::quic_test::QuicPair p;
    p.server_ep = endpoint_at(addr, server_config());
    p.client_ep = endpoint_at(addr);
    return run_value(connect_task(std::move(p), client_config()));
  }
  static transport::PathResources client_path(const transport::quic_test::QuicPair& p) {
    return transport::PathResources{p.client_ep, p.client_ep->socket(), std::nullopt, nullptr};
  }
  static transport::PathResources server_path(const transport::quic_test::QuicPair& p) {
    return transport::PathResources{p.server_ep, p.server_ep->socket(), std::nullopt, nullptr};
  }
  struct Bond {
    std::vector<transport::quic_test::QuicPair> pairs;
    std::shared_ptr<transport::BondedPeerConn> dialler, listener;
  };
  Bond bond(const std::vector<const char*>& addrs) {
    Bond b;
    std::vector<std::shared_ptr<transport::QuicConnection>> cs, ss;
    std::vector<transport::PathResources> cp, sp;
    std::vector<std::string> labels;
    for (const char* a : addrs) {
      b.pairs.push_back(subflow(a));
      EXPECT_TRUE(b.pairs.back().client && b.pairs.back().server);
      cs.push_back(b.pairs.back().client);
      ss.push_back(b.pairs.back().server);
      cp.push_back(client_path(b.pairs.back()));
      sp.push_back(server_path(b.pairs.back()));
      labels.push_back(std::string("lo ") + a);
    }
    auto d = transport::bonded_quic_dialer(cs, std::move(cp), labels);
    auto l = transport::bonded_quic_listener(rt_.executor(), ss, std::move(sp));
    EXPECT_TRUE(d && l);
    if (d) b.dialler = *d;
    if (l) b.listener = *l;
    return b;
  }
  // Once the first chunk is in: the extra subflow joins the bond. Nothing is acknowledged before
  // the join, so no link has a rate yet and each holds one chunk at a time; the new link must
  // carry a chunk before the first acknowledgement.
  static FirstChunkHook join_on_first_chunk(Bond& b, transport::quic_test::QuicPair& extra) {
    return [&b, &extra]() -> rt::Task<void> {
      b.listener->admit_subflow(extra.server, server_path(extra), "");
      b.dialler->admit_subflow(extra.client, client_path(extra), "lo 127.0.0.1 (joined)");
      for (int i = 0; i < 6000; ++i) {  // a bound only a hang reaches
        auto links = b.dialler->link_stats();
        if (links.size() == 3 && links[2].bytes >= static_cast<uint64_t>(kChunk)) break;
        co_await rt::sleep_for(10ms);
      }
    };
  }
};

std::string hex_of(const core::Hash32& h) { return to_hex(h); }

// The injected drop of one lane: exactly one redial line, and the file that arrives has the
// root b3sum gives for the source.
TEST_F(MultilaneOverBondedQuic, KilledSubflowIsRedialedOnceAndTheFileArrivesIntact) {
  auto b = bond({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(b.dialler && b.listener);
  cut_lanes_after_five_frames(true);
  testsupport::DiagCapture diag;
  auto r = run_file_on(rt_, b.dialler, b.listener, 40 * kChunk + 123, Plan{});
  cut_lanes_after_five_frames(false);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_TRUE(r.got->bad.empty());
  testsupport::TempDir dir;
  auto out = testsupport::write_bytes(dir / "arrived.bin", assembled(r));
  EXPECT_EQ(testsupport::b3sum(out), hex_of(r.hello.manifest.root_hash));
  int redials = 0;
  for (auto& line : diag.lines()) redials += line.find("re-dialing a replacement") != std::string::npos;
  EXPECT_EQ(redials, 1);
  b.dialler->close(0, "done");
}

// A subflow that joins while the file is under way gets lanes of its own: the bytes counted
// for its link show the file's chunks going over it too.
TEST_F(MultilaneOverBondedQuic, SubflowAddedMidFileReStripes) {
  auto b = bond({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(b.dialler && b.listener);
  auto extra = subflow("127.0.0.1");
  ASSERT_TRUE(extra.client && extra.server);
  testsupport::DiagCapture diag;
  auto r = run_file_on(rt_, b.dialler, b.listener, 24 * kChunk, Plan{}, true, true, true, join_on_first_chunk(b, extra));
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_EQ(assembled(r), r.source);
  auto links = b.dialler->link_stats();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_GE(links[1].bytes, static_cast<uint64_t>(kChunk));
  EXPECT_GE(links[2].bytes, static_cast<uint64_t>(kChunk)) << "the joined link carried no chunk";
  EXPECT_GE(links[1].bytes + links[2].bytes, r.source.size());
  EXPECT_TRUE(diag.text().find("re-striped") != std::string::npos) << diag.text();
  b.dialler->close(0, "done");
}

// With VORNA_DEBUG_MC the bond's growth is written with the chunks left and the lanes alive,
// and at the file's end what each link carried.
TEST_F(MultilaneOverBondedQuic, DebugLinesShowTheBondGrowingAndWhatEachLinkCarried) {
  DebugMc debug;
  auto b = bond({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(b.dialler && b.listener);
  auto extra = subflow("127.0.0.1");
  ASSERT_TRUE(extra.client && extra.server);
  testsupport::DiagCapture diag;
  auto r = run_file_on(rt_, b.dialler, b.listener, 24 * kChunk, Plan{}, true, true, true, join_on_first_chunk(b, extra));
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  const std::string text = diag.text();
  EXPECT_NE(text.find("[mc-debug] file start: subflows=2 workers=6 chunks=24\n"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)\[mc-debug\] bond detected: subflows 2\xe2\x86\x923 remaining=(\d+) alive=6\n)")))
      << text;
  auto links = b.dialler->link_stats();
  ASSERT_EQ(links.size(), 3u);
  for (const auto& l : links) {
    char want[128];
    std::snprintf(want, sizeof want, "[mc-debug] link '%s': %.1f MiB sent\n", l.label.c_str(),
                  static_cast<double>(l.bytes) / 1048576.0);
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  }
  b.dialler->close(0, "done");
}

// The link rows outlive a file (a session keeps one set), and after a bond every data stream
// goes over the extra subflow. A file that ends with chunks still counted on that link, because
// the receiver's Done came without their Acks or it paused the file, must leave the link free:
// else the next file's lanes never take a chunk.
TEST_F(MultilaneOverBondedQuic, AFileEndingWithChunksUnacknowledgedLeavesItsLinkFreeForTheNext) {
  Plan done_unacked;
  done_unacked.ack_chunks = false;
  Plan paused;
  paused.pause_after = 2;
  struct Case {
    const char* name;
    size_t size;
    Plan plan;
    FileOutcome::Kind first;
  };
  const Case cases[] = {
      {"Done without Acks", kChunk / 2, done_unacked, FileOutcome::Kind::Delivered},
      {"paused mid-file", 12 * kChunk, paused, FileOutcome::Kind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<SubflowStats>();
    {
      auto b = bond({"127.0.0.1", "127.0.0.2"});
      ASSERT_TRUE(b.dialler && b.listener);
      auto first = run_file_on(rt_, b.dialler, b.listener, c.size, c.plan, true, true, true, {}, stats);
      EXPECT_EQ(first.outcome.kind, c.first) << first.outcome.failure;
      b.dialler->close(0, "done");
    }
    auto b = bond({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(b.dialler && b.listener);
    auto next = run_file_on(rt_, b.dialler, b.listener, 3 * kChunk + 5, Plan{}, true, true, true, {}, stats);
    EXPECT_EQ(next.outcome.kind, FileOutcome::Kind::Delivered) << next.outcome.failure;
    EXPECT_TRUE(assembled(next) == next.source) << "the next file did not arrive intact";
    EXPECT_GE(b.dialler->link_stats()[1].bytes, next.source.size());
    auto rows = stats->lock();
    for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].in_flight, 0) << "link " << i;
    b.dialler->close(0, "done");
  }
}

}  // namespace
}  // namespace vorna::send
