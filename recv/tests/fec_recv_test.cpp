// fec_receive_file against datagrams and frames a test writes over a real QUIC connection on
// loopback: what it drops, its limits, its repair requests and how it ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "quic_support.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/fec/chunk.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/fec_recv.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using transport::quic_test::QuicPair;
using Frames = std::vector<wire::ControlFrame>;

const fec::StreamTag kTag = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// One file to receive: source bytes, the manifest, and the receiving objects.
struct FileRig {
  testsupport::TempDir dir{"vorna-fecrecv"};
  std::vector<uint8_t> data;
  core::FileManifest manifest;
  std::filesystem::path out;
  std::shared_ptr<platform::FdFile> partial;
  catalog::ResumeJournalPtr journal;
  FileIntakePtr intake;

  FileRig(uint64_t size, uint64_t chunk_size) {
    data = testsupport::pattern_bytes(size_t(size), size + chunk_size);
    manifest.name = "f.bin";
    manifest.size = int64_t(size);
    manifest.chunk_size = int64_t(chunk_size);
    manifest.chunk_count = int64_t(core::chunk_count_of(size, chunk_size));
    out = dir / "f.bin";
    partial = std::make_shared<platform::FdFile>(std::move(*platform::FdFile::open_rw(out)));
    journal = *catalog::open_resume_journal_at(out, manifest);
    intake = make_file_intake(partial, manifest, false);
  }
  std::span<const uint8_t> chunk(uint64_t c) const {
    const uint64_t cs = uint64_t(manifest.chunk_size);
    return std::span<const uint8_t>(data).subspan(size_t(c * cs), size_t(std::min<uint64_t>(cs, data.size() - c * cs)));
  }
  // Another source of chunks writes and marks chunk c.
  void write_elsewhere(uint64_t c) {
    ASSERT_TRUE(partial->write_at(c * uint64_t(manifest.chunk_size), chunk(c)));
    ASSERT_TRUE(catalog::mark_chunk_received(*journal, int64_t(c)));
  }
  std::vector<uint8_t> written() const {
    std::vector<uint8_t> b(data.size());
    auto n = partial->read_at(0, b);
    b.resize(n ? *n : 0);
    return b;
  }
};

// The datagrams of chunk c: every source symbol and `repairs` repairs per block from offset 0.
std::vector<std::vector<uint8_t>> datagrams_of(const FileRig& f, uint64_t c, bool sources, uint32_t first, uint32_t repairs) {
  auto enc = fec::ChunkEncoder::create(f.chunk(c));
  EXPECT_TRUE(enc);
  auto syms = enc->symbols(sources, first, repairs);
  EXPECT_TRUE(syms);
  std::vector<std::vector<uint8_t>> out;
  for (auto& s : *syms) {
    std::vector<uint8_t> d(fec::kDatagramSize);
    fec::write_datagram(std::span<uint8_t, fec::kDatagramSize>(d.data(), d.size()), kTag, c, s.sbn, s.esi, s.data);
    out.push_back(std::move(d));
  }
  return out;
}

// The test's side of the connection: the sender's datagrams and its end of the control stream.
struct Peer {
  std::shared_ptr<transport::QuicConnection> conn;
  transport::BiStream control;

  rt::Task<void> send(const std::vector<std::vector<uint8_t>>& ds) {
    for (auto& d : ds) {
      auto r = co_await conn->send_datagram(d);
      if (!r) ADD_FAILURE() << r.error().text;
    }
  }
  rt::Task<Result<wire::ControlFrame>> frame() { return wire::read_frame(*control.recv); }
  // Frames until one of type t for which pred holds.
  template <class Pred>
  rt::Task<std::optional<wire::ControlFrame>> until(wire::FrameType t, Pred pred, Frames* seen = nullptr) {
    for (;;) {
      auto f = co_await frame();
      if (!f) co_return std::nullopt;
      if (seen) seen->push_back(*f);
      if (f->type == t && pred(*f)) co_return std::move(*f);
    }
  }
};

core::FecNack nack_of(const wire::ControlFrame& f) { return *core::parse_fec_nack(core::as_text(f.payload)); }
bool names(const core::FecNack& n, int64_t c) {
  return std::any_of(n.chunks.begin(), n.chunks.end(), [c](auto& e) { return e.index == c; });
}

struct Ended {
  bool paused = false;
  std::optional<core::ProtoError> failure;
  Frames frames;  // every frame the receiver wrote
  bool signalled = false;
};

class FecReceive : public transport::quic_test::QuicLoopback {
 protected:
  using Script = std::function<rt::Task<void>(Peer&, FileRig&)>;

  // Runs fec_receive_file on the server side while `script` plays the sender on the client
  // side; afterwards the control stream is finished and the rest of its frames collected.
  Ended run_receive(FileRig& f, Script script, std::function<void(FecReceiveInput&)> adjust = {}) {
    auto p = connect();
    EXPECT_TRUE(p.client && p.server);
    Ended out;
    run(body(p, &f, std::move(script), std::move(adjust), &out), 120s);
    p.client->close(0, "done");
    return out;
  }

  static rt::Task<void> body(QuicPair p, FileRig* f, Script script, std::function<void(FecReceiveInput&)> adjust,
                             Ended* out) {
    auto ex = co_await boost::asio::this_coro::executor;
    Peer peer{p.client, {}};
    auto opened = co_await p.client->open_bi();
    QUIC_REQUIRE(opened);
    peer.control = std::move(*opened);
    const std::string hello = "{}";
    QUIC_REQUIRE(co_await wire::write_frame(*peer.control.send, wire::FrameType::Hello,
                                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), 2)));
    auto accepted = co_await p.server->accept_bi();
    QUIC_REQUIRE(accepted);
    QUIC_REQUIRE(co_await wire::read_frame(*accepted->recv));
    auto control = std::make_shared<ControlSend>(*accepted->send);

    FecReceiveInput in;
    in.manifest = f->manifest;
    in.conn = p.server;
    in.intake = f->intake;
    in.journal = f->journal;
    in.progress = transfer::TransferProgress::create();
    in.control = control;
    in.tag = kTag;
    in.tick = 30ms;
    if (adjust) adjust(in);
    auto recv_task = rt::spawn(ex, fec_receive_file(std::move(in)));
    co_await script(peer, *f);
    auto r = co_await recv_task.join();
    QUIC_REQUIRE(r);
    out->paused = *r;
    out->failure = co_await f->intake->failure.peek();
    out->signalled = f->intake->signal.raised();
    (void)co_await accepted->send->finish();  // fails when the case closed the connection
    for (;;) {
      auto fr = co_await peer.frame();
      if (!fr) break;
      out->frames.push_back(std::move(*fr));
    }
  }
};

std::vector<int64_t> acks_in(const Frames& fs) {
  std::vector<int64_t> out;
  for (auto& f : fs)
    if (f.type == wire::FrameType::Ack) out.push_back(core::parse_ack(core::as_text(f.payload))->index);
  return out;
}

TEST_F(FecReceive, DropsDatagramsThatAreNotThisFilesSymbols) {
  // Chunks of 2048 bytes (two source symbols each); chunk 2 is written by another source first.
  FileRig f(3 * 2048, 2048);
  f.write_elsewhere(2);
  auto out = run_receive(f, [](Peer& peer, FileRig& f) -> rt::Task<void> {
    std::vector<std::vector<uint8_t>> bad;
    auto junk = [&](uint64_t c, uint32_t esi, size_t len, uint8_t kind, fec::StreamTag tag) {
      std::vector<uint8_t> d(std::max(len, fec::kDatagramSize), 0xEE);
      std::array<uint8_t, fec::kSymbolSize> sym;
      sym.fill(0xEE);
      fec::write_datagram(std::span<uint8_t, fec::kDatagramSize>(d.data(), fec::kDatagramSize), tag, c, 0, esi, sym);
      d[0] = kind;
      d.resize(len);
      bad.push_back(std::move(d));
    };
    auto other = kTag;
    other[0] ^= 0xff;
    for (uint32_t esi : {0u, 1u}) {
      junk(0, esi, 1052, 0xFD, kTag);
      junk(0, esi, 1054, 0xFD, kTag);
      junk(0, esi, fec::kDatagramSize, 0xFE, kTag);
      junk(0, esi, fec::kDatagramSize, 0xFD, other);
      junk(3, esi, fec::kDatagramSize, 0xFD, kTag);  // the chunk count
      junk(2, esi, fec::kDatagramSize, 0xFD, kTag);  // already in the journal
    }
    // A block number not below Z (one block here) for chunk 1.
    auto d = datagrams_of(f, 1, true, 0, 0);
    d[0][25] = 1;
    d[0][30] ^= 0xff;
    bad.push_back(d[0]);
    co_await peer.send(bad);
    co_await peer.send(datagrams_of(f, 0, true, 0, 0));
    co_await peer.send(datagrams_of(f, 1, true, 0, 0));
  });
  EXPECT_FALSE(out.paused);
  EXPECT_FALSE(out.failure) << out.failure->message;
  EXPECT_TRUE(out.signalled);
  EXPECT_EQ(f.written(), f.data);
  auto acks = acks_in(out.frames);
  std::sort(acks.begin(), acks.end());
  EXPECT_EQ(acks, (std::vector<int64_t>{0, 1}));
}

TEST_F(FecReceive, FailuresAndHowTheyAreWorded) {
  struct Case {
    const char* name;
    FecReceive::Script script;
    std::function<void(FecReceiveInput&)> adjust;
    std::string code, message_start;
  };
  auto one_symbol_69_times = [](Peer& peer, FileRig& f) -> rt::Task<void> {
    auto d = datagrams_of(f, 0, true, 0, 0);
    co_await peer.send(std::vector<std::vector<uint8_t>>(69, d[0]));
  };
  auto close_connection = [](Peer& peer, FileRig&) -> rt::Task<void> {
    peer.conn->close(0, "gone");
    co_return;
  };
  auto nothing = [](Peer&, FileRig&) -> rt::Task<void> { co_return; };
  auto first_chunk = [](Peer& peer, FileRig& f) -> rt::Task<void> { co_await peer.send(datagrams_of(f, 0, true, 0, 0)); };
  const Case cases[] = {
      {"symbol budget of a 2-symbol chunk is 68", one_symbol_69_times, {}, "bad_frame",
       "fec: chunk 0 exceeded symbol budget (69 symbols)"},
      {"connection lost", close_connection, {}, std::string(kFecConnectionLost),
       "connection lost: fec datagram plane closed: "},
      {"silence", nothing, [](FecReceiveInput& in) { in.silence_timeout = 1s; }, "io_error",
       "fec: no datagrams for 1s; dropping the data plane"},
      {"test stop after one chunk", first_chunk, [](FecReceiveInput& in) { in.intake->stop_after_chunks = 1; },
       "test_interrupt", "simulated interruption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRig f(3 * 2048, 2048);
    auto out = run_receive(f, c.script, c.adjust);
    EXPECT_FALSE(out.paused);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->code, c.code);
    EXPECT_TRUE(out.failure->message.starts_with(c.message_start)) << out.failure->message;
    EXPECT_TRUE(out.signalled);
    EXPECT_TRUE(acks_in(out.frames).empty()) << "the stopped chunk is written but not acknowledged";
    if (c.code == "test_interrupt") {
      EXPECT_TRUE(catalog::journal_has_chunk(*f.journal, 0));
    }
  }
  // The lost connection reads as a connection failure, which the receive driver retries.
  EXPECT_EQ(core::classify_error_text(std::string(kFecConnectionLost) + ": connection lost: fec datagram plane closed: x"),
            core::FailureKind::ConnectionLost);
}

TEST_F(FecReceive, AsksByTheMostStarvedBlockAndKeepsAsking) {
  // A 1 MiB chunk: two blocks of 512; block 0 loses 100 of its sources, block 1 arrives whole.
  FileRig f(2 << 20, 1 << 20);
  std::vector<core::FecNack> asked;
  auto out = run_receive(f, [&asked](Peer& peer, FileRig& f) -> rt::Task<void> {
    auto d = datagrams_of(f, 0, true, 0, 0);
    d.erase(d.begin() + 50, d.begin() + 150);
    co_await peer.send(d);
    // Asks that come while the burst is still being taken in name larger deficits; the script
    // waits for two asks made once it is all in.
    for (int i = 0; i < 16 && asked.size() < 2; ++i) {
      auto n = co_await peer.until(wire::FrameType::FecNack, [](auto&) { return true; });
      QUIC_REQUIRE(n);
      auto nack = nack_of(*n);
      auto c0 = std::find_if(nack.chunks.begin(), nack.chunks.end(), [](const auto& c) { return c.index == 0; });
      QUIC_REQUIRE(c0 != nack.chunks.end());
      QUIC_REQUIRE(c0->symbols >= (514u - 412u) * 2);
      if (c0->symbols == (514u - 412u) * 2) asked.push_back(nack);
    }
    // The repairs asked for finish chunk 0; chunk 1 then arrives whole.
    co_await peer.send(datagrams_of(f, 0, false, 0, 102));
    co_await peer.send(datagrams_of(f, 1, true, 0, 0));
  });
  ASSERT_EQ(asked.size(), 2u);
  for (auto& n : asked) {
    // A slow second ask may also name chunk 1, which by then looks lost whole.
    ASSERT_GE(n.chunks.size(), 1u);
    ASSERT_LE(n.chunks.size(), 2u);
    auto c0 = std::find_if(n.chunks.begin(), n.chunks.end(), [](const auto& c) { return c.index == 0; });
    ASSERT_NE(c0, n.chunks.end());
    EXPECT_EQ(c0->symbols, (514u - 412u) * 2) << "block 0's deficit for each of the 2 blocks";
    for (const auto& c : n.chunks) EXPECT_TRUE(c.index == 0 || c.index == 1) << c.index;
  }
  EXPECT_FALSE(out.failure) << out.failure->message;
  EXPECT_EQ(f.written(), f.data);
}

TEST_F(FecReceive, SymbolsForADecodedBlockTakeNothingOfTheBudget) {
  // A 1 MiB chunk (two blocks of 512, budget 2112): block 1 decodes, then 2000 more of its
  // repairs come (a repair sized for block 0 reaches both), then block 0.
  FileRig f(1 << 20, 1 << 20);
  auto out = run_receive(f, [](Peer& peer, FileRig& f) -> rt::Task<void> {
    auto all = datagrams_of(f, 0, true, 0, 0);
    auto extra = datagrams_of(f, 0, false, 0, 2000);
    std::vector<std::vector<uint8_t>> block1(all.begin() + 512, all.end()), block0(all.begin(), all.begin() + 512);
    std::vector<std::vector<uint8_t>> more(extra.begin() + 2000, extra.end());
    co_await peer.send(block1);
    co_await peer.send(more);
    co_await peer.send(block0);
  });
  EXPECT_FALSE(out.failure) << out.failure->message;
  EXPECT_EQ(f.written(), f.data);
}

TEST_F(FecReceive, AsksForAChunkLostWholeAndDropsDecodersOfChunksWrittenElsewhere) {
  FileRig f(4 * 2048, 2048);
  core::FecNack after_mark;
  auto out = run_receive(f, [&after_mark](Peer& peer, FileRig& f) -> rt::Task<void> {
    // Chunk 3 starts a decoder and stalls; another source then writes it.
    auto d3 = datagrams_of(f, 3, true, 0, 0);
    d3.resize(1);
    co_await peer.send(d3);
    QUIC_REQUIRE(co_await peer.until(wire::FrameType::FecNack, [](auto& fr) { return names(nack_of(fr), 3); }));
    f.write_elsewhere(3);
    // Chunks 0 and 2 arrive whole, chunk 1 not at all: it is asked for whole (K + 2 = 4).
    co_await peer.send(datagrams_of(f, 0, true, 0, 0));
    co_await peer.send(datagrams_of(f, 2, true, 0, 0));
    auto n = co_await peer.until(wire::FrameType::FecNack, [](auto& fr) { return names(nack_of(fr), 1); });
    QUIC_REQUIRE(n);
    after_mark = nack_of(*n);
    co_await peer.send(datagrams_of(f, 1, false, 0, 4));
  });
  ASSERT_FALSE(after_mark.chunks.empty());
  EXPECT_FALSE(names(after_mark, 3)) << "chunk 3 is in the journal; its decoder is gone";
  for (auto& e : after_mark.chunks) {
    if (e.index == 1) {
      EXPECT_EQ(e.symbols, 4u);
    }
  }
  EXPECT_FALSE(out.failure) << out.failure->message;
  EXPECT_EQ(f.written(), f.data);
}

TEST_F(FecReceive, KeepsAskingPastTheBudgetWhileNothingArrives) {
  // 2-symbol chunks: budget 68. Chunk 0 has one symbol and its repairs are all lost: it is
  // asked for at every tick, more than 68 symbols in all, and decodes once one arrives.
  FileRig f(2 * 2048, 2048);
  uint64_t asked = 0;
  auto out = run_receive(f, [&asked](Peer& peer, FileRig& f) -> rt::Task<void> {
    auto d = datagrams_of(f, 0, true, 0, 0);
    d.resize(1);
    co_await peer.send(d);
    while (asked <= 68) {
      auto n = co_await peer.until(wire::FrameType::FecNack, [](auto& fr) { return names(nack_of(fr), 0); });
      QUIC_REQUIRE(n);
      for (auto& e : nack_of(*n).chunks)
        if (e.index == 0) asked += e.symbols;
    }
    co_await peer.send(datagrams_of(f, 0, false, 0, 2));
    co_await peer.send(datagrams_of(f, 1, true, 0, 0));
  });
  EXPECT_GT(asked, 68u);
  EXPECT_FALSE(out.failure) << out.failure->message;
  EXPECT_EQ(f.written(), f.data);
}

TEST_F(FecReceive, PauseEndsTheCallWithoutAnOutcome) {
  FileRig f(3 * 2048, 2048);
  auto [tx, rx] = rt::channel<int>(1);
  auto pause_rx = std::make_shared<rt::Receiver<int>>(std::move(rx));
  auto out = run_receive(
      f,
      [tx](Peer& peer, FileRig& f) -> rt::Task<void> {
        co_await peer.send(datagrams_of(f, 0, true, 0, 0));
        QUIC_REQUIRE(co_await peer.until(wire::FrameType::Ack, [](auto&) { return true; }));
        (void)co_await tx.send(1);
      },
      [pause_rx](FecReceiveInput& in) {
        in.wait_pause = [pause_rx]() -> rt::Task<void> { (void)co_await pause_rx->recv(); };
      });
  EXPECT_TRUE(out.paused);
  EXPECT_FALSE(out.failure);
  EXPECT_FALSE(out.signalled);
  EXPECT_TRUE(catalog::journal_has_chunk(*f.journal, 0));

  // A file complete at the start ends at once, finished and not paused.
  FileRig done(2 * 2048, 2048);
  done.write_elsewhere(0);
  done.write_elsewhere(1);
  auto out2 = run_receive(done, [](Peer&, FileRig&) -> rt::Task<void> { co_return; });
  EXPECT_FALSE(out2.paused);
  EXPECT_FALSE(out2.failure);
  EXPECT_TRUE(out2.signalled);
  EXPECT_TRUE(out2.frames.empty());
}

}  // namespace
}  // namespace vorna::recv
