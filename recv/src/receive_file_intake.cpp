// The chunk intake of one file: the workers that take its chunks (FEC datagrams, tagged streams
// through a router, or accepted streams), their supervision, a pause, and their wind-down.
#include "receive_file_intake.hpp"

#include <algorithm>
#include <random>

#include "vorna/core/control.hpp"
#include "vorna/recv/fec_recv.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv::detail {

namespace {

// What the intake loops wait for, as bits of one watched value that small watcher tasks set.
enum : uint32_t {
  kClosed = 1,         // the connection closed
  kStreamsEnded = 2,   // the tag's stream channel ended and its readers are done
  kSignal = 4,         // the intake signal changed
  kPause = 8,          // a pause message, or the pause channel closed
  kFailure = 16,       // the failure slot holds a failure
  kReadersDone = 32,   // every accepted-stream reader ended
  kSenderSkip = 64,    // the sender passed the file over, or sent its error
  kLastEvent = kSenderSkip,
};

struct Events {
  rt::Watch<uint32_t> bits{0};
  void raise(uint32_t b) {
    bits.modify([b](uint32_t& v) { v |= b; });
  }
};
using EventsPtr = std::shared_ptr<Events>;

// One of the events of `mask` once any is set; when several are, one drawn at random so that
// none of them starves.
rt::Task<uint32_t> next_event(EventsPtr ev, uint32_t mask) {
  auto any = [mask](uint32_t v) { return (v & mask) != 0; };
  auto r = co_await ev->bits.wait_for(any);
  if (!r) co_return kClosed;
  std::vector<uint32_t> set;
  for (uint32_t b = 1; b <= kLastEvent; b <<= 1)
    if (*r & mask & b) set.push_back(b);
  thread_local std::minstd_rand rng{std::random_device{}()};
  co_return set[std::uniform_int_distribution<size_t>(0, set.size() - 1)(rng)];
}

rt::Task<void> watch_closed(transport::SharedPeerConn conn, EventsPtr ev) {
  co_await conn->closed();
  ev->raise(kClosed);
}

rt::Task<void> watch_pause(rt::Receiver<std::monostate> pause, EventsPtr ev) {
  (void)co_await pause.recv();
  ev->raise(kPause);
}

// Tagged road: any change of the signal (or a state the signal already told of before this
// watcher started: a failure or a complete journal).
rt::Task<void> watch_signal(FileIntakePtr intake, catalog::ResumeJournalPtr journal, EventsPtr ev) {
  const uint64_t seen = intake->signal.seen();
  if (catalog::journal_is_complete(*journal) || co_await intake->failure.peek()) {
    ev->raise(kSignal);
    co_return;
  }
  (void)co_await intake->signal.wait_after(seen);
  ev->raise(kSignal);
}

// Accepted road: the failure slot, looked at now and at every change of the signal.
rt::Task<void> watch_failure(FileIntakePtr intake, EventsPtr ev) {
  for (;;) {
    const uint64_t seen = intake->signal.seen();
    if (co_await intake->failure.peek()) {
      ev->raise(kFailure);
      co_return;
    }
    if (!co_await intake->signal.wait_after(seen)) co_return;
  }
}

rt::Task<void> watch_sender_skip(SenderSkipWatchPtr skips, EventsPtr ev) {
  co_await skips->arrived();
  if (skips->skip() || skips->sender_error()) ev->raise(kSenderSkip);
}

// The sender's text when it passed the file over.
std::optional<std::string> sender_skip_text(const IntakeContext& c) {
  if (!c.sender_skip) return std::nullopt;
  auto s = c.sender_skip->skip();
  if (!s) return std::nullopt;
  return s->message;
}

rt::Task<void> run_tag_readers(std::shared_ptr<TaggedReaders> readers, rt::Receiver<DataStream> streams, EventsPtr ev) {
  co_await readers->run(std::move(streams));
  ev->raise(kStreamsEnded);
}

rt::Task<void> join_all_handles(std::shared_ptr<std::vector<rt::JoinHandle<void>>> handles, EventsPtr ev) {
  for (auto& h : *handles) (void)co_await h.join();
  ev->raise(kReadersDone);
}

rt::Task<void> wait_message(rt::Receiver<std::monostate> pause) { (void)co_await pause.recv(); }

rt::Task<Result<IntakeEnd>> fec_intake(IntakeContext& c) {
  auto quic = c.conn ? c.conn->quic_connection() : nullptr;
  if (!quic || !c.file_nonce) co_return fail("internal: FEC intake without a QUIC connection or a file nonce");
  FecReceiveInput fi;
  fi.manifest = c.intake->manifest;
  fi.silence_timeout = c.chunk_timeout;
  fi.conn = std::move(quic);
  fi.intake = c.intake;
  fi.journal = c.journal;
  fi.progress = c.progress;
  fi.control = c.control;
  std::copy(c.file_nonce->begin(), c.file_nonce->end(), fi.tag.begin());
  if (c.pause) fi.wait_pause = [p = *c.pause]() { return wait_message(p); };
  if (c.sender_skip) fi.wait_sender_skip = [w = c.sender_skip]() { return w->arrived(); };
  const bool paused = co_await fec_receive_file(std::move(fi));
  if (paused) co_await send_proto_error(*c.control, "paused", "paused by client");
  IntakeEnd end;
  end.paused = paused;
  if (!paused && !catalog::journal_is_complete(*c.journal)) end.sender_skip = sender_skip_text(c);
  co_return end;
}

rt::Task<Result<IntakeEnd>> tagged_intake(IntakeContext& c, const StreamRouterPtr& router) {
  auto ex = co_await boost::asio::this_coro::executor;
  const StreamTag tag = *c.file_nonce;
  auto streams = router->claim(tag);
  auto ev = std::make_shared<Events>();
  const size_t cap = c.reader_cap ? c.reader_cap : reader_cap_for(c.intake->manifest.chunk_size);
  auto readers = std::make_shared<TaggedReaders>(ex, c.readers, cap);
  auto readers_task = rt::spawn(ex, run_tag_readers(readers, std::move(streams), ev));
  auto closed = rt::spawn(ex, watch_closed(c.conn, ev));
  auto signal = rt::spawn(ex, watch_signal(c.intake, c.journal, ev));
  rt::JoinHandle<void> pause, skipped;
  if (c.pause) pause = rt::spawn(ex, watch_pause(*c.pause, ev));
  if (c.sender_skip) skipped = rt::spawn(ex, watch_sender_skip(c.sender_skip, ev));

  IntakeEnd end;
  if (!catalog::journal_is_complete(*c.journal)) {
    const uint32_t mask = kClosed | kStreamsEnded | kSignal | (c.pause ? kPause : 0u) | (c.sender_skip ? kSenderSkip : 0u);
    const uint32_t e = co_await next_event(ev, mask);
    if (e == kPause) {
      c.progress->touch_receive_activity();
      end.paused = true;
    } else if (e == kSenderSkip) {
      end.sender_skip = sender_skip_text(c);
    }
  }
  pause = {};
  skipped = {};
  signal = {};
  closed = {};

  if (!end.paused && !end.sender_skip && c.cv_layer && c.skip_index) {
    auto f = co_await c.intake->failure.peek();
    if (f && f->code == "hash_mismatch") {
      const std::string payload = core::skip_to_json(
          core::Skip{*c.skip_index, "hash_mismatch", "a chunk did not match the file's checksum"});
      auto hold = co_await c.control->lock.lock();
      auto w = co_await wire::write_frame(c.control->stream, wire::FrameType::Skip,
                                          std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
      end.skip_sent = static_cast<bool>(w);
    }
  }
  router->release(tag);
  c.intake->signal.raise();
  if (end.paused) co_await send_proto_error(*c.control, "paused", "paused by client");

  // Readers get the wind-down time to end; those still running then are aborted and let go.
  if (!co_await rt::select_timeout(c.wind_down, readers_task.join())) {
    readers->abort_all();
    readers_task.abort();
  }
  co_return end;
}

rt::Task<Result<IntakeEnd>> accepted_intake(IntakeContext& c) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handles = std::make_shared<std::vector<rt::JoinHandle<void>>>();
  for (uint64_t i = 0; i < c.lane_streams; ++i) {
    auto s = co_await rt::select_timeout(c.accept_limit, c.conn->accept_bi());
    if (!s) break;  // the limit passed: go on with the streams there are
    if (!*s) co_return fail(std::move(*s).error());
    (**s).send.reset();
    handles->push_back(spawn_tagged_reader(ex, std::move((**s).recv), c.readers));
  }
  std::vector<rt::AbortHandle> aborts;
  for (auto& h : *handles) aborts.push_back(h.abort_handle());
  auto ev = std::make_shared<Events>();
  auto joiner = rt::spawn(ex, join_all_handles(handles, ev));
  auto failure = rt::spawn(ex, watch_failure(c.intake, ev));
  rt::JoinHandle<void> pause, skipped;
  if (c.pause) pause = rt::spawn(ex, watch_pause(*c.pause, ev));
  if (c.sender_skip) skipped = rt::spawn(ex, watch_sender_skip(c.sender_skip, ev));

  IntakeEnd end;
  const uint32_t mask = kReadersDone | kFailure | (c.pause ? kPause : 0u) | (c.sender_skip ? kSenderSkip : 0u);
  const uint32_t e = co_await next_event(ev, mask);
  pause = {};
  skipped = {};
  failure = {};
  if (e == kReadersDone) {
    (void)co_await joiner.join();
    co_return end;
  }
  if (e == kSenderSkip) end.sender_skip = sender_skip_text(c);
  if (e == kPause) {
    c.progress->touch_receive_activity();
    end.paused = true;
    co_await send_proto_error(*c.control, "paused", "paused by client");
  }
  auto readers_done = [](uint32_t v) { return (v & kReadersDone) != 0; };
  if (!co_await rt::select_timeout(c.wind_down, ev->bits.wait_for(readers_done))) {
    for (auto& a : aborts) a.abort();
    (void)co_await ev->bits.wait_for(readers_done);
  }
  (void)co_await joiner.join();
  co_return end;
}

}  // namespace

rt::Task<Result<IntakeEnd>> run_chunk_intake(IntakeContext& c) {
  if (c.fec_mode) co_return co_await fec_intake(c);
  if (c.router && c.file_nonce) co_return co_await tagged_intake(c, c.router);
  if (c.router) {
    co_await send_proto_error(*c.control, "bad_frame", "hello carries no file nonce");
    co_return fail("the sender negotiated tagged streams but named no file nonce");
  }
  co_return co_await accepted_intake(c);
}

}  // namespace vorna::recv::detail
