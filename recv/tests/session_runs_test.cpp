// The receive session loop takes small files in pipelined runs from the real sender over the
// in-memory connection: what the sender announces and how many data streams it opens are
// read off its side of the connection, and a pause inside a run puts the files not yet
// settled back at the front of the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "session_fixture.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/run_announce.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/forwarding_conn.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using namespace session_test;
using wire::FrameType;
namespace fs = std::filesystem;

// Control frames cut out of the bytes of one stream direction as they pass.
class FrameTap {
 public:
  void feed(std::span<const uint8_t> b) {
    std::lock_guard lk(mu_);
    buf_.insert(buf_.end(), b.begin(), b.end());
    while (buf_.size() >= wire::kFrameHeaderSize) {
      auto h = wire::parse_frame_header(std::span<const uint8_t, wire::kFrameHeaderSize>(buf_.data(), wire::kFrameHeaderSize));
      if (!h) {
        broken_ = true;
        buf_.clear();
        return;
      }
      if (buf_.size() < wire::kFrameHeaderSize + h->length) return;
      wire::ControlFrame f{static_cast<FrameType>(h->type),
                           std::vector<uint8_t>(buf_.begin() + wire::kFrameHeaderSize,
                                                buf_.begin() + wire::kFrameHeaderSize + h->length)};
      if (f.type == FrameType::Packed) {
        auto inner = wire::unpack_packed_body(f.payload);
        if (!inner) broken_ = true;
        else f = std::move(*inner);
      }
      frames_.push_back(std::move(f));
      buf_.erase(buf_.begin(), buf_.begin() + wire::kFrameHeaderSize + h->length);
    }
  }
  std::vector<wire::ControlFrame> of(FrameType t) const {
    std::lock_guard lk(mu_);
    std::vector<wire::ControlFrame> out;
    for (const auto& f : frames_)
      if (f.type == t) out.push_back(f);
    return out;
  }
  bool broken() const {
    std::lock_guard lk(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> buf_;
  std::vector<wire::ControlFrame> frames_;
  bool broken_ = false;
};

class TapSend final : public transport::PeerSend {
 public:
  TapSend(std::unique_ptr<transport::PeerSend> inner, std::shared_ptr<FrameTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    auto n = co_await inner_->write_some(buf);
    if (n) tap_->feed(buf.first(*n));
    co_return n;
  }
  rt::Task<Result<void>> flush() override { return inner_->flush(); }
  rt::Task<Result<void>> shutdown() override { return inner_->shutdown(); }
  rt::Task<Result<void>> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<transport::PeerSend> inner_;
  std::shared_ptr<FrameTap> tap_;
};

class TapRecv final : public transport::PeerRecv {
 public:
  TapRecv(std::unique_ptr<transport::PeerRecv> inner, std::shared_ptr<FrameTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    auto n = co_await inner_->read_some(buf);
    if (n) tap_->feed(buf.first(*n));
    co_return n;
  }

 private:
  std::unique_ptr<transport::PeerRecv> inner_;
  std::shared_ptr<FrameTap> tap_;
};

// Holds data writes once `limit` bytes have gone out on data streams, until opened.
struct DataGate {
  uint64_t limit = UINT64_MAX;
  std::atomic<uint64_t> written{0};
  std::atomic<bool> held{false};
  rt::Watch<bool> open{false};
};

class GatedSend final : public transport::PeerSend {
 public:
  GatedSend(std::unique_ptr<transport::PeerSend> inner, std::shared_ptr<DataGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    if (!gate_->open.get() && gate_->written.load() + buf.size() > gate_->limit) {
      gate_->held = true;
      (void)co_await gate_->open.wait_for([](bool v) { return v; });
    }
    auto n = co_await inner_->write_some(buf);
    if (n) gate_->written += *n;
    co_return n;
  }
  rt::Task<Result<void>> flush() override { return inner_->flush(); }
  rt::Task<Result<void>> shutdown() override { return inner_->shutdown(); }
  rt::Task<Result<void>> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<transport::PeerSend> inner_;
  std::shared_ptr<DataGate> gate_;
};

// The sender's side of the connection: the first stream it opens is the control stream,
// tapped both ways; every later one is a data stream, counted and gated.
class SenderTap final : public testsupport::ForwardingConn {
 public:
  explicit SenderTap(transport::SharedPeerConn inner) : ForwardingConn(std::move(inner)) {}
  std::shared_ptr<FrameTap> out = std::make_shared<FrameTap>();  // sender -> receiver
  std::shared_ptr<FrameTap> in = std::make_shared<FrameTap>();   // receiver -> sender
  std::shared_ptr<DataGate> gate = std::make_shared<DataGate>();
  std::atomic<size_t> data_streams{0};

  rt::Task<Result<transport::BiStream>> open_bi() override {
    auto s = co_await inner_->open_bi();
    if (!s) co_return fail(std::move(s.error()));
    if (!control_opened_.exchange(true)) {
      s->send = std::make_unique<TapSend>(std::move(s->send), out);
      s->recv = std::make_unique<TapRecv>(std::move(s->recv), in);
    } else {
      ++data_streams;
      s->send = std::make_unique<GatedSend>(std::move(s->send), gate);
    }
    co_return std::move(*s);
  }

 private:
  std::atomic<bool> control_opened_{false};
};

// b3sum of every file under top, one line each, sorted by path.
std::string sums_of(const fs::path& root) {
  auto r = testsupport::run_command("cd " + testsupport::shell_quote(root.string()) +
                                    " && find top -type f | LC_ALL=C sort | xargs -d '\\n' b3sum");
  EXPECT_TRUE(r.ok()) << r.out;
  return r.out;
}

// One session between the real sender (behind the tap) and the loop. `script` plays the
// screens; the session ends when it returns.
struct Session {
  Tree* tree = nullptr;
  Screens screens;
  std::shared_ptr<SenderTap> tap;
  transfer::ProgressHandle send_progress = transfer::TransferProgress::create();
  SessionOutcome outcome = SessionOutcome::failed("not run");
};

using Script = std::function<rt::Task<void>(Session&, rt::Sender<std::vector<uint64_t>>&, rt::Sender<std::monostate>&,
                                            rt::JoinHandle<SessionOutcome>&)>;

rt::Task<void> run_session(Session* s, Script script) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [dialler, listener] = testsupport::memory_conn_pair();
  s->tap = std::make_shared<SenderTap>(dialler);
  transport::SharedPeerConn sender = s->tap;
  auto send_progress = s->send_progress;
  auto send_task = spawn_sender(ex, sender, s->tree->catalog, send_progress);

  auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
  auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
  auto in = inputs_for(listener, std::make_shared<FolderSink>(s->tree->dst.path()), s->screens, req_rx, sig_rx);
  auto loop = rt::spawn(ex, receive_session_loop(std::move(in)));
  std::function<bool()> listed = [&] { return s->screens.offered() == s->tree->files.size(); };
  if (co_await poll_until(listed)) co_await script(*s, req_tx, sig_tx, loop);
  s->tap->gate->open.set(true);
  req_tx = rt::Sender<std::vector<uint64_t>>();
  auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
  if (ended) s->outcome = std::move(*ended);
  (void)co_await rt::with_timeout(testsupport::kHangBound, send_task.join());
}

std::vector<uint64_t> run_members(const FrameTap& tap) {
  std::vector<uint64_t> out;
  for (const auto& f : tap.of(FrameType::LaneFiles)) {
    auto run = read_run_announcement(f.payload);
    EXPECT_TRUE(run.has_value());
    if (run) out.insert(out.end(), run->files.begin(), run->files.end());
  }
  return out;
}

std::vector<core::Select> selects(const FrameTap& tap) {
  std::vector<core::Select> out;
  for (const auto& f : tap.of(FrameType::Select)) {
    auto s = core::parse_select(core::as_text(f.payload));
    EXPECT_TRUE(s.has_value());
    if (s && !s->indices.empty()) out.push_back(*s);
  }
  return out;
}

std::vector<int64_t> span_of(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<uint64_t> span_of_u(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

constexpr size_t kLargest = 1u << 20;  // the largest file a run may carry

TEST(SessionRuns, SmallFilesComeInRunsAndTheLargerOneOnItsOwn) {
  testsupport::ScopedEnv runs("VORNA_RUNS", "1");
  Tree tree{11};
  constexpr size_t kSmall = 3000;
  for (size_t i = 0; i < kSmall; ++i)
    tree.add("top/d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".bin", i % 5 == 0 ? i % 3 : 4096 + i % 700);
  tree.add("top/edge/exact.bin", kLargest);
  tree.add("top/edge/over.bin", kLargest + 1);
  const size_t n = tree.files.size();
  rt::Runtime rt(4, 4);
  Session s;
  s.tree = &tree;
  Script all = [n](Session& s, rt::Sender<std::vector<uint64_t>>& req, rt::Sender<std::monostate>&,
                   rt::JoinHandle<SessionOutcome>& loop) -> rt::Task<void> {
    std::vector<uint64_t> every;
    for (uint64_t i = 0; i < n; ++i) every.push_back(i);
    (void)co_await req.send(every);
    std::function<bool()> done = [&] { return s.screens.saved() == n || loop.is_finished(); };
    (void)co_await poll_until(done);
  };
  rt.block_on(run_session(&s, all));
  EXPECT_EQ(s.outcome, SessionOutcome::ended()) << s.outcome.text;
  ASSERT_EQ(s.screens.saved(), n);
  EXPECT_EQ(sums_of(tree.src.path()), sums_of(tree.dst.path()));
  auto diff = testsupport::run_command("diff -r " + testsupport::shell_quote((tree.src.path() / "top").string()) + " " +
                                       testsupport::shell_quote((tree.dst.path() / "top").string()) + " 2>&1");
  EXPECT_TRUE(diff.ok()) << diff.out;
  EXPECT_EQ(s.screens.pending->size(), 0u);
  EXPECT_EQ(s.screens.progress->batch_figures().done_files, int64_t(n));
  // Every byte came over the wire once, in runs or on the file's own streams.
  int64_t total = 0;
  for (const auto& rel : tree.files) total += int64_t(fs::file_size(tree.src.path() / rel));
  EXPECT_EQ(s.screens.progress->bytes_moved.load(), total);

  // Every file up to 1 MiB was announced in a run, once and in order; the larger one came
  // with its own Hello.
  EXPECT_FALSE(s.tap->out->broken());
  auto members = run_members(*s.tap->out);
  std::vector<uint64_t> small(n - 1);
  for (uint64_t i = 0; i + 1 < n; ++i) small[i] = i;
  EXPECT_EQ(members, small);
  EXPECT_EQ(s.send_progress->run_files_announced.load(), int64_t(n - 1));
  auto hellos = s.tap->out->of(FrameType::Hello);
  ASSERT_EQ(hellos.size(), 1u);
  auto h = core::parse_hello(core::as_text(hellos[0].payload));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->manifest.rel_path, "top/edge/over.bin");
  // A few shared streams carry the runs rather than one per file.
  const size_t announced = s.tap->out->of(FrameType::LaneFiles).size();
  EXPECT_GE(announced, 1u);
  EXPECT_LE(s.tap->data_streams.load(), announced + 32);
}

TEST(SessionRuns, APauseInsideARunRequeuesTheUnsettledFilesInOrder) {
  testsupport::ScopedEnv runs("VORNA_RUNS", "1");
  Tree tree{11};
  constexpr size_t kSmall = 600, kSize = 4096;
  for (size_t i = 0; i < kSmall; ++i) tree.add("top/s/f" + std::to_string(1000 + i) + ".bin", kSize);
  tree.add("top/big.bin", kLargest + 1);
  rt::Runtime rt(4, 4);
  Session s;
  s.tree = &tree;
  Script paused = [](Session& s, rt::Sender<std::vector<uint64_t>>& req, rt::Sender<std::monostate>& sig,
                     rt::JoinHandle<SessionOutcome>& loop) -> rt::Task<void> {
    // The sender's data stops about a third of the way into the run.
    s.tap->gate->limit = 200 * kSize;
    (void)co_await req.send(span_of_u(0, kSmall));
    std::function<bool()> held = [&] { return s.tap->gate->held.load() || loop.is_finished(); };
    (void)co_await poll_until(held);
    // The large file is queued while the run is under way, then the run is paused.
    const std::vector<uint64_t> big{kSmall};
    (void)co_await req.send(big);
    std::function<bool()> queued = [&] {
      auto names = s.screens.pending->names();
      return std::find(names.begin(), names.end(), "top/big.bin") != names.end() || loop.is_finished();
    };
    (void)co_await poll_until(queued);
    (void)co_await sig.send(std::monostate{});
    s.tap->gate->open.set(true);
    std::function<bool()> settled = [&] { return s.screens.pending->size() == 0 || loop.is_finished(); };
    (void)co_await poll_until(settled);
  };
  rt.block_on(run_session(&s, paused));
  EXPECT_EQ(s.outcome, SessionOutcome::ended()) << s.outcome.text;
  EXPECT_EQ(s.screens.pending->size(), 0u);

  // The paused file is the one missing; every other file arrived intact.
  std::vector<size_t> missing;
  for (size_t i = 0; i < tree.files.size(); ++i)
    if (!fs::exists(tree.dst.path() / tree.files[i])) missing.push_back(i);
  ASSERT_EQ(missing.size(), 1u);
  const auto p = static_cast<int64_t>(missing[0]);
  EXPECT_LE(p, 200);
  std::string expected = sums_of(tree.src.path());
  const std::string gone_line = testsupport::b3sum(tree.src.path() / tree.files[missing[0]]) + "  " + tree.files[missing[0]] + "\n";
  ASSERT_NE(expected.find(gone_line), std::string::npos);
  expected.erase(expected.find(gone_line), gone_line.size());
  EXPECT_EQ(sums_of(tree.dst.path()), expected);
  EXPECT_EQ(s.screens.saved(), tree.files.size() - 1);

  // The later files of the run were asked for again ahead of the large file queued meanwhile.
  auto sel = selects(*s.tap->in);
  ASSERT_EQ(sel.size(), 3u);
  EXPECT_EQ(sel[0].indices, span_of(0, kSmall));
  EXPECT_EQ(sel[1].indices, span_of(p + 1, kSmall));
  EXPECT_EQ(sel[2].indices, span_of(kSmall, kSmall + 1));
  // Both small-file requests went out pipelined and were served in runs.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(std::find(sel[i].features.begin(), sel[i].features.end(), "pipe"), sel[i].features.end());
    EXPECT_NE(sel[i].req, 0u);
  }
  auto members = run_members(*s.tap->out);
  ASSERT_GE(members.size(), kSmall);
  EXPECT_EQ(members.back(), kSmall - 1);
}

}  // namespace
}  // namespace vorna::recv
