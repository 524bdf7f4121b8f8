/*
 * Sends one file to a receiver: a Hello on the control channel, the answer saying which chunks are
 * already held, then the missing chunks over parallel lanes, as FEC datagrams or as one frame on a
 * shared stream. Except with FEC, one loop then takes control frames, lane ends and a periodic
 * tick until one of them sets the outcome. The loop and its lanes share a LaneContext with the
 * queue of missing chunks, the chunks in flight and the count left, which falls as Acks arrive.
 * Progress and subflow statistics outlive the file, so one file's result can change the stream
 * count of a later one.
 */
#include "vorna/send/multilane.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "test_hooks.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/fec/chunk.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/send/fec_send.hpp"
#include "vorna/send/replies.hpp"
#include "vorna/send/runs.hpp"
#include "vorna/transfer/compress.hpp"
#include "vorna/transfer/encode.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {

using Clock = std::chrono::steady_clock;
using wire::FrameType;

// No usable value gives 60 seconds, while an explicit 0 gives nullopt, which turns the silence
// check off. Callers must keep the two apart: an empty result means no limit, not the default.
std::optional<std::chrono::seconds> stall_timeout_from_env() {
  const auto n = env_seconds(env_get("VORNA_STALL_TIMEOUT_SECS"));
  if (!n) return std::chrono::seconds(60);
  if (*n == std::chrono::seconds(0)) return std::nullopt;
  return n;
}

// The cast drops fractions of a second, so 1500 ms is reported as 1s.
std::string receiver_silent_text(std::chrono::milliseconds stall) {
  return "connection lost: the receiver has been silent for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + "s";
}

namespace {

// v & (v - 1) clears the lowest set bit, so only a power of two leaves nothing: 1024 & 1023 is 0,
// but 1536 & 1535 is 1024. Testing v > 0 first rejects zero and keeps v - 1 from overflowing on
// the smallest value.
bool is_pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

FileOutcome failed(std::string text) {
  FileOutcome o;
  o.kind = FileOutcome::Kind::Failed;
  o.failure = std::move(text);
  return o;
}

// The chunks and bytes are what stays undelivered, not what went out, so a file refused before any
// data carries its full counts.
FileOutcome refused(std::string code, std::string message, int64_t chunks, int64_t bytes,
                    FileOutcome::Kind kind = FileOutcome::Kind::Refused) {
  FileOutcome o;
  o.kind = kind;
  o.code = std::move(code);
  o.message = std::move(message);
  o.chunks = chunks;
  o.bytes = bytes;
  return o;
}

// Raises the link-statistics logger's stop flag when the file's send ends, however it ends.
struct LoggerStop {
  // Stays null when no logger was started. Copying is deleted because the destructor of a copy
  // would stop the logger while the file is still being sent.
  std::shared_ptr<std::atomic<bool>> flag;
  LoggerStop() = default;
  LoggerStop(const LoggerStop&) = delete;
  LoggerStop& operator=(const LoggerStop&) = delete;
  ~LoggerStop() {
    if (flag) flag->store(true);
  }
};

// With VORNA_DEBUG_MC: one line after a period when the receiver has not answered the Hello yet.
rt::Task<void> resume_heartbeat(std::shared_ptr<std::atomic<bool>> answered, std::chrono::milliseconds period) {
  co_await rt::sleep_for(period);
  if (!answered->load()) diag::line("[mc-debug] hb PARKED-AT-RESUMESTATE");
}

// The bytes of the missing part of the file that a heartbeat says the receiver holds: its byte
// count (the chunks in its journal and those partly in), or without one its chunk count taken
// as whole chunks; less what it held before, within 0..to_send.
int64_t heartbeat_bytes(const core::Ack& a, const core::FileManifest& m, int64_t present, int64_t to_send) {
  const int64_t size = std::max<int64_t>(m.size, 0);
  int64_t held = 0;
  if (a.rx) {
    // The count comes from the peer, so it is bounded by the file size before anything is derived
    // from it.
    held = std::clamp<int64_t>(*a.rx, 0, size);
  } else if (a.high_water > 0 && m.chunk_size > 0) {
    // Comparing by division keeps the product from overflowing and caps a short last chunk. With
    // size 1000 and chunks of 300, a count of 2 gives 600, and a count of 4 exceeds 1000 / 300 = 3
    // and gives 1000. If 300 bytes were present before, the first case returns 300.
    held = a.high_water > size / m.chunk_size ? size : a.high_water * m.chunk_size;
  }
  return std::clamp<int64_t>(held - present, 0, to_send);
}

FileOutcome not_sent(std::string message, int64_t chunks, int64_t bytes) {
  return refused(std::string(core::codes::kIoError), std::move(message), chunks, bytes, FileOutcome::Kind::NotSent);
}

// Whether the file open for sending no longer has the size it was hashed with: it changed on
// this side while it was sent.
bool changed_while_sent(const core::ChunkSource& source, const core::FileManifest& m) {
  // When the file's information can't be had the answer is false, so the failure is reported as an
  // I/O error rather than as a change.
  auto st = source.file().info();
  return st && static_cast<int64_t>(st->size) != m.size;
}

// A file stopped on a chunk this side cannot read (a file that shrank while it was sent, a
// failing disk): no connection will bring it, so the receiver is told why instead of being left
// to retry. A receiver that takes Skip passes the file over and the queue goes on (a file that
// changed is passed over as one whose change was seen before serving, and prepared again);
// otherwise the io_error ends the transfer.
rt::Task<FileOutcome> unreadable_file(ControlChannel& ch, bool skip, int64_t index, std::string read, bool changed,
                                      int64_t chunks_left, int64_t bytes_left) {
  const std::string message = "the sender could not read the file (" + read + ")";
  if (skip) {
    const std::string code(changed ? core::codes::kNotReady : core::codes::kIoError);
    const std::string text = changed ? std::string(catalog::kChangedOnSender) : message;
    const std::string frame = core::skip_to_json(core::Skip{index, code, text});
    if (auto w = co_await wire::write_frame(ch.send(), FrameType::Skip, bytes_of(frame)); !w)
      co_return failed("send skip: " + w.error().text);
    FileOutcome o = not_sent(text, chunks_left, bytes_left);
    // not_sent fills in the I/O error code, so a changed file needs its own code put back here to
    // match the one the receiver was given.
    o.code = code;
    co_return o;
  }
  // The write result is ignored because the outcome is a failure either way, and the read error
  // says more than a failed write would.
  const std::string perr = core::proto_error_to_json({"io_error", message});
  (void)co_await wire::write_frame(ch.send(), FrameType::ProtoError, bytes_of(perr));
  co_return failed("io_error: " + message);
}

// The one frame of a lane Hello's file, under its catalog index, on the selection's shared
// stream. Reports only the ends the file's loop acts on: a frame that could not be read (a lane
// that ended with the chunk unsent) or written (a failed subflow); the receiver's Done answers
// a written one.
rt::Task<void> write_lane_hello_frame(std::shared_ptr<LaneContext> ctx, std::shared_ptr<LaneHelloStream> lane,
                                      uint64_t index, int level_setting) {
  // Capturing ctx by value keeps the source, manifest and progress alive while the blocking work
  // runs outside this coroutine.
  auto read = [ctx, index, level_setting] {
    return transfer::read_and_encode_chunk(*ctx->source, transfer::RunFile{ctx->manifest, {}, {}}, index, ctx->codec,
                                           level_setting, *ctx->progress);
  };
  auto file = co_await rt::spawn_blocking(std::move(read));
  if (!file.frame) {
    // The cause must be noted before the event goes out: the file's loop looks for it when the
    // last lane ends, and without it would report a lost connection.
    ctx->read_failure.note(0, file.error ? file.error->message : std::string("no frame"));
    (void)co_await ctx->events.send(kLaneEndedNormally);
    co_return;
  }
  // A successful write sends no event on purpose. No chunk Ack is expected here, so the count left
  // would still be 1 and the loop would take the lane's end for a lost connection.
  if (!(co_await lane->write(std::move(*file.frame)))) (void)co_await ctx->events.send(kLaneSubflowFailed);
}

// What one round of a file's loop woke for: a control frame, a lane's end, the tick, or more
// than one of them when they came at once.
struct Woke {
  std::optional<Result<wire::ControlFrame>> frame;
  std::optional<LaneEnd> lane;
  bool tick = false;
};

// The result goes through a pointer into the waiting coroutine's frame. That is valid because the
// parallel group completes only after each of its operations has finished, including the cancelled
// ones.
rt::Task<void> take_frame(ControlChannel* ch, std::optional<Result<wire::ControlFrame>>* out) {
  out->emplace(co_await ch->next_frame());
}

// On a closed channel it sleeps until it is cancelled. Returning instead would complete the group
// at once with nothing set, which next_source would report as a tick, round after round.
rt::Task<void> take_lane_end(rt::Receiver<LaneEnd>* lanes, std::optional<LaneEnd>* out) {
  auto e = co_await lanes->recv();
  if (e) *out = *e;
  else co_await rt::sleep_until(rt::Clock::time_point::max());  // no lane can end any more
}

// The first of the three sources: those ready now are looked at from `start` (0 the control
// frame, 1 a lane's end, 2 the tick, due at `tick`) round in that order; when none is ready,
// whichever comes first, with anything that came together with it.
rt::Task<Woke> next_source(ControlChannel& ch, rt::Receiver<LaneEnd>& lanes, Clock::time_point tick, unsigned start) {
  // With start 2 the order is tick, control frame, lane end. The first ready source returns alone,
  // and the others stay where they are for a later round.
  for (unsigned k = 0; k < 3; ++k) {
    switch ((start + k) % 3) {
      case 0:
        if (auto f = ch.try_frame()) co_return Woke{std::move(f), std::nullopt, false};
        break;
      case 1:
        if (auto e = lanes.try_recv()) co_return Woke{std::nullopt, *e, false};
        break;
      default:
        if (Clock::now() >= tick) co_return Woke{std::nullopt, std::nullopt, true};
        break;
    }
  }
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, tick);
  Woke w;
  (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, take_frame(&ch, &w.frame), asio::deferred),
                                                         asio::co_spawn(ex, take_lane_end(&lanes, &w.lane), asio::deferred),
                                                         timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A tick is reported only when neither other source delivered. One that fell due together with a
  // frame isn't lost, because the caller moves its deadline only on a reported tick and so still
  // finds it due.
  w.tick = !w.frame && !w.lane;
  co_return w;
}

}  // namespace

// Runs in phases: fix the parameters, send the Hello, read the answer, queue the missing chunks,
// then send by FEC or by lanes with an event loop. Returns taken before the lanes start skip the
// common end, so anything added there must not be needed by them. The channel is held by reference
// and must outlive the task, while the input is moved into it.
rt::Task<FileOutcome> send_file_multilane(ControlChannel& ch, MultilaneInput in) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto& progress = *in.progress;
  const auto& m = in.file.manifest;
  const std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  progress.set_current_file(display);

  // Values fixed before the Hello.
  std::optional<std::array<uint8_t, 16>> tag;
  if (in.redial) {
    std::array<uint8_t, 16> t{};
    crypto::random_bytes(t);
    tag = t;
  }
  // The chunk size must be a power of two of at least 1024 and the file must have 2 to 4,194,304
  // chunks; otherwise cv is off in the Hello and in the lanes alike.
  const bool cv = in.cv && m.chunk_size >= 1024 && is_pow2(m.chunk_size) && m.chunk_count >= 2 &&
                  m.chunk_count <= 4'194'304;
  // FEC needs the file tag and a QUIC connection whose datagrams hold one coded symbol;
  // otherwise (TLS-over-TCP lanes among them) the file goes over lanes.
  const auto quic = in.conn->quic_connection();
  const auto datagram_size = quic ? quic->max_datagram_size() : std::nullopt;
  const bool fec = in.fec && tag && m.chunk_size <= 4'194'304 && datagram_size && *datagram_size >= fec::kDatagramSize;
  // The codec is forced to 0 with FEC before the Hello is built, so the receiver is told of no
  // compression.
  const uint8_t codec = fec ? 0 : in.codec;
  const uint64_t subflows = std::max<size_t>(in.conn->lane_count(), 1);
  const uint64_t cap = stream_cap_for(static_cast<uint64_t>(std::max<int64_t>(m.chunk_size, 1)));
  uint64_t per_subflow = in.stream_setting;
  // A window of 0 means no limit. One left by an earlier failure lowers the streams per subflow
  // for just over 30 minutes: with a setting of 8 and a window of 3, 3 are used. After that it is
  // cleared and the setting applies again.
  if (uint64_t w = progress.send_window.load(); w != 0) {
    if (transfer::process_now_ms() - progress.window_halved_ms.load() < 1'800'001)
      per_subflow = std::max<uint64_t>(1, std::min(w, in.stream_setting));
    else
      progress.send_window = 0;
  }
  // No more streams than chunks, but at least one even for an empty file. With 10 chunks, a cap of
  // 16 and 8 streams on each of 2 subflows, min(10, min(16, 16)) gives 10.
  const uint64_t streams =
      std::min<uint64_t>(std::max<int64_t>(1, m.chunk_count), std::min(cap, per_subflow * subflows));
  const bool debug_mc = env_get("VORNA_DEBUG_MC").has_value();
  const auto debug_period = send_test_hooks().mc_debug_period;
  if (debug_mc)
    diag::linef("[mc-debug] file start: subflows=%llu workers=%llu chunks=%lld\n",
                static_cast<unsigned long long>(subflows), static_cast<unsigned long long>(streams),
                static_cast<long long>(m.chunk_count));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::optional<rt::JoinHandle<void>> heartbeat;  // aborted when dropped
  if (debug_mc) heartbeat = rt::spawn(ex, resume_heartbeat(answered, debug_period));

  core::Hello hello;
  hello.transfer_id = ch.transfer_id();
  hello.manifest = m;
  hello.streams = static_cast<int64_t>(streams);
  if (tag) hello.file_nonce = to_hex(*tag);
  hello.codec = codec == core::kCodecZstd ? "zstd" : codec == core::kCodecLz4 ? "lz4" : "";
  hello.cv = cv;
  const auto& layer = in.file.chunk_hashes;
  hello.fec = fec;
  // The hashes are offered only when there is exactly one per chunk and fewer than 524,288 chunks.
  // The flag in the Hello and the CvLayer frame after it both hang on this value, so they can't
  // disagree.
  const bool cv_layer = !fec && cv && in.cv_layer && layer && layer->size() == static_cast<size_t>(m.chunk_count) &&
                        m.chunk_count < 524'288;
  hello.cv_layer = cv_layer;
  // A small file on the selection's shared stream: its frame goes there under its catalog index.
  const bool lane_hello = in.lane && tag && !fec && !cv && !m.pending && m.chunk_count <= 1 && m.size >= 0 &&
                          static_cast<uint64_t>(m.size) <= kRunFileMax;
  if (lane_hello) {
    // The shared stream supplies the tag for this index, replacing the random one. The Hello's
    // nonce has to be rewritten with it, or it would name a tag the lane does not use.
    tag = in.lane->tag_for(in.index);
    hello.file_nonce = to_hex(*tag);
    hello.lane = true;
  }
  const std::string hello_json = core::hello_to_json(hello);
  if (auto w = co_await wire::write_frame(ch.send(), FrameType::Hello, bytes_of(hello_json)); !w)
    co_return failed("send hello: " + w.error().text);
  // Goes out directly after the Hello that announced it and before the answer is awaited.
  if (cv_layer) {
    core::CvLayer l{static_cast<uint32_t>(in.index), *layer};
    const auto payload = core::cv_layer_to_bytes(l);
    if (auto w = co_await wire::write_frame(ch.send(), FrameType::CvLayer, payload); !w)
      co_return failed("send cv layer: " + w.error().text);
  }
  // One lane dialled while the receiver works out what it holds. How many more the file needs
  // shows only in its answer (a file changed in one chunk needs one lane, not `streams`), and
  // the lanes dial those themselves.
  if (m.chunk_count >= 1 && !lane_hello) in.conn->prewarm_lanes(1);

  // The receiver's answer.
  auto first = co_await ch.next_frame();
  // Acks before the answer are late ones for an earlier file.
  while (first && first->type == FrameType::Ack) first = co_await ch.next_frame();
  // Set even when the read failed, since a failed read also ends the wait that the debug line
  // reports.
  answered->store(true);
  if (!first) co_return failed("read resume: " + first.error().text);
  auto text = core::as_text(first->payload);
  if (first->type == FrameType::ProtoError) {
    // A pause answered to the Hello is a pause, not a failure of the session.
    if (is_pause_error(core::parse_proto_error(text))) co_return failed(std::string(kPausedMarker));
    co_return failed(core::proto_error_from_slice(text));
  }
  // Accepted only when Skip was negotiated; otherwise it falls through to the unexpected-frame
  // failure. Nothing has been sent yet, so the whole file counts as undelivered.
  if (first->type == FrameType::Skip && in.skip) {
    auto s = describe_receiver_skip(text, in.index);
    if (!s) co_return failed(s.error().text);
    co_return refused(s->code, s->message, m.chunk_count, m.size);
  }
  if (first->type != FrameType::ResumeState) co_return failed("expected ResumeState");
  auto resume = core::parse_resume_state(text);
  if (!resume) co_return failed(resume.error().text);
  // A missing bitmap is treated as an empty one. The check against the chunk count comes before
  // the bitmap is used, because it is the peer's data and decides which chunks are sent.
  std::vector<uint8_t> bitmap = resume->have_bitmap.value_or(std::vector<uint8_t>{});
  if (!resume_bitmap_valid(bitmap, m.chunk_count)) co_return failed("receiver sent an invalid resume bitmap");

  // Preparing the send.
  auto missing = missing_chunk_list(bitmap, m.chunk_count);
  auto [ev_tx, ev_rx] = rt::unbounded_channel<LaneEnd>();
  auto ctx = std::make_shared<LaneContext>(ev_tx);
  ctx->conn = in.conn;
  ctx->tag = tag;
  ctx->source = in.file.source;
  ctx->manifest = m;
  ctx->progress = in.progress;
  ctx->codec = codec;
  ctx->cv = cv;
  // When the caller passes statistics, the measured rates carry over from file to file.
  ctx->stats = in.stats ? in.stats : std::make_shared<SubflowStats>();
  // Each lane holds the chunk it writes and the one read ahead.
  ctx->pool = transfer::ChunkPool::create(static_cast<size_t>(std::max<int64_t>(m.chunk_size, 0)), 2 * streams);
  // Summed chunk by chunk because the last may be short: with size 1000, chunks of 300 and only
  // chunk 3 missing, to_send is 100 and present is 900.
  int64_t to_send = 0;
  for (uint64_t i : missing) to_send += static_cast<int64_t>(ctx->chunk_len(i));
  const int64_t present = m.size - to_send;
  progress.chunks_done += m.chunk_count - static_cast<int64_t>(missing.size());
  progress.bytes_done += present;
  progress.bytes_resumed += present;
  ctx->chunks_left->store(static_cast<int64_t>(missing.size()));
  {
    // The measuring windows are dropped but the rates kept, so idle time between files doesn't
    // lower a subflow's rate.
    auto rows = ctx->stats->lock();
    for (auto& r : *rows) {
      r.window_start.reset();
      r.window_bytes = 0;
    }
  }
  const auto start = Clock::now();
  ctx->ack_gap.last = start;
  ctx->lane_clock = start;
  // Moved only by an Ack that parses, heartbeats included; other control frames don't postpone the
  // silence limit.
  auto last_ack = start;
  int64_t last_rx = 0;  // the largest byte count the receiver's heartbeats gave
  const auto stall = stall_timeout_from_env();
  // The NUL separates path from hash, and the hash makes the same path with new content a
  // different entry.
  std::string key = display;
  key.push_back('\0');
  key += to_hex(m.root_hash);
  auto guard = progress.file_entry(key, static_cast<uint64_t>(std::max<int64_t>(present, 0)), in.conn->kx_group());
  if (missing.empty()) progress.waiting = 1;
  // The queue is filled before any lane is spawned, so a lane can't find it empty at the start and
  // finish early.
  ctx->stripe_queue->lock()->assign(missing.begin(), missing.end());
  LoggerStop logger;
  if (debug_mc) {
    logger.flag = std::make_shared<std::atomic<bool>>(false);
    // The thread is detached and may outlive this coroutine, so it captures shared pointers by
    // value and nothing by reference. LoggerStop raises its flag on each way out.
    std::thread([stop = logger.flag, links = ctx->stats, queue = ctx->stripe_queue, left = ctx->chunks_left,
                 flight = ctx->in_flight, debug_period] {
      transport::link_stats_logger(stop, links, queue, left, flight, transport::LinkStatsOptions{debug_period});
    }).detach();
  }

  if (fec) {
    auto queue = std::make_shared<FecChunkQueue>();
    queue->chunks.assign(missing.begin(), missing.end());
    queue->left = static_cast<int64_t>(missing.size());
    FecSendInput fin;
    fin.tag = *tag;
    fin.workers = std::min<uint64_t>(per_subflow, 4);
    fin.conn = quic;
    fin.queue = queue;
    fin.source = in.file.source;
    fin.manifest = m;
    fin.progress = in.progress;
    fin.read_failure = std::make_shared<ChunkReadFailure>();
    fin.stall = stall;
    // A second handle is kept because fin is moved away, and the cause is needed after the send
    // has failed.
    auto read_failure = fin.read_failure;
    auto sent = co_await fec_send_file(ch, std::move(fin));
    progress.waiting = 0;
    if (!sent) {
      // A local read failure is looked for first, since the send error alone wouldn't tell the
      // receiver why the file stopped. Bytes left are capped: 3 chunks of 300 would give 900, but
      // never more than to_send.
      if (auto read = read_failure->first()) {
        // The chunks not counted as sent, at most what was to be sent.
        const int64_t left = std::max<int64_t>(queue->left.load(), 0);
        co_return co_await unreadable_file(ch, in.skip, static_cast<int64_t>(in.index), std::move(*read),
                                           changed_while_sent(*in.file.source, m), left,
                                           std::min<int64_t>(to_send, left * std::max<int64_t>(m.chunk_size, 0)));
      }
      co_return failed(sent.error().text);
    }
    progress.file_update(std::move(guard), display, static_cast<uint64_t>(m.size), true, "", 0);
    co_return FileOutcome{FileOutcome::Kind::Delivered, {}, {}, 0, 0, {}};
  }

  // Lanes.
  ctx->kill_after = send_test_hooks().kill_subflow_after;
  ctx->gate.reset(new transfer::CompressGate(
      transfer::is_compressed_extension(m.name, codec != 0 && transfer::compress_gate_from_env("VORNA_COMPRESS_GATE"))));
  // Chunk 0's first bytes decide before any lane tries a chunk; a receiver that holds chunk 0
  // leaves the verdict to the name.
  if (codec != 0 && !missing.empty() && missing.front() == 0) {
    // Reads the file, so it runs on a blocking thread. It is awaited before the lanes start so
    // that they find the verdict ready.
    auto sniff = [ctx] { transfer::sniff_first_chunk(*ctx->gate, *ctx->source); };
    co_await rt::spawn_blocking(std::move(sniff));
  }
  ctx->level->level = static_cast<uint8_t>(transfer::zstd_start_level(in.level_setting));
  // With redial, no more lanes start than there are missing chunks: 8 streams and 3 chunks give 3.
  // Without it, as many start as the Hello announced. A lane Hello starts none, since its single
  // frame is written by its own task.
  uint64_t to_start = lane_hello ? 0 : in.redial ? std::min<uint64_t>(streams, missing.size()) : streams;
  ctx->level->lanes_alive = lane_hello ? missing.size() : to_start;
  auto controller = transfer::start_level_controller(
      codec == core::kCodecZstd && transfer::compress_gate_from_env("VORNA_COMPRESS_AUTOLEVEL"), ex, in.progress,
      ctx->level, in.level_setting);
  std::vector<rt::JoinHandle<void>> lanes;
  for (uint64_t i = 0; i < to_start; ++i) lanes.push_back(spawn_send_lane(ex, ctx));
  if (lane_hello && !missing.empty())
    lanes.push_back(rt::spawn(ex, write_lane_hello_frame(ctx, in.lane, in.index, in.level_setting)));
  ev_tx = {};
  // The budget covers the whole file, not each lane: 8 streams allow 32 replacements in total. It
  // bounds how long a link that keeps dropping can hold the file.
  int64_t redials_left = in.redial && !lane_hello ? static_cast<int64_t>(4 * streams) : 0;
  uint64_t last_subflows = subflows;

  // chunk_acked sums the bytes of chunks acknowledged singly, high_water is the largest figure
  // from heartbeats, and counted is what was already passed to note_bytes_sent. All three leave
  // out bytes held before this send.
  int64_t chunk_acked = 0, high_water = 0, counted = 0;
  std::optional<std::pair<Clock::time_point, int64_t>> first_sample, recent_sample;
  // Infinite, NaN and non-positive rates are dropped, and huge ones capped, because converting a
  // double beyond the int64 range is undefined.
  auto raise_live = [&](double rate) {
    if (std::isfinite(rate) && rate > 0)
      progress.raise_live_rate(rate >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(rate));
  };

  std::optional<FileOutcome> outcome;
  const auto tick_period = send_test_hooks().file_tick;
  auto next_tick = Clock::now();
  // A random starting source each round keeps one that is always ready, such as a stream of Acks,
  // from starving the lane ends and the tick.
  std::minstd_rand pick(std::random_device{}());
  while (!outcome) {
    auto woke = co_await next_source(ch, ev_rx, next_tick, static_cast<unsigned>(pick() % 3));
    // Lane event.
    if (woke.lane) {
      // The count drops first and is raised again if a replacement starts, so reaching 0 below
      // means that no lane is left.
      ctx->level->lanes_alive -= 1;
      // The low bit of the event marks ends that earn a replacement. Once no chunks are left none
      // is dialled, and the loop just waits for the receiver's Done.
      if ((*woke.lane & 1) && ctx->chunks_left->load() >= 1 && redials_left > 0) {
        redials_left -= 1;
        ctx->level->lanes_alive += 1;
        diag::linef(
                     "[vizezaradare] a subflow dropped mid-file \xe2\x80\x94 re-dialing a replacement (Phase-5; %lld "
                     "re-dials left)\n",
                     static_cast<long long>(redials_left));
        lanes.push_back(spawn_send_lane(ex, ctx));
      } else if (ctx->chunks_left->load() >= 1 && ctx->level->lanes_alive.load() == 0) {
        if (auto read = ctx->read_failure.first()) {
          outcome = co_await unreadable_file(ch, in.skip, static_cast<int64_t>(in.index), std::move(*read),
                                             changed_while_sent(*ctx->source, m),
                                             std::max<int64_t>(ctx->chunks_left->load(), 0),
                                             std::max<int64_t>(to_send - chunk_acked, 0));
        } else {
          outcome = failed("connection lost: all bonded subflows dropped before completion");
        }
      }
    }
    if (outcome) break;
    // Tick.
    auto now = Clock::now();
    // The deadline advances in whole periods until it lies after now, so a late round yields one
    // tick and not a burst. The period must be above zero or this loop would not end.
    if (woke.tick) {
      while (next_tick <= now) next_tick += tick_period;
      // Armed from the start of the file: a receiver that took the file and neither reads nor
      // answers sends no heartbeat either.
      if (stall && now - last_ack >= *stall) {
        outcome = failed(receiver_silent_text(*stall));
        break;
      }
      uint64_t n = in.conn->lane_count();
      if (n > last_subflows) {
        if (debug_mc)
          diag::linef("[mc-debug] bond detected: subflows %llu\xe2\x86\x92%llu remaining=%lld alive=%llu\n",
                      static_cast<unsigned long long>(last_subflows), static_cast<unsigned long long>(n),
                      static_cast<long long>(ctx->chunks_left->load()),
                      static_cast<unsigned long long>(ctx->level->lanes_alive.load()));
        uint64_t old = last_subflows;
        // Updated even when no lanes are added, so the same growth isn't considered twice. It is
        // never lowered: a subflow that drops and returns doesn't add lanes here.
        last_subflows = n;
        if (per_subflow < static_cast<uint64_t>(std::max<int64_t>(ctx->chunks_left->load(), 0))) {
          // The total stays within the cap. Going from 1 to 2 subflows with 8 streams each, a cap
          // of 10 and 8 lanes alive, the room is 2, so 2 lanes are added and not 8.
          int64_t room = std::max<int64_t>(static_cast<int64_t>(cap) - static_cast<int64_t>(ctx->level->lanes_alive.load()), 0);
          int64_t add = std::min<int64_t>(room, static_cast<int64_t>((n - old) * per_subflow));
          for (int64_t i = 0; i < add; ++i) lanes.push_back(spawn_send_lane(ex, ctx));
          ctx->level->lanes_alive += static_cast<uint64_t>(add);
          if (add > 0)
            diag::linef(
                         "[vizezaradare] a subflow bonded mid-file \xe2\x80\x94 re-striped %lld more data stream(s) "
                         "onto the bond\n",
                         static_cast<long long>(add));
        }
      }
    }
    // Control frame.
    if (!woke.frame) continue;
    auto& fr = *woke.frame;
    if (!fr) {
      outcome = failed("control closed: " + fr.error().text);
      break;
    }
    auto ft = core::as_text(fr->payload);
    switch (fr->type) {
      case FrameType::Ack: {
        auto ack = core::parse_ack(ft);
        // An Ack that doesn't parse is ignored and leaves the silence clock as it was.
        if (!ack) break;
        now = Clock::now();
        last_ack = now;
        if (ack->dw_bps) progress.peer_write_rate = static_cast<uint64_t>(std::clamp<int64_t>(*ack->dw_bps, 0, int64_t{1} << 40));
        if (ack->heartbeat()) {
          if (ack->rx && *ack->rx > last_rx) {
            last_rx = *ack->rx;
            ctx->rx_grew_ms = transfer::process_now_ms();
          }
          // Kept as a maximum, so a later heartbeat with a smaller count can't take progress back.
          high_water = std::max(high_water, heartbeat_bytes(*ack, m, present, to_send));
          // The first heartbeat becomes the base for both samples, and gives a rate itself only
          // after 0.2 s, as a shorter span would inflate it. Later samples are at least 200 ms
          // apart, which also keeps the divisor above zero.
          if (!first_sample) {
            double secs = std::chrono::duration<double>(now - start).count();
            if (secs >= 0.2 && high_water >= 1) raise_live(static_cast<double>(high_water) / secs);
            first_sample = recent_sample = std::make_pair(now, high_water);
          } else if (now - recent_sample->first >= std::chrono::milliseconds(200)) {
            double rs = std::chrono::duration<double>(now - recent_sample->first).count();
            double recent = static_cast<double>(high_water - recent_sample->second) / rs;
            raise_live(recent);
            double fs = std::chrono::duration<double>(now - first_sample->first).count();
            // The average since the first sample is halved before comparing. At 40 MB/s on average
            // the bar is 20, so a recent 25 marks the Acks healthy for another 2 seconds, while 15
            // does not.
            double average = fs > 0 ? 0.5 * static_cast<double>(high_water - first_sample->second) / fs : 0;
            if (recent > 0 && average <= recent) ctx->ack_healthy_until_ms = transfer::process_now_ms() + 2000;
            recent_sample = std::make_pair(now, high_water);
          }
        } else {
          uint64_t idx = ack->index;
          auto fl = ctx->in_flight->lock();
          auto it = fl->find(idx);
          // The index is the peer's, so it counts only if that chunk is in flight and on the wire.
          // Erasing the entry makes a duplicate Ack find nothing, so chunks and bytes are never
          // counted twice.
          if (it != fl->end() && it->second.on_wire) {
            auto entry = it->second;
            fl->erase(it);
            int64_t len = static_cast<int64_t>(ctx->chunk_len(idx));
            {
              // The statistics lock, and later gap_mu, are taken while the in-flight lock is held.
              // Code that needs these together must keep that order or it can deadlock.
              auto rows = ctx->stats->lock();
              auto& row = SubflowStats::row(*rows, entry.subflow);
              row.in_flight -= 1;
              // A resent chunk has an unclear sending time, so it feeds the rate only while the
              // subflow has none yet.
              if (!(entry.resent && row.rate > 0)) {
                auto flight = now - entry.sent_at;
                if (!row.window_start || now - *row.window_start >= std::chrono::seconds(5)) {
                  // The window opens back when the chunk was sent, at least 250 ms ago, so the
                  // time spent carrying it is counted. If it was 400 ms in flight and the next Ack
                  // comes 700 ms later, both chunks are divided by 1.1 s.
                  row.window_start = now - std::max<Clock::duration>(flight, std::chrono::milliseconds(250));
                  row.window_bytes = 0;
                }
                row.window_bytes += static_cast<double>(std::max<int64_t>(1, len));
                double age = std::chrono::duration<double>(now - *row.window_start).count();
                if (age >= 1.0) {
                  double sample = row.window_bytes / age;
                  // The first sample is taken whole and later ones are smoothed: a rate of 10 and
                  // a sample of 20 give 0.7 * 10 + 0.3 * 20 = 13.
                  row.rate = row.rate <= 0 ? sample : 0.7 * row.rate + 0.3 * sample;
                  row.window_start = now;
                  row.window_bytes = 0;
                }
              }
            }
            // fetch_sub returns the value before the subtraction, so 1 means this was the last
            // chunk and the signal is raised at that point.
            if (ctx->chunks_left->fetch_sub(1) == 1) ctx->all_acked.set(true);
            chunk_acked += len;
            progress.chunks_done += 1;
            progress.bytes_done += len;
            progress.note_bytes_moved(len);
            progress.last_progress_ms = transfer::process_now_ms();
            std::lock_guard g(ctx->gap_mu);
            double gap = std::chrono::duration<double>(now - ctx->ack_gap.last).count();
            ctx->ack_gap.average = ctx->ack_gap.present ? 0.7 * ctx->ack_gap.average + 0.3 * gap : gap;
            ctx->ack_gap.last = now;
            ctx->ack_gap.present = true;
          }
        }
        // Both figures describe the same bytes, so the larger is used and only its growth
        // reported. With 4 acked and 6 from heartbeats, 6 are noted; when acked reaches 8, just 2
        // more are.
        int64_t mm = std::max(chunk_acked, high_water);
        if (mm > counted) {
          progress.note_bytes_sent(mm - counted);
          counted = mm;
        }
        // Shows bytes held beyond the acknowledged chunks, which bytes_done already includes, so
        // adding the two counts nothing twice.
        progress.file_bytes = std::max<int64_t>(high_water - chunk_acked, 0);
        if (ctx->chunks_left->load() < 1) progress.waiting = 1;
        break;
      }
      case FrameType::Done: {
        // Success needs both the ok flag and the same 32-byte root hash. It ends the file even if
        // some chunk Acks have not arrived.
        auto d = core::parse_done(ft);
        if (!d)
          outcome = failed("bad Done from peer: " + d.error().text);
        else if (!d->ok)
          outcome = failed("receiver reported root-hash mismatch");
        else if (CRYPTO_memcmp(d->root_hash.data(), m.root_hash.data(), 32) != 0)
          outcome = failed("receiver confirmed a different root hash (hash mismatch)");
        else
          outcome = FileOutcome{FileOutcome::Kind::Delivered, {}, {}, 0, 0, {}};
        break;
      }
      case FrameType::ProtoError: {
        if (is_pause_error(core::parse_proto_error(ft))) {
          for (auto& l : lanes) l.abort();
          outcome = failed(std::string(kPausedMarker));
        } else {
          outcome = failed(core::proto_error_from_slice(ft));
        }
        break;
      }
      case FrameType::Skip:
        // Without the negotiated feature the frame is ignored and the loop goes on. The amounts
        // passed on are what is still unacknowledged, not the whole file as in the answer to the
        // Hello.
        if (in.skip) {
          auto s = describe_receiver_skip(ft, in.index);
          if (!s)
            outcome = failed(s.error().text);
          else
            outcome = refused(s->code, s->message, std::max<int64_t>(ctx->chunks_left->load(), 0),
                              std::max<int64_t>(to_send - chunk_acked, 0));
        }
        break;
      default:
        break;
    }
  }

  // Common end.
  for (auto& l : lanes) l.abort();
  for (auto& l : lanes) (void)co_await l.join();
  release_file_flight(*ctx);
  if (controller) controller->abort();
  progress.file_bytes = 0;
  progress.waiting = 0;
  progress.aux_done = 0;
  progress.aux_total = 0;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (outcome->kind == FileOutcome::Kind::Delivered && elapsed > 0 && to_send >= 1) {
    double c = 8.0 * static_cast<double>(std::max<int64_t>(1, m.chunk_size));
    // Lifts the halved window once a file proves the link fast enough: at least 16 chunks sent, at
    // a speed that carries 8 chunks in 5 seconds. With 4 MiB chunks that means 64 MiB and 6.4
    // MiB/s.
    if (static_cast<double>(to_send) >= 2 * c && static_cast<double>(to_send) / elapsed * 5 >= c) progress.send_window = 0;
  } else if (outcome->kind == FileOutcome::Kind::Failed && elapsed >= 10 && high_water >= 1 && chunk_acked == 0) {
    // Bytes arrived for 10 seconds or more but were spread over so many streams that no chunk was
    // completed. The smaller window is kept in the shared progress, so the next attempt uses fewer
    // streams.
    uint64_t w = progress.halve_send_window(streams);
    diag::linef(
                 "[send] %s: %.0f s on %llu data stream(s) ended with %s received and no chunk complete \xe2\x80\x94 "
                 "continuing on %llu, so chunks finish sooner\n",
                 m.name.c_str(), elapsed, static_cast<unsigned long long>(streams),
                 plan_size_text(static_cast<uint64_t>(high_water)).c_str(), static_cast<unsigned long long>(w));
  }
  if (outcome->kind == FileOutcome::Kind::Delivered) {
    // The lane answers a small file with its Done alone.
    if (lane_hello) {
      // What no Ack accounted for is added here; otherwise the file would be delivered with its
      // progress still short by one chunk.
      progress.chunks_done += std::max<int64_t>(ctx->chunks_left->load(), 0);
      progress.bytes_done += std::max<int64_t>(to_send - chunk_acked, 0);
      progress.note_bytes_moved(std::max<int64_t>(to_send - chunk_acked, 0));
    }
    // Adds the remainder not yet reported, so a delivered file contributes exactly to_send however
    // few Acks and heartbeats came.
    if (to_send > counted) progress.note_bytes_sent(to_send - counted);
    progress.file_update(std::move(guard), display, static_cast<uint64_t>(m.size), true, "", 0);
  }
  if (debug_mc && (outcome->kind == FileOutcome::Kind::Delivered || outcome->kind == FileOutcome::Kind::Failed))
    for (const auto& link : in.conn->link_stats())
      diag::linef("[mc-debug] link '%s': %.1f MiB sent\n", link.label.c_str(), static_cast<double>(link.bytes) / 1048576.0);
  co_return std::move(*outcome);
}

// The statistics are created once and captured, so each file sent through the returned function
// adds to the same subflow rates. The stream setting is read from the environment again for each
// file.
FileSender multilane_file_sender(transport::SharedPeerConn conn, transfer::ProgressHandle progress, int level_setting) {
  auto stats = std::make_shared<SubflowStats>();
  return [conn, progress, level_setting, stats](ControlChannel& ch, uint64_t index, const catalog::ServedFile& file,
                                                const Negotiated& neg) {
    MultilaneInput in;
    in.conn = conn;
    in.index = index;
    in.file = file;
    in.stream_setting = streams_from_env();
    in.codec = neg.codec;
    in.level_setting = level_setting;
    in.redial = neg.redial;
    in.cv = neg.cv;
    in.cv_layer = neg.cv_layer;
    in.fec = neg.fec;
    in.skip = neg.skip;
    in.progress = progress;
    in.stats = stats;
    in.lane = neg.lane;
    // The input is moved into the coroutine, so the locals here may go out of scope before the
    // task runs. The channel is passed by reference and has to stay alive until the task ends.
    return send_file_multilane(ch, std::move(in));
  };
}

}  // namespace vorna::send
