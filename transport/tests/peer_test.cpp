// The peer-connection interface: side rules and their texts, the defaults an implementation
// inherits, interface labels, and CountingSend over real in-memory pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/transport/counting_send.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/peer_stream.hpp"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// ASSERT_* cannot be used inside coroutines (it returns); this records the failure and co_returns.
#define CO_REQUIRE(cond)                      \
  if (!(cond)) {                              \
    ADD_FAILURE() << "required: " #cond;      \
    co_return;                                \
  }

// Replaces the network with two-ended in-memory pipes: what is written to one end is read at the
// other. PipeConn sends the far end of each new pipe through a channel to the accepting side, so
// one open and one accept make a stream pair. Coroutine tests run inside block_on of their own
// Runtime, and a failed CO_REQUIRE ends just the coroutine it stands in. A pipe's capacity limits
// what can be written before somebody reads, and the counting tests choose it to force short or
// complete writes.
std::pair<std::shared_ptr<rt::AsyncStream>, std::shared_ptr<rt::AsyncStream>> pipe_pair(size_t capacity) {
  auto [a, b] = rt::duplex_pipe(capacity);
  return {std::make_shared<rt::PipeStream>(std::move(a)), std::make_shared<rt::PipeStream>(std::move(b))};
}

// A read error ends the loop just like a clean end and returns what had arrived, so callers notice
// a broken stream by comparing the bytes. It waits until the writer finishes.
rt::Task<Bytes> read_to_end(rt::AsyncRead& r) {
  Bytes out;
  uint8_t buf[256];
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// ---------------------------------------------------------------- side rules

TEST(PeerSideRules, EveryOperationOnEverySideAndStyle) {
  struct Case {
    StreamOp op;
    ConnSide side;
    SideTextStyle style;
    const char* refusal;  // nullptr: allowed
  };
  const auto D = ConnSide::Dialling, L = ConnSide::Listening;
  const auto H = SideTextStyle::Lanes, Q = SideTextStyle::Bonded;
  // OpenBiIndexed is refused with the text of open_bi in both styles, while OpenBiOn has its own
  // name. A refusal depends on operation and side; the style changes nothing but the wording.
  const std::vector<Case> cases = {
      {StreamOp::OpenBi, D, H, nullptr},
      {StreamOp::OpenBi, L, H, "https: open_bi is not supported on the listener (receiver) side"},
      {StreamOp::OpenBiIndexed, L, H, "https: open_bi is not supported on the listener (receiver) side"},
      {StreamOp::OpenBiOn, L, H, "https: open_bi_on is not supported on the listener (receiver) side"},
      {StreamOp::OpenUni, L, H, "https: open_uni is not supported on the listener (receiver) side"},
      {StreamOp::AcceptBi, D, H, "https: accept_bi is not supported on the dialer (sender) side"},
      {StreamOp::AcceptUni, D, H, "https: accept_uni is not supported on the dialer (sender) side"},
      {StreamOp::AcceptBi, L, H, nullptr},
      {StreamOp::AcceptUni, L, Q, nullptr},
      {StreamOp::OpenBiOn, D, Q, nullptr},
      {StreamOp::OpenUni, D, Q, nullptr},
      {StreamOp::AcceptBi, D, Q, "accept_bi on a dialer BondedQuicConn"},
      {StreamOp::AcceptUni, D, Q, "accept_uni on a dialer BondedQuicConn"},
      {StreamOp::OpenUni, L, Q, "open_uni on a listener BondedQuicConn"},
      {StreamOp::OpenBiIndexed, L, Q, "open_bi on a listener BondedQuicConn"},
      {StreamOp::OpenBiOn, L, Q, "open_bi_on on a listener BondedQuicConn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(stream_op_name(c.op)) + (c.side == D ? " dialling" : " listening"));
    auto r = check_side(c.op, c.side, c.style);
    if (!c.refusal) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.refusal);
      // The kind is the same for both styles, so callers can tell a wrong-side call without
      // reading the text.
      EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
    }
  }
}

// ---------------------------------------------------------------- defaults

// The smallest connection: each open_bi is an in-memory pipe whose far end the other side's
// accept_bi receives. It overrides nothing optional.
class PipeConn final : public PeerConn {
 public:
  // Each constructor fills one channel end and leaves the other default-constructed, so an object
  // plays a single side: built from a sender it opens, built from a receiver it accepts.
  explicit PipeConn(rt::Sender<BiStream> out) : out_(std::move(out)) {}
  explicit PipeConn(rt::Receiver<BiStream> in) : in_(std::move(in)) {}

  rt::Task<Result<BiStream>> open_bi() override {
    // Counted before anything can fail, so the test sees each call that a default method passes on
    // to open_bi.
    ++opened;
    auto [near, far] = pipe_pair(1024);
    // The far end is handed over before the near one is returned, so the accepting side receives
    // streams in the order they were opened.
    if (!co_await out_.send(split_stream(far))) co_return fail("peer gone");
    co_return split_stream(near);
  }
  rt::Task<Result<BiStream>> accept_bi() override {
    auto s = co_await in_.recv();
    if (!s) co_return fail("closed");
    co_return std::move(*s);
  }
  rt::Task<Result<std::unique_ptr<PeerSend>>> open_uni() override { co_return fail("no uni"); }
  rt::Task<Result<std::unique_ptr<PeerRecv>>> accept_uni() override { co_return fail("no uni"); }
  rt::Task<void> closed() override { co_return; }
  void close(uint32_t, std::string_view) override {}
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<uint8_t, kSasKeyingMaterialSize>> sas_keying_material() const override {
    return fail(std::string(kExportKeyingMaterialFailed));
  }
  std::optional<uint16_t> kx_group() const override { return std::nullopt; }

  int opened = 0;

 private:
  rt::Sender<BiStream> out_;
  rt::Receiver<BiStream> in_;
};

TEST(PeerConnDefaults, OneLinkNoStatsNoQuicAndSlotZero) {
  rt::Runtime rt(2, 2);
  // Room for both streams the test opens before it accepts the first.
  auto [tx, rx] = rt::channel<BiStream>(4);
  auto dialler = std::make_shared<PipeConn>(std::move(tx));
  auto listener = std::make_shared<PipeConn>(std::move(rx));
  // Calls go through the interface to reach the inherited defaults; the concrete pointers stay for
  // reading opened.
  SharedPeerConn d = dialler, l = listener;

  EXPECT_TRUE(d->link_stats().empty());
  EXPECT_EQ(d->lane_count(), 1u);
  EXPECT_EQ(d->quic_connection(), nullptr);
  d->prewarm_lanes(5);
  EXPECT_EQ(dialler->opened, 0) << "prewarm_lanes must open nothing by default";

  rt.block_on([&]() -> rt::Task<void> {
    auto a = co_await d->open_bi_indexed();
    CO_REQUIRE(a.has_value());
    EXPECT_EQ(a->slot, 0u);
    // Slot 7 lies beyond the single lane reported above, yet it is not refused.
    auto b = co_await d->open_bi_on(7);
    CO_REQUIRE(b.has_value());
    EXPECT_EQ(b->slot, 0u) << "the default ignores the slot and reports 0";
    EXPECT_EQ(dialler->opened, 2) << "both went through open_bi";

    // Both are ordinary streams that reach the listening side, in order.
    for (auto* s : {&*a, &*b}) {
      const Bytes msg = byte_vector_of(s == &*a ? "first" : "second");
      // Nobody reads yet; the few bytes fit in the pipe's 1024, so the write completes without a
      // reader.
      auto w = co_await rt::write_all(*s->send, msg);
      CO_REQUIRE(w.has_value());
      // Without the finish, read_to_end below would wait for more bytes.
      CO_REQUIRE((co_await s->send->finish()).has_value());
      auto got = co_await l->accept_bi();
      CO_REQUIRE(got.has_value());
      EXPECT_EQ(co_await read_to_end(*got->recv), msg);
    }
  }());
}

// ---------------------------------------------------------------- interface labels

TEST(BondedInterfaceLabel, NameElseAddressText) {
  namespace ip = boost::asio::ip;
  // An empty name counts as no name, so the last row falls back to the address.
  struct Case {
    std::optional<std::string> name;
    const char* address;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"eth1", "192.0.2.7", "eth1"},
      {std::nullopt, "192.0.2.7", "192.0.2.7"},
      {std::nullopt, "2001:db8::5", "2001:db8::5"},
      {"", "2001:db8::5", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    // The index 3 is filler: no expected label contains it.
    BondedInterface i{c.name, 3, ip::make_address(c.address)};
    EXPECT_EQ(i.label(), c.label);
  }
}

// ---------------------------------------------------------------- CountingSend and halves

TEST(PeerSendVectored, WritesOnlyTheFirstNonEmptyBuffer) {
  rt::Runtime rt(1, 1);
  rt.block_on([&]() -> rt::Task<void> {
    auto [near, far] = pipe_pair(64);
    StreamSend send(near);
    const Bytes empty, one = byte_vector_of("abc"), two = byte_vector_of("defg");
    const std::vector<std::span<const uint8_t>> bufs = {empty, one, two};
    // The empty span is skipped, "abc" is taken and the call stops there, giving 3 and not 7. A
    // caller has to offer "defg" again.
    auto n = co_await send.write_vectored(bufs);
    CO_REQUIRE(n.has_value());
    EXPECT_EQ(*n, 3u);
    const std::vector<std::span<const uint8_t>> none = {empty, empty};
    // With nothing to write the result is 0 and a success, so 0 from a vectored write is not an
    // error.
    auto z = co_await send.write_vectored(none);
    CO_REQUIRE(z.has_value());
    EXPECT_EQ(*z, 0u);
    EXPECT_FALSE(PeerSend::is_write_vectored());
    (void)co_await send.finish();
    // Reading the far end to its end shows that no byte of "defg" slipped through.
    EXPECT_EQ(co_await read_to_end(*far), one);
  }());
}

TEST(CountingSendCounts, AcceptedBytesOnlyAcrossWrites) {
  rt::Runtime rt(2, 2);
  rt.block_on([&]() -> rt::Task<void> {
    LinkCounter link{"wlan0"};
    auto [near, far] = pipe_pair(5);  // accepts at most 5 bytes per write while nobody reads
    // The sender and link share one counter object, so the test reads the running count through
    // link.
    CountingSend send(std::make_unique<StreamSend>(near), link.bytes);

    // A writer that takes 5 of 10 bytes adds 5.
    const Bytes ten = byte_vector_of("0123456789");
    auto n = co_await send.write_some(ten);
    CO_REQUIRE(n.has_value());
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(link.bytes->load(), 5u);

    // A write that cannot go on yet (the pipe is full) and is given up adds nothing.
    auto timed = co_await rt::select_timeout(50ms, send.write_some(ten));
    // An empty result means the 50 ms ran out and the write was abandoned. Bytes may be counted
    // only once the inner write has reported them, or this attempt would show up in the total.
    EXPECT_FALSE(timed.has_value());
    EXPECT_EQ(link.bytes->load(), 5u);

    // Flush adds nothing; reading makes room; a vectored write counts what it took.
    CO_REQUIRE((co_await send.flush()).has_value());
    uint8_t buf[5];
    // Takes out "01234", leaving the pipe empty for the next write.
    CO_REQUIRE((co_await rt::read_exact(*far, buf)).has_value());
    const std::vector<std::span<const uint8_t>> bufs = {std::span<const uint8_t>(ten).first(3)};
    auto v = co_await send.write_vectored(bufs);
    CO_REQUIRE(v.has_value());
    EXPECT_EQ(*v, 3u);
    // 5 from the first write, 0 from the abandoned one and 3 from the vectored one make 8.
    EXPECT_EQ(link.bytes->load(), 8u);

    // finish is forwarded: the reader sees the 3 bytes and then the end.
    CO_REQUIRE((co_await send.finish()).has_value());
    EXPECT_EQ(co_await read_to_end(*far), byte_vector_of("012"));
    EXPECT_EQ(link.bytes->load(), 8u);

    // A write that fails (after finish) adds nothing.
    auto after = co_await send.write_some(ten);
    EXPECT_FALSE(after.has_value());
    EXPECT_EQ(link.bytes->load(), 8u);

    // The copy of link in the vector still points to the same counter, so it reports 8; the new
    // "eth0" starts at 0.
    const std::vector<LinkCounter> counters = {link, LinkCounter{"eth0"}};
    EXPECT_EQ(link_stats_of(counters), (std::vector<LinkStat>{{"wlan0", 8}, {"eth0", 0}}));
  }());
}

TEST(CountingSendCounts, ConcurrentWritersOnOneCounterLoseNothing) {
  rt::Runtime rt(4, 2);
  LinkCounter link{"eth0"};
  constexpr int kWriters = 8, kWrites = 200;
  std::vector<rt::JoinHandle<void>> tasks;
  std::vector<std::shared_ptr<rt::AsyncStream>> readers;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer sends 200 times 7, or 1400 bytes, which fits in 65536, so no writer waits for a
    // reader.
    auto [near, far] = pipe_pair(1 << 16);
    // Holds the far ends until the test ends, so the pipes keep a reader side while the tasks
    // write.
    readers.push_back(far);
    // The stream and counter are parameters, not captures: parameters are copied into the
    // coroutine frame, while the temporary lambda is gone before the task finishes.
    tasks.push_back(rt.spawn([](std::shared_ptr<rt::AsyncStream> s, std::shared_ptr<ByteCounter> c) -> rt::Task<void> {
      CountingSend send(std::make_unique<StreamSend>(s), c);
      const Bytes chunk(7, 0x42);
      for (int k = 0; k < kWrites; ++k) (void)co_await rt::write_all(send, chunk);
    }(near, link.bytes)));
  }
  rt.block_on([&]() -> rt::Task<void> {
    for (auto& t : tasks) (void)co_await t.join();
  }());
  // 8 writers times 200 writes times 7 bytes is 11200; an increment lost between threads would
  // leave the total lower.
  EXPECT_EQ(link.bytes->load(), uint64_t{kWriters} * kWrites * 7);
}

TEST(StreamHalves, KeepAliveLastsUntilBothHalvesAreGone) {
  auto [near, far] = pipe_pair(16);
  auto keep = std::make_shared<int>(1);
  std::weak_ptr<int> watch = keep;
  // Moving keep in leaves the stream halves as the only owners, and the weak pointer watches
  // without prolonging its life.
  BiStream s = split_stream(near, std::move(keep));
  // Drops the test's own hold on the pipe, so what remains alive depends on the halves alone.
  near.reset();
  s.send.reset();
  EXPECT_FALSE(watch.expired()) << "the receive half still holds it";
  s.recv.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vorna::transport
