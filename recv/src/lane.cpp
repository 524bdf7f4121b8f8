#include "vorna/recv/lane.hpp"

#include <algorithm>
#include <cstring>

#include "vorna/base/diag.hpp"
#include "vorna/core/packedmode.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/recv/watchdog.hpp"
#include "vorna/rt/race.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

rt::Task<void> run_control_writer(rt::Receiver<ControlCommand> queue, std::shared_ptr<ControlSend> control) {
  ControlWriterState state;
  bool failed = false;
  for (;;) {
    auto c = co_await queue.recv();
    if (!c) co_return;
    state.handle(std::move(*c));
    while (auto more = queue.try_recv()) state.handle(std::move(*more));
    state.write_lane_done();
    auto out = state.take_output();
    if (!out.empty() && !failed) {
      auto hold = co_await control->lock.lock();
      auto w = co_await rt::write_all(control->stream, out);
      if (w) w = co_await control->stream.flush();
      if (!w) failed = true;
    }
    for (auto& done : state.take_waiters()) done();
  }
}

rt::Task<Result<size_t>> BufferedRecv::read_some(std::span<uint8_t> out) {
  if (at_ == len_) {
    if (out.size() >= buf_.size()) co_return co_await s_->read_some(out);
    auto n = co_await s_->read_some(buf_);
    if (!n || *n == 0) co_return n;
    at_ = 0;
    len_ = *n;
  }
  const size_t k = std::min(out.size(), len_ - at_);
  std::memcpy(out.data(), buf_.data() + at_, k);
  at_ += k;
  co_return k;
}

namespace {

LaneError lane_error(std::string code, std::string message) {
  LaneError e{std::move(code), std::move(message), {}};
  e.text = e.code + ": " + e.message;
  return e;
}
LaneError incomplete() {
  return LaneError{"incomplete", "the receiver is still missing chunks (incomplete transfer)", "incomplete transfer"};
}
LaneError local_error(std::string text) { return LaneError{{}, {}, std::move(text)}; }

// What has arrived of a file's frame, for the heartbeats: never counted as done, which waits
// for the file to be saved.
struct Account {
  transfer::ProgressHandle progress;
  int64_t counted = 0;
  std::shared_ptr<std::atomic<int64_t>> rx = std::make_shared<std::atomic<int64_t>>(0);

  void to(int64_t now) {
    if (now <= counted) return;
    progress->receive_activity_ms.store(std::max<uint64_t>(transfer::process_now_ms(), 1));
    counted = now;
    rx->store(now);
  }
  void take_back() {
    counted = 0;
    rx->store(0);
  }
};

struct FrameParams {
  bool with_flag = false;
  std::chrono::seconds timeout{90};
  uint64_t expected = 0;  // the chunk's own length, for the accounting
};

void stall_line(std::chrono::seconds t) {
  diag::linef("[recv] data stream stalled mid-frame (no data for %llus); dropping subflow\n",
              static_cast<unsigned long long>(t.count()));
}

struct Header {
  uint64_t length = 0;
  int64_t index = 0;
  Hash32 hash{};
  uint8_t compressed = 2;
};

// Length and header; a length above `limit` is an error whose text starts with "bad_frame".
rt::Task<Result<Header>> read_header(rt::AsyncRead& r, uint64_t limit, const FrameParams& p) {
  const wire::StallTimeout stall = std::chrono::duration_cast<Clock::duration>(p.timeout);
  auto len = co_await wire::read_uvarint(r, stall);
  if (!len) co_return tl::unexpected(len.error());
  if (*len > limit)
    co_return fail(p.with_flag ? "bad_frame: wire length exceeds chunk size" : "bad_frame: payload length exceeds chunk size");
  std::array<uint8_t, wire::kChunkFixedSizeWithFlag> fixed{};
  auto part = std::span<uint8_t>(fixed).first(p.with_flag ? wire::kChunkFixedSizeWithFlag : wire::kChunkFixedSize);
  if (auto ok = co_await wire::read_exact_deadline(r, part, stall); !ok) co_return tl::unexpected(ok.error());
  wire::ChunkHeader h;
  if (auto ok = wire::parse_chunk_fixed(part, p.with_flag, h); !ok) co_return tl::unexpected(ok.error());
  Header out;
  out.length = *len;
  out.index = int64_t(h.index);
  out.hash = h.hash;
  out.compressed = !p.with_flag ? 2 : h.flag.value_or(0) != 0 ? 1 : 0;
  co_return out;
}

// The payload, read piece by piece under the chunk timeout, with accounting (or without).
rt::Task<Result<std::vector<uint8_t>>> read_payload(rt::AsyncRead& r, const Header& h, const FrameParams& p, Account* acc) {
  std::vector<uint8_t> buf(h.length);
  size_t got = 0;
  const bool wire_compressed = h.compressed == 1 && h.length > 0;
  while (got < buf.size()) {
    auto n = co_await rt::select_timeout(p.timeout, r.read_some(std::span<uint8_t>(buf.data() + got, buf.size() - got)));
    if (!n || !*n || **n == 0) {
      if (!n) stall_line(p.timeout);
      if (acc) acc->take_back();
      co_return fail(!n ? "no data inside a frame" : "stream ended inside a frame");
    }
    got += **n;
    if (acc) {
      const uint64_t now = wire_compressed ? uint64_t((unsigned __int128)got * p.expected / h.length)
                                           : std::min<uint64_t>(got, p.expected);
      acc->to(int64_t(now));
    }
  }
  co_return buf;
}

LaneFrame frame_of(const Header& h, std::vector<uint8_t> payload) {
  LaneFrame f;
  f.index = h.index;
  f.hash = h.hash;
  f.payload = std::move(payload);
  f.compressed = h.compressed;
  return f;
}

using FrameResult = tl::expected<LaneFrame, LaneError>;

// A file's own streams: the first frame of index 0 on any of them.
rt::Task<FrameResult> read_first_frame(rt::Receiver<DataStream>& streams, int64_t chunk_size, FrameParams p, Account* acc) {
  const uint64_t limit = chunk_size > 0 ? uint64_t(chunk_size) : 0;
  for (;;) {
    auto s = co_await streams.recv();
    if (!s) co_return tl::unexpected(incomplete());
    auto h = co_await read_header(**s, limit, p);
    // A frame above the chunk size is refused; a stream that ends or fails is only dropped, as
    // another may come.
    if (!h && h.error().text.rfind("bad_frame", 0) == 0)
      co_return tl::unexpected(lane_error("bad_frame", "invalid frame (bad length)"));
    if (!h) continue;
    if (h->index != 0) co_return tl::unexpected(lane_error("bad_frame", "invalid frame index=" + std::to_string(h->index)));
    auto payload = co_await read_payload(**s, *h, p, acc);
    if (!payload) continue;
    co_return frame_of(*h, std::move(*payload));
  }
}

// One step on the current shared stream.
struct Step {
  enum Kind { Frame, Skipped, Dropped, Failed } kind = Dropped;
  LaneFrame frame;
  LaneError error;
};

rt::Task<Step> shared_step(LaneReader& rd, int64_t expected_index, int64_t chunk_size, FrameParams p, Account* acc) {
  Step st;
  auto h = co_await read_header(*rd.current, LaneContext::kSharedFrameLimit, p);
  if (!h) {
    if (h.error().text.rfind("bad_frame", 0) == 0) {
      st.kind = Step::Failed;
      st.error = lane_error("bad_frame", "invalid frame (bad length)");
    }
    co_return st;
  }
  if (h->index <= rd.last_index || h->index > expected_index) {
    st.kind = Step::Failed;
    st.error = lane_error("bad_frame", "invalid frame index=" + std::to_string(h->index));
    co_return st;
  }
  rd.last_index = h->index;
  if (h->index < expected_index) {
    auto skipped = co_await read_payload(*rd.current, *h, p, nullptr);
    st.kind = skipped ? Step::Skipped : Step::Dropped;
    co_return st;
  }
  const uint64_t own_limit = chunk_size > 0 ? uint64_t(chunk_size) : 0;
  if (h->length > own_limit) {
    st.kind = Step::Failed;
    st.error = lane_error("bad_frame", "invalid frame index=" + std::to_string(h->index) + " (bad length)");
    co_return st;
  }
  auto payload = co_await read_payload(*rd.current, *h, p, acc);
  if (!payload) co_return st;
  st.kind = Step::Frame;
  st.frame = frame_of(*h, std::move(*payload));
  co_return st;
}

// Shared streams: frames of earlier files are skipped; a new stream replaces the current one.
rt::Task<FrameResult> read_lane_frame(LaneReader& rd, int64_t expected_index, int64_t chunk_size, FrameParams p,
                                      Account* acc) {
  auto switch_to = [&](DataStream s) {
    acc->take_back();
    rd.current = std::make_unique<BufferedRecv>(std::move(s));
    rd.last_index = -1;
  };
  for (;;) {
    if (rd.waiting) {
      switch_to(std::exchange(rd.waiting, nullptr));
      continue;
    }
    if (!rd.current) {
      auto s = co_await rd.streams.recv();
      if (!s) co_return tl::unexpected(incomplete());
      switch_to(std::move(*s));
      continue;
    }
    if (auto s = rd.streams.try_recv()) {
      switch_to(std::move(*s));
      continue;
    }
    if (rd.streams.is_closed() && rd.streams.size() == 0) co_return tl::unexpected(incomplete());
    // A frame that ended together with the arrival of a new stream is still taken; the new
    // stream waits in the reader until the next call.
    // The stream wait loses nearly every time: it ends without an exception when cancelled.
    auto out = co_await rt::race(rd.streams.recv_or_cancelled(), shared_step(rd, expected_index, chunk_size, p, acc));
    std::optional<Step> step = std::move(out.second);
    if (out.first && !out.first->cancelled) {
      auto& arrived = out.first->item;
      if (!arrived) {
        if (!step || step->kind != Step::Frame) co_return tl::unexpected(incomplete());
      } else if (step && step->kind == Step::Frame) {
        rd.waiting = std::move(*arrived);
      } else {
        switch_to(std::move(*arrived));  // a partly read frame of the old stream is dropped
        continue;
      }
    }
    if (!step) continue;
    switch (step->kind) {
      case Step::Frame: co_return std::move(step->frame);
      case Step::Failed: co_return tl::unexpected(std::move(step->error));
      case Step::Skipped: break;
      case Step::Dropped:
        acc->take_back();
        rd.current.reset();
        break;
    }
  }
}

std::vector<uint8_t> encode_frame(wire::FrameType t, std::string_view json) { return encode_control(uint8_t(t), json); }

}  // namespace

LaneContext::LaneContext(boost::asio::any_io_executor ex, transport::SharedPeerConn conn, std::shared_ptr<ControlSend> control,
                         std::shared_ptr<FolderSink> sink, StreamRouterPtr router, transfer::ProgressHandle progress,
                         LaneOptions options)
    : ex_(std::move(ex)),
      conn_(std::move(conn)),
      router_(std::move(router)),
      progress_(std::move(progress)),
      options_(std::move(options)),
      chunk_timeout_(options_.chunk_timeout.value_or(chunk_timeout_from_env())) {
  auto [ctx, crx] = rt::unbounded_channel<ControlCommand>();
  control_tx_ = ctx;
  writer_ = rt::spawn(ex_, run_control_writer(std::move(crx), std::move(control)));
  auto closed_flag = closed_;
  auto watch = [](transport::SharedPeerConn c, std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
    co_await c->closed();
    flag->store(true);
  };
  closed_watch_ = rt::spawn(ex_, watch(conn_, closed_flag));
  auto to_writer = control_tx_;
  // A flush the writer can no longer take is over at once.
  auto send = [to_writer](ControlCommand c) {
    if (to_writer.try_send(std::move(c)) != rt::TrySend::Sent && c.done) c.done();
  };
  saver_ = std::make_unique<FileSaver>(std::move(sink), send, cancel_, options_.saver);
  auto [otx, orx] = rt::unbounded_channel<SettledFile>();
  outcomes_ = std::move(orx);
  // Straight from the saver's thread into the lane's channel; the channel ends with the saver.
  auto to_lane = std::make_shared<std::optional<rt::Sender<SettledFile>>>(std::move(otx));
  saver_->set_outcome_sink([to_lane](std::vector<SettledFile>* files) {
    if (!*to_lane) return;
    if (!files) {
      to_lane->reset();
      return;
    }
    for (auto& f : *files) (void)(*to_lane)->try_send(std::move(f));
  });
  saver_->start();
}

LaneContext::~LaneContext() {
  cancel_->store(true);
  drop_reader();
  saver_->requests().close();
  // The saver may be in the middle of a file (a flush to a slow disk): it is joined on the
  // blocking pool, never on the runtime's worker that drops the lane.
  std::shared_ptr<FileSaver> saver = std::move(saver_);
  boost::asio::post(rt::detail::blocking_pool_for(ex_), [saver] { saver->join(); });
  control_tx_.reset();
  writer_.abort();
  closed_watch_.abort();
}

void LaneContext::drop_reader() {
  if (reader_ && router_) router_->release(reader_->tag);
  reader_.reset();
}

void LaneContext::queue_control_frame(uint64_t seq, std::vector<uint8_t> frame) {
  ControlCommand c;
  c.kind = ControlCommand::Kind::Frame;
  c.seq = seq;
  c.frame = std::move(frame);
  (void)control_tx_.try_send(std::move(c));
}

void LaneContext::set_saver_packed(bool run_asks) {
  const bool v = run_asks && core::packed_mode_from_env();
  if (v == packed_) return;
  packed_ = v;
  ControlCommand c;
  c.kind = ControlCommand::Kind::SetPacked;
  c.packed = v;
  (void)control_tx_.try_send(std::move(c));
}

void LaneContext::count_off(const SettledFile& s) {
  files_in_flight_ = files_in_flight_ > 0 ? files_in_flight_ - 1 : 0;
  bytes_in_flight_ = bytes_in_flight_ > s.size ? bytes_in_flight_ - s.size : 0;
}

rt::Task<Result<void>> LaneContext::wait_saver_slot() {
  auto s = co_await outcomes_.recv();
  if (!s) co_return fail("internal: the file saver stopped");
  count_off(*s);
  settled_.push_back(std::move(*s));
  co_return Result<void>{};
}

rt::Task<std::optional<SettledFile>> LaneContext::next_settled_file() {
  if (!settled_.empty()) {
    SettledFile s = std::move(settled_.front());
    settled_.pop_front();
    co_return s;
  }
  auto s = co_await outcomes_.recv();
  if (s) count_off(*s);
  co_return s;
}

std::optional<SettledFile> LaneContext::try_settled_file() {
  if (!settled_.empty()) {
    SettledFile s = std::move(settled_.front());
    settled_.pop_front();
    return s;
  }
  auto s = outcomes_.try_recv();
  if (s) count_off(*s);
  return s;
}

rt::Task<Result<void>> LaneContext::drain_file_saver() {
  drop_reader();
  while (files_in_flight_ > 0) {
    auto w = co_await wait_saver_slot();
    if (!w) co_return w;
  }
  // Through the saver: the last outcome may be here before its answer reached the writer.
  auto flushed = std::make_shared<rt::Watch<bool>>(false);
  ControlCommand c;
  c.kind = ControlCommand::Kind::Flush;
  c.done = [flushed] { flushed->set(true); };
  saver_->send_control(std::move(c));
  (void)co_await flushed->wait_for([](bool v) { return v; });
  co_return Result<void>{};
}

rt::Task<tl::expected<void, LaneError>> LaneContext::run_lane(LaneFile file, StreamTag tag, uint8_t codec,
                                                              bool keep_streams, bool lane_done) {
  const auto& m = file.manifest;
  const uint64_t size = m.size > 0 ? uint64_t(m.size) : 0;
  while (files_in_flight_ >= kMaxFilesInFlight || (files_in_flight_ > 0 && bytes_in_flight_ + size > kMaxBytesInFlight)) {
    if (!co_await wait_saver_slot()) co_return tl::unexpected(local_error("internal: the file saver stopped"));
  }
  const std::string display = m.rel_path.empty() ? m.name : m.rel_path;
  progress_->set_current_file(display);
  auto components = rel_path_components(display);
  if (!components) co_return tl::unexpected(local_error(components.error().text));
  const uint64_t seq = next_seq_++;
  if (!lane_done) queue_control_frame(seq, encode_frame(wire::FrameType::ResumeState, "{\"haveBitmap\":null}"));

  Account acc;
  acc.progress = progress_;
  const int64_t generation = progress_->reset_count.load();
  auto row = std::make_unique<transfer::LiveFileGuard>(
      progress_->file_entry(file_row_key(display, m.root_hash), 0, conn_ ? conn_->kx_group() : std::nullopt));

  if (keep_streams) {
    if (reader_ && reader_->tag != tag) drop_reader();
    if (!reader_) reader_ = LaneReader{tag, router_->claim(tag), nullptr, -1};
  } else {
    drop_reader();
  }

  std::optional<LaneFrame> frame;
  if (m.chunk_count > 0) {
    FrameParams p;
    p.with_flag = codec != 0;
    p.timeout = chunk_timeout_;
    p.expected = m.chunk_count == 1 ? size : m.chunk_size > 0 ? uint64_t(m.chunk_size) : 0;
    std::optional<rt::Receiver<DataStream>> own;
    if (!keep_streams) own = router_->claim(tag);
    rt::JoinHandle<FrameResult> read =
        keep_streams ? rt::spawn(ex_, read_lane_frame(*reader_, int64_t(file.catalog_index), m.chunk_size, p, &acc))
                     : rt::spawn(ex_, read_first_frame(*own, m.chunk_size, p, &acc));
    const auto start = Clock::now();
    const uint64_t start_ms = transfer::process_now_ms();
    const auto stall_limit = stall_timeout_from_env();
    auto next_tick = Clock::now() + options_.tick;
    std::optional<FrameResult> result;
    for (;;) {
      auto r = co_await rt::select_until(next_tick, read.join());
      if (r) {
        result = *r ? std::move(**r) : FrameResult(tl::unexpected(incomplete()));
        break;
      }
      std::optional<LaneError> verdict;
      if (closed_->load()) {
        verdict = incomplete();
      } else {
        const std::string beat = heartbeat_ack_json(0, acc.rx->load());
        queue_control_frame(seq, encode_frame(wire::FrameType::Ack, beat));
        if (stall_limit) {
          const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          auto idle = since_start;
          const uint64_t activity = progress_->receive_activity_ms.load();
          const uint64_t now_ms = transfer::process_now_ms();
          if (activity != 0) idle = std::min(idle, std::chrono::milliseconds(now_ms > activity ? int64_t(now_ms - activity) : 0));
          (void)start_ms;
          if (idle >= *stall_limit) {
            const auto secs = std::to_string(stall_limit->count());
            diag::linef("[recv] no data for %ss with the transfer incomplete \xe2\x80\x94 treating the connection as lost\n",
                        secs.c_str());
            verdict = lane_error("stalled", "connection lost: no data received for " + secs + "s");
          }
        }
      }
      if (verdict) {
        read.abort();
        (void)co_await read.join();
        result = FrameResult(tl::unexpected(std::move(*verdict)));
        break;
      }
      next_tick = Clock::now() + options_.tick;  // a late tick delays the following ones
    }
    if (!keep_streams) {
      own.reset();
      router_->release(tag);
    }
    if (!*result) {
      const LaneError e = result->error();
      const std::string json = core::proto_error_to_json(core::ProtoError{e.code, e.message});
      queue_control_frame(seq, encode_frame(wire::FrameType::ProtoError, json));
      acc.take_back();
      co_return tl::unexpected(e);
    }
    frame = std::move(**result);
  } else if (!keep_streams) {
    router_->release(tag);
  }

  SaveRequest req;
  req.manifest = m;
  req.display_name = display;
  req.components = std::move(*components);
  req.seq = seq;
  req.catalog_index = file.catalog_index;
  req.frame = std::move(frame);
  req.codec = codec;
  req.mtime_ms = file.mtime_ms;
  req.lane_done = lane_done;
  req.progress = progress_;
  req.generation = generation;
  req.row = std::move(row);
  files_in_flight_ += 1;
  bytes_in_flight_ += size;
  if (!saver_->requests().push(std::move(req))) co_return tl::unexpected(local_error("internal: the file saver stopped"));
  co_return tl::expected<void, LaneError>{};
}

}  // namespace vorna::recv
