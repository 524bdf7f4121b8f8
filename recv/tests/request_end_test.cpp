/*
 * Checks how the receiver reads a request number from a SelectEnd payload and how it waits for the
 * frame that ends its request. The sequence cases need no sender: frames go into a channel that is
 * then closed, and await_request_outcome runs to its verdict. The last test keeps the channel busy
 * from a spawned task, so the time limit has to end the wait. Failures are told apart by their
 * error text, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/recv/request_end.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;

// The payload is copied into the frame, so a view of a temporary string, such as the JSON that
// proto builds, need not outlive the call.
wire::ControlFrame frame(FrameType t, std::string_view payload) {
  return wire::ControlFrame{t, std::vector<uint8_t>(payload.begin(), payload.end())};
}
wire::ControlFrame end_of(std::string_view payload) { return frame(FrameType::SelectEnd, payload); }
wire::ControlFrame proto(std::string_view code, std::string_view msg) {
  return frame(FrameType::ProtoError, core::proto_error_to_json(core::proto_error(code, msg)));
}

TEST(SelectEndReq, Forms) {
  // An object may carry other keys and outer blanks, but req must occur once, in lower case, as an
  // unsigned number; an array must hold exactly one. 18446744073709551615 is 2^64 - 1, and one
  // more must give nothing rather than wrap to 0.
  struct Case {
    std::string payload;
    std::optional<uint64_t> want;
  } cases[] = {
      {"{\"req\":7}", 7},
      {" {\"other\":[1,{}],\"req\":18446744073709551615} ", 18446744073709551615u},
      {"[3]", 3},
      {"{\"req\":\"7\"}", std::nullopt},
      {"{\"req\":7,\"req\":7}", std::nullopt},
      {"{}", std::nullopt},
      {"{\"req\":-1}", std::nullopt},
      {"{\"req\":18446744073709551616}", std::nullopt},
      {"{\"req\":7}x", std::nullopt},
      {"[]", std::nullopt},
      {"[3,4]", std::nullopt},
      {"{\"Req\":7}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_select_end_req(std::vector<uint8_t>(c.payload.begin(), c.payload.end())), c.want) << c.payload;
  }
}

// The frames are queued, then the channel closes: the outcome depends only on their order.
TEST(AwaitRequestOutcome, FrameSequences) {
  const std::string gone = "connection lost: the sender went away before the request ended";
  struct Case {
    const char* what;
    std::vector<wire::ControlFrame> frames;
    std::optional<std::string> error;  // nothing: success
  } cases[] = {
      {"match", {end_of("{\"req\":4}")}, std::nullopt},
      {"earlier request first", {end_of("{\"req\":3}"), end_of("[4]")}, std::nullopt},
      {"paused passed over", {proto("paused", "paused by client"), end_of("{\"req\":4}")}, std::nullopt},
      {"other frames dropped",
       {frame(FrameType::PeerInfo, "{\"pubIp\":\"1.2.3.4\"}"), frame(FrameType::Hello, "junk"),
        end_of("{\"req\":\"4\"}"), end_of("{\"req\":4,\"req\":4}"), end_of("{\"req\":4}")},
       std::nullopt},
      {"closed before", {}, gone},
      {"only other numbers", {end_of("{\"req\":5}"), end_of("{\"req\":\"4\"}")}, gone},
      {"Paused in capitals ends", {proto("Paused", "x"), end_of("{\"req\":4}")}, "peer error: Paused x"},
      {"proto error ends", {proto("io_error", "disk full"), end_of("{\"req\":4}")}, "peer error: io_error disk full"},
      {"unreadable proto error ends", {frame(FrameType::ProtoError, "{"), end_of("{\"req\":4}")}, "peer error"},
  };
  rt::Runtime rt(2);
  for (auto& c : cases) {
    auto [tx, rx] = rt::channel<wire::ControlFrame>(16);
    // The longest row queues five frames and the channel holds 16, so try_send fits with nobody
    // reading yet.
    for (auto& f : c.frames) ASSERT_EQ(tx.try_send(std::move(f)), rt::TrySend::Sent);
    tx.close();
    // The wait is for number 4 in each row, so ends for 3 or 5 are passed over.
    auto r = rt.block_on(await_request_outcome(rx, 4));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text, *c.error) << c.what;
    }
  }
}

// A sender that keeps talking but never closes the request: the wait ends at its deadline
// even though a frame is always waiting, and nothing it passed over counts as the end. The
// talker stops by itself only after a bound a working wait never reaches; the channel then
// closes, which would give another verdict.
TEST(AwaitRequestOutcome, SteadyTrafficDoesNotExtendTheWait) {
  rt::Runtime rt(2);
  auto [tx, rx] = rt::channel<wire::ControlFrame>(4);
  std::atomic<bool> stop{false};
  auto chatter = [](rt::Sender<wire::ControlFrame> tx, std::atomic<bool>& stop) -> rt::Task<void> {
    const auto give_up = rt::Clock::now() + 20s;
    while (!stop && rt::Clock::now() < give_up) {
      if (!co_await tx.send(frame(FrameType::PeerInfo, "{\"pubIp\":\"1.2.3.4\"}"))) co_return;
      if (!co_await tx.send(end_of("{\"req\":9}"))) co_return;
    }
  };
  auto body = [&]() -> rt::Task<Result<void>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = chatter(std::move(tx), stop);
    auto spawned = rt::spawn(ex, std::move(task));
    // With 300ms against the talker's 20s, the channel is still open when the wait gives up.
    auto r = co_await await_request_outcome(rx, 4, 300ms);
    stop = true;
    // Dropping the receiver releases a send blocked on the full channel of four; the stop flag
    // alone is only looked at between rounds, and the join could hang.
    rx = {};
    co_await spawned.join();
    co_return r;
  };
  auto r = rt.block_on(body());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "connection lost: the sender did not close the request");
}

}  // namespace
}  // namespace vorna::recv
