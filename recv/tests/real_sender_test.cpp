// The stream router and the tagged readers against the real sender of one file: its Hello
// comes through the buffered control reader, its lanes through the router, and every chunk is
// checked, written, recorded and acknowledged by the readers before the file is answered.
#include <gtest/gtest.h>

#include "lanes_support.hpp"
#include "stream_feed.hpp"
#include "vorna/core/control.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/wire/frame_reader.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/tagged.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/multilane.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;

// Filled field by field by the coroutine in receive_from_real_sender. An early co_return leaves
// the later fields at their defaults, so written stays empty and the comparison with source fails
// in expect_delivered.
struct Received {
  send::FileOutcome outcome;
  std::vector<uint8_t> source, written;
  core::Hello hello;
  std::optional<core::ProtoError> failure;
  int64_t acks = 0;
  size_t peak_readers = 0;
  std::string error;
};

// The writer of the receiver's control frames: the tagged readers' Acks and the test's own
// frames share it under the control lock.
class PeerSendWriter final : public rt::AsyncWrite {
 public:
  // Both references are kept, so the send half and the counter must outlive this writer.
  explicit PeerSendWriter(transport::PeerSend& s, std::atomic<int64_t>& acks) : s_(s), acks_(acks) {}
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    // The first byte of the buffer is read as the frame type, so the count relies on an Ack
    // starting a write call of its own. It is raised before the write is tried, so it counts
    // attempts.
    if (!buf.empty() && buf[0] == uint8_t(FrameType::Ack)) acks_.fetch_add(1);
    return s_.write_some(buf);
  }
  rt::Task<Result<void>> flush() override { return s_.flush(); }
  rt::Task<Result<void>> shutdown() override { return s_.shutdown(); }

 private:
  transport::PeerSend& s_;
  std::atomic<int64_t>& acks_;
};

// Runs both ends in one coroutine: the real sender is spawned as a task, while the receiver's
// steps are played in order by hand: Hello, ResumeState, claim of the tagged streams, Done. The
// same manifest m serves both sides, so it has to describe the source bytes exactly.
Received receive_from_real_sender(rt::Runtime& rt, transport::SharedPeerConn dialler, transport::SharedPeerConn listener,
                                  size_t size, int64_t chunk, uint64_t streams) {
  Received out;
  testsupport::TempDir src_dir, dst_dir;
  out.source = testsupport::pattern_bytes(size, 5);
  auto path = testsupport::write_bytes(src_dir.path() / "file.bin", out.source);
  core::FileManifest m;
  m.name = "file.bin";
  m.size = int64_t(size);
  m.chunk_size = chunk;
  m.chunk_count = int64_t(core::chunk_count_of(size, uint64_t(chunk)));
  m.root_hash = crypto::blake3(out.source);
  auto src = core::open_file_shared(path, m);
  EXPECT_TRUE(src);
  std::atomic<int64_t> acks{0};

  // Everything is captured by reference. That holds because block_on returns only when the
  // coroutine has ended, and the closure itself lives until the end of this full expression.
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The sender.
    auto ctl_near = co_await dialler->open_bi();
    if (!ctl_near) co_return;
    auto [ev_tx, ev_rx] = rt::channel<send::ControlEvent>(8);
    // The reader gets its stream and channel as parameters, which are kept in the coroutine frame.
    // Captures would live in the closure, which is gone after this statement while the task still
    // runs.
    auto sender_reader = rt::spawn(ex, [](std::unique_ptr<transport::PeerRecv> r, rt::Sender<send::ControlEvent> tx) -> rt::Task<void> {
      for (;;) {
        send::ControlEvent ev;
        ev.frame = co_await wire::read_frame(*r);
        // Worked out before the event is moved away. A failed read is still sent on, and only then
        // does the loop end, so the sender's side learns that the control stream is over.
        bool end = !ev.frame;
        if (!co_await tx.send(std::move(ev)) || end) co_return;
      }
    }(std::move(ctl_near->recv), ev_tx));
    send::ControlChannel ch(*ctl_near->send, ev_rx, std::string(32, 'a'));
    send::MultilaneInput in;
    in.conn = dialler;
    in.index = 0;
    in.file = catalog::ServedFile{m, std::make_shared<core::ChunkSource>(std::move(*src)), nullptr};
    in.stream_setting = streams;
    in.redial = true;  // tagged streams
    in.cv = true;
    in.progress = transfer::TransferProgress::create();
    // Has to run beside the code below, because the transfer only moves on with the ResumeState,
    // Acks and Done that the receiver sends.
    auto sender = rt::spawn(ex, send::send_file_multilane(ch, std::move(in)));

    // The receiver: the control stream first, then the router for every later stream.
    auto ctl = co_await listener->accept_bi();
    if (!ctl) co_return;
    auto handle = co_await spawn_stream_router(listener);
    wire::BufferedFrameReader frames(*ctl->recv);
    auto hf = co_await frames.read_frame_buffered();
    if (!hf || hf->type != FrameType::Hello) {
      out.error = "no Hello";
      co_return;
    }
    out.hello = *core::parse_hello(core::as_text(hf->payload));
    // This nonce is the tag that ties the lane streams to the file: the router is asked for it in
    // claim and told to let go of it in release.
    auto tag = core::parse_file_nonce(out.hello.file_nonce);
    if (!tag) {
      out.error = "no nonce";
      co_return;
    }
    PeerSendWriter writer(*ctl->send, acks);
    auto control = std::make_shared<ControlSend>(writer);
    auto partial = platform::FdFile::open_rw(dst_dir.path() / "file.bin.vorna");
    auto journal = catalog::open_resume_journal_at(dst_dir.path() / "file.bin", m);
    if (!partial || !journal) co_return;
    auto intake = make_file_intake(std::make_shared<platform::FdFile>(std::move(*partial)), m, out.hello.cv);
    TaggedReaderInputs ri;
    ri.intake = intake;
    ri.journal = *journal;
    ri.progress = transfer::TransferProgress::create();
    ri.control = control;
    // Taken before any reader starts. A signal raised between here and the wait below then still
    // counts as newer than seen and is not missed.
    const uint64_t seen = intake->signal.seen();
    {
      // The inner scope gives the lock back before the readers start, as they need it to send
      // their Acks.
      auto hold = co_await control->lock.lock();
      const std::string rs = core::resume_state_to_json(core::ResumeState{});
      (void)co_await wire::write_frame(control->stream, FrameType::ResumeState,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rs.data()), rs.size()));
    }
    // The claim comes after the ResumeState: streams that came first wait parked.
    auto readers = std::make_shared<TaggedReaders>(ex, ri, reader_cap_for(chunk));
    auto intake_run = rt::spawn(ex, readers->run(handle.router->claim(*tag)));
    (void)co_await rt::with_timeout(testsupport::kHangBound, intake->signal.wait_after(seen));
    // Done is sent only when there was no failure and the journal is complete. Otherwise the
    // sender gets no answer and its join below ends at the latest with the time limit.
    out.failure = co_await intake->failure.peek();
    if (!out.failure && catalog::journal_is_complete(**journal)) {
      out.written.resize(size);
      (void)intake->partial->read_at(0, out.written);
      // Both fields come from the bytes read back from the partial file, so the answer vouches for
      // what was stored and not for what was received.
      core::Done d;
      d.ok = crypto::blake3(out.written) == m.root_hash;
      d.root_hash = crypto::blake3(out.written);
      const std::string dj = core::done_to_json(d);
      auto hold = co_await control->lock.lock();
      (void)co_await wire::write_frame(control->stream, FrameType::Done,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(dj.data()), dj.size()));
    }
    auto r = co_await rt::with_timeout(testsupport::kHangBound, sender.join());
    if (r) out.outcome = std::move(*r);
    // Released before the join, since the readers' run is fed by this claim.
    handle.router->release(*tag);
    (void)co_await rt::with_timeout(testsupport::kHangBound, intake_run.join());
    // Read after the join, so that the peak covers the whole run of the readers.
    out.peak_readers = readers->peak_running();
    listener->close(0, "done");
    dialler->close(0, "done");
    sender_reader.abort();
  }());
  out.acks = acks.load();
  return out;
}

void expect_delivered(const Received& r, int64_t chunks) {
  EXPECT_EQ(r.error, "");
  // The streamed part is evaluated only when the comparison fails, which is when failure holds a
  // value, so the dereference does not touch an empty optional.
  EXPECT_EQ(r.failure, std::nullopt) << r.failure->code << ": " << r.failure->message;
  EXPECT_EQ(r.outcome.kind, send::FileOutcome::Kind::Delivered) << r.outcome.failure << r.outcome.message;
  EXPECT_EQ(r.written, r.source);
  EXPECT_FALSE(r.hello.file_nonce.empty());
  // One Ack per chunk received (a chunk sent twice is acknowledged twice).
  EXPECT_GE(r.acks, chunks);
  EXPECT_GE(r.peak_readers, 1u);
}

TEST(RealSender, OneFileOverTheMemoryConnection) {
  // Each size ends in a short last chunk: 3 * 65536 - 100 gives 3 chunks with 65436 bytes in the
  // last, 40 * 65536 + 1 gives 41 with 1 byte, and 200 * 4096 + 7 gives 201 with 7 bytes.
  struct Case {
    size_t size;
    int64_t chunk;
    uint64_t streams;
  } cases[] = {{3 * 65536 - 100, 65536, 1}, {40 * 65536 + 1, 65536, 4}, {200 * 4096 + 7, 4096, 8}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk));
    rt::Runtime rt(4, 4);
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto r = receive_from_real_sender(rt, dialler, listener, c.size, c.chunk, c.streams);
    expect_delivered(r, int64_t(core::chunk_count_of(c.size, uint64_t(c.chunk))));
  }
}

class RealSenderOverTlsLanes : public transport::lanetest::LanePeers {};

TEST_F(RealSenderOverTlsLanes, OneFileOverLoopbackLanes) {
  auto p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  // 30 full chunks and one of 123 bytes, hence the 31 expected below, written out rather than
  // computed.
  const size_t size = 30 * 65536 + 123;
  auto r = receive_from_real_sender(runtime_, p.dialler, p.listener, size, 65536, 4);
  expect_delivered(r, 31);
}

}  // namespace
}  // namespace vorna::recv
