// One file's receive over the real transports: loopback QUIC and TLS-over-TCP lanes, with the
// scripted sender spreading the chunks over several tagged data streams.
#include <gtest/gtest.h>

#include "lanes_support.hpp"
#include "quic_support.hpp"
#include "receive_file_support.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;

// Receives a file of 30 chunks over `streams` data streams and checks the answer and the bytes.
void receive_and_check(rt::Runtime& rt, transport::SharedPeerConn dialler, transport::SharedPeerConn listener) {
  testsupport::TempDir dir{"vorna-rfile-net"};
  test::SourceFile f(dir.path(), "net/file.bin", 30 * 65536 + 321, 65536);
  ReceiveFileInput in;
  in.sink = std::make_shared<FolderSink>(dir.path() / "dest");
  in.manifest = f.manifest;
  in.progress = transfer::TransferProgress::create();
  in.cv_mode = true;
  in.tuning.stall_limit = std::optional<std::chrono::seconds>{};
  test::Script script = [](test::SenderCtx& s) -> rt::Task<void> {
    (void)co_await s.send_missing(4);
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::Done) |
                                      test::type_bit(wire::FrameType::ProtoError));
  };
  auto r = test::receive_one(rt, dialler, listener, f, std::move(in), script);
  ASSERT_TRUE(r.result) << r.result.error().text;
  ASSERT_TRUE(*r.result);
  EXPECT_EQ(testsupport::b3sum(**r.result), core::hash_hex(f.manifest.root_hash));
  EXPECT_EQ(r.chunk_bytes, f.content.size());
  auto t = test::texts(r.frames);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "resume {\"haveBitmap\":null}");
  EXPECT_EQ(t.back(), "done ok");
  EXPECT_EQ(t.size(), 30u + 1 + 2);  // ResumeState, one Ack per chunk, Done
}

class ReceiveFileOverQuic : public transport::quic_test::QuicLoopback {};

TEST_F(ReceiveFileOverQuic, OneFileOverLoopbackQuic) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  transport::SharedPeerConn d = std::make_shared<transport::QuicPeerConn>(
      p.client, transport::PathResources{p.client_ep, nullptr, std::nullopt, nullptr});
  transport::SharedPeerConn l = std::make_shared<transport::QuicPeerConn>(
      p.server, transport::PathResources{p.server_ep, nullptr, std::nullopt, nullptr});
  receive_and_check(rt_, d, l);
  d->close(0, "done");
}

class ReceiveFileOverTlsLanes : public transport::lanetest::LanePeers {};

TEST_F(ReceiveFileOverTlsLanes, OneFileOverLoopbackLanes) {
  auto p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  receive_and_check(runtime_, p.dialler, p.listener);
  p.dialler->close(0, "done");
}

}  // namespace
}  // namespace vorna::recv
