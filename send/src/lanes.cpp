/*
 * Sends a file's chunks over several streams, called lanes, spread over the links of one
 * connection. A lane asks lane_should_take, pops the stripe queue, reserves a slot on its link and
 * starts the read, keeping one further chunk read ahead while it writes. A chunk stays in the
 * in-flight table from its reservation until it is released elsewhere or given back, and the
 * per-link counts in the stats move with it. Idle lanes look for chunks that have been out too
 * long and send them again, by preference over another link. Where locks nest, in_flight is taken
 * before stats or the stripe queue, and new code must keep to that order.
 */
#include <cmath>
#include <cstdio>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"

#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/race.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/send/multilane.hpp"
#include "vorna/transfer/encode.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {

using Clock = std::chrono::steady_clock;

// Past the end the length is 0, and the last chunk holds the remainder: a 10-byte file in 4-byte
// chunks has lengths 4, 4 and 2.
uint64_t LaneContext::chunk_len(uint64_t i) const {
  auto n = static_cast<uint64_t>(manifest.chunk_count), cs = static_cast<uint64_t>(manifest.chunk_size);
  if (i >= n) return 0;
  if (i + 1 < n) return cs;
  return static_cast<uint64_t>(manifest.size) - (n - 1) * cs;
}

// Fits the streams into 256 MiB at two chunks each, as a lane may hold its current chunk and one
// read ahead. 4 MiB chunks give 32 streams, 16 MiB give 8, and 256 MiB give 0, which is raised to
// 1.
uint64_t stream_cap_for(uint64_t chunk_size) {
  uint64_t c = 268'435'456ull / (2 * std::max<uint64_t>(1, chunk_size));
  return std::clamp<uint64_t>(c, 1, 32);
}

// An empty bitmap is valid. Otherwise the size must match exactly and the spare bits of the last
// byte must be clear. Bits run from the highest down: 10 chunks need 2 bytes, and the low six bits
// of the second (0x3F) must be 0.
bool resume_bitmap_valid(std::span<const uint8_t> bitmap, int64_t chunk_count) {
  if (bitmap.empty()) return true;
  if (chunk_count < 0) return false;
  if (bitmap.size() != static_cast<size_t>((chunk_count + 7) / 8)) return false;
  for (int64_t i = chunk_count; i < static_cast<int64_t>(bitmap.size()) * 8; ++i)
    if (bitmap[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) return false;
  return true;
}

namespace {

// Chunks a link may have in flight: three seconds' worth at its rate, from 1 to 32. At 10 MB/s
// with 4 MB chunks that is 30 / 4 = 7.5, so 8.
double slot_limit(double rate, double chunk) { return std::clamp(std::ceil(3 * rate / chunk), 1.0, 32.0); }

}  // namespace

// Only advice: nothing is reserved here, and other lanes may act in between, so reserve_link_slot
// checks the limit again. Link 0 always takes, which keeps the file moving when every other link
// declines.
bool lane_should_take(size_t c, LaneContext& ctx) {
  if (c == 0) return true;
  bool busy;
  {
    // The in-flight lock is let go before the stats lock is taken; the answer may be stale by the
    // time it is used, which costs at most a poorer choice.
    busy = !ctx.in_flight->lock()->empty();
  }
  double chunk = static_cast<double>(std::max<int64_t>(ctx.manifest.chunk_size, 1));
  auto rows = ctx.stats->lock();
  auto& me = SubflowStats::row(*rows, c);
  double u = static_cast<double>(me.in_flight), o = me.rate, t = 0;
  bool faster_other = false;
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    if (i != c && r.lanes >= 1) {
      t += r.rate;
      if (r.rate > o) faster_other = true;
    }
  }
  t += o;
  double v = static_cast<double>(std::max<int64_t>(ctx.chunks_left->load(), 0)) * chunk;
  // A link with no measured rate gets one chunk at a time as a probe. It takes that when nothing
  // is in flight, when no link has a rate yet, or when the rest of the file would need more than 3
  // seconds at the total rate.
  if (o <= 0) {
    if (u != 0) return false;
    double left = std::max<double>(static_cast<double>(ctx.progress->bytes_total.load() - ctx.progress->bytes_done.load()), 0);
    return !busy || t <= 0 || std::max(v, left) / t > 3.0;
  }
  if (u >= slot_limit(o, chunk)) return false;
  // A slower link may delay the end of the file, so one chunk on it must take no longer than a
  // quarter of the time left. With 400 MB left at 100 MB/s in total the quarter is 1 s, and a 10
  // MB/s link needs 0.4 s for a 4 MB chunk, so it takes. With 100 MB left the quarter is 0.25 s
  // and it declines.
  if (faster_other && busy) return 0.25 * v / std::max(t, 1.0) >= chunk / o;
  return true;
}

// The caller has already popped the chunk. True means it is in the in-flight table and counted on
// link `c`; false means it is back at the front of the queue, so it is not lost either way.
bool reserve_link_slot(uint64_t chunk, size_t c, LaneContext& ctx) {
  double cs = static_cast<double>(std::max<int64_t>(ctx.manifest.chunk_size, 1));
  auto fl = ctx.in_flight->lock();
  bool ok;
  {
    auto rows = ctx.stats->lock();
    auto& row = SubflowStats::row(*rows, c);
    // Link 0 has no limit and an unmeasured link gets one slot, matching lane_should_take.
    double limit = c == 0 ? INFINITY : row.rate <= 0 ? 1.0 : slot_limit(row.rate, cs);
    ok = static_cast<double>(row.in_flight) < limit;
    if (ok) row.in_flight += 1;
  }
  if (ok) {
    (*fl)[chunk] = InFlightChunk{Clock::now(), c, false};
    return true;
  }
  ctx.stripe_queue->lock()->push_front(chunk);
  return false;
}

// A chunk no longer in the table is left alone, so one already released is not queued a second
// time. The slot goes back to the link recorded in the entry, which for a duplicate is not the
// caller's own.
void give_back_chunk(uint64_t chunk, LaneContext& ctx) {
  auto fl = ctx.in_flight->lock();
  auto it = fl->find(chunk);
  if (it == fl->end()) return;
  SubflowStats::row(*ctx.stats->lock(), it->second.subflow).in_flight -= 1;
  fl->erase(it);
  ctx.stripe_queue->lock()->push_front(chunk);
}

void mark_on_wire(uint64_t chunk, LaneContext& ctx) {
  auto fl = ctx.in_flight->lock();
  if (auto it = fl->find(chunk); it != fl->end()) it->second.on_wire = true;
}

// The link counts must fall with the entries; clearing the table alone would leave slots taken by
// chunks nobody tracks.
void release_file_flight(LaneContext& ctx) {
  auto fl = ctx.in_flight->lock();
  auto rows = ctx.stats->lock();
  for (const auto& [chunk, e] : *fl) SubflowStats::row(*rows, e.subflow).in_flight -= 1;
  fl->clear();
}

// Writes 17 significant digits, enough to read the same double back, and marks whole numbers as
// such: 5 becomes 5.0.
static std::string rates_text(const std::vector<double>& rates) {
  std::string out = "[";
  for (size_t i = 0; i < rates.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", rates[i]);
    std::string t = buf;
    if (t.find_first_of(".e") == std::string::npos) t += ".0";
    if (i) out += ", ";
    out += t;
  }
  return out + "]";
}

// Picks the overdue chunk that has waited longest and for which another link is free. The choice
// and its marks are made under both locks, so two idle lanes cannot pick the same chunk or the
// same target.
std::optional<RescuePick> pick_rescue(LaneContext& ctx, Clock::time_point now) {
  const double cs = static_cast<double>(std::max<int64_t>(ctx.manifest.chunk_size, 1));
  auto fl = ctx.in_flight->lock();
  auto rows_guard = ctx.stats->lock();
  auto& rows = *rows_guard;
  if (rows.empty()) rows.resize(1);
  std::optional<RescuePick> best;
  Clock::time_point best_at{};
  for (const auto& [chunk, e] : *fl) {
    const size_t holder = e.subflow;
    const double hr = holder < rows.size() ? rows[holder].rate : 0;
    const int64_t hf = holder < rows.size() ? rows[holder].in_flight : 0;
    // Twice the time the holder needs for all it has in flight, between 3 and 30 seconds. 4 chunks
    // of 4 MB at 2 MB/s give 4 * 2 * 4 / 2 = 16 s; a holder without a rate gets 3.
    const double deadline = hr > 0 ? std::clamp(static_cast<double>(std::max<int64_t>(hf, 1)) * 2 * cs / hr, 3.0, 30.0) : 3.0;
    if (std::chrono::duration<double>(now - e.sent_at).count() <= deadline) continue;
    std::optional<size_t> target;
    for (size_t l = 0; l < rows.size(); ++l) {
      // A target is not the holder, has no rescue running and has a measured rate, except link 0,
      // which may serve without one. The fastest wins.
      if (l == holder || rows[l].rescuing || !(l == 0 || rows[l].rate > 0)) continue;
      if (!target || rows[l].rate > rows[*target].rate) target = l;
    }
    if (!target) continue;
    if (!best || e.sent_at < best_at) {
      best_at = e.sent_at;
      // Notes a holder with more in flight than its present rate allows; rescue_chunk halves that
      // rate if the rescue succeeds.
      const bool over = holder != 0 && static_cast<double>(hf) > (hr <= 0 ? 1.0 : slot_limit(hr, cs));
      best = RescuePick{chunk, holder, *target, over};
    }
  }
  if (!best) return std::nullopt;
  auto& stuck = (*fl)[best->chunk];
  // Restarting the clock keeps the chunk from being overdue again at once. The entry stays with
  // its holder, whose slot remains taken.
  stuck.sent_at = now;
  stuck.resent = true;
  rows[best->target].rescuing = true;
  if (env_get("VORNA_DEBUG_MC")) {
    std::vector<double> rates;
    for (auto& r : rows) rates.push_back(r.rate);
    diag::linef("[mc-debug] rescue chunk=%llu holder=%zu target=%zu rates=%s\n", static_cast<unsigned long long>(best->chunk),
                best->holder, best->target, rates_text(rates).c_str());
  }
  return best;
}

namespace {

// A chunk read running on the blocking pool. Dropping it lets the read run to its end and
// drops the result (its buffers go back to the pool).
struct ChunkRead {
  rt::OneshotReceiver<Result<transfer::LaneChunk>> rx;
  rt::Task<Result<Result<transfer::LaneChunk>>> join() const { return rx.recv(); }
};

// The chunk read, handed to the read pool directly: bytes, value and, when it gained, the
// compressed bytes. No task of its own on the runtime, so no hop through a worker before the
// read starts and none after it ends besides the lane's own wake-up. The read pool has a thread
// for every read that may be in flight (each lane's current chunk and the one read ahead), so a
// lane's read never waits for a free thread behind the other lanes' reads.
ChunkRead spawn_chunk_read(const boost::asio::any_io_executor& ex, std::shared_ptr<LaneContext> ctx, uint64_t index) {
  auto [tx, rx] = rt::oneshot<Result<transfer::LaneChunk>>();
  boost::asio::post(rt::detail::read_pool_for(ex), [ctx = std::move(ctx), index, tx = std::move(tx)]() mutable {
    if (tx.is_closed()) return;  // given back before the read started
    try {
      // An exception must not escape into the pool's thread; it travels to the lane as an ordinary
      // read error.
      tx.send(transfer::read_lane_chunk(*ctx->source, index, ctx->cv, ctx->codec, *ctx->gate, ctx->level->level,
                                        *ctx->progress, ctx->pool.get()));
    } catch (const std::exception& e) {
      tx.send(fail(std::string("read chunk: ") + e.what()));
    }
  });
  return ChunkRead{std::move(rx)};
}

// None when another lane emptied the queue after the caller last looked.
std::optional<uint64_t> pop_front(LaneContext& ctx) {
  auto q = ctx.stripe_queue->lock();
  if (q->empty()) return std::nullopt;
  auto i = q->front();
  q->pop_front();
  return i;
}

bool queue_empty(LaneContext& ctx) {
  return ctx.stripe_queue->lock()->empty();
}

// Writes one frame, in rate-limited slices when a limit is set; gives the write time in ns.
rt::Task<Result<uint64_t>> write_frame_paced(rt::AsyncWrite& w, transfer::TransferProgress& progress,
                                             std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  // Adds up the time inside write_all only; waits for the rate limit and the flush are not
  // counted, so the figure reflects the network and not the limit.
  uint64_t ns = 0;
  auto timed = [&](std::span<const uint8_t> b) -> rt::Task<Result<void>> {
    auto t0 = Clock::now();
    auto r = co_await rt::write_all(w, b);
    ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    co_return r;
  };
  if (progress.rate_limit_active()) {
    co_await progress.rate_limit_take(header.size());
    if (auto r = co_await timed(header); !r) co_return fail(std::move(r.error()));
    // Each 256 KiB slice draws its own share of the limit, so a 1 MiB payload goes out in 4 paced
    // steps and not in one burst.
    for (size_t off = 0; off < payload.size(); off += 262'144) {
      auto slice = payload.subspan(off, std::min<size_t>(262'144, payload.size() - off));
      co_await progress.rate_limit_take(slice.size());
      if (auto r = co_await timed(slice); !r) co_return fail(std::move(r.error()));
    }
  } else {
    if (auto r = co_await timed(header); !r) co_return fail(std::move(r.error()));
    if (!payload.empty())
      if (auto r = co_await timed(payload); !r) co_return fail(std::move(r.error()));
  }
  if (auto r = co_await w.flush(); !r) co_return fail(std::move(r.error()));
  co_return ns;
}

struct Pending {
  uint64_t index;
  ChunkRead read;
};

}  // namespace

// Sends one whole chunk over a new stream on the target link: tag, header, payload, finish. The
// caller must have checked that the context has a tag, as it is read here unconditionally.
rt::Task<void> rescue_chunk(boost::asio::any_io_executor ex, std::shared_ptr<LaneContext> ctx, RescuePick pick) {
  // The target takes rescues again however this ends: written, failed, or aborted with the
  // file's lanes.
  struct Unmark {
    LaneContext& ctx;
    size_t target;
    ~Unmark() {
      auto rows = ctx.stats->lock();
      if (target < rows->size()) (*rows)[target].rescuing = false;
    }
  } unmark{*ctx, pick.target};
  bool ok = false;
  auto read = spawn_chunk_read(ex, ctx, pick.chunk);
  auto joined = co_await read.join();
  if (joined && *joined) {
    auto& chunk = **joined;
    bool packed = chunk.compressed.has_value();
    std::span<const uint8_t> payload = chunk.payload();
    auto header = ctx->codec != 0 ? wire::encode_stream_header(pick.chunk, packed ? 1 : 0, chunk.value, payload.size())
                                  : wire::encode_plain_stream_header(pick.chunk, chunk.value, payload.size());
    if (ctx->progress->rate_limit_active()) co_await ctx->progress->rate_limit_acquire(payload.size());
    auto s = co_await ctx->conn->open_bi_on(pick.target);
    if (s) {
      mark_on_wire(pick.chunk, *ctx);
      std::span<const uint8_t> tag(*ctx->tag);
      auto hb = header.bytes();
      ok = static_cast<bool>(co_await rt::write_all(*s->send, tag));
      if (ok) ok = static_cast<bool>(co_await rt::write_all(*s->send, hb));
      if (ok) ok = static_cast<bool>(co_await rt::write_all(*s->send, payload));
      if (ok) ok = static_cast<bool>(co_await s->send->finish());
    }
  }
  // Must stay declared after `unmark`: locals are destroyed in reverse, so this lock is released
  // before Unmark's destructor takes it again. The other order would deadlock.
  auto rows_guard = ctx->stats->lock();
  auto& rows = *rows_guard;
  // A smaller rate lowers the holder's slot limit, so it is given fewer chunks. A failed rescue
  // resets the target to unmeasured, and unless it is link 0 it then has to prove itself with a
  // single chunk.
  if (ok && pick.holder_over_limit && pick.holder < rows.size()) rows[pick.holder].rate /= 2;
  if (!ok && pick.target < rows.size()) rows[pick.target].rate = 0;
}

namespace {

// kLaneSubflowFailed means the link let the lane down; kLaneEndedNormally covers a finished file
// and a failed read, which says nothing against the link.
rt::Task<LaneEnd> send_lane_loop(std::shared_ptr<LaneContext> ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto opened = co_await ctx->conn->open_bi_indexed();
  if (!opened) co_return kLaneSubflowFailed;
  const size_t link = opened->slot;
  {
    SubflowStats::row(*ctx->stats->lock(), link).lanes += 1;
  }
  // Takes the lane off its link on every way out, cancellation included. lane_should_take adds up
  // only links with a lane on them, so a leftover count would inflate the total rate.
  struct LaneCount {
    LaneContext& ctx;
    size_t link;
    ~LaneCount() {
      SubflowStats::row(*ctx.stats->lock(), link).lanes -= 1;
    }
  } lane_count{*ctx, link};
  auto& stream = *opened->send;
  // The tag goes out once, ahead of the first frame on the stream.
  if (ctx->tag) {
    std::span<const uint8_t> tag(*ctx->tag);
    if (!(co_await rt::write_all(stream, tag))) co_return kLaneSubflowFailed;
  }
  std::optional<Pending> ahead;
  auto take = [&]() -> std::optional<Pending> {
    for (;;) {
      if (!lane_should_take(link, *ctx)) return std::nullopt;
      auto i = pop_front(*ctx);
      if (!i) return std::nullopt;
      // The read starts only after the slot is reserved, so a refused chunk costs no read.
      if (reserve_link_slot(*i, link, *ctx)) return Pending{*i, spawn_chunk_read(ex, ctx, *i)};
      return std::nullopt;  // refused: the chunk is back at the front
    }
  };
  for (;;) {
    std::optional<Pending> cur = std::move(ahead);
    ahead.reset();
    if (!cur) cur = take();
    if (!cur) {
      // Nothing to take.
      if (ctx->chunks_left->load() < 1) {
        (void)co_await stream.finish();
        co_return kLaneEndedNormally;
      }
      // Fallback duplicate of a chunk stuck longer than the stall threshold allows.
      bool stalled = false;
      double threshold = 12.0;
      {
        auto now = Clock::now();
        std::chrono::steady_clock::time_point last;
        {
          std::lock_guard g(ctx->gap_mu);
          // Three times the average gap between Acks, held between 3 and 6 seconds: an average of
          // 1.5 s gives 4.5 s. Without an average it is 12.
          threshold = ctx->ack_gap.present ? std::max(3.0, std::min(3 * ctx->ack_gap.average, 6.0)) : 12.0;
          last = ctx->ack_gap.last;
        }
        uint64_t healthy = ctx->ack_healthy_until_ms.load();
        std::lock_guard c(ctx->clock_mu);
        // lane_clock belongs to the file and not to the lane, so of several idle lanes at most one
        // per half second goes on to look for a stuck chunk.
        if (std::chrono::duration<double>(now - last).count() > threshold &&
            !(healthy != 0 && healthy > transfer::process_now_ms()) &&
            std::chrono::duration<double>(now - ctx->lane_clock).count() > 0.5) {
          ctx->lane_clock = now;
          stalled = true;
        }
      }
      if (stalled && ctx->tag) {
        // Tried first because it uses another link. After a rescue the lane starts over, since the
        // queue may have filled meanwhile.
        if (auto pick = pick_rescue(*ctx, Clock::now())) {
          co_await rescue_chunk(ex, ctx, *pick);
          continue;
        }
      }
      // A duplicate on the lane's own stream shares the path with the copy still under way: while
      // the receiver's heartbeats show its byte count growing, that copy is arriving, only slowly,
      // and a second one would just halve its share.
      if (stalled) {
        const uint64_t grew = ctx->rx_grew_ms.load();
        const uint64_t now_ms = transfer::process_now_ms();
        // A value of 0 means no growth was seen and leaves the stall standing. The now_ms >= grew
        // test keeps the unsigned difference from wrapping.
        if (grew != 0 && now_ms >= grew && double(now_ms - grew) < threshold * 1000.0) stalled = false;
      }
      if (stalled) {
        std::optional<uint64_t> dup;
        {
          // Takes the chunk out longest, if over 3 seconds, and restarts its clock under the same
          // lock, so the next idle lane picks a different one. No new slot is reserved: the entry
          // already holds one.
          auto fl = ctx->in_flight->lock();
          auto now = Clock::now();
          std::optional<Clock::time_point> oldest;
          for (auto& [i, e] : *fl)
            if (now - e.sent_at > std::chrono::seconds(3) && (!oldest || e.sent_at < *oldest)) {
              oldest = e.sent_at;
              dup = i;
            }
          if (dup) {
            auto& e = (*fl)[*dup];
            e.sent_at = now;
            e.resent = true;
          }
        }
        if (dup) cur = Pending{*dup, spawn_chunk_read(ex, ctx, *dup)};
      }
      if (!cur) {
        auto acked = ctx->all_acked.wait_for([](bool v) { return v; });
        (void)co_await rt::race(std::move(acked), rt::sleep_for(ctx->idle_poll));
        continue;
      }
    } else if (lane_should_take(link, *ctx) && !queue_empty(*ctx)) {
      // This read runs while the current chunk is written, so the next turn seldom waits for the
      // disk. A refused slot puts the chunk back and leaves `ahead` empty.
      if (auto i = pop_front(*ctx); i && reserve_link_slot(*i, link, *ctx)) ahead = Pending{*i, spawn_chunk_read(ex, ctx, *i)};
    }
    // Any exit after a take must go through this, or the chunks would stay in flight with no lane
    // to send them. The current one is given back first, so the one read ahead ends up in front of
    // it.
    auto give_back_both = [&] {
      give_back_chunk(cur->index, *ctx);
      if (ahead) {
        give_back_chunk(ahead->index, *ctx);
        ahead.reset();
      }
    };
    auto joined = co_await cur->read.join();
    if (!joined || !*joined) {
      ctx->read_failure.note(cur->index, !joined ? joined.error().text : (*joined).error().text);
      give_back_both();
      co_return kLaneEndedNormally;
    }
    auto& chunk = **joined;
    bool packed = chunk.compressed.has_value();
    std::span<const uint8_t> payload = chunk.payload();
    auto header = ctx->codec != 0 ? wire::encode_stream_header(cur->index, packed ? 1 : 0, chunk.value, payload.size())
                                  : wire::encode_plain_stream_header(cur->index, chunk.value, payload.size());
    // Test hook: exactly one lane of the file fails as its subflow would, before that frame.
    uint64_t sent = ctx->chunks_sent.fetch_add(1) + 1;
    bool killed = false;
    if (ctx->kill_after >= 1 && sent >= static_cast<uint64_t>(ctx->kill_after) && !ctx->lane_flag.exchange(true))
      killed = true;
    auto hbytes = header.bytes();
    bool wrote = false;
    uint64_t net_ns = 0;
    if (!killed) {
      // Marked before the write, so the entry already says so while the bytes are going out.
      mark_on_wire(cur->index, *ctx);
      auto w = co_await write_frame_paced(stream, *ctx->progress, hbytes, payload);
      wrote = w.has_value();
      if (wrote) net_ns = *w;
    }
    if (!wrote) {
      give_back_both();
      // The rate was earned by a stream that has now failed; at 0 the link is treated as
      // unmeasured and, unless it is link 0, gets one chunk to start with.
      SubflowStats::row(*ctx->stats->lock(), link).rate = 0;
      co_return kLaneSubflowFailed;
    }
    ctx->progress->stage.net_ns += net_ns;
    ctx->progress->stage.net_bytes += payload.size();
  }
}

}  // namespace

rt::Task<void> run_send_lane(std::shared_ptr<LaneContext> ctx) {
  // By the time the code is sent the loop's locals are gone, so whoever receives the event finds
  // this lane already taken off its link.
  const LaneEnd code = co_await send_lane_loop(ctx);
  (void)co_await ctx->events.send(code);
}

rt::JoinHandle<void> spawn_send_lane(const boost::asio::any_io_executor& ex, std::shared_ptr<LaneContext> ctx) {
  return rt::spawn(ex, run_send_lane(std::move(ctx)));
}

}  // namespace vorna::send
