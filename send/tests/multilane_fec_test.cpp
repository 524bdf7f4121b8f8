// The per-file send with FEC negotiated: over QUIC it announces the file for FEC and hands its
// chunks to the FEC sender, whose datagrams the real FEC receiver decodes, on its own and
// inside the receiver's per-file receive (which answers the Hello and sends Done itself).
#include <gtest/gtest.h>

#include "fec_support.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/send/multilane.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::send::fec_test {
namespace {

// Both tests send a whole number of 1 MiB chunks plus a short tail, so the last chunk is a partial
// one: 3 * kChunk + 4321 bytes make 4 chunks, the last of 4321 bytes, and 5 * kChunk + 999 make 6.
constexpr uint64_t kChunk = 1 << 20;

// The sender's half of a control stream: a reader task feeding the ControlChannel.
struct SenderControl {
  std::optional<rt::Receiver<ControlEvent>> events;
  rt::JoinHandle<void> reader;
  std::unique_ptr<ControlChannel> channel;
};

struct FecRun {
  core::Hello hello;
  FileOutcome outcome;
  // Starts as true so that a run that ends before the FEC receiver has returned fails the test's
  // check instead of passing by default.
  bool receiver_paused = true;
  std::optional<core::ProtoError> receiver_failure;
};

// Sends the file with FEC negotiated and zstd chosen; the receiving end answers the Hello with
// an empty ResumeState, runs the FEC receiver with the Hello's file tag and reports Done.
FecRun send_with_fec(rt::Runtime& rt, QuicPair p, const SourceFile& src, Destination& dst) {
  FecRun out;
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    transport::SharedPeerConn dialler =
        std::make_shared<transport::QuicPeerConn>(p.client, transport::PathResources{p.client_ep, nullptr, std::nullopt, nullptr});
    auto near = co_await dialler->open_bi();
    if (!near) {
      ADD_FAILURE() << near.error().text;
      co_return;
    }
    // read_control fills this bounded queue from the receiving half of the control stream, and the
    // ControlChannel takes from it while it writes on the sending half.
    auto [ev_tx, ev_rx] = rt::channel<ControlEvent>(64);
    auto reader = rt::spawn(ex, read_control(std::move(near->recv), std::move(ev_tx)));
    ControlChannel ch(*near->send, ev_rx, std::string(32, 'a'));
    MultilaneInput in;
    in.conn = dialler;
    in.index = 0;
    in.file = catalog::ServedFile{src.manifest, src.source, nullptr};
    in.stream_setting = 3;
    // A codec is asked for on purpose: the test then checks that the Hello names none once FEC is
    // taken.
    in.codec = core::kCodecZstd;
    // FEC depends on redial here: without it the Hello carries no file tag, and the file falls
    // back to lanes.
    in.redial = in.cv = in.skip = true;
    in.fec = true;
    in.progress = transfer::TransferProgress::create();
    // The sender has to be running before the accept below, because a QUIC stream becomes visible
    // to the peer only with its first bytes, here those of the Hello.
    auto sender = rt::spawn(ex, send_file_multilane(ch, std::move(in)));

    auto far = co_await p.server->accept_bi();
    if (!far) {
      ADD_FAILURE() << far.error().text;
      co_return;
    }
    auto hf = co_await wire::read_frame(*far->recv);
    if (!hf) co_return;
    out.hello = *core::parse_hello(core::as_text(hf->payload));
    // A ResumeState without a bitmap says that nothing is held yet, so the whole file is still to
    // come.
    const std::string rs = core::resume_state_to_json(core::ResumeState{});
    (void)co_await wire::write_frame(*far->send, wire::FrameType::ResumeState,
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rs.data()), rs.size()));
    // The tag travels as 32 hex digits and decodes to 16 bytes. The size check guards the copy
    // into rin.tag; when it or the fec flag fails, no receiver runs and no Done is written.
    auto tag = from_hex(out.hello.file_nonce);
    if (out.hello.fec && tag && tag->size() == 16) {
      // Shared with the FEC receiver, which writes on the same stream; its lock keeps frames of
      // the two writers from mixing.
      auto control = std::make_shared<recv::ControlSend>(*far->send);
      recv::FecReceiveInput rin;
      rin.manifest = src.manifest;
      rin.silence_timeout = std::chrono::seconds(60);
      rin.conn = p.server;
      rin.intake = dst.intake;
      rin.journal = dst.journal;
      rin.progress = transfer::TransferProgress::create();
      rin.control = control;
      std::copy(tag->begin(), tag->end(), rin.tag.begin());
      out.receiver_paused = co_await recv::fec_receive_file(std::move(rin));
      out.receiver_failure = co_await dst.intake->failure.peek();
      core::Done d;
      // The root reported in Done is computed from the chaining values of the chunks that arrived,
      // not copied from the manifest. The sender fails a file whose confirmed root differs, so a
      // Delivered outcome also vouches for the received content.
      auto cvs = dst.intake->arrival_cvs ? dst.intake->arrival_cvs->all() : std::nullopt;
      d.ok = cvs.has_value();
      if (cvs) d.root_hash = core::root_from_cvs(*cvs);
      const std::string dj = core::done_to_json(d);
      auto hold = co_await control->lock.lock();
      (void)co_await wire::write_frame(control->stream, wire::FrameType::Done,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(dj.data()), dj.size()));
    }
    // The outer value is empty on a timeout and the inner one when the task gave no result; in
    // either case the outcome keeps its default.
    auto r = co_await rt::select_timeout(std::chrono::seconds(120), sender.join());  // only a hang reaches it
    if (r && *r) out.outcome = std::move(**r);
    sender.abort();
    // Aborted before the join, which would otherwise wait for control frames that no longer come.
    reader.abort();
    (void)co_await reader.join();
  }());
  return out;
}

// The sender as above; the receiving end reads the Hello and hands the file, with the Hello's
// tag, cv and fec choices, to the per-file receive into a destination folder.
struct ReceivedRun {
  core::Hello hello;
  FileOutcome outcome;
  // Three results are told apart: an error, a value without a path (the file was skipped) and the
  // path of the saved file. It starts as the second, so a run that stops early fails the test.
  recv::ReceiveFileResult saved = std::optional<std::filesystem::path>{};
};

ReceivedRun send_into_receive_file(rt::Runtime& rt, QuicPair p, const SourceFile& src, const std::filesystem::path& dest) {
  ReceivedRun out;
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    transport::SharedPeerConn dialler =
        std::make_shared<transport::QuicPeerConn>(p.client, transport::PathResources{p.client_ep, nullptr, std::nullopt, nullptr});
    // The per-file receive takes a PeerConn, so the server side is wrapped here too, while
    // send_with_fec hands the FEC receiver the bare QUIC connection.
    transport::SharedPeerConn listener =
        std::make_shared<transport::QuicPeerConn>(p.server, transport::PathResources{p.server_ep, nullptr, std::nullopt, nullptr});
    auto near = co_await dialler->open_bi();
    if (!near) co_return;
    auto [ev_tx, ev_rx] = rt::channel<ControlEvent>(64);
    auto reader = rt::spawn(ex, read_control(std::move(near->recv), std::move(ev_tx)));
    ControlChannel ch(*near->send, ev_rx, std::string(32, 'a'));
    MultilaneInput in;
    in.conn = dialler;
    in.file = catalog::ServedFile{src.manifest, src.source, nullptr};
    in.stream_setting = 3;
    in.redial = in.cv = in.skip = true;
    in.fec = true;
    in.progress = transfer::TransferProgress::create();
    auto sender = rt::spawn(ex, send_file_multilane(ch, std::move(in)));

    auto far = co_await listener->accept_bi();
    if (!far) co_return;
    auto hf = co_await wire::read_frame(*far->recv);
    if (!hf) co_return;
    out.hello = *core::parse_hello(core::as_text(hf->payload));
    recv::ReceiveFileInput rin;
    rin.conn = listener;
    rin.control = std::make_shared<recv::ControlSend>(*far->send);
    rin.sink = std::make_shared<recv::FolderSink>(dest);
    // The manifest, tag and modes come from the parsed Hello, so the receiver works only from what
    // the sender announced.
    rin.manifest = out.hello.manifest;
    rin.progress = transfer::TransferProgress::create();
    rin.file_nonce = core::parse_file_nonce(out.hello.file_nonce);
    rin.cv_mode = out.hello.cv;
    rin.fec_mode = out.hello.fec;
    rin.skip_index = 0;
    rin.tuning.stall_limit = std::optional<std::chrono::seconds>{};
    out.saved = co_await recv::receive_file(std::move(rin));
    auto r = co_await rt::select_timeout(std::chrono::seconds(120), sender.join());  // only a hang reaches it
    if (r && *r) out.outcome = std::move(**r);
    sender.abort();
    reader.abort();
    (void)co_await reader.join();
  }());
  return out;
}

class MultilaneFec : public transport::quic_test::QuicLoopback {};

TEST_F(MultilaneFec, ReceiversPerFileReceiveTakesTheFecFile) {
  testsupport::TempDir dir("vorna-mlfec-rf");
  const auto src = make_source(dir / "f.bin", 3 * kChunk + 4321, kChunk, 9);
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  auto r = send_into_receive_file(rt_, p, src, dir / "dest");
  EXPECT_TRUE(r.hello.fec);
  ASSERT_TRUE(r.saved) << r.saved.error().text;
  ASSERT_TRUE(*r.saved) << "the receiver skipped the file";
  // The checks before this one make both dereferences valid: first that there is no error, then
  // that there is a path.
  EXPECT_EQ(testsupport::b3sum(**r.saved), src.b3);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  p.client->close(0, "done");
}

TEST_F(MultilaneFec, QuicConnectionCarriesTheFileAsFecDatagrams) {
  testsupport::TempDir dir("vorna-mlfec");
  const auto src = make_source(dir / "f.bin", 5 * kChunk + 999, kChunk, 7);
  auto dst = make_destination(dir / "out.bin", src.manifest);
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  auto r = send_with_fec(rt_, p, src, dst);
  EXPECT_TRUE(r.hello.fec);
  EXPECT_EQ(r.hello.file_nonce.size(), 32u);
  EXPECT_EQ(r.hello.codec, "") << "FEC symbols carry the chunks as they are";
  EXPECT_FALSE(r.hello.cv_layer);
  EXPECT_EQ(r.outcome.kind, FileOutcome::Kind::Delivered) << r.outcome.failure;
  EXPECT_FALSE(r.receiver_paused);
  EXPECT_FALSE(r.receiver_failure) << r.receiver_failure->message;
  // Done covered the chunks as they arrived; this hashes the written file, so a chunk stored at a
  // wrong offset would show only here.
  EXPECT_EQ(testsupport::b3sum(dst.path), src.b3);
  p.client->close(0, "done");
}

}  // namespace
}  // namespace vorna::send::fec_test
