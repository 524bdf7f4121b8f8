#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "rt_test_util.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

TEST(Pipe, WriteAllAndReadExactCarryEveryByteBothWays) {
  struct Case {
    std::size_t capacity, size;
  };
  const Case cases[] = {{1, 1}, {1, 1000}, {7, 1000}, {64 * 1024, 300'000}, {4096, 300'000}};
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " size " << c.size);
    auto [a, b] = duplex_pipe(c.capacity);
    auto data = pattern(c.size);
    auto send = [](PipeStream& s, std::vector<uint8_t> d) -> Task<Result<void>> {
      VORNA_CO_CHECK(co_await write_all(s, d));
      VORNA_CO_CHECK(co_await s.flush());
      co_return co_await s.shutdown();
    };
    auto recv = [](PipeStream& s, std::size_t n) -> Task<Result<std::vector<uint8_t>>> {
      std::vector<uint8_t> got(n);
      VORNA_CO_CHECK(co_await read_exact(s, got));
      uint8_t extra;
      auto end = co_await s.read_some(std::span(&extra, 1));
      if (!end) co_return tl::unexpected(end.error());
      if (*end != 0) co_return fail("bytes after the end");
      co_return got;
    };
    // Both directions at once, on different workers.
    auto ab = rt.spawn(send(a, data));
    auto ba = rt.spawn(send(b, data));
    auto at_b = rt.spawn(recv(b, c.size));
    auto at_a = rt.spawn(recv(a, c.size));
    ASSERT_TRUE(rt.block_on(ab.join()).value());
    ASSERT_TRUE(rt.block_on(ba.join()).value());
    EXPECT_EQ(rt.block_on(at_b.join()).value().value(), data);
    EXPECT_EQ(rt.block_on(at_a.join()).value().value(), data);
  }
}

TEST(Pipe, ShutdownIsEndOfStream) {
  Runtime rt(2);
  auto [a, b] = duplex_pipe(16);
  auto r = rt.block_on([](PipeStream& a, PipeStream& b) -> Task<Result<void>> {
    std::vector<uint8_t> three{1, 2, 3};
    VORNA_CO_CHECK(co_await write_all(a, three));
    VORNA_CO_CHECK(co_await a.shutdown());
    VORNA_CO_CHECK(co_await a.shutdown());  // again: no change
    std::vector<uint8_t> five(5);
    co_return co_await read_exact(b, five);
  }(a, b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "early eof");

  // A shut-down direction refuses writes; the other direction still works.
  auto w = rt.block_on(a.write_some(std::vector<uint8_t>{9}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::BrokenPipe);
  EXPECT_EQ(w.error().text, "write after shutdown");
  auto back = rt.block_on([](PipeStream& a, PipeStream& b) -> Task<Result<uint8_t>> {
    std::vector<uint8_t> one{42};
    VORNA_CO_CHECK(co_await write_all(b, one));
    uint8_t x = 0;
    VORNA_CO_CHECK(co_await read_exact(a, std::span(&x, 1)));
    co_return x;
  }(a, b));
  EXPECT_EQ(back.value(), 42);
}

TEST(Pipe, ADroppedEndIsAnErrorNotAnEnd) {
  Runtime rt(3);
  {
    // Buffered bytes are still read, then the missing shutdown shows.
    auto [a, b] = duplex_pipe(16);
    ASSERT_TRUE(rt.block_on(write_all(a, std::vector<uint8_t>{1, 2})));
    { auto gone = std::move(a); }
    uint8_t buf[8];
    EXPECT_EQ(rt.block_on(b.read_some(buf)).value(), 2u);
    auto r = rt.block_on(b.read_some(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionReset);
    EXPECT_EQ(r.error().text, "pipe peer dropped");
    auto w = rt.block_on(b.write_some(std::vector<uint8_t>{1}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::BrokenPipe);
    EXPECT_TRUE(rt.block_on(b.flush())) << "nothing written is left unread";
  }
  {
    // A flush fails only when the peer went with bytes it never read; all read, it succeeds.
    auto [a, b] = duplex_pipe(16);
    ASSERT_TRUE(rt.block_on(write_all(a, std::vector<uint8_t>{1, 2, 3})));
    uint8_t buf[8];
    EXPECT_EQ(rt.block_on(b.read_some(buf)).value(), 3u);
    { auto gone = std::move(b); }
    EXPECT_TRUE(rt.block_on(a.flush()));
    auto [c, d] = duplex_pipe(16);
    ASSERT_TRUE(rt.block_on(write_all(c, std::vector<uint8_t>{1, 2, 3})));
    { auto gone = std::move(d); }
    auto f = rt.block_on(c.flush());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, "pipe peer dropped");
  }
  {
    // Waiting operations on the other end wake up with the error.
    auto [a, b] = duplex_pipe(4);
    auto [c, d] = duplex_pipe(4);
    auto reader = rt.spawn([](PipeStream& s) -> Task<Result<size_t>> {
      uint8_t buf[4];
      co_return co_await s.read_some(buf);
    }(b));
    auto writer = rt.spawn([](PipeStream& s) -> Task<Result<void>> {
      co_return co_await write_all(s, std::vector<uint8_t>(100, 7));  // fills 4, then waits
    }(c));
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(a); }
    { auto gone = std::move(d); }
    auto r = rt.block_on(reader.join()).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "pipe peer dropped");
    auto w = rt.block_on(writer.join()).value();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::BrokenPipe);
  }
  {
    // A peer that shut down before going away ended cleanly.
    auto [a, b] = duplex_pipe(4);
    ASSERT_TRUE(rt.block_on(a.shutdown()));
    { auto gone = std::move(a); }
    uint8_t buf[4];
    EXPECT_EQ(rt.block_on(b.read_some(buf)).value(), 0u);
  }
}

// A writer that takes at most `limit` bytes per call, and then nothing.
class Trickle final : public AsyncWrite {
 public:
  explicit Trickle(std::size_t budget) : budget_(budget) {}
  Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), budget_, std::size_t{3}});
    taken_.insert(taken_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    budget_ -= n;
    co_return n;
  }
  Task<Result<void>> flush() override { co_return Result<void>{}; }
  Task<Result<void>> shutdown() override { co_return Result<void>{}; }
  std::vector<uint8_t> taken_;

 private:
  std::size_t budget_;
};

TEST(WriteAll, RepeatsPartialWritesAndRefusesAZeroWrite) {
  Runtime rt(1);
  auto data = pattern(10);
  Trickle enough(100);
  EXPECT_TRUE(rt.block_on(write_all(enough, data)));
  EXPECT_EQ(enough.taken_, data);

  Trickle short_(7);
  auto r = rt.block_on(write_all(short_, data));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::WriteZero);
  EXPECT_EQ(short_.taken_.size(), 7u);
}

TEST(Pipe, ZeroCapacityIsRefused) { EXPECT_THROW(duplex_pipe(0), std::invalid_argument); }

}  // namespace
}  // namespace vorna::rt
