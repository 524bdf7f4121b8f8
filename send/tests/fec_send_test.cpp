// The FEC sender on its own: its settings, the batch send, the receiver's verdicts, the window
// of three unacknowledged chunks and the repairs it serves, with the test as the receiver on
// the other end of a QUIC connection on loopback.
#include <gtest/gtest.h>

#include "fec_support.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::send::fec_test {
namespace {

TEST(FecSettingsTest, OverheadDropEveryAndRepairCount) {
  struct Env {
    const char* value;
    uint32_t overhead;
  };
  for (Env e : {Env{nullptr, 2}, Env{"abc", 2}, Env{"-5", 2}, Env{" 10 ", 10}, Env{"0", 0}, Env{"", 2}}) {
    SCOPED_TRACE(e.value ? e.value : "(unset)");
    if (e.value) ::setenv("VORNA_FEC_OVERHEAD", e.value, 1);
    else ::unsetenv("VORNA_FEC_OVERHEAD");
    EXPECT_EQ(fec_overhead_from_env(), e.overhead);
  }
  ::unsetenv("VORNA_FEC_OVERHEAD");
  for (auto [value, n] : {std::pair<const char*, uint64_t>{nullptr, 0}, {" 7", 7}, {"x", 0}, {"50", 50}}) {
    if (value) ::setenv("VORNA_TEST_FEC_DROP_EVERY", value, 1);
    else ::unsetenv("VORNA_TEST_FEC_DROP_EVERY");
    EXPECT_EQ(fec_drop_every_from_env(), n);
  }
  ::unsetenv("VORNA_TEST_FEC_DROP_EVERY");
  struct Count {
    uint32_t p;
    uint64_t chunk;
    uint32_t r;
  };
  for (Count c : {Count{2, 4 << 20, 81}, Count{10, 4 << 20, 409}, Count{2, 1 << 20, 20}, Count{0, 4 << 20, 2},
                  Count{2, 64 << 10, 2}, Count{2, 0, 2}}) {
    EXPECT_EQ(fec_repair_count(c.p, c.chunk), c.r) << c.p << " % of " << c.chunk;
  }
}

TEST(FecRepairOffsetsTest, ServesOnlyOutstandingChunksAndStopsAtTheLastEsi) {
  const auto p4 = fec::fec_chunk_params(4 << 20);  // 8 blocks of 512
  FecRepairOffsets o;
  EXPECT_FALSE(o.reserve(0, 4, p4)) << "never sent";
  o.sent(0, 81);
  auto a = o.reserve(0, 1, p4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->start, 81u);
  EXPECT_EQ(a->count, 1u);
  auto b = o.reserve(0, 4096, p4);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start, 82u);
  EXPECT_EQ(b->count, 4096u);
  o.acknowledged(0);
  EXPECT_FALSE(o.reserve(0, 4, p4)) << "acknowledged";

  // Two offsets left before ESI 512 + offset passes 2^24 - 1: two per block, then nothing.
  const uint32_t limit = fec::kMaxEsi + 1 - 512;
  o.sent(1, limit - 2);
  auto c = o.reserve(1, 4096, p4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start, limit - 2);
  EXPECT_EQ(c->count, 16u);
  EXPECT_EQ(512 + c->start + (c->count + 7) / 8 - 1, fec::kMaxEsi);
  EXPECT_FALSE(o.reserve(1, 1, p4));
  // The repair symbols themselves never pass the last ESI either.
  std::vector<uint8_t> chunk(4 << 20, 7);
  auto enc = fec::ChunkEncoder::create(chunk);
  ASSERT_TRUE(enc);
  auto syms = enc->symbols(false, c->start, (c->count + 7) / 8);
  ASSERT_TRUE(syms);
  EXPECT_EQ(syms->size(), 16u);
  for (auto& s : *syms) EXPECT_LE(s.esi, fec::kMaxEsi);
}

TEST(FecRepairOffsetsTest, KeepsServingAnOutstandingChunkPastItsSymbolBudget) {
  // What the receiver takes is bounded by what arrives; on a lossy path it must be able to ask
  // for more than 2K + 64 symbols in all.
  struct Case {
    const char* name;
    uint64_t length;
    std::vector<uint32_t> asks;
  };
  const Case cases[] = {
      {"4 MiB chunk (K = 4096, budget 8256)", 4 << 20, {4096, 4096, 4096, 4096, 4}},
      {"100-byte chunk (K = 1, budget 66)", 100, {40, 40, 40, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = fec::fec_chunk_params(c.length);
    FecRepairOffsets o;
    o.sent(5, 81);
    uint32_t next = 81;
    uint64_t total = 0;
    for (uint32_t want : c.asks) {
      auto s = o.reserve(5, want, p);
      ASSERT_TRUE(s) << "after " << total << " served";
      EXPECT_EQ(s->count, want);
      EXPECT_EQ(s->start, next) << "offsets follow on, none used twice";
      next += s->count;
      total += uint64_t((s->count + p.blocks - 1) / p.blocks) * p.blocks;
    }
    EXPECT_GT(total, 2 * uint64_t(p.symbols) + 64);
  }
}

class FecSend : public transport::quic_test::QuicLoopback {
 protected:
  static rt::Task<std::optional<std::vector<uint8_t>>> next_datagram(transport::QuicConnection& c,
                                                                     std::chrono::milliseconds bound = 60s) {
    auto r = co_await rt::select_timeout(bound, c.recv_datagram());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }
  static rt::Task<void> write(transport::PeerSend& s, wire::FrameType t, std::string payload) {
    auto w = co_await wire::write_frame(s, t, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (!w) ADD_FAILURE() << w.error().text;
  }
  // The file's chunks to send over the pair's client, with R = 2 repairs per chunk.
  static FecSendInput input_of(const QuicPair& p, const SourceFile& src, const fec::StreamTag& tag,
                               std::deque<uint64_t> chunks) {
    FecSendInput in;
    in.tag = tag;
    in.conn = p.client;
    in.queue = std::make_shared<FecChunkQueue>();
    in.queue->left = int64_t(chunks.size());
    in.queue->chunks = std::move(chunks);
    in.source = src.source;
    in.manifest = src.manifest;
    in.progress = transfer::TransferProgress::create();
    in.settings = FecSettings{2, 0};
    return in;
  }
  static std::string done_of(const core::Hash32& root, bool ok = true) {
    core::Done d;
    d.ok = ok;
    d.root_hash = root;
    return core::done_to_json(d);
  }
  // The receiver's Done for the file, and the sender's end, which must be a success.
  static rt::Task<void> finish_ok(ControlLink& link, const core::Hash32& root, rt::JoinHandle<Result<void>>& sender) {
    co_await write(*link.receiver_side.send, wire::FrameType::Done, done_of(root));
    auto r = co_await sender.join();
    EXPECT_TRUE(r && *r) << (r ? r->error().text : "the sender's task failed");
    link.reader.abort();
    (void)co_await link.reader.join();
  }
};

std::vector<fec::ChunkSymbol> numbered(uint32_t n) {
  std::vector<fec::ChunkSymbol> s(n);
  for (uint32_t i = 0; i < n; ++i) s[i].esi = i + 1;  // the position in the batch
  return s;
}

TEST_F(FecSend, BatchDropsEveryNthWithinTheBatchAndWaitsOnceForAll) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([](QuicPair p) -> rt::Task<void> {
    transfer::RateLimiter open;
    const auto tag = test_tag(1);
    auto ten = numbered(10);
    QUIC_REQUIRE(co_await fec_send_datagrams(ten, *p.client, open, tag, 5, 3));
    auto three = numbered(3);
    QUIC_REQUIRE(co_await fec_send_datagrams(three, *p.client, open, tag, 6, 3));
    std::vector<uint32_t> got;
    for (int i = 0; i < 9; ++i) {
      auto d = co_await next_datagram(*p.server);
      QUIC_REQUIRE(d);
      auto v = fec::read_datagram(*d, tag);
      QUIC_REQUIRE(v && d->size() == fec::kDatagramSize);
      got.push_back(uint32_t(v->chunk * 100 + v->esi));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{501, 502, 504, 505, 507, 508, 510, 601, 602}));

    // drop_every 1 sends nothing, yet the whole batch was taken from the bucket: with the
    // clock standing still, one more byte must wait.
    const auto t0 = std::chrono::steady_clock::now();
    transfer::RateLimiter limited([t0] { return t0; });
    limited.set_rate(10 * fec::kDatagramSize);
    QUIC_REQUIRE(co_await fec_send_datagrams(ten, *p.client, limited, tag, 7, 1));
    transfer::RateLimiter::Ticket t;
    EXPECT_TRUE(limited.try_take(1, t).has_value());
    limited.withdraw(t);

    // A failed send ends the batch with the connection's text.
    p.client->close(0, "gone");
    auto r = co_await fec_send_datagrams(ten, *p.client, open, tag, 8, 0);
    QUIC_REQUIRE(!r);
    EXPECT_TRUE(r.error().text.starts_with("fec send: ")) << r.error().text;
  }(p));
}

TEST_F(FecSend, EndsWithTheReceiversVerdict) {
  testsupport::TempDir dir("vorna-fecsend");
  const auto src = make_source(dir / "a.bin", 3 * 4096 + 5, 4096, 2);
  auto wrong = src.manifest.root_hash;
  wrong[7] ^= 1;
  struct Case {
    const char* name;
    wire::FrameType type;
    std::string payload;  // empty with Hello: the receiver finishes the stream instead
    std::string result;   // empty: success
  };
  const Case cases[] = {
      {"done", wire::FrameType::Done, done_of(src.manifest.root_hash), ""},
      {"done with another root", wire::FrameType::Done, done_of(wrong),
       "receiver confirmed a different root hash (hash mismatch)"},
      {"mismatch", wire::FrameType::Done, done_of(src.manifest.root_hash, false), "receiver reported root-hash mismatch"},
      {"paused", wire::FrameType::ProtoError, core::proto_error_to_json({"paused", "paused by client"}),
       "__vorna_paused__"},
      {"peer error", wire::FrameType::ProtoError, core::proto_error_to_json({"io_error", "disk full"}),
       "peer error: io_error disk full"},
      {"unreadable proto error", wire::FrameType::ProtoError, "{", "peer error"},
      {"stream ends", wire::FrameType::Hello, "", "control closed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect();
    ASSERT_TRUE(p.client && p.server);
    Result<void> r = Result<void>{};
    run([](QuicPair p, const SourceFile* src, const Case* c, Result<void>* r) -> rt::Task<void> {
      auto link = co_await open_control(p);
      QUIC_REQUIRE(link);
      FecSendInput in;
      in.tag = test_tag(2);
      in.conn = p.client;
      in.queue = std::make_shared<FecChunkQueue>();  // nothing to send: the workers end at once
      in.source = src->source;
      in.manifest = src->manifest;
      in.progress = transfer::TransferProgress::create();
      in.settings = FecSettings{};
      // A frame of no interest first, which is ignored.
      co_await write(*link->receiver_side.send, wire::FrameType::SpeedTest, "{}");
      if (c->payload.empty()) (void)co_await link->receiver_side.send->finish();
      else co_await write(*link->receiver_side.send, c->type, c->payload);
      *r = co_await fec_send_file(*link->channel, std::move(in));
      link->reader.abort();
      (void)co_await link->reader.join();
    }(p, &src, &c, &r));
    if (c.result.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      if (std::string_view(c.name) == "stream ends") EXPECT_TRUE(r.error().text.starts_with(c.result)) << r.error().text;
      else EXPECT_EQ(r.error().text, c.result);
    }
    p.client->close(0, "done");
  }
}

// Five chunks of 64 KiB (64 source symbols, R = 2 repairs each); the test acknowledges and
// asks for repairs as a receiver would.
TEST_F(FecSend, WindowOfThreeAndTheRepairsItServes) {
  testsupport::TempDir dir("vorna-fecsend");
  const auto src = make_source(dir / "w.bin", 5 * 65536, 65536, 3);
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([](QuicPair p, const SourceFile* src) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto link = co_await open_control(p);
    QUIC_REQUIRE(link);
    const auto tag = test_tag(4);
    FecSendInput in = input_of(p, *src, tag, {0, 1, 2, 3, 4});
    in.workers = 0;  // still one worker
    auto queue = in.queue;
    auto progress = in.progress;
    auto sender = rt::spawn(ex, fec_send_file(*link->channel, std::move(in)));

    std::map<uint64_t, std::vector<uint32_t>> esis;
    auto take = [&](size_t n) -> rt::Task<bool> {
      for (size_t i = 0; i < n; ++i) {
        auto d = co_await next_datagram(*p.server);
        if (!d) co_return false;
        auto v = fec::read_datagram(*d, tag);
        if (!v) co_return false;
        esis[v->chunk].push_back(v->esi);
      }
      co_return true;
    };
    auto& ctl = *link->receiver_side.send;
    // Three chunks and no more until one is acknowledged.
    QUIC_REQUIRE(co_await take(3 * 66));
    EXPECT_EQ(esis.size(), 3u);
    for (auto& [c, e] : esis) {
      EXPECT_LT(c, 3u);
      EXPECT_EQ(e.size(), 66u);
      EXPECT_EQ(e.back(), 65u);
    }
    auto quiet = co_await next_datagram(*p.server, 300ms);
    EXPECT_FALSE(quiet) << "a fourth chunk went out before any acknowledgement";
    EXPECT_EQ(queue->left.load(), 2);
    EXPECT_EQ(progress->chunks_done.load(), 3);
    core::Ack a0;
    a0.index = 0;
    co_await write(ctl, wire::FrameType::Ack, core::ack_to_json(a0));
    QUIC_REQUIRE(co_await take(66));
    EXPECT_EQ(esis.count(3), 1u);

    // Repairs: [1,0] gives one symbol at offset R = 2 (ESI 66); [1,5] the next five; entries
    // for chunk -1, the chunk count, a chunk never sent (4) and an acknowledged chunk (0) are
    // skipped; [2,1] closes the frame.
    esis.clear();
    core::FecNack n{{{1, 0}, {1, 5}, {-1, 4}, {5, 4}, {4, 4}, {0, 4}, {2, 1}}};
    co_await write(ctl, wire::FrameType::FecNack, core::fec_nack_to_json(n));
    QUIC_REQUIRE(co_await take(7));
    EXPECT_EQ(esis[1], (std::vector<uint32_t>{66, 67, 68, 69, 70, 71}));
    EXPECT_EQ(esis[2], (std::vector<uint32_t>{66}));
    EXPECT_EQ(esis.size(), 2u);

    // 70 entries: the first 64 are served; a count above 4096 is served as 4096, past the
    // chunk's symbol budget (2 x 64 + 64): the receiver counts what arrives, not what is sent.
    esis.clear();
    core::FecNack many;
    for (int i = 0; i < 70; ++i) many.chunks.push_back({3, 1});
    co_await write(ctl, wire::FrameType::FecNack, core::fec_nack_to_json(many));
    core::FecNack big{{{2, 10000}}};
    co_await write(ctl, wire::FrameType::FecNack, core::fec_nack_to_json(big));
    QUIC_REQUIRE(co_await take(64 + 4096));
    EXPECT_EQ(esis[3].size(), 64u);
    EXPECT_EQ(esis[3].back(), 64u + 2 + 63);
    EXPECT_EQ(esis[2].size(), 4096u);
    EXPECT_EQ(esis[2].front(), 64u + 3);
    EXPECT_EQ(esis[2].back(), 64u + 3 + 4095);
    esis.clear();
    core::FecNack more{{{2, 1}}};
    co_await write(ctl, wire::FrameType::FecNack, core::fec_nack_to_json(more));
    QUIC_REQUIRE(co_await take(1));
    EXPECT_EQ(esis[2], (std::vector<uint32_t>{64u + 3 + 4096})) << "still served";

    co_await finish_ok(*link, src->manifest.root_hash, sender);
  }(p, &src));
  p.client->close(0, "done");
}

// Repairs can complete a chunk while its own datagrams still wait to go (here behind a rate
// limit that would hold them for a minute). The receiver's Ack then counts the chunk as sent,
// once, and a file ended by the receiver's Done shows every acknowledged chunk.
TEST_F(FecSend, AnAcknowledgedChunkCountsOnceThoughItsDatagramsStillWait) {
  testsupport::TempDir dir("vorna-fecsend");
  const auto src = make_source(dir / "r.bin", 3 * 65536, 65536, 5);
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([](QuicPair p, const SourceFile* src) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto link = co_await open_control(p);
    QUIC_REQUIRE(link);
    FecSendInput in = input_of(p, *src, test_tag(6), {1, 2});
    in.progress->rate_limiter().set_rate(1000);  // a chunk's 66 datagrams wait about 70 s
    auto progress = in.progress;
    auto queue = in.queue;
    auto sender = rt::spawn(ex, fec_send_file(*link->channel, std::move(in)));

    auto& ctl = *link->receiver_side.send;
    core::Ack a;
    a.index = 1;
    co_await write(ctl, wire::FrameType::Ack, core::ack_to_json(a));
    co_await write(ctl, wire::FrameType::Ack, core::ack_to_json(a));
    for (int i = 0; i < 3000 && progress->chunks_done.load() < 1; ++i) co_await rt::sleep_for(10ms);
    EXPECT_EQ(progress->chunks_done.load(), 1);
    EXPECT_FALSE(co_await next_datagram(*p.server, 300ms)) << "the limit held the chunk's own datagrams";

    co_await finish_ok(*link, src->manifest.root_hash, sender);
    EXPECT_EQ(progress->chunks_done.load(), 1);
    EXPECT_EQ(progress->bytes_done.load(), 65536);
    EXPECT_EQ(progress->bytes_sent.load(), 65536);
    EXPECT_EQ(queue->left.load(), 1);
  }(p, &src));
  p.client->close(0, "done");
}

// Repairs that cannot go (a limit of one byte a second) hold back none of the receiver's
// frames: the asks are only noted while the repairs wait, and its Ack and Done still end the
// file. A sender that served each FecNack before reading on never saw them.
TEST_F(FecSend, RepairsWaitingOnTheLimitHoldBackNoControlFrame) {
  testsupport::TempDir dir("vorna-fecsend");
  const auto src = make_source(dir / "l.bin", 65536, 65536, 7);
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([](QuicPair p, const SourceFile* src) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto link = co_await open_control(p);
    QUIC_REQUIRE(link);
    const auto tag = test_tag(8);
    FecSendInput in = input_of(p, *src, tag, {0});
    auto progress = in.progress;
    auto sender = rt::spawn(ex, fec_send_file(*link->channel, std::move(in)));
    for (int i = 0; i < 66; ++i) QUIC_REQUIRE(co_await next_datagram(*p.server));
    progress->rate_limiter().set_rate(1);

    auto& ctl = *link->receiver_side.send;
    core::FecNack ask{{{0, 4}}};
    for (int i = 0; i < 3; ++i) co_await write(ctl, wire::FrameType::FecNack, core::fec_nack_to_json(ask));
    core::Ack a;
    a.index = 0;
    co_await write(ctl, wire::FrameType::Ack, core::ack_to_json(a));
    co_await write(ctl, wire::FrameType::Done, done_of(src->manifest.root_hash));
    auto r = co_await rt::select_timeout(60s, sender.join());
    if (!r) {
      ADD_FAILURE() << "the sender still serves the first ask";
      sender.abort();
      (void)co_await sender.join();
    } else {
      EXPECT_TRUE(*r && **r) << (*r ? (*r)->error().text : "the sender's task failed");
      EXPECT_EQ(progress->chunks_done.load(), 1);
    }
    link->reader.abort();
    (void)co_await link->reader.join();
  }(p, &src));
  p.client->close(0, "done");
}

// A receiver that takes the file and then says nothing is given up after the silence limit,
// counted from the start of the file and moved on by each of its frames; the window still holds
// chunks back, so the send has nothing else to end it.
TEST_F(FecSend, ASilentReceiverIsGivenUp) {
  testsupport::TempDir dir("vorna-fecsend");
  const auto src = make_source(dir / "s.bin", 5 * 65536, 65536, 9);
  struct Case {
    const char* name;
    int acks;  // chunks acknowledged before the silence
  };
  for (const Case& c : {Case{"nothing answered", 0}, Case{"one chunk acknowledged, then nothing", 1}}) {
    SCOPED_TRACE(c.name);
    auto p = connect();
    ASSERT_TRUE(p.client && p.server);
    run([](QuicPair p, const SourceFile* src, int acks) -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto link = co_await open_control(p);
      QUIC_REQUIRE(link);
      FecSendInput in = input_of(p, *src, test_tag(10), {0, 1, 2, 3, 4});
      in.stall = 1s;
      auto sender = rt::spawn(ex, fec_send_file(*link->channel, std::move(in)));
      for (int i = 0; i < acks; ++i) {
        core::Ack a;
        a.index = i;
        co_await write(*link->receiver_side.send, wire::FrameType::Ack, core::ack_to_json(a));
      }
      auto r = co_await rt::select_timeout(60s, sender.join());  // a bound only a hang reaches
      if (!r) {
        ADD_FAILURE() << "the sender still waits for the silent receiver";
        sender.abort();
        (void)co_await sender.join();
      } else if (!*r) {
        ADD_FAILURE() << "the sender's task failed";
      } else {
        EXPECT_EQ(**r ? "sent" : (**r).error().text, "connection lost: the receiver has been silent for 1s");
      }
      link->reader.abort();
      (void)co_await link->reader.join();
    }(p, &src, c.acks));
    p.client->close(0, "done");
  }
}

}  // namespace
}  // namespace vorna::send::fec_test
