#pragma once
// One file received by receive_file from a sender scripted in the test: the sender opens the
// control stream with a Hello, reads the receiver's frames as they come, and opens tagged data
// streams carrying chunk frames (plain, duplicated, corrupted, or none at all).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The file the sender offers, with its chaining values.
struct SourceFile {
  Bytes content;
  core::FileManifest manifest;
  std::vector<core::Hash32> cvs;
  fs::path path;  // a copy on disk, for b3sum

  SourceFile(const fs::path& dir, std::string rel_path, size_t size, int64_t chunk, uint64_t seed = 7) {
    content = testsupport::pattern_bytes(size, seed);
    path = testsupport::write_bytes(dir / ("source-" + std::to_string(seed)), content);
    manifest.rel_path = rel_path;
    manifest.name = fs::path(rel_path).filename().string();
    manifest.size = int64_t(size);
    manifest.chunk_size = chunk;
    manifest.chunk_count = int64_t(core::chunk_count_of(size, uint64_t(chunk)));
    manifest.root_hash = *core::parse_hash_hex(testsupport::b3sum(path));
    for (int64_t i = 0; i < manifest.chunk_count; ++i) {
      auto c = chunk_bytes(i);
      cvs.push_back(manifest.chunk_count < 2 ? crypto::blake3(c) : *core::chunk_cv(c, uint64_t(i), uint64_t(chunk)));
    }
  }
  std::span<const uint8_t> chunk_bytes(int64_t i) const {
    const size_t off = size_t(i * manifest.chunk_size);
    return {content.data() + off, std::min<size_t>(size_t(manifest.chunk_size), content.size() - off)};
  }
};

inline constexpr uint32_t type_bit(wire::FrameType t) { return 1u << unsigned(t); }

// What the sender heard on its control stream.
struct Heard {
  std::mutex mu;
  std::vector<wire::ControlFrame> frames;
  rt::Watch<size_t> count{0};
  void add(wire::ControlFrame f) {
    {
      std::lock_guard lk(mu);
      frames.push_back(std::move(f));
    }
    count.modify([](size_t& n) { ++n; });
  }
  std::vector<wire::ControlFrame> all() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::optional<wire::ControlFrame> first_of(wire::FrameType t) {
    std::lock_guard lk(mu);
    for (auto& f : frames)
      if (f.type == t) return f;
    return std::nullopt;
  }
  // Waits until a frame of one of the types (a mask of type_bit) arrived; false when the
  // stream ended first.
  rt::Task<bool> wait_type(uint32_t types) {
    auto seen = [&](size_t) {
      std::lock_guard lk(mu);
      for (auto& f : frames)
        if (types & (1u << unsigned(f.type))) return true;
      return false;
    };
    auto r = co_await count.wait_for(seen);
    co_return static_cast<bool>(r);
  }
  // Waits until at least n Acks for chunks arrived.
  rt::Task<bool> wait_chunk_acks(size_t n) {
    auto enough = [&](size_t) {
      std::lock_guard lk(mu);
      size_t acks = 0;
      for (auto& f : frames)
        if (f.type == wire::FrameType::Ack) {
          auto a = core::parse_ack(core::as_text(f.payload));
          if (a && !a->heartbeat()) ++acks;
        }
      return acks >= n;
    };
    auto r = co_await count.wait_for(enough);
    co_return static_cast<bool>(r);
  }
};

struct SenderCtx {
  transport::SharedPeerConn conn;
  const SourceFile* file = nullptr;
  core::FileNonce tag{};
  bool cv_frames = false;  // frames carry chaining values
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::atomic<uint64_t> chunk_bytes{0};  // payload bytes the sender had to send
  std::atomic<uint64_t> streams_opened{0};

  // The chunks the receiver's ResumeState names as missing.
  std::vector<int64_t> missing() {
    auto f = heard->first_of(wire::FrameType::ResumeState);
    std::vector<int64_t> out;
    if (!f) return out;
    auto s = core::parse_resume_state(core::as_text(f->payload));
    for (int64_t i = 0; i < file->manifest.chunk_count; ++i) {
      const bool have = s && s->have_bitmap && size_t(i / 8) < s->have_bitmap->size() &&
                        ((*s->have_bitmap)[size_t(i / 8)] & (0x80u >> (i % 8)));
      if (!have) out.push_back(i);
    }
    return out;
  }
  rt::Task<Result<transport::BiStream>> open_data() {
    auto s = co_await conn->open_bi();
    if (!s) co_return s;
    ++streams_opened;
    auto w = co_await rt::write_all(*s->send, std::span<const uint8_t>(tag.data(), tag.size()));
    if (!w) co_return tl::unexpected(w.error());
    co_return s;
  }
  // One chunk frame; `corrupt` changes a payload byte after the value was taken.
  rt::Task<bool> send_chunk(transport::PeerSend& s, int64_t i, bool corrupt = false) {
    auto c = file->chunk_bytes(i);
    const core::Hash32 value = cv_frames ? file->cvs[size_t(i)] : crypto::chunk_hash(c);
    auto h = wire::encode_plain_stream_header(uint64_t(i), value, c.size());
    Bytes frame(h.bytes().begin(), h.bytes().end());
    frame.insert(frame.end(), c.begin(), c.end());
    if (corrupt) frame[h.bytes().size() + c.size() / 2] ^= 0x40;
    chunk_bytes += c.size();
    co_return static_cast<bool>(co_await rt::write_all(s, frame));
  }
  // The missing chunks spread over `streams` data streams, each finished at the end.
  rt::Task<bool> send_missing(size_t streams) {
    if (!co_await heard->wait_type(1u << unsigned(wire::FrameType::ResumeState))) co_return false;
    auto todo = missing();
    std::vector<transport::BiStream> open;
    for (size_t k = 0; k < streams; ++k) {
      auto s = co_await open_data();
      if (!s) co_return false;
      open.push_back(std::move(*s));
    }
    for (size_t n = 0; n < todo.size(); ++n)
      if (!co_await send_chunk(*open[n % streams].send, todo[n])) co_return false;
    for (auto& s : open) (void)co_await s.send->finish();
    co_return true;
  }
};

using Script = std::function<rt::Task<void>(SenderCtx&)>;

// The sender's side: control stream with a Hello, its frames collected, then the script.
inline rt::Task<void> run_sender(SenderCtx& ctx, Script& script) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ctl = co_await ctx.conn->open_bi();
  if (!ctl) co_return;
  core::Hello hello;
  hello.manifest = ctx.file->manifest;
  hello.file_nonce = core::format_file_nonce(ctx.tag);
  const std::string h = core::hello_to_json(hello);
  (void)co_await wire::write_frame(*ctl->send, wire::FrameType::Hello,
                                   std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  auto drain = rt::spawn(ex, [](std::unique_ptr<transport::PeerRecv> r, std::shared_ptr<Heard> heard) -> rt::Task<void> {
    for (;;) {
      auto f = co_await wire::read_frame(*r);
      if (!f) break;
      heard->add(std::move(*f));
    }
    heard->count.close();
  }(std::move(ctl->recv), ctx.heard));
  co_await script(ctx);
  (void)co_await drain.join();
  (void)co_await ctl->send->finish();
}

struct Received {
  ReceiveFileResult result = fail("not run");
  std::vector<wire::ControlFrame> frames;
  uint64_t chunk_bytes = 0;
  uint64_t streams = 0;
};

// Receives one file: the control stream is accepted, the session's stream router started, the
// Hello read, and receive_file called (after `before_call`, e.g. a wait for parked streams).
inline Received receive_one(rt::Runtime& rt, transport::SharedPeerConn dialler, transport::SharedPeerConn listener,
                       const SourceFile& file, ReceiveFileInput in, Script script,
                       std::function<void(StreamRouter&)> before_call = {}, bool session_router = true) {
  SenderCtx ctx;
  ctx.conn = dialler;
  ctx.file = &file;
  ctx.tag = *core::parse_file_nonce("00112233445566778899aabbccddeeff");
  ctx.cv_frames = in.cv_mode;
  Received run;
  rt.block_on([](Received& run, SenderCtx& ctx, Script& script, transport::SharedPeerConn listener, ReceiveFileInput& in,
                 std::function<void(StreamRouter&)>& before_call, bool session_router) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sender = rt::spawn(ex, run_sender(ctx, script));
    auto ctl = co_await listener->accept_bi();
    if (!ctl) {
      ADD_FAILURE() << "accept control: " << ctl.error().text;
      co_return;
    }
    auto hello = co_await wire::read_frame(*ctl->recv);
    EXPECT_TRUE(hello && hello->type == wire::FrameType::Hello);
    RouterHandle handle;
    if (session_router) handle = co_await spawn_stream_router(listener);
    if (before_call) {
      auto* router = handle.router.get();
      auto wait = [&before_call, router] { before_call(*router); };
      co_await rt::spawn_blocking(std::move(wait));
    }
    in.conn = listener;
    in.control = std::make_shared<ControlSend>(*ctl->send);
    in.router = handle.router;
    in.file_nonce = ctx.tag;
    auto r = co_await rt::with_timeout(testsupport::kHangBound, receive_file(std::move(in)));
    run.result = std::move(r);
    (void)co_await ctl->send->finish();
    (void)co_await rt::with_timeout(testsupport::kHangBound, sender.join());
  }(run, ctx, script, listener, in, before_call, session_router));
  run.frames = ctx.heard->all();
  run.chunk_bytes = ctx.chunk_bytes.load();
  run.streams = ctx.streams_opened.load();
  return run;
}

// Short texts of the frames, as the sender would read them: "resume <payload>", "ack <payload>",
// "done ok", "done fail <message>", "skip <index> <code>/<message>", "<code>/<message>".
inline std::vector<std::string> texts(const std::vector<wire::ControlFrame>& frames, bool with_heartbeats = false) {
  std::vector<std::string> out;
  for (auto& f : frames) {
    const auto text = std::string(core::as_text(f.payload));
    switch (f.type) {
      case wire::FrameType::ResumeState:
        out.push_back("resume " + text);
        break;
      case wire::FrameType::Ack: {
        auto a = core::parse_ack(text);
        if (a && a->heartbeat() && !with_heartbeats) break;
        out.push_back("ack " + text);
        break;
      }
      case wire::FrameType::Done: {
        auto d = core::parse_done(text);
        out.push_back(d ? (d->ok ? "done ok" : "done fail " + d->message) : "unreadable");
        break;
      }
      case wire::FrameType::ProtoError: {
        auto e = core::parse_proto_error(text);
        out.push_back(e ? e->code + "/" + e->message : "unreadable");
        break;
      }
      case wire::FrameType::Skip: {
        auto s = core::parse_skip(text);
        out.push_back(s ? "skip " + std::to_string(s->index) + " " + s->code + "/" + s->message : "unreadable");
        break;
      }
      default:
        out.push_back("type " + std::to_string(int(f.type)));
    }
  }
  return out;
}

}  // namespace vorna::recv::test
