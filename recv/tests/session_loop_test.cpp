// The receive session loop against the real sending session (catalog, selections, lanes) over
// the in-memory connection and over loopback QUIC (with a file refused inside a run and one
// that shrinks while it is sent), and against a scripted sender for the refusals, the Hello
// deadline and the requeue after a reconnect.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../../send/src/test_hooks.hpp"
#include "quic_support.hpp"
#include "session_fixture.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/transport/counting_send.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/session/retry.hpp"
#include "vorna/testsupport/forwarding_conn.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using namespace session_test;
using wire::FrameType;
namespace fs = std::filesystem;

constexpr size_t kChunk = 4u << 20;

void fill_sizes(Tree& t) {
  t.add("top/zero.bin", 0);
  t.add("top/one.bin", 1);
  t.add("top/a/below.bin", kChunk - 1);
  t.add("top/a/exact.bin", kChunk);
  t.add("top/a/b/above.bin", kChunk + 1);
  t.add("top/a/b/three.bin", 3 * kChunk);
  for (int i = 0; i < 4; ++i) t.add("top/small/s" + std::to_string(i) + ".txt", 100 + 1000 * i);
  t.add_empty_dir("top/empty");
}

struct Transfer {
  SessionOutcome outcome = SessionOutcome::failed("not run");
  bool all_saved = false;
  std::string sender_error = "not run";  // empty when the sending session ended well
};

// The real sender serves `tree` (with `per_file` in front of its per-file sender); the screens
// ask for every file and end the session once `saved_files` files (all when not given) are
// saved and no request is left.
rt::Task<Transfer> transfer_tree(transport::SharedPeerConn sender, transport::SharedPeerConn receiver, Tree* tree,
                                 Screens* screens, std::optional<size_t> saved_files = std::nullopt,
                                 PerFileWrap per_file = {}, transfer::ProgressHandle send_progress = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!send_progress) send_progress = transfer::TransferProgress::create();
  auto send_task = spawn_sender(ex, sender, tree->catalog, send_progress, per_file);

  auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
  auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
  auto sink = std::make_shared<FolderSink>(tree->dst.path());
  auto loop = rt::spawn(ex, receive_session_loop(inputs_for(receiver, sink, *screens, req_rx, sig_rx)));
  Transfer out;
  const size_t n = tree->files.size();
  std::function<bool()> listed = [&] { return screens->offered() == n; };
  if (co_await poll_until(listed)) {
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i < n; ++i) all.push_back(i);
    (void)co_await req_tx.send(all);
    const size_t want = saved_files.value_or(n);
    std::function<bool()> saved = [&] {
      return (screens->saved() == want && screens->pending->size() == 0) || loop.is_finished();
    };
    (void)co_await poll_until(saved);
    out.all_saved = screens->saved() == want;
  }
  req_tx = rt::Sender<std::vector<uint64_t>>();
  auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
  if (ended) out.outcome = std::move(*ended);
  auto sent = co_await rt::with_timeout(testsupport::kHangBound, send_task.join());
  out.sender_error = !sent ? sent.error().text : !*sent ? sent->error().text : "";
  co_return out;
}

void expect_same_tree(const Tree& t, const Screens& s) {
  auto diff = testsupport::run_command("diff -r " + testsupport::shell_quote((t.src.path() / "top").string()) + " " +
                                       testsupport::shell_quote((t.dst.path() / "top").string()) + " 2>&1");
  EXPECT_TRUE(diff.ok()) << diff.out;
  for (const auto& rel : t.files)
    EXPECT_EQ(testsupport::b3sum(t.src.path() / rel), testsupport::b3sum(t.dst.path() / rel)) << rel;
  EXPECT_TRUE(fs::is_directory(t.dst.path() / "top/empty"));
  EXPECT_EQ(s.pending->size(), 0u);
}

// Whether `p` holds a notice for `name` whose whole text matches the expression `text`.
bool has_notice(const transfer::TransferProgress& p, const std::string& name, const std::string& text = ".*") {
  for (const auto& n : p.notices().first)
    if (n.name == name && std::regex_match(n.text, std::regex(text))) return true;
  return false;
}

// Both ends of a loopback QUIC pair as peer connections: the client sends, the server receives.
std::pair<transport::SharedPeerConn, transport::SharedPeerConn> peers_of(const transport::quic_test::QuicPair& p) {
  return {std::make_shared<transport::QuicPeerConn>(p.client, transport::PathResources{}),
          std::make_shared<transport::QuicPeerConn>(p.server, transport::PathResources{})};
}

std::string notices_of(const transfer::TransferProgress& p) {
  std::string out;
  for (const auto& n : p.notices().first) out += n.name + ": " + n.text + "\n";
  return out;
}

class SessionLoopRealSender : public ::testing::TestWithParam<bool> {};

TEST_P(SessionLoopRealSender, TreeOverTheMemoryConnection) {
  testsupport::ScopedEnv runs("VORNA_RUNS", GetParam() ? "1" : "0");
  Tree tree;
  fill_sizes(tree);
  Screens screens;
  rt::Runtime rt(4, 4);
  auto [dialler, listener] = testsupport::memory_conn_pair();
  auto r = rt.block_on(transfer_tree(dialler, listener, &tree, &screens));
  EXPECT_TRUE(r.all_saved);
  EXPECT_EQ(r.outcome, SessionOutcome::ended()) << r.outcome.text;
  expect_same_tree(tree, screens);
  EXPECT_EQ(screens.progress->batch_figures().done_files, int64_t(tree.files.size()));
  // The row of every file saved is marked for the screens.
  std::lock_guard lk(screens.rows->list->mu);
  EXPECT_EQ(screens.rows->list->rows.size(), tree.files.size());
  for (const auto& row : screens.rows->list->rows) EXPECT_TRUE(row.saved) << row.rel_path();
}

INSTANTIATE_TEST_SUITE_P(RunsOnAndOff, SessionLoopRealSender, ::testing::Bool());

class SessionLoopQuic : public transport::quic_test::QuicLoopback {};

TEST_F(SessionLoopQuic, TreeOverLoopbackQuic) {
  Tree tree;
  fill_sizes(tree);
  Screens screens;
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  auto [sender, receiver] = peers_of(p);
  auto r = run_value(transfer_tree(sender, receiver, &tree, &screens));
  EXPECT_TRUE(r.all_saved);
  EXPECT_EQ(r.outcome, SessionOutcome::ended()) << r.outcome.text;
  expect_same_tree(tree, screens);
}

// A file the receiver refuses in the middle of a run of small files: the rest of the run is
// saved, both sides note the refusal and the session ends. Several rounds, since the refusal's
// answer races the run's others.
TEST_F(SessionLoopQuic, ARefusalInTheMiddleOfARunIsNotedAndTheRunEnds) {
  testsupport::ScopedEnv runs("VORNA_RUNS", "1");
  struct Case {
    const char* what;
    const char* refused;          // the file in the middle of the run
    std::function<void(Tree&)> set_up;
    std::function<void(Tree&)> check;  // what the refusal leaves at the destination
  };
  const Case cases[] = {
      {"a regular file stands where its folder must be made", "top/blocked/inside.txt",
       [](Tree& t) { testsupport::write_bytes(t.dst.path() / "top/blocked", testsupport::pattern_bytes(5, 1)); },
       [](Tree& t) { EXPECT_TRUE(fs::is_regular_file(t.dst.path() / "top/blocked")) << "the file in the way is left alone"; }},
      // The sender's test hook: the bytes changed, under their own chunk hash, not the offered root.
      {"a hostile sender's bytes hash to their chunk hash but not to the file's root", "top/bad-root.txt",
       [](Tree&) {},
       [](Tree& t) { EXPECT_FALSE(fs::exists(t.dst.path() / "top/bad-root.txt")); }},
  };
  struct Reload {
    ~Reload() { send::reload_send_test_hooks(); }
  } reload_after;  // ends after the variable below is restored
  testsupport::ScopedEnv corrupt("VORNA_TEST_CORRUPT_NAME", "bad-root");
  send::reload_send_test_hooks();
  constexpr int kRounds = 12;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      Tree tree{uint64_t(round)};
      for (const char* rel : {"top/a.txt", "top/b.txt", c.refused, "top/c.txt", "top/d.txt"})
        tree.add(rel, 900 + 37 * tree.files.size());
      c.set_up(tree);
      Screens screens;
      auto p = connect();
      ASSERT_TRUE(p.client && p.server);
      auto [sender, receiver] = peers_of(p);
      auto send_progress = transfer::TransferProgress::create();
      auto r = run_value(transfer_tree(sender, receiver, &tree, &screens, 4, {}, send_progress));
      EXPECT_TRUE(r.all_saved);
      EXPECT_EQ(r.outcome, SessionOutcome::ended()) << r.outcome.text;
      for (const auto& rel : tree.files) {
        if (rel == c.refused) continue;
        EXPECT_EQ(testsupport::b3sum(tree.src.path() / rel), testsupport::b3sum(tree.dst.path() / rel)) << rel;
      }
      c.check(tree);
      EXPECT_EQ(screens.pending->size(), 0u);
      EXPECT_EQ(send_progress->run_files_announced.load(), 5);
      for (const auto* p : {screens.progress.get(), send_progress.get()})
        EXPECT_TRUE(has_notice(*p, c.refused)) << notices_of(*p);
    }
  }
}

// A file cut short after the sender checked it and before its chunks are read (a file that
// shrinks while it is sent): the sender passes it over as changed on its side, the files after
// it arrive, the receiver notes the sender's text and asks no more for it, both sessions end
// well, and the sender prepares the file again with what it now holds. Over the in-memory connection, loopback QUIC, and QUIC with the chunks sent as
// error-corrected datagrams.
enum class Road { Memory, Quic, QuicFec };

class ShrinkingFile : public transport::quic_test::QuicLoopback, public ::testing::WithParamInterface<Road> {};

TEST_P(ShrinkingFile, IsPassedOverWithTheSendersTextAndTheQueueGoesOn) {
  testsupport::ScopedEnv runs("VORNA_RUNS", "1");
  testsupport::ScopedEnv fec("VORNA_FEC", GetParam() == Road::QuicFec ? "1" : "0");
  Tree tree;
  tree.add("top/a-first.bin", kChunk + 10);
  tree.add("top/m-shrinks.bin", 3 * kChunk + 5);
  tree.add("top/z-after.bin", kChunk + 7);
  tree.add("top/z/s0.txt", 300);
  tree.add("top/z/s1.txt", 400);
  const fs::path shrinks = tree.src.path() / "top/m-shrinks.bin";
  PerFileWrap cut = [shrinks](send::FileSender inner) -> send::FileSender {
    return [inner, shrinks](send::ControlChannel& ch, uint64_t index, const catalog::ServedFile& f,
                            const send::Negotiated& neg) {
      if (f.manifest.rel_path == "top/m-shrinks.bin") fs::resize_file(shrinks, kChunk + 100);
      return inner(ch, index, f, neg);
    };
  };
  Screens screens;
  auto send_progress = transfer::TransferProgress::create();
  Transfer r;
  if (GetParam() != Road::Memory) {
    auto p = connect();
    ASSERT_TRUE(p.client && p.server);
    auto [sender, receiver] = peers_of(p);
    r = run_value(transfer_tree(sender, receiver, &tree, &screens, 4, cut, send_progress));
  } else {
    auto [dialler, listener] = testsupport::memory_conn_pair();
    r = run_value(transfer_tree(dialler, listener, &tree, &screens, 4, cut, send_progress));
  }
  EXPECT_TRUE(r.all_saved);
  EXPECT_EQ(r.outcome, SessionOutcome::ended()) << r.outcome.text;
  EXPECT_EQ(r.sender_error, "");
  for (const auto& rel : tree.files) {
    if (rel == "top/m-shrinks.bin") continue;
    EXPECT_EQ(testsupport::b3sum(tree.src.path() / rel), testsupport::b3sum(tree.dst.path() / rel)) << rel;
  }
  EXPECT_EQ(screens.pending->size(), 0u) << "nothing is asked for again";
  // The sender's text as it gave it, the one of a change seen before serving.
  const std::string changed(catalog::kChangedOnSender);  // no character in it is special to a regex
  EXPECT_TRUE(has_notice(*screens.progress, "top/m-shrinks.bin", "the sender could not send this file: " + changed))
      << notices_of(*screens.progress);
  EXPECT_TRUE(has_notice(*send_progress, "top/m-shrinks.bin", "not sent: " + changed)) << notices_of(*send_progress);
  // Hashed again with what it holds now.
  const bool rehashed = testsupport::eventually([&] {
    for (const auto& m : catalog::catalog_file_manifests_at(*tree.catalog))
      if (m.rel_path == "top/m-shrinks.bin") return !m.pending && m.size == int64_t(kChunk + 100);
    return false;
  });
  EXPECT_TRUE(rehashed);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tree.dst.path() / "top"))
    if (e.path().filename().string().find("m-shrinks") != std::string::npos) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << "the skipped file leaves nothing behind: " << left.front();
  if (GetParam() == Road::QuicFec)
    EXPECT_LT(send_progress->stage.net_bytes.load(), kChunk) << "the large files went as datagrams, not on lanes";
}

INSTANTIATE_TEST_SUITE_P(Roads, ShrinkingFile, ::testing::Values(Road::Memory, Road::Quic, Road::QuicFec),
                         [](const ::testing::TestParamInfo<Road>& i) {
                           switch (i.param) {
                             case Road::Memory: return "memory";
                             case Road::Quic: return "quic";
                             case Road::QuicFec: return "quic_fec";
                           }
                           return "?";
                         });

// A connection that counts every byte this side writes on its streams.
class CountingConn final : public testsupport::ForwardingConn {
 public:
  explicit CountingConn(transport::SharedPeerConn inner) : ForwardingConn(std::move(inner)) {}
  uint64_t sent() const { return counter_->load(); }

  rt::Task<Result<transport::BiStream>> open_bi() override {
    auto s = co_await inner_->open_bi();
    if (!s) co_return fail(std::move(s.error()));
    s->send = std::make_unique<transport::CountingSend>(std::move(s->send), counter_);
    co_return std::move(*s);
  }
  rt::Task<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override {
    auto s = co_await inner_->open_uni();
    if (!s) co_return fail(std::move(s.error()));
    co_return std::unique_ptr<transport::PeerSend>(std::make_unique<transport::CountingSend>(std::move(*s), counter_));
  }

 private:
  std::shared_ptr<transport::ByteCounter> counter_ = std::make_shared<transport::ByteCounter>(0);
};

// One round of a pause test: the real sender, capped at `rate` bytes/s when not 0, serves the
// tree; the screens ask for file 0 and, when `pause_after` chunks are in, pause it.
struct Round {
  SessionOutcome outcome = SessionOutcome::failed("not run");
  bool saved = false, paused = false;
  int64_t sender_chunks_acked = 0;
};

rt::Task<Round> pause_round(transport::SharedPeerConn sender, transport::SharedPeerConn receiver, Tree* tree,
                            Screens* screens, uint64_t rate, int64_t pause_after) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto send_progress = transfer::TransferProgress::create();
  if (rate) send_progress->set_rate_limit(rate);
  auto send_task = spawn_sender(ex, sender, tree->catalog, send_progress);
  auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
  auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
  auto sink = std::make_shared<FolderSink>(tree->dst.path());
  auto loop = rt::spawn(ex, receive_session_loop(inputs_for(receiver, sink, *screens, req_rx, sig_rx)));
  Round out;
  std::function<bool()> listed = [&] { return screens->offered() == tree->files.size(); };
  if (co_await poll_until(listed)) {
    const std::vector<uint64_t> first{0};
    (void)co_await req_tx.send(first);
    std::function<bool()> asked = [&] { return screens->pending->size() == 1; };
    (void)co_await poll_until(asked);
    if (pause_after > 0) {
      std::function<bool()> some = [&] { return screens->progress->chunks_done.load() >= pause_after || loop.is_finished(); };
      (void)co_await poll_until(some);
      (void)co_await sig_tx.send(std::monostate{});
    }
    std::function<bool()> settled = [&] { return screens->pending->size() == 0 || loop.is_finished(); };
    (void)co_await poll_until(settled);
    out.saved = screens->saved() == 1;
    out.paused = !out.saved && screens->pending->size() == 0;
  }
  req_tx = rt::Sender<std::vector<uint64_t>>();
  auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
  if (ended) out.outcome = std::move(*ended);
  (void)co_await rt::with_timeout(testsupport::kHangBound, send_task.join());
  out.sender_chunks_acked = send_progress->chunks_done.load();
  co_return out;
}

TEST(SessionLoopPause, AResumeFetchesOnlyTheMissingChunks) {
  Tree tree;
  constexpr int64_t kChunks = 8;
  tree.add("top/big.bin", kChunks * kChunk - 5);
  rt::Runtime rt(4, 4);
  // Round one is slowed down so the pause comes in the middle.
  Screens first;
  {
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto r = rt.block_on(pause_round(dialler, listener, &tree, &first, 8u << 20, 2));
    EXPECT_TRUE(r.paused);
    EXPECT_FALSE(r.saved);
  }
  EXPECT_FALSE(fs::exists(tree.dst.path() / "top/big.bin"));
  // What the journal kept of round one.
  const auto manifest = catalog::catalog_file_manifests_at(*tree.catalog).at(0);
  int64_t held = 0;
  {
    auto j = catalog::open_resume_journal_at(tree.dst.path() / "top/big.bin", manifest);
    ASSERT_TRUE(j) << j.error().text;
    held = catalog::journal_bytes_present(**j);
  }
  const int64_t size = manifest.size;
  // At least two chunks, one of which may be the short last one.
  EXPECT_GE(held, int64_t(kChunk) + (size - (kChunks - 1) * int64_t(kChunk)));
  EXPECT_LT(held, size);
  // Round two asks again; the sender's bytes on the wire are the missing chunks and the
  // control traffic, nothing of what the journal holds.
  Screens second;
  {
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto counting = std::make_shared<CountingConn>(dialler);
    auto r = rt.block_on(pause_round(counting, listener, &tree, &second, 0, 0));
    EXPECT_TRUE(r.saved);
    EXPECT_EQ(r.outcome, SessionOutcome::ended()) << r.outcome.text;
    const int64_t wire = int64_t(counting->sent());
    EXPECT_GE(wire, size - held);
    EXPECT_LT(wire, size - held + 16 * 1024);
    // The receiver counts as moved only what came over the wire.
    EXPECT_EQ(second.progress->bytes_moved.load(), size - held);
  }
  EXPECT_EQ(testsupport::b3sum(tree.src.path() / "top/big.bin"), testsupport::b3sum(tree.dst.path() / "top/big.bin"));
  auto leftovers = testsupport::run_command("ls -A " + testsupport::shell_quote((tree.dst.path() / "top").string()));
  EXPECT_EQ(leftovers.out, "big.bin\n");
}

// ---- a scripted sender ------------------------------------------------------------------

core::FileManifest entry(std::string rel, int64_t size) {
  core::FileManifest m;
  m.rel_path = rel;
  m.name = rel.substr(rel.rfind('/') + 1);
  m.size = size;
  m.chunk_size = int64_t(kChunk);
  m.chunk_count = (size + m.chunk_size - 1) / m.chunk_size;
  m.root_hash[1] = uint8_t(size);
  return m;
}

// The sending end of the control stream, played by the test.
struct ScriptedSender {
  transport::BiStream ctl;
  transport::SharedPeerConn conn;

  rt::Task<bool> write(FrameType t, std::string body) {
    std::vector<uint8_t> b(body.begin(), body.end());
    co_return static_cast<bool>(co_await wire::write_frame(*ctl.send, t, b));
  }
  rt::Task<std::optional<wire::ControlFrame>> read() {
    auto f = co_await rt::with_timeout(testsupport::kHangBound, wire::read_frame(*ctl.recv));
    if (!f) co_return std::nullopt;
    co_return std::move(*f);
  }
  // The next Select's indices, passing over other frames.
  rt::Task<std::optional<std::vector<int64_t>>> next_select() {
    for (;;) {
      auto f = co_await read();
      if (!f) co_return std::nullopt;
      if (f->type != FrameType::Select) continue;
      auto s = core::parse_select(core::as_text(f->payload));
      if (!s) co_return std::nullopt;
      co_return s->indices;
    }
  }
  static rt::Task<std::optional<ScriptedSender>> open(transport::SharedPeerConn conn, std::vector<core::FileManifest> files,
                                                      core::FeatureList features = {}) {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::nullopt;
    ScriptedSender s{std::move(*bi), conn};
    core::Catalog c;
    c.transfer_id = std::string(32, 'b');
    c.files = std::move(files);
    c.features = std::move(features);
    c.total_files = c.files.size();
    const std::string cj = core::catalog_to_json(c);
    if (!co_await s.write(FrameType::Catalog, cj)) co_return std::nullopt;
    co_return s;
  }
};

core::Hello hello_for(const core::FileManifest& m) {
  core::Hello h;
  h.transfer_id = std::string(32, 'b');
  h.manifest = m;
  h.streams = 2;
  h.file_nonce = "0123456789abcdef0123456789abcdef";
  return h;
}

struct Scripted {
  SessionOutcome outcome = SessionOutcome::failed("not run");
  std::optional<core::ProtoError> reply;
  std::vector<std::vector<int64_t>> selects;
  std::vector<core::Skip> skips;  // Skips the receiver sent
  std::function<void()> close_requests;  // the screens go away
};

// One session against a script: the screens send `ask` (when not empty) once the catalog is
// listed; `play` acts the sender after the catalog.
using Play = std::function<rt::Task<void>(ScriptedSender&, Scripted&)>;
Scripted scripted_session(Screens& screens, std::vector<core::FileManifest> files, std::vector<uint64_t> ask, Play play,
                          SessionLoopTuning tuning = {}, core::FeatureList features = {}) {
  rt::Runtime rt(2, 2);
  testsupport::TempDir dst;
  Scripted out;
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto chan = rt::channel<std::vector<uint64_t>>(16);
    rt::Sender<std::vector<uint64_t>> req_tx = std::move(chan.first);
    auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
    auto in = inputs_for(listener, std::make_shared<FolderSink>(dst.path()), screens, std::move(chan.second), sig_rx);
    in.tuning = tuning;
    out.close_requests = [&req_tx] { req_tx = rt::Sender<std::vector<uint64_t>>(); };
    if (!in.tuning.plan) in.tuning.plan = std::optional<signal::PlanLimit>();
    auto loop = rt::spawn(ex, receive_session_loop(std::move(in)));
    auto script = co_await ScriptedSender::open(dialler, files, features);
    if (!script) co_return;
    std::function<bool()> listed = [&] { return screens.offered() == files.size(); };
    EXPECT_TRUE(co_await poll_until(listed));
    if (!ask.empty()) (void)co_await req_tx.send(ask);
    co_await play(*script, out);
    auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
    if (ended) out.outcome = std::move(*ended);
    // What the loop answered last.
    for (;;) {
      auto f = co_await script->read();
      if (!f) break;
      if (f->type == FrameType::ProtoError) {
        auto e = core::parse_proto_error(core::as_text(f->payload));
        if (e) out.reply = *e;
      }
    }
    dialler->close(0, "done");
  }());
  return out;
}

TEST(SessionLoopScripted, HelloRefusalsAnswerAndEndTheSession) {
  const auto file = entry("top/f.bin", 300000);
  struct Case {
    std::string what;
    std::vector<uint64_t> ask;
    core::Hello hello;
    std::optional<signal::PlanLimit> plan;
    std::string code, message, text;
  };
  auto v3 = hello_for(file);
  v3.version = 3;
  std::vector<Case> cases = {
      {"version", {0}, v3, {}, "version_mismatch", "version mismatch", "protocol version mismatch"},
      {"unrequested", {}, hello_for(file), {}, "bad_frame", "unrequested hello", "host shipped a file we did not request"},
      {"mismatch without skip", {0}, hello_for(entry("top/g.bin", 300000)), {}, "bad_manifest",
       "hello does not match catalog", "host shipped a file that differs from the one we requested"},
      {"plan limit", {0}, hello_for(file), signal::PlanLimit{"Basic", 299999}, "bad_manifest",
       "file exceeds this account's plan limit", "\"f.bin\" (300000 bytes) exceeds your Basic plan limit (299999 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screens screens;
    SessionLoopTuning tuning;
    tuning.plan = c.plan;
    const bool asks = !c.ask.empty();
    Play play = [&c, asks](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
      if (asks) {
        auto sel = co_await s.next_select();
        if (sel) out.selects.push_back(*sel);
      }
      const std::string hj = core::hello_to_json(c.hello);
      (void)co_await s.write(FrameType::Hello, hj);
    };
    auto r = scripted_session(screens, {file}, c.ask, play, tuning);
    EXPECT_EQ(r.outcome, SessionOutcome::failed(c.text));
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(r.reply->code, c.code);
    EXPECT_EQ(r.reply->message, c.message);
  }
}

TEST(SessionLoopScripted, AFileWithoutHelloIsGivenUpAndTheNextOneAsked) {
  const std::vector<core::FileManifest> files = {entry("top/a.bin", 10), entry("top/b.bin", 20)};
  Screens screens;
  SessionLoopTuning tuning;
  tuning.hello_deadline = 150ms;
  Play play = [](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
    for (int i = 0; i < 2; ++i)
      if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    // The second file is not answered either; the sender goes away.
    (void)co_await s.ctl.send->finish();
  };
  auto r = scripted_session(screens, files, {1, 0}, play, tuning);
  EXPECT_EQ(r.selects, (std::vector<std::vector<int64_t>>{{0}, {1}}));
  EXPECT_EQ(r.outcome, SessionOutcome::ended());
  auto events = screens.progress->take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0],
            "top/a.bin: the sender did not start this file (it may have been removed) — request it again if it is still listed");
  // The file asked when the sender went away stays wanted for the next connection.
  EXPECT_EQ(screens.pending->names().size(), 1u);
}

TEST(SessionLoopScripted, AReconnectRequeuesByKeyAgainstTheNewCatalog) {
  Screens screens;
  const auto a = entry("top/a.bin", 10), b = entry("top/b.bin", 20), c = entry("top/c.bin", 30);
  Play first = [](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
    if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    (void)co_await s.ctl.send->finish();
  };
  auto r1 = scripted_session(screens, {a, b, c}, {2, 0, 1}, first);
  EXPECT_EQ(r1.selects, (std::vector<std::vector<int64_t>>{{0}}));
  EXPECT_EQ(r1.outcome, SessionOutcome::ended());
  EXPECT_EQ(screens.pending->names(), (std::vector<std::string>{"top/a.bin", "top/b.bin", "top/c.bin"}));
  // The progress record reads the same set, which the screens ask after the session ended.
  EXPECT_EQ(screens.progress->pending_names(), screens.pending->names());
  (void)screens.progress->take_events();

  // The sender's list moved on: a new file first, b changed size, the order reversed.
  auto b2 = entry("top/b.bin", 21);
  Play second = [](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
    if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    (void)co_await s.ctl.send->finish();
  };
  auto r2 = scripted_session(screens, {entry("top/new.bin", 5), c, b2, a}, {}, second);
  EXPECT_EQ(r2.selects, (std::vector<std::vector<int64_t>>{{3}}));
  EXPECT_EQ(screens.pending->names(), (std::vector<std::string>{"top/a.bin", "top/c.bin"}));
  EXPECT_EQ(screens.progress->pending_names(), screens.pending->names());
  auto events = screens.progress->take_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "top/b.bin: no longer offered by the sender — removed from the queue"),
            events.end());
}

TEST(SessionLoopScripted, ASkipCountsOnlyForTheAwaitedFile) {
  const std::vector<core::FileManifest> files = {entry("top/a.bin", 10), entry("top/b.bin", 20)};
  Screens screens;
  Play play = [](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
    if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    const core::Skip other{1, "io_error", "first"}, awaited{0, "io_error", "disk\x07 gone"};
    const std::string other_json = core::skip_to_json(other), awaited_json = core::skip_to_json(awaited);
    (void)co_await s.write(FrameType::Skip, other_json);
    (void)co_await s.write(FrameType::Skip, awaited_json);
    if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    (void)co_await s.ctl.send->finish();
  };
  auto r = scripted_session(screens, files, {0, 1}, play, {}, {"skip"});
  EXPECT_EQ(r.selects, (std::vector<std::vector<int64_t>>{{0}, {1}}));
  EXPECT_EQ(r.outcome, SessionOutcome::ended());
  EXPECT_EQ(screens.progress->notices().first,
            (std::vector<transfer::Notice>{{"top/a.bin", "the sender could not send this file: disk gone", 0}}));
  EXPECT_EQ(screens.pending->names(), (std::vector<std::string>{"top/b.bin"}));
}

// The sender's error while a file's chunks are awaited (it can no longer read the file): the
// session ends on it with the sender's text, which the reconnect loop takes as final, whether
// the sender stays connected or leaves at once, with Skip agreed or not.
TEST(SessionLoopScripted, TheSendersErrorDuringAFileEndsTheSessionWithItsText) {
  const auto file = entry("top/big.bin", int64_t(3 * kChunk + 5));
  const std::string message = "the sender could not read the file (chunk 1: short chunk read)";
  struct Case {
    const char* what;
    core::FeatureList features;
    bool leaves;
  } cases[] = {{"stays, no skip", {}, false}, {"stays, skip", {"skip"}, false}, {"leaves, skip", {"skip"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screens screens;
    Play play = [&](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
      if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
      const std::string hj = core::hello_to_json(hello_for(file));
      (void)co_await s.write(FrameType::Hello, hj);
      for (;;) {
        auto f = co_await s.read();
        if (!f || f->type == FrameType::ResumeState) break;
      }
      const std::string e = core::proto_error_to_json({"io_error", message});
      (void)co_await s.write(FrameType::ProtoError, e);
      if (c.leaves) {
        (void)co_await s.ctl.send->finish();
        s.conn->close(0, "done");
      }
    };
    auto r = scripted_session(screens, {file}, {0}, play, {}, c.features);
    EXPECT_EQ(r.selects, (std::vector<std::vector<int64_t>>{{0}}));
    EXPECT_EQ(r.outcome, SessionOutcome::failed("peer error: io_error " + message));
    EXPECT_FALSE(session::retryable_failure(r.outcome.text));
  }
}

TEST(SessionLoopScripted, AHelloFromAChangedListIsSkippedAndAskedAgainAfterTheUpdate) {
  const auto a = entry("top/a.bin", 10);
  auto changed = a;
  changed.root_hash[5] ^= 1;
  Screens screens;
  Play play = [&](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
    if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    const core::Hello h = hello_for(changed);
    const std::string hj = core::hello_to_json(h);
    (void)co_await s.write(FrameType::Hello, hj);
    for (;;) {
      auto f = co_await s.read();
      if (!f) co_return;
      if (f->type != FrameType::Skip) continue;
      if (auto sk = core::parse_skip(core::as_text(f->payload))) out.skips.push_back(*sk);
      break;
    }
    // The sender's new list: the file moved and carries its new root.
    core::Catalog c;
    c.transfer_id = std::string(32, 'b');
    c.files = {entry("top/new.bin", 3), changed};
    c.features = {"skip"};
    c.total_files = 2;
    const std::string cj = core::catalog_to_json(c);
    (void)co_await s.write(FrameType::Catalog, cj);
    if (auto sel = co_await s.next_select()) out.selects.push_back(*sel);
    (void)co_await s.ctl.send->finish();
  };
  auto r = scripted_session(screens, {a}, {0}, play, {}, {"skip"});
  ASSERT_EQ(r.skips.size(), 1u);
  EXPECT_EQ(r.skips[0].index, 0);
  EXPECT_EQ(r.skips[0].code, "not_ready");
  EXPECT_EQ(r.selects, (std::vector<std::vector<int64_t>>{{0}, {1}}));
  EXPECT_EQ(r.outcome, SessionOutcome::ended());
  std::lock_guard lk(screens.view->mu);
  EXPECT_EQ(screens.view->files.size(), 2u);
}

// A catalog sent again on the control stream is one page, held to the bounds of every page: at
// most 4,096 empty folders (as files), or it is passed over and the list stays as it was.
TEST(SessionLoopScripted, AnInSessionCatalogWithTooManyEmptyFoldersIsPassedOver) {
  for (size_t dirs : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(dirs);
    Screens screens;
    Play play = [&](ScriptedSender& s, Scripted&) -> rt::Task<void> {
      core::Catalog c;
      c.transfer_id = std::string(32, 'b');
      c.files = {entry("top/a.bin", 10), entry("top/b.bin", 20)};
      c.total_files = 2;
      for (size_t i = 0; i < dirs; ++i) c.empty_dirs.push_back("top/e" + std::to_string(i));
      const std::string cj = core::catalog_to_json(c);
      (void)co_await s.write(FrameType::Catalog, cj);
      (void)co_await s.ctl.send->finish();
    };
    auto r = scripted_session(screens, {entry("top/a.bin", 10)}, {}, play);
    EXPECT_EQ(r.outcome, SessionOutcome::ended());
    std::lock_guard lk(screens.view->mu);
    EXPECT_EQ(screens.view->files.size(), dirs <= 4096 ? 2u : 1u);
  }
}

TEST(SessionLoopScripted, ClosingTheScreensChannelEndsTheSessionWithBye) {
  Screens screens;
  SessionLoopTuning tuning;
  tuning.bye_linger = testsupport::kHangBound;
  Play play = [](ScriptedSender& s, Scripted& out) -> rt::Task<void> {
    out.close_requests();
    // The receiver shuts its side of the control stream.
    for (;;)
      if (!co_await s.read()) break;
    // ...and leaves the connection to the sender, so frames still on their way are not cut off.
    auto gone = s.conn->closed();
    EXPECT_FALSE(co_await rt::select_timeout(50ms, std::move(gone)));
    (void)co_await s.ctl.send->finish();
  };
  auto r = scripted_session(screens, {entry("top/a.bin", 10)}, {}, play, tuning);
  EXPECT_EQ(r.outcome, SessionOutcome::ended());
}

// A sender that opens no control stream after the security code, or falls silent after a first
// page that said more: the session ends with the text of the wait that ran out.
TEST(SessionLoopScripted, ASenderThatFallsSilentBeforeItsFileListEndsIsGivenUp) {
  struct Case {
    std::string what;
    bool opens;
    CatalogWaits waits;
    std::string text;
  } cases[] = {
      {"no control stream", false, {200ms, testsupport::kHangBound},
       "read catalog: the sender did not start sending its file list within 200 ms"},
      {"silent after the first page", true, {testsupport::kHangBound, 200ms},
       "read catalog: the sender stopped sending its file list (no page for 200 ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screens screens;
    testsupport::TempDir dst;
    std::optional<SessionOutcome> outcome;
    rt::Runtime rt(2, 2);
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [dialler, listener] = testsupport::memory_conn_pair();
      auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
      auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
      auto in = inputs_for(listener, std::make_shared<FolderSink>(dst.path()), screens, std::move(req_rx), sig_rx);
      in.tuning.catalog = c.waits;
      auto loop = rt::spawn(ex, receive_session_loop(std::move(in)));
      std::optional<transport::BiStream> ctl;
      if (c.opens) {
        auto bi = co_await dialler->open_bi();
        if (!bi) co_return;
        ctl = std::move(*bi);
        core::Catalog page;
        page.transfer_id = std::string(32, 'b');
        page.files = {entry("top/a.bin", 10)};
        page.more = true;
        (void)co_await wire::write_frame(*ctl->send, FrameType::Catalog, bytes_of(core::catalog_to_json(page)));
      }
      auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
      if (ended) outcome = std::move(*ended);
      dialler->close(0, "done");
    }());
    ASSERT_TRUE(outcome) << "the session did not end";
    EXPECT_EQ(*outcome, SessionOutcome::failed(c.text));
    EXPECT_EQ(screens.offered(), 0u) << "a partial file list was shown";
  }
}

}  // namespace
}  // namespace vorna::recv
