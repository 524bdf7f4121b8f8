/*
 * Sends one file as datagrams of source and repair symbols and waits for the receiver to confirm
 * its root hash. Encode workers take chunks off the shared queue, each under a window permit that
 * comes back only with an Ack, while one repair server answers the receiver's FecNack frames with
 * new symbols. fec_send_file starts them, reads the control frames and worker results in one loop,
 * and alone decides the outcome. The tasks meet in FecShared: the repair offsets double as the
 * list of unacknowledged chunks, so dropping an entry there also stops datagrams still going out
 * for that chunk.
 */
#include "vorna/send/fec_send.hpp"

#include <openssl/crypto.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_hooks.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/exception.hpp"
#include "vorna/core/control.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/race.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/send/replies.hpp"
#include "vorna/send/runs.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {

namespace asio = boost::asio;
using wire::FrameType;

namespace {

// Gives none for an unset, empty, signed or otherwise non-digit value. At most 19 digits are read,
// and the largest such number, 10^19 - 1, is below 2^64, so the sum cannot overflow.
std::optional<uint64_t> env_unsigned(const char* name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  auto t = utf8::trim_space(*v);
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}


// Repairs asked for and not yet taken: per chunk the largest ask since the last take.
class FecRepairAsks {
 public:
  // Keeps the larger ask instead of adding them up: asks of 5 and then 8 before the next take give
  // 8, so a receiver that repeats itself does not multiply the repairs.
  void ask(uint64_t chunk, uint32_t symbols) {
    std::lock_guard lk(mu_);
    auto& w = wanted_[chunk];
    w = std::max(w, symbols);
  }
  void drop(uint64_t chunk) {
    std::lock_guard lk(mu_);
    wanted_.erase(chunk);
  }
  // The lowest chunk asked for and its ask.
  std::optional<std::pair<uint64_t, uint32_t>> take() {
    // The entry leaves the map with the take, so an ask that comes while this one is being served
    // starts a new entry and is served after it.
    std::lock_guard lk(mu_);
    if (wanted_.empty()) return std::nullopt;
    auto first = *wanted_.begin();
    wanted_.erase(wanted_.begin());
    return first;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, uint32_t> wanted_;
};

// What the call and its workers share.
struct FecShared {
  // Held by shared_ptr in each task, so it lives until the last of them is gone.
  FecSendInput in;
  uint32_t repairs = 2;    // R
  uint64_t drop_every = 0;
  rt::Semaphore window{3};
  FecRepairOffsets offsets;
  FecRepairAsks asks;
  // Per chunk: 1 while it is still to be counted as sent, 0 otherwise. A chunk counts once,
  // when its datagrams are all out or when the receiver acknowledges it, whichever comes
  // first: repairs can complete a chunk while its own datagrams still wait to go.
  std::unique_ptr<std::atomic<uint8_t>[]> uncounted;
  uint64_t chunks = 0;
  // The first datagram send that failed because the connection had closed. The receiver
  // closes once it has the file, so what its control frames said before (Done) decides.
  std::mutex closed_mu;
  std::optional<Error> send_closed;

  // Whether a failed send is the connection's end: kept for after the control frames.
  bool note_send_closed(const Error& e) {
    // False means the connection is still open and the caller must report the error itself. Only
    // the first error is kept, as later sends fail for the same closed connection.
    if (!in.conn->is_closed()) return false;
    std::lock_guard lk(closed_mu);
    if (!send_closed) send_closed = e;
    return true;
  }

  // The exchange lets exactly one caller through, though the worker and the control loop may both
  // arrive here for the same chunk. The range check comes first because `c` may be an index the
  // receiver sent.
  void count_sent(uint64_t c) {
    if (c >= chunks || uncounted[c].exchange(0) == 0) return;
    const int64_t len = int64_t(chunk_len(c));
    auto& progress = *in.progress;
    in.queue->left.fetch_sub(1);
    progress.chunks_done += 1;
    progress.bytes_done += len;
    progress.note_bytes_moved(len);
    progress.note_bytes_sent(len);
    progress.last_progress_ms = std::max<uint64_t>(1, transfer::process_now_ms());
  }

  // The last chunk takes what is left: 10 bytes in 4-byte chunks make 3 chunks, and chunk 2 has 10
  // - 8 = 2 bytes.
  uint64_t chunk_len(uint64_t c) const {
    const auto& m = in.manifest;
    const uint64_t cs = uint64_t(std::max<int64_t>(m.chunk_size, 0));
    const uint64_t size = uint64_t(std::max<int64_t>(m.size, 0));
    return c + 1 == uint64_t(m.chunk_count) ? size - c * cs : cs;
  }
};

// read_failed tells a source that could not be read from an encoder that failed; only the former
// is noted in the read failure record.
struct Encoded {
  Result<std::vector<fec::ChunkSymbol>> symbols = std::vector<fec::ChunkSymbol>{};
  bool read_failed = false;
};

// Runs on the blocking pool. `count` is for the whole chunk and is rounded up to an equal share
// per block: 5 repairs over 2 blocks become 3 per block, 6 in all.
Encoded encode_symbols(const core::ChunkSource& src, uint64_t c, bool with_source, uint32_t first_offset,
                       uint32_t count) {
  Encoded out;
  auto data = core::read_chunk_at(src, int64_t(c));
  if (!data) {
    out.read_failed = true;
    out.symbols = tl::unexpected(data.error());
    return out;
  }
  auto enc = fec::ChunkEncoder::create(*data);
  if (!enc) {
    out.symbols = tl::unexpected(enc.error());
    return out;
  }
  const uint32_t z = enc->params().blocks;
  out.symbols = enc->symbols(with_source, first_offset, (count + z - 1) / z);
  return out;
}

rt::Task<void> fec_encode_worker(std::shared_ptr<FecShared> sh, rt::Sender<Result<void>> results) {
  auto& progress = *sh->in.progress;
  for (;;) {
    // The permit comes before the chunk, so a worker held up by a full window has taken nothing
    // off the queue that another could send.
    auto permit = co_await sh->window.acquire();
    if (!permit) {
      (void)results.try_send(fail("fec: window closed"));
      co_return;
    }
    std::optional<uint64_t> next;
    {
      std::lock_guard lk(sh->in.queue->mu);
      if (!sh->in.queue->chunks.empty()) {
        next = sh->in.queue->chunks.front();
        sh->in.queue->chunks.pop_front();
      }
    }
    if (!next) {
      (void)results.try_send(Result<void>{});
      co_return;  // the permit goes back
    }
    const uint64_t c = *next;
    const uint32_t r = sh->repairs;
    // The job captures the source handle and plain numbers, nothing in the worker's own frame,
    // which cancellation may destroy while the read still runs.
    auto src = sh->in.source;
    auto job = [src, c, r] { return encode_symbols(*src, c, true, 0, r); };
    std::optional<Encoded> enc;
    std::string task_error;
    try {
      enc = co_await rt::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
      // Must pass through: swallowed here, an abort would look like a failed encode and be
      // reported as the file's error.
      throw;  // cancellation of the worker itself
    } catch (...) {
      task_error = exception_text(std::current_exception());
    }
    if (!enc) {
      (void)results.try_send(fail("fec encode task: " + task_error));
      co_return;
    }
    if (!enc->symbols) {
      if (enc->read_failed && sh->in.read_failure) sh->in.read_failure->note(c, enc->symbols.error().text);
      const std::string t = enc->read_failed ? "fec read chunk " + std::to_string(c) + ": " : "fec encode task: ";
      (void)results.try_send(fail(t + enc->symbols.error().text));
      co_return;
    }
    // Recorded before the first datagram leaves. Done afterwards, an Ack that arrived during the
    // sending would be undone and the chunk would count as outstanding again. The first `r` repair
    // offsets are set aside for this batch, so later repairs start at `r`.
    sh->offsets.sent(c, r);
    // From here the permit no longer returns by itself; the control loop adds one for an Ack. With
    // 3 permits, up to 3 chunks are on their way before a worker has to wait.
    permit->forget();  // held until the receiver acknowledges a chunk
    const FecDropFilter* filter = sh->in.drop_filter ? &sh->in.drop_filter : nullptr;
    // Named first: g++ 12 can destroy a prvalue coroutine argument twice.
    std::function<bool()> wanted = [sh = sh.get(), c] { return sh->offsets.outstanding(c); };
    auto sent = co_await fec_send_datagrams(*enc->symbols, *sh->in.conn, progress.rate_limiter(), sh->in.tag, c,
                                            sh->drop_every, filter, false, wanted);
    if (!sent) {
      // On a closed connection the worker ends silently, so that a Done already queued on the
      // control stream can still settle the file.
      if (!sh->note_send_closed(sent.error())) (void)results.try_send(tl::unexpected(sent.error()));
      co_return;
    }
    // Also reached when the sending stopped early on an Ack; the count is then a no-op if the Ack
    // was counted first.
    sh->count_sent(c);
  }
}

// Records one FecNack: entries for chunks sent and not acknowledged, at most 64, at most 4096
// symbols each, those of one chunk added up.
void note_repair_asks(FecShared& sh, std::string_view payload) {
  auto nack = core::parse_fec_nack(payload);
  if (!nack) return;
  const auto& m = sh.in.manifest;
  // Gathered first, then asked, because FecRepairAsks keeps the largest ask and would not add up
  // several entries for one chunk.
  std::map<uint64_t, uint32_t> asked;
  size_t looked = 0;
  for (const auto& e : nack->chunks) {
    // Entries with a bad index use up the 64 as well, which bounds the loop whatever the frame
    // holds.
    if (looked++ >= 64) break;
    if (e.index < 0 || e.index >= m.chunk_count) continue;
    // An ask of 0 counts as 1. Entries of 5000 and 10 for one chunk give 4096 + 10 = 4106; 64 full
    // entries give 262144, far inside 32 bits.
    asked[uint64_t(e.index)] += e.symbols == 0 ? 1 : std::min<uint32_t>(e.symbols, 4096);
  }
  for (const auto& [c, want] : asked)
    if (sh.offsets.outstanding(c)) sh.asks.ask(c, want);
}

// Sends the repairs asked for, never past ESI 2^24 - 1, until the call ends; each batch stops
// once its chunk is acknowledged. A failure goes to the results.
rt::Task<void> fec_repair_server(std::shared_ptr<FecShared> sh, rt::Receiver<uint8_t> bell,
                                 rt::Sender<Result<void>> results) {
  for (;;) {
    auto next = sh->asks.take();
    if (!next) {
      // The asks are noted before the bell rings, so the rings drained below belong to asks the
      // next take will find. No value from the bell means its sender is gone and the server ends.
      if (!co_await bell.recv()) co_return;
      while (bell.try_recv()) {
      }
      continue;
    }
    const uint64_t c = next->first;
    // Offsets are reserved before encoding, so a failed or interrupted batch leaves a gap in them
    // but no symbol is ever produced twice.
    auto span = sh->offsets.reserve(c, next->second, fec::fec_chunk_params(sh->chunk_len(c)));
    if (!span) continue;  // acknowledged meanwhile, or no offsets left
    const uint32_t start = span->start, want = span->count;
    auto src = sh->in.source;
    auto job = [src, c, start, want] { return encode_symbols(*src, c, false, start, want); };
    std::optional<Encoded> enc;
    std::string task_error;
    try {
      enc = co_await rt::spawn_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      task_error = exception_text(std::current_exception());
    }
    if (!enc) {
      (void)results.try_send(fail("fec repair task: " + task_error));
      co_return;
    }
    if (!enc->symbols) {
      if (enc->read_failed && sh->in.read_failure) sh->in.read_failure->note(c, enc->symbols.error().text);
      const std::string t = enc->read_failed ? "fec repair read " + std::to_string(c) + ": " : "fec repair task: ";
      (void)results.try_send(fail(t + enc->symbols.error().text));
      co_return;
    }
    const FecDropFilter* filter = sh->in.drop_filter ? &sh->in.drop_filter : nullptr;
    std::function<bool()> wanted = [sh = sh.get(), c] { return sh->offsets.outstanding(c); };
    auto sent = co_await fec_send_datagrams(*enc->symbols, *sh->in.conn, sh->in.progress->rate_limiter(), sh->in.tag, c,
                                            sh->drop_every, filter, true, wanted);
    if (!sent) {
      // As in the encode worker, a closed connection is kept for the control loop to judge and not
      // reported as a result.
      if (!sh->note_send_closed(sent.error())) (void)results.try_send(tl::unexpected(sent.error()));
      co_return;
    }
  }
}

}  // namespace

// An entry means the chunk is sent and unacknowledged; its value is the next unused repair offset.
void FecRepairOffsets::sent(uint64_t chunk, uint32_t next_offset) {
  std::lock_guard lk(mu_);
  next_[chunk] = next_offset;
}

void FecRepairOffsets::acknowledged(uint64_t chunk) {
  std::lock_guard lk(mu_);
  next_.erase(chunk);
}

bool FecRepairOffsets::outstanding(uint64_t chunk) {
  std::lock_guard lk(mu_);
  return next_.count(chunk) != 0;
}

// Hands out offsets from `start`, the same range in every block. With want 5, 2 blocks and start
// 2, per_block is 3, so offsets 2 to 4 serve both blocks; the next start is 2 + 5 = 7, which skips
// some offsets but repeats none. Near the limit the count shrinks to what still fits, and an
// unknown or acknowledged chunk gets none.
std::optional<FecRepairOffsets::Span> FecRepairOffsets::reserve(uint64_t chunk, uint32_t want,
                                                                const fec::ChunkParams& params) {
  const uint32_t z = params.blocks;
  // The largest block comes first; its last usable offset bounds every block.
  const uint64_t limit = uint64_t(fec::kMaxEsi) + 1 - params.layout.front().symbols;
  std::lock_guard lk(mu_);
  auto it = next_.find(chunk);
  if (it == next_.end() || it->second >= limit || want == 0) return std::nullopt;
  const uint32_t start = it->second;
  const uint64_t per_block = std::min<uint64_t>((uint64_t(want) + z - 1) / z, limit - start);
  const uint32_t count = uint32_t(std::min<uint64_t>(want, per_block * z));
  it->second = uint32_t(std::min<uint64_t>(uint64_t(start) + count, limit));
  return Span{start, count};
}

// Percent of repair symbols; an unset, unreadable or over 32-bit value gives 2.
uint32_t fec_overhead_from_env() {
  auto v = env_unsigned("VORNA_FEC_OVERHEAD");
  return v && *v <= UINT32_MAX ? uint32_t(*v) : 2;
}

uint64_t fec_drop_every_from_env() { return env_unsigned("VORNA_TEST_FEC_DROP_EVERY").value_or(0); }

FecSettings fec_settings_from_env() { return FecSettings{fec_overhead_from_env(), send_test_hooks().fec_drop_every}; }

// Counts 1024-byte symbols, rounded up, and takes the percentage of them, but at least 2. A 1 MiB
// chunk has 1024 symbols, so 2 percent gives 2048 / 100 = 20; a 4 KiB chunk has 4, which gives 0
// and so becomes 2.
uint32_t fec_repair_count(uint32_t overhead_percent, uint64_t chunk_size) {
  const uint32_t s = uint32_t((std::max<uint64_t>(1, chunk_size) + 1023) / 1024);
  return std::max<uint32_t>(2, uint32_t(overhead_percent * s) / 100);
}

// Stopping early because the chunk is no longer wanted is a success, as are datagrams left out by
// the drop step or the filter; only a failed send is an error.
rt::Task<Result<void>> fec_send_datagrams(const std::vector<fec::ChunkSymbol>& symbols, transport::QuicConnection& conn,
                                          transfer::RateLimiter& limiter, const fec::StreamTag& tag, uint64_t chunk,
                                          uint64_t drop_every, const FecDropFilter* filter, bool repair,
                                          std::function<bool()> still_wanted) {
  std::vector<uint8_t> wire(symbols.size() * fec::kDatagramSize);
  for (size_t i = 0; i < symbols.size(); ++i) {
    const auto& s = symbols[i];
    fec::write_datagram(std::span<uint8_t, fec::kDatagramSize>(wire.data() + i * fec::kDatagramSize, fec::kDatagramSize),
                        tag, chunk, s.sbn, s.esi, std::span<const uint8_t, fec::kSymbolSize>(s.data));
  }
  // One draw covers the whole batch, including datagrams that are then skipped or never sent.
  co_await limiter.acquire(uint64_t(wire.size()));
  for (size_t i = 0; i < symbols.size(); ++i) {
    const uint64_t pos = i + 1;
    if (still_wanted && !still_wanted()) break;
    // Positions count from 1, so a step of 3 leaves out datagrams 3, 6 and 9.
    if (drop_every != 0 && pos % drop_every == 0) continue;
    if (filter && (*filter)(chunk, repair, pos)) continue;
    // Repairs go ahead of the chunks still queued: the receiver waits for them.
    const std::span<const uint8_t> d(wire.data() + i * fec::kDatagramSize, fec::kDatagramSize);
    Result<void> r;
    if (repair) r = co_await conn.send_datagram_urgent(d);
    else r = co_await conn.send_datagram(d);
    if (!r) co_return fail(r.error().kind, "fec send: " + r.error().text);
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> fec_send_file(ControlChannel& control, FecSendInput in) {
  auto ex = co_await asio::this_coro::executor;
  const FecSettings settings = in.settings ? *in.settings : fec_settings_from_env();
  auto [tx, rx] = rt::unbounded_channel<Result<void>>();
  auto sh = std::make_shared<FecShared>();
  sh->in = std::move(in);
  sh->repairs = fec_repair_count(settings.overhead_percent, uint64_t(std::max<int64_t>(sh->in.manifest.chunk_size, 0)));
  sh->drop_every = settings.drop_every;
  sh->chunks = uint64_t(std::max<int64_t>(sh->in.manifest.chunk_count, 0));
  // The array starts zeroed and only queued chunks are set to 1, so an Ack for a chunk that was
  // not queued moves no counter. This must be done before the workers start to empty the queue.
  sh->uncounted = std::make_unique<std::atomic<uint8_t>[]>(sh->chunks);
  {
    std::lock_guard lk(sh->in.queue->mu);
    for (uint64_t c : sh->in.queue->chunks)
      if (c < sh->chunks) sh->uncounted[c] = 1;
  }
  std::vector<rt::JoinHandle<void>> workers;
  for (uint64_t i = 0; i < std::max<uint64_t>(1, sh->in.workers); ++i) workers.push_back(rt::spawn(ex, fec_encode_worker(sh, tx)));
  auto [bell, bell_rx] = rt::unbounded_channel<uint8_t>();
  workers.push_back(rt::spawn(ex, fec_repair_server(sh, std::move(bell_rx), tx)));
  tx = {};  // the queue closes once every task has ended

  const auto& root = sh->in.manifest.root_hash;
  const auto stall = sh->in.stall;
  // Moved on by every frame of the receiver's.
  auto silent_at = stall ? rt::deadline_after(*stall) : rt::Clock::time_point::max();
  bool workers_open = true;
  std::optional<Result<void>> outcome;
  while (!outcome) {
    std::optional<Result<wire::ControlFrame>> frame;
    std::optional<std::optional<Result<void>>> result;
    bool timed_out = false;
    if (workers_open) {
      auto a = control.next_frame();
      auto b = rx.recv();
      // Both sides can be ready in one turn, hence two optionals. A worker's error is looked at
      // first and wins over a frame that came with it.
      auto both = co_await rt::select_until(silent_at, rt::race(std::move(a), std::move(b)));
      if (both) {
        frame = std::move(both->first);
        result = std::move(both->second);
      } else {
        timed_out = true;
      }
    } else {
      // Once every task has ended the result queue is always ready with nothing, and racing it
      // again would make this loop spin.
      auto got = co_await rt::select_until(silent_at, control.next_frame());
      if (got) frame = std::move(*got);
      else timed_out = true;
    }
    if (timed_out) {
      outcome = fail(receiver_silent_text(*stall));
      continue;
    }
    // Worker results do not move the deadline, so a busy sender cannot hide a receiver that has
    // gone silent.
    if (frame && stall) silent_at = rt::deadline_after(*stall);
    if (result) {
      // A successful result only says that one worker found the queue empty; the file is done when
      // the receiver says so.
      if (!*result) workers_open = false;
      else if (!**result) outcome = tl::unexpected((*result)->error());
    }
    if (outcome || !frame) continue;
    if (!*frame) {
      std::lock_guard lk(sh->closed_mu);
      // The failed send came first and names the cause better than the end of the control stream
      // that followed it.
      outcome = sh->send_closed ? tl::unexpected(*sh->send_closed)
                                : fail(frame->error().kind, "control closed: " + frame->error().text);
      continue;
    }
    auto text = core::as_text((*frame)->payload);
    switch ((*frame)->type) {
      case FrameType::Ack: {
        sh->window.add_permits(1);
        if (auto a = core::parse_ack(text); a && a->index >= 0) {
          // Forgetting the offset stops datagrams on their way; the pending ask goes too, so no
          // repair is encoded for a chunk the receiver has.
          sh->offsets.acknowledged(uint64_t(a->index));
          sh->asks.drop(uint64_t(a->index));
          sh->count_sent(uint64_t(a->index));
        }
        break;
      }
      case FrameType::Done: {
        // The only way to success: the receiver says ok and its root hash equals the manifest's.
        auto d = core::parse_done(text);
        if (!d) outcome = tl::unexpected(d.error());
        else if (!d->ok) outcome = fail("receiver reported root-hash mismatch");
        else if (CRYPTO_memcmp(d->root_hash.data(), root.data(), root.size()) != 0)
          outcome = fail("receiver confirmed a different root hash (hash mismatch)");
        else outcome = Result<void>{};
        break;
      }
      case FrameType::ProtoError: {
        if (is_pause_error(core::parse_proto_error(text))) outcome = fail(std::string(kPausedMarker));
        else outcome = fail(core::proto_error_from_slice(text));
        break;
      }
      case FrameType::FecNack:
        // Note first, ring second: the other way round the server could wake, find nothing and
        // sleep through the ask.
        note_repair_asks(*sh, text);
        (void)bell.try_send(1);
        break;
      default:
        break;
    }
  }
  // Every outcome passes through here. Closing the window and aborting wakes the waiting tasks,
  // and joining them makes sure none sends for this file after the return. What they throw on the
  // way out is dropped so it cannot replace the outcome.
  sh->window.close();
  for (auto& w : workers) w.abort();
  for (auto& w : workers) {
    try {
      (void)co_await w.join();
    } catch (...) {
    }
  }
  co_return std::move(*outcome);
}

}  // namespace vorna::send
