#include "vorna/recv/session_control.hpp"

#include <algorithm>
#include <unordered_set>

#include "vorna/recv/run_receive.hpp"
#include "vorna/wire/frame_reader.hpp"

namespace vorna::recv {

void ControlReadEnd::set(Error e) {
  std::lock_guard lk(mu_);
  error_ = std::move(e);
}

std::optional<Error> ControlReadEnd::get() const {
  std::lock_guard lk(mu_);
  return error_;
}

Error control_read_error(const ControlReadEnd* end) {
  if (end)
    if (auto e = end->get()) return std::move(*e);
  return Error{ErrorKind::UnexpectedEof, "connection lost: the sender closed the control stream"};
}

rt::Task<void> control_reader_task(std::shared_ptr<rt::AsyncRead> stream, rt::Sender<wire::ControlFrame> out,
                                   SenderSkipWatchPtr skips, ControlReadEndPtr end) {
  wire::BufferedFrameReader reader(*stream);
  for (;;) {
    auto frame = co_await reader.read_frame_buffered();
    if (!frame) {
      if (end) end->set(std::move(frame).error());
      break;
    }
    if (skips && skips->take(*frame)) continue;
    if (!co_await out.send(std::move(*frame))) break;
  }
  // Dropping the sender here lets the loop's next receive report the end.
  out = rt::Sender<wire::ControlFrame>();
  stream.reset();
}

void settle_received_file(FlightSettleContext& ctx, size_t position, const std::optional<std::string>& saved_path) {
  const auto& m = *(*ctx.files)[position];
  ctx.pending->remove(pending_key(m));
  auto& progress = *ctx.progress;
  std::optional<uint64_t> index;
  {
    std::lock_guard lk(*ctx.state_mu);
    auto& st = *ctx.state;
    if (position < st.index.size()) index = st.index[position];
    if (saved_path) {
      progress.remove_notice(m.rel_path.empty() ? m.name : m.rel_path);
      progress.batch_file_done();
      st.settled_bytes += static_cast<uint64_t>(m.size);
      if (ctx.received) record_saved_path(*ctx.received, *saved_path, static_cast<uint64_t>(std::max<int64_t>(m.size, 0)));
    } else {
      progress.batch_remove_file(m.size);
    }
    if (position < st.done.size() && !st.done[position]) {
      st.done[position] = true;
      if (position == st.frontier) {
        while (st.frontier < st.done.size() && st.done[st.frontier]) ++st.frontier;
        progress.selection_advance();
      } else if (index) {
        progress.selection_remove(*index);
      }
    }
  }
  if (saved_path && ctx.rows) mark_saved_row(*ctx.rows, index, m, *saved_path);
}

void note_asked_again(FlightSettleState& st, const std::vector<uint64_t>& indices, uint64_t now_ms) {
  const std::unordered_set<uint64_t> asked(indices.begin(), indices.end());
  std::set<uint64_t> again;
  for (size_t pos = 0; pos < st.index.size(); ++pos)
    if (pos < st.done.size() && !st.done[pos] && st.index[pos] && asked.count(*st.index[pos])) again.insert(*st.index[pos]);
  if (again.empty()) return;
  st.asked_again = std::move(again);
  st.asked_again_ms = now_ms;
}

PausedFlight book_paused_flight(const FlightSettleState& st, size_t position, uint64_t pause_ms) {
  PausedFlight out;
  const size_t n = st.index.size();
  if (position >= n) return out;
  for (size_t i = position + 1; i < n; ++i) {
    if (i < st.done.size() && st.done[i]) continue;
    if (st.index[i]) out.requeue.push_back(*st.index[i]);
    else out.given_up.push_back(i);
  }
  out.given_up.push_back(position);
  const auto& idx = st.index[position];
  if (idx && st.asked_again.count(*idx) && pause_ms >= 1 && st.asked_again_ms >= pause_ms) out.again = *idx;
  return out;
}

}  // namespace vorna::recv
