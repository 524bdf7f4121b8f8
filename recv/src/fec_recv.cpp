#include "vorna/recv/fec_recv.hpp"
#include "vorna/recv/fec_asks.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/base/exception.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

namespace {

using Clock = std::chrono::steady_clock;
using wire::FrameType;

constexpr size_t kMaxDecoders = 16;
constexpr uint32_t kMaxAsk = 4096;
// A chunk below the highest one seen that shows no symbol for this many ticks was lost whole.
constexpr uint32_t kLostAfterTicks = 3;
// Chunks asked for whole at one tick: the sender keeps at most three unacknowledged.
constexpr size_t kLostPerTick = 3;

struct PauseEvent {};
struct SenderSkipEvent {};
using Event = std::variant<Result<std::vector<uint8_t>>, PauseEvent, SenderSkipEvent>;

rt::Task<void> pump_datagrams(std::shared_ptr<transport::QuicConnection> conn, rt::Sender<Event> tx) {
  for (;;) {
    auto d = co_await conn->recv_datagram();
    const bool failed = !d;
    Event ev(std::move(d));
    if (!co_await tx.send(std::move(ev)) || failed) co_return;
  }
}

// Queues `T` once `wait` completes.
template <class T>
rt::Task<void> pump_when(std::function<rt::Task<void>()> wait, rt::Sender<Event> tx) {
  co_await wait();
  Event ev(T{});
  (void)co_await tx.send(std::move(ev));
}

struct ChunkState {
  fec::ChunkDecoder decoder;
  FecChunkAsks asks;
  uint32_t received = 0;  // every symbol that came: what the asks go by
  // Symbols held for blocks still decoding: what asks.budget() bounds. One for a block already
  // decoded holds no memory and is not counted, however many repairs were asked for.
  uint32_t taken = 0;
};

class Receiver {
 public:
  explicit Receiver(FecReceiveInput in) : in_(std::move(in)), m_(in_.manifest) {}

  rt::Task<bool> run();

 private:
  uint64_t chunk_len(uint64_t c) const {
    const uint64_t cs = uint64_t(std::max<int64_t>(m_.chunk_size, 0));
    return c + 1 == uint64_t(m_.chunk_count) ? uint64_t(m_.size) - c * cs : cs;
  }
  uint32_t symbols_of(uint64_t c) const { return uint32_t((std::max<uint64_t>(1, chunk_len(c)) + 1023) / 1024); }
  bool journal_has(uint64_t c) const { return catalog::journal_has_chunk(*in_.journal, int64_t(c)); }

  // Failing: the outcome goes into the slot, the finished signal is raised.
  rt::Task<void> fail_with(std::string_view code, std::string message) {
    core::ProtoError e{std::string(code), std::move(message)};  // named first: g++ 12 can destroy a prvalue aggregate argument twice
    co_await in_.intake->failure.replace(std::move(e));
    in_.intake->signal.raise();
  }
  rt::Task<void> write_control(FrameType type, std::string payload) {
    auto hold = co_await in_.control->lock.lock();
    (void)co_await wire::write_frame(in_.control->stream, type, bytes_of(payload));
  }

  // True when the call ended (failed).
  rt::Task<bool> on_datagram(std::vector<uint8_t> d);
  rt::Task<bool> on_tick();
  Clock::duration ask_wait() const {
    return repair_delay_.wait(in_.tick, std::chrono::duration_cast<Clock::duration>(in_.conn->stats().smoothed_rtt));
  }
  static std::string budget_text(uint64_t c, uint64_t symbols) {
    return "fec: chunk " + std::to_string(c) + " exceeded symbol budget (" + std::to_string(symbols) + " symbols)";
  }

  FecReceiveInput in_;
  const core::FileManifest m_;
  std::map<uint64_t, ChunkState> decoders_;
  Clock::time_point last_datagram_ = Clock::now();
  std::optional<uint64_t> highest_seen_;
  // Chunks inferred sent that show no symbol: ticks seen so, and when a whole ask of one is due.
  struct Missing {
    uint32_t ticks = 0;
    uint32_t asks = 0;
    Clock::time_point due{};
  };
  std::map<uint64_t, Missing> missing_ticks_;
  uint32_t quiet_ticks_ = 0;
  uint64_t low_ = 0;  // every chunk below is in the journal
  bool datagram_since_tick_ = false;
  FecRepairDelay repair_delay_;  // how long asked-for repairs take to come
};

rt::Task<bool> Receiver::on_datagram(std::vector<uint8_t> d) {
  last_datagram_ = Clock::now();
  datagram_since_tick_ = true;
  auto v = fec::read_datagram(d, in_.tag);
  if (!v) co_return false;
  const uint64_t c = v->chunk;
  if (c > uint64_t(std::numeric_limits<int64_t>::max()) || c >= uint64_t(std::max<int64_t>(m_.chunk_count, 0)))
    co_return false;
  if (journal_has(c)) {
    decoders_.erase(c);  // another source wrote it: its decoder has nothing left to do
    co_return false;
  }
  if (d.size() != fec::kDatagramSize) co_return false;
  if (!highest_seen_ || c > *highest_seen_) highest_seen_ = c;
  missing_ticks_.erase(c);
  const uint64_t len = chunk_len(c);
  auto it = decoders_.find(c);
  if (it == decoders_.end()) {
    if (v->sbn >= fec::fec_chunk_params(len).blocks) co_return false;
    if (decoders_.size() >= kMaxDecoders) co_return false;
    auto dec = fec::ChunkDecoder::create(len);
    if (!dec) co_return false;
    const auto& params = dec->params();
    FecChunkAsks asks(params.symbols, params.blocks);
    it = decoders_.emplace(c, ChunkState{std::move(*dec), asks}).first;
  } else if (v->sbn >= it->second.decoder.params().blocks) {
    co_return false;
  }
  auto& st = it->second;
  st.received += 1;
  // A symbol for a block already decoded is dropped: it holds no memory, so it takes nothing
  // of the budget (repairs sized for the most starved block reach every block).
  if (st.decoder.block_done(v->sbn)) co_return false;
  st.taken += 1;
  if (uint64_t(st.taken) > st.asks.budget()) {
    co_await fail_with(core::codes::kBadFrame, budget_text(c, st.taken));
    co_return true;
  }
  auto added = st.decoder.add(v->sbn, v->esi, v->symbol);
  if (!added || !*added) co_return false;
  auto data = st.decoder.data();
  decoders_.erase(it);
  if (data.size() != len) {
    co_await fail_with(core::codes::kBadFrame, "fec decode length mismatch on chunk " + std::to_string(c));
    co_return true;
  }
  auto claim = in_.intake->taken.claim(c, in_.journal.get());
  if (!claim) co_return false;

  auto intake = in_.intake;
  auto journal = in_.journal;
  const uint64_t cs = uint64_t(std::max<int64_t>(m_.chunk_size, 0));
  auto job = [data = std::move(data), c, intake, journal, cs] {
    return store_decoded_chunk(data, c, *intake, *journal, cs);
  };
  std::optional<tl::expected<StoreTimes, core::ProtoError>> stored;
  std::string task_error;
  try {
    stored = co_await rt::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    task_error = exception_text(std::current_exception());
  }
  claim->release();
  if (!stored) {
    co_await fail_with(core::codes::kIoError, "io task failed: " + task_error);
    co_return true;
  }
  if (!*stored) {
    co_await fail_with(stored->error().code, stored->error().message);
    co_return true;
  }
  auto& p = *in_.progress;
  p.stage.verify_ns += (*stored)->hash_ns;
  p.stage.write_ns += (*stored)->write_ns;
  p.stage.write_bytes += len;
  p.chunks_done += 1;
  p.bytes_done += int64_t(len);
  p.note_bytes_moved(int64_t(len));
  p.note_bytes_sent(int64_t(len));
  p.last_progress_ms = std::max<uint64_t>(1, transfer::process_now_ms());

  const int64_t present = catalog::journal_chunks_present(*in_.journal);
  const uint64_t stop = in_.intake->stop_after_chunks;
  if (stop >= 1 && uint64_t(present) >= stop) {
    co_await fail_with("test_interrupt", "simulated interruption");
    co_return true;
  }
  core::Ack ack;
  ack.index = int64_t(c);
  ack.high_water = present;
  ack.dw_bps = in_.progress->due_write_rate();
  std::string payload = core::ack_to_json(ack);
  co_await write_control(FrameType::Ack, std::move(payload));
  co_return false;
}

rt::Task<bool> Receiver::on_tick() {
  core::FecNack nack;
  const auto now = Clock::now();
  const auto wait = ask_wait();
  for (auto it = decoders_.begin(); it != decoders_.end();) {
    const uint64_t c = it->first;
    if (journal_has(c)) {  // written by another source meanwhile
      it = decoders_.erase(it);
      continue;
    }
    auto& st = it->second;
    const auto ask = st.asks.at_tick(now, wait, st.received, st.decoder.worst_block_deficit());
    if (ask.answered_after) repair_delay_.observe(*ask.answered_after);
    if (ask.symbols != 0) nack.chunks.push_back({int64_t(c), ask.symbols});
    ++it;
  }
  // Chunks lost whole: below the highest chunk seen (or anything, once the line has gone quiet)
  // and neither in the journal, nor decoding, nor being written.
  quiet_ticks_ = datagram_since_tick_ ? 0 : quiet_ticks_ + 1;
  datagram_since_tick_ = false;
  const uint64_t count = uint64_t(std::max<int64_t>(m_.chunk_count, 0));
  const uint64_t end = quiet_ticks_ >= kLostAfterTicks ? count : highest_seen_.value_or(0);
  while (low_ < count && journal_has(low_)) ++low_;
  std::map<uint64_t, Missing> still;
  for (uint64_t c = low_; c < end && still.size() < kLostPerTick; ++c) {
    if (decoders_.count(c) || journal_has(c) || in_.intake->taken.taken(c)) continue;
    auto it = missing_ticks_.find(c);
    Missing m = it == missing_ticks_.end() ? Missing{} : it->second;
    // Its symbols may be queued behind other chunks': it is missing only after two repair waits.
    if (m.ticks == 0) m.due = now + 2 * wait;
    m.ticks += 1;
    // A whole chunk is asked for again only once the last ask's wait (doubled per ask) is
    // over: its symbols may be queued behind other chunks' still.
    if (m.ticks >= kLostAfterTicks && now >= m.due && decoders_.size() < kMaxDecoders) {
      const uint32_t whole = std::min<uint32_t>(kMaxAsk, symbols_of(c) + 2);
      nack.chunks.push_back({int64_t(c), whole});
      m.due = now + wait * (uint64_t(1) << std::min<uint32_t>(m.asks, 4));
      m.asks += 1;
    }
    still[c] = m;
  }
  missing_ticks_ = std::move(still);
  if (!nack.chunks.empty()) {
    std::string payload = core::fec_nack_to_json(nack);
    co_await write_control(FrameType::FecNack, std::move(payload));
  }
  if (Clock::now() - last_datagram_ > in_.silence_timeout) {
    co_await fail_with(core::codes::kIoError, "fec: no datagrams for " + std::to_string(in_.silence_timeout.count()) +
                                                  "s; dropping the data plane");
    co_return true;
  }
  co_return false;
}

rt::Task<bool> Receiver::run() {
  auto ex = co_await boost::asio::this_coro::executor;
  if (catalog::journal_is_complete(*in_.journal)) {
    in_.intake->signal.raise();
    co_return false;
  }
  auto [tx, rx] = rt::channel<Event>(std::max<size_t>(in_.queue_datagrams, 1));
  auto pump = rt::spawn(ex, pump_datagrams(in_.conn, tx));
  std::optional<rt::JoinHandle<void>> pause, skip;
  if (in_.wait_pause) pause = rt::spawn(ex, pump_when<PauseEvent>(in_.wait_pause, tx));
  if (in_.wait_sender_skip) skip = rt::spawn(ex, pump_when<SenderSkipEvent>(in_.wait_sender_skip, tx));
  tx = {};
  last_datagram_ = Clock::now();
  auto next_tick = Clock::now();
  bool paused = false;
  for (;;) {
    if (catalog::journal_is_complete(*in_.journal)) {
      in_.intake->signal.raise();
      break;
    }
    if (Clock::now() >= next_tick) {
      const auto now = Clock::now();
      while (next_tick <= now) next_tick += in_.tick;  // missed ticks are skipped
      if (co_await on_tick()) break;
      continue;
    }
    // What is queued already is taken without a timer; only an empty queue waits.
    std::optional<Event> ev = rx.try_recv();
    if (!ev) {
      auto waited = co_await rt::select_until(next_tick, rx.recv());
      if (!waited) continue;
      if (!*waited) {  // cannot happen while the pump runs; treat as a lost plane
        co_await fail_with(kFecConnectionLost, "connection lost: fec datagram plane closed");
        break;
      }
      ev = std::move(*waited);
    }
    if (std::holds_alternative<PauseEvent>(*ev)) {
      paused = true;
      break;
    }
    if (std::holds_alternative<SenderSkipEvent>(*ev)) break;  // no more symbols come for this file
    auto& d = std::get<0>(*ev);
    if (!d) {
      co_await fail_with(kFecConnectionLost, "connection lost: fec datagram plane closed: " + d.error().text);
      break;
    }
    if (co_await on_datagram(std::move(*d))) break;
  }
  pump.abort();
  if (pause) pause->abort();
  if (skip) skip->abort();
  try {
    (void)co_await pump.join();
    if (pause) (void)co_await pause->join();
    if (skip) (void)co_await skip->join();
  } catch (...) {
  }
  co_return paused;
}

}  // namespace

tl::expected<StoreTimes, core::ProtoError> store_decoded_chunk(std::span<const uint8_t> data, uint64_t index,
                                                               FileIntake& intake, catalog::ResumeJournal& journal,
                                                               uint64_t chunk_size) {
  const auto t0 = Clock::now();
  if (auto w = intake.partial->write_at(index * chunk_size, data); !w)
    return tl::unexpected(core::ProtoError{std::string(core::codes::kIoError),
                                           "write chunk " + std::to_string(index) + ": " + w.error().text});
  const auto t1 = Clock::now();
  if (intake.arrival_cvs) {
    if (auto cv = core::chunk_cv(data, index, chunk_size)) intake.arrival_cvs->set(size_t(index), *cv);
  }
  const auto t2 = Clock::now();
  if (auto r = catalog::mark_chunk_received(journal, int64_t(index)); !r)
    return tl::unexpected(core::ProtoError{std::string(core::codes::kIoError),
                                           "journal mark " + std::to_string(index) + ": " + r.error().text});
  const auto t3 = Clock::now();
  auto ns = [](Clock::duration d) { return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); };
  return StoreTimes{ns(t2 - t1), ns(t1 - t0) + ns(t3 - t2)};
}

rt::Task<bool> fec_receive_file(FecReceiveInput in) {
  auto r = std::make_shared<Receiver>(std::move(in));
  co_return co_await r->run();
}

}  // namespace vorna::recv
