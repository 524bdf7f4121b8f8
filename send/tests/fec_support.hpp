#pragma once
// Fixture of the FEC tests: a QUIC pair on loopback, the file's control stream between them
// (the sender's frames come out of a ControlChannel as in a session), and a receiving side
// made of the real partial file, resume journal and intake objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "quic_support.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/fec_recv.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/send/fec_send.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send::fec_test {

using namespace std::chrono_literals;
using transport::quic_test::QuicPair;

// FecNack entries per chunk, as the receiver wrote them.
struct NackLog {
  std::mutex mu;
  std::map<int64_t, std::vector<uint32_t>> asked;
  size_t frames = 0;
  std::vector<uint32_t> of(int64_t c) {
    std::lock_guard lk(mu);
    return asked[c];
  }
};

// The two ends of one file's control stream.
struct ControlLink {
  transport::BiStream sender_side, receiver_side;
  std::optional<rt::Receiver<ControlEvent>> events;
  rt::JoinHandle<void> reader;
  std::unique_ptr<ControlChannel> channel;    // the sender's view
  std::shared_ptr<recv::ControlSend> control;  // the receiver's writer
  std::shared_ptr<NackLog> nacks = std::make_shared<NackLog>();
};

inline rt::Task<void> read_into(transport::PeerRecv& r, rt::Sender<ControlEvent> tx, std::shared_ptr<NackLog> log) {
  for (;;) {
    auto f = co_await wire::read_frame(r);
    if (!f) co_return;  // dropping tx closes the channel
    if (f->type == wire::FrameType::FecNack) {
      if (auto n = core::parse_fec_nack(core::as_text(f->payload))) {
        std::lock_guard lk(log->mu);
        ++log->frames;
        for (auto& e : n->chunks) log->asked[e.index].push_back(e.symbols);
      }
    }
    ControlEvent ev;
    ev.frame = std::move(f);
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

// Opens the stream (the sender speaks first, as its Hello does) and starts the sender's reader.
inline rt::Task<std::shared_ptr<ControlLink>> open_control(QuicPair p) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto link = std::make_shared<ControlLink>();
  auto opened = co_await p.client->open_bi();
  if (!opened) {
    ADD_FAILURE() << opened.error().text;
    co_return nullptr;
  }
  link->sender_side = std::move(*opened);
  const std::string hello = "{}";
  auto w = co_await wire::write_frame(*link->sender_side.send, wire::FrameType::Hello,
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  if (!w) ADD_FAILURE() << w.error().text;
  auto accepted = co_await p.server->accept_bi();
  if (!accepted) {
    ADD_FAILURE() << accepted.error().text;
    co_return nullptr;
  }
  link->receiver_side = std::move(*accepted);
  auto first = co_await wire::read_frame(*link->receiver_side.recv);
  if (!first) ADD_FAILURE() << first.error().text;
  auto [tx, rx] = rt::channel<ControlEvent>(64);
  link->events.emplace(std::move(rx));
  link->reader = rt::spawn(ex, read_into(*link->sender_side.recv, std::move(tx), link->nacks));
  link->channel = std::make_unique<ControlChannel>(*link->sender_side.send, *link->events);
  link->control = std::make_shared<recv::ControlSend>(*link->receiver_side.send);
  co_return link;
}

// A file on disk with its manifest (root from b3sum) and its open chunk source.
struct SourceFile {
  std::filesystem::path path;
  core::FileManifest manifest;
  std::shared_ptr<core::ChunkSource> source;
  std::string b3;
};

inline SourceFile make_source(const std::filesystem::path& path, uint64_t size, uint64_t chunk_size, uint64_t seed) {
  SourceFile f;
  f.path = path;
  testsupport::write_bytes(path, testsupport::pattern_bytes(size_t(size), seed));
  f.b3 = testsupport::b3sum(path);
  f.manifest.name = path.filename().string();
  f.manifest.size = int64_t(size);
  f.manifest.chunk_size = int64_t(chunk_size);
  f.manifest.chunk_count = int64_t(core::chunk_count_of(size, chunk_size));
  auto root = from_hex(f.b3);
  EXPECT_TRUE(root && root->size() == 32);
  if (root) std::copy(root->begin(), root->end(), f.manifest.root_hash.begin());
  auto src = core::open_file_shared(path, f.manifest);
  EXPECT_TRUE(src) << (src ? "" : src.error().text);
  if (src) f.source = std::make_shared<core::ChunkSource>(std::move(*src));
  return f;
}

// The receiving side of one file: partial file, journal and intake.
struct Destination {
  std::filesystem::path path;
  std::shared_ptr<platform::FdFile> partial;
  catalog::ResumeJournalPtr journal;
  recv::FileIntakePtr intake;
};

inline Destination make_destination(const std::filesystem::path& path, const core::FileManifest& m, bool cvs = true) {
  Destination d;
  d.path = path;
  auto f = platform::FdFile::open_rw(path);
  EXPECT_TRUE(f) << (f ? "" : f.error().text);
  if (f) d.partial = std::make_shared<platform::FdFile>(std::move(*f));
  auto j = catalog::open_resume_journal_at(path, m);
  EXPECT_TRUE(j) << (j ? "" : j.error().text);
  if (j) d.journal = *j;
  d.intake = recv::make_file_intake(d.partial, m, cvs && m.chunk_count >= 2);
  return d;
}

inline std::array<uint8_t, 16> test_tag(uint8_t seed) {
  std::array<uint8_t, 16> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(seed * 31 + i * 7 + 1);
  return t;
}

struct Outcome {
  Result<void> sent = Result<void>{};
  bool paused = false;
  std::optional<core::ProtoError> failure;
  std::shared_ptr<NackLog> nacks;
};

// Runs both halves of one file. The receiving side answers as the per-file receive does:
// Done with the root rebuilt from the chunks' chaining values, or its failure.
inline rt::Task<Outcome> transfer_task(QuicPair p, const SourceFile* src, Destination* dst, FecSettings settings,
                                       FecDropFilter filter, std::chrono::seconds silence,
                                       std::shared_ptr<ChunkReadFailure> read_failure = nullptr) {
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
  in.read_failure = std::move(read_failure);
  out.sent = co_await fec_send_file(*link->channel, std::move(in));
  (void)co_await receiver.join();
  link->reader.abort();
  (void)co_await link->reader.join();  // it reads from the link's stream
  co_return out;
}


}  // namespace vorna::send::fec_test
