// Files sent with forward error correction from fec_send_file to fec_receive_file over a QUIC
// connection on loopback, with datagrams discarded on the way; the result is checked with b3sum.
#include <gtest/gtest.h>

#include "fec_support.hpp"

namespace vorna::send::fec_test {
namespace {

struct Outcome {
  Result<void> sent = Result<void>{};
  bool paused = false;
  std::optional<core::ProtoError> failure;
  std::shared_ptr<NackLog> nacks;
};

class FecOverQuic : public transport::quic_test::QuicLoopback {
 protected:
  // Runs both halves of one file. The receiving side answers as the per-file receive does:
  // Done with the root rebuilt from the chunks' chaining values, or its failure.
  static rt::Task<Outcome> transfer_task(QuicPair p, const SourceFile* src, Destination* dst, FecSettings settings,
                                         FecDropFilter filter, std::chrono::seconds silence) {
    auto ex = co_await boost::asio::this_coro::executor;
    Outcome out;
    auto link = co_await open_control(p);
    if (!link) co_return out;
    out.nacks = link->nacks;
    const auto tag = test_tag(3);
    recv::FecReceiveInput rin;
    rin.manifest = src->manifest;
    rin.silence_timeout = silence;
    rin.conn = p.server;
    rin.intake = dst->intake;
    rin.journal = dst->journal;
    rin.progress = transfer::TransferProgress::create();
    rin.control = link->control;
    rin.tag = tag;
    auto receiver = rt::spawn(ex, [](recv::FecReceiveInput in, Outcome* out) -> rt::Task<void> {
      auto intake = in.intake;
      auto control = in.control;
      out->paused = co_await recv::fec_receive_file(std::move(in));
      out->failure = co_await intake->failure.peek();
      std::string payload;
      wire::FrameType type = wire::FrameType::Done;
      if (out->failure) {
        type = wire::FrameType::ProtoError;
        payload = core::proto_error_to_json(*out->failure);
      } else {
        core::Done d;
        auto cvs = intake->arrival_cvs ? intake->arrival_cvs->all() : std::nullopt;
        d.ok = cvs.has_value();
        if (cvs) d.root_hash = core::root_from_cvs(*cvs);
        payload = core::done_to_json(d);
      }
      auto hold = co_await control->lock.lock();
      (void)co_await wire::write_frame(control->stream, type,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    }(std::move(rin), &out));

    FecSendInput in;
    in.tag = tag;
    in.workers = 4;
    in.conn = p.client;
    in.queue = std::make_shared<FecChunkQueue>();
    for (int64_t c = 0; c < src->manifest.chunk_count; ++c) in.queue->chunks.push_back(uint64_t(c));
    in.queue->left = src->manifest.chunk_count;
    in.source = src->source;
    in.manifest = src->manifest;
    in.progress = transfer::TransferProgress::create();
    in.settings = settings;
    in.drop_filter = std::move(filter);
    out.sent = co_await fec_send_file(*link->channel, std::move(in));
    (void)co_await receiver.join();
    link->reader.abort();
    (void)co_await link->reader.join();  // it reads from the link's stream
    co_return out;
  }

  Outcome transfer(const SourceFile& src, Destination& dst, FecSettings settings, FecDropFilter filter = {},
                   std::chrono::seconds silence = 90s) {
    auto p = connect();
    EXPECT_TRUE(p.client && p.server);
    if (!p.client || !p.server) return {};
    auto out = run_value(transfer_task(p, &src, &dst, settings, std::move(filter), silence), 900s);
    p.client->close(0, "done");
    return out;
  }
};

std::filesystem::path shm_or_tmp() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
}

TEST_F(FecOverQuic, LargeFileArrivesWholeAtEveryDropRate) {
  testsupport::TempDir dir("vorna-fec", shm_or_tmp());
  const auto src = make_source(dir / "big.bin", 256ull << 20, 4 << 20, 11);
  for (uint64_t drop : {0, 50, 20, 7}) {
    SCOPED_TRACE("drop every " + std::to_string(drop));
    const auto out_path = dir / ("out-" + std::to_string(drop) + ".bin");
    auto dst = make_destination(out_path, src.manifest);
    auto out = transfer(src, dst, FecSettings{2, drop});
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_FALSE(out.paused);
    EXPECT_FALSE(out.failure) << out.failure->code << " " << out.failure->message;
    EXPECT_EQ(testsupport::b3sum(out_path), src.b3);
    // Above the 2 % overhead chunks can only be finished through repairs asked for.
    if (drop == 7) {
      EXPECT_GE(out.nacks->frames, 1u);
    }
    std::filesystem::remove(out_path);
  }
}

// Regressions of the repair rules: a chunk whose datagrams were all lost, and a burst of 100
// symbols lost inside one source block.
TEST_F(FecOverQuic, RecoversAWholeLostChunkAndABurstInOneBlock) {
  testsupport::TempDir dir("vorna-fec", shm_or_tmp());
  const auto src = make_source(dir / "src.bin", 5 * (4ull << 20) + 12345, 4 << 20, 12);
  struct Case {
    const char* name;
    FecDropFilter filter;
  };
  const Case cases[] = {
      {"chunk 1 lost whole", [](uint64_t c, bool repair, uint64_t) { return c == 1 && !repair; }},
      {"last chunk lost whole", [](uint64_t c, bool repair, uint64_t) { return c == 5 && !repair; }},
      {"symbols 101..200 of chunk 0 lost", [](uint64_t c, bool repair, uint64_t pos) {
         return c == 0 && !repair && pos > 100 && pos <= 200;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto out_path = dir / "out.bin";
    std::filesystem::remove(out_path);
    auto dst = make_destination(out_path, src.manifest);
    auto out = transfer(src, dst, FecSettings{2, 0}, k.filter, 30s);
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_FALSE(out.failure) << out.failure->code << " " << out.failure->message;
    EXPECT_EQ(testsupport::b3sum(out_path), src.b3);
    if (std::string_view(k.name).starts_with("symbols")) {
      // Block 0 misses 100 symbols and had 11 spare: the first request is sized for that block
      // (at least its deficit of 91, times 8 blocks), so it is back within a round or two.
      auto asked = out.nacks->of(0);
      ASSERT_FALSE(asked.empty());
      EXPECT_GE(asked.front(), 91u * 8);
      EXPECT_LE(asked.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace vorna::send::fec_test
