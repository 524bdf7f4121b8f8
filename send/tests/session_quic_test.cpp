// The send session over a QUIC connection on loopback, facing a receiver that floods its
// control stream and leaves.
#include <gtest/gtest.h>

#include "quic_support.hpp"
#include "session_support.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::send {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;

class SendSessionQuic : public transport::quic_test::QuicLoopback {};

struct Ended {
  Result<void> outcome = fail("the session was not joined");
  bool flood_delivered = false;
};

// The receiver's frames are all in the sender's hands before it closes the connection, and
// the sender's loop is busy with a selection meanwhile: once the connection has closed, none
// of them is answered or acted on, and the session ends as a normal end.
TEST_F(SendSessionQuic, ReceiverThatLeftGetsNothingMore) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  auto sender = std::make_shared<transport::QuicPeerConn>(p.client, transport::PathResources{});
  auto receiver = std::make_shared<transport::QuicPeerConn>(p.server, transport::PathResources{});
  auto catalog = catalog::catalog_new();
  for (int i = 0; i < 5000; ++i)
    catalog::catalog_add_pending(*catalog, "/nowhere/f" + std::to_string(i), "d/f" + std::to_string(i), 1000);
  auto progress = transfer::TransferProgress::create();
  SendSessionOptions opt;
  opt.confirm_sas = []() -> rt::Task<Result<void>> { co_return Result<void>{}; };
  // The selection lasts until the connection has closed.
  opt.on_select = [sender](ControlChannel&, const core::Select&, rt::Watch<uint8_t>&) -> rt::Task<Result<void>> {
    co_await sender->closed();
    co_return Result<void>{};
  };
  auto ended = run_value([](auto p, auto sender, auto receiver, auto catalog, auto progress,
                            SendSessionOptions opt) -> rt::Task<Ended> {
    Ended out;
    auto ex = co_await boost::asio::this_coro::executor;
    auto session = rt::spawn(ex, run_send_session(sender, catalog, progress, opt));
    auto ctl = co_await receiver->accept_bi();
    if (!ctl) co_return out;
    auto page0 = co_await wire::read_frame(*ctl->recv);
    if (!page0) co_return out;
    std::vector<uint8_t> flood;
    for (auto part : {test::repeated_frames(FrameType::Select, "{\"indices\":[0],\"req\":1}", 1),
                      test::repeated_frames(FrameType::Skip, "{\"index\":0}", 9),  // more than the loop's queue holds
                      test::repeated_frames(FrameType::PeerInfo, "{\"pubIp\":\"198.51.100.9\"}", 200'000),
                      test::repeated_frames(FrameType::SpeedTest, "{\"size\":1073741824,\"streams\":16}", 50'000),
                      test::repeated_frames(FrameType::CatalogMore, "{\"packed\":true}", 200'000)})
      flood.insert(flood.end(), part.begin(), part.end());
    auto wrote = co_await rt::write_all(*ctl->send, flood);
    if (!wrote) co_return out;
    // Everything written is acknowledged by the sender's side.
    out.flood_delivered = co_await test::until([&] { return p.server->stats().send_buffered == 0; });
    receiver->close(0, "gone");
    auto r = co_await session.join();
    if (r) out.outcome = std::move(*r);
    co_return out;
  }(p, sender, receiver, catalog, progress, opt), 300s);
  EXPECT_TRUE(ended.flood_delivered);
  EXPECT_TRUE(ended.outcome.has_value()) << (ended.outcome ? "" : ended.outcome.error().text);
  EXPECT_EQ(progress->speedtest_started.load(), 0u);
  EXPECT_EQ(progress->peer_ip(), std::nullopt);
}

}  // namespace
}  // namespace vorna::send
