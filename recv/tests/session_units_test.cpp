// The receive session's pieces that need no peer: the Hello checks, the pending requests and
// their requeue after a reconnect, the screens' rows, the control reader and the settling of
// a flight's files.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/session_control.hpp"
#include "vorna/recv/session_hello.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using session_test::poll_until;

// A relative path without a slash makes rfind return npos, and adding 1 wraps that to 0, so the
// name is then the whole path. The chunk count rounds up: 1000 bytes in chunks of 65536 give 1,
// and 300000 bytes give 5.
core::FileManifest file(std::string rel, int64_t size, int64_t chunk = 65536) {
  core::FileManifest m;
  m.rel_path = std::move(rel);
  m.name = m.rel_path.substr(m.rel_path.rfind('/') + 1);
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = (size + chunk - 1) / chunk;
  // The first hash byte follows the size, so two manifests for one path with different sizes, such
  // as 30 and 31, also differ in their root hash. Sizes 256 apart would share this byte.
  m.root_hash[0] = uint8_t(size);
  return m;
}

// Each row sends one Hello through check_session_hello and expects one of three results: a plan, a
// mismatch, or a refusal carrying both the reply for the peer and a text of its own.
TEST(SessionHello, RefusalTable) {
  HeldCatalog cat;
  // The rows below refer to these entries by position, so their order matters. Positions 0 to 4
  // have 1, 2, 5, 2 and 2 chunks. The chunk size of the last one is 4 MiB plus one byte.
  cat.files = EntryList({file("a/one.bin", 1000), file("a/two.bin", 2 * 65536), file("a/big.bin", 300000),
                         file("odd.bin", 2 * 98304, 98304), file("huge.bin", 8388610, 4194305)});
  // Builds a Hello that is accepted as it stands when its own index is awaited, so a refusal in a
  // row comes from that row's edit, awaited index, plan or transport.
  auto hello = [&](size_t i) {
    core::Hello h;
    h.manifest = cat.files[i];
    h.streams = 4;
    h.file_nonce = "000102030405060708090a0b0c0d0e0f";
    return h;
  };
  using Plan = std::optional<signal::PlanLimit>;
  struct Case {
    std::string what;
    core::Hello h;
    std::optional<uint64_t> awaited;
    Plan plan;
    bool quic;
    // Empty code: accepted (or "mismatch").
    std::string code, message, text;
  };
  auto with = [&](size_t i, auto edit) {
    auto h = hello(i);
    edit(h);
    return h;
  };
  // The awaited index 9 lies past the five entries and must give a refusal, not a lookup. The plan
  // limit is inclusive: 300000 bytes pass at a limit of 300000 and fail at 299999, while a limit
  // of 0 refuses nothing.
  std::vector<Case> cases = {
      {"version", with(0, [](auto& h) { h.version = 3; }), 0, {}, false, "version_mismatch", "version mismatch",
       "protocol version mismatch"},
      {"nothing awaited", hello(0), std::nullopt, {}, false, "bad_frame", "unrequested hello",
       "host shipped a file we did not request"},
      {"awaited past the catalog", hello(0), 9, {}, false, "bad_frame", "unrequested hello",
       "host shipped a file we did not request"},
      {"mismatch", hello(0), 1, {}, false, "mismatch", "", ""},
      {"plan limit 0", hello(2), 2, Plan(signal::PlanLimit{"Basic", 0}), false, "", "", ""},
      {"plan limit = size", hello(2), 2, Plan(signal::PlanLimit{"Basic", 300000}), false, "", "", ""},
      {"plan limit = size - 1", hello(2), 2, Plan(signal::PlanLimit{"Basic", 299999}), false, "bad_manifest",
       "file exceeds this account's plan limit", "\"big.bin\" (300000 bytes) exceeds your Basic plan limit (299999 bytes)"},
      {"cv on two chunks of 64 KiB", with(1, [](auto& h) { h.cv = true; }), 1, {}, false, "", "", ""},
      {"cv on one chunk", with(0, [](auto& h) { h.cv = true; }), 0, {}, false, "bad_frame",
       "invalid cv mode for manifest", "host requested cv mode on an incompatible manifest"},
      {"cv on a chunk size that is no power of two", with(3, [](auto& h) { h.cv = true; }), 3, {}, false, "bad_frame",
       "invalid cv mode for manifest", "host requested cv mode on an incompatible manifest"},
      {"fec", with(1, [](auto& h) { h.fec = true; }), 1, {}, true, "", "", ""},
      {"fec without QUIC", with(1, [](auto& h) { h.fec = true; }), 1, {}, false, "bad_frame", "invalid fec mode",
       "host requested fec mode without its prerequisites"},
      {"fec with a codec", with(1, [](auto& h) { h.fec = true; h.codec = "zstd"; }), 1, {}, true, "bad_frame",
       "invalid fec mode", "host requested fec mode without its prerequisites"},
      {"fec without a nonce", with(1, [](auto& h) { h.fec = true; h.file_nonce = "+"; }), 1, {}, true, "bad_frame",
       "invalid fec mode", "host requested fec mode without its prerequisites"},
      {"fec on chunks of 4194305 bytes", with(4, [](auto& h) { h.fec = true; }), 4, {}, true, "bad_frame",
       "invalid fec mode", "host requested fec mode without its prerequisites"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = check_session_hello(c.h, c.awaited, cat, c.plan, c.quic);
    // The word "mismatch" in the code column is a marker of this table, not a reply code: a Hello
    // for a catalog file other than the awaited one yields HelloMismatch, which has no reply to
    // compare.
    if (c.code == "mismatch") {
      EXPECT_TRUE(std::holds_alternative<HelloMismatch>(v));
    } else if (c.code.empty()) {
      ASSERT_TRUE(std::holds_alternative<SessionHelloPlan>(v));
    } else {
      // The ASSERT has to come before std::get, which throws on the wrong alternative. A failed
      // ASSERT also leaves the test, so the rows after it do not run; SCOPED_TRACE names the row
      // that failed.
      ASSERT_TRUE(std::holds_alternative<RunRefusal>(v));
      const auto& r = std::get<RunRefusal>(v);
      EXPECT_EQ(r.reply.code, c.code);
      EXPECT_EQ(r.reply.message, c.message);
      EXPECT_EQ(r.text, c.text);
    }
  }
  // The plan of an accepted Hello: lanes and nonce.
  auto p = std::get<SessionHelloPlan>(check_session_hello(hello(1), 1, cat, std::nullopt, false));
  EXPECT_EQ(p.lanes, 4u);
  ASSERT_TRUE(p.nonce);
  EXPECT_EQ((*p.nonce)[15], 0x0f);
  auto bad_nonce = hello(1);
  bad_nonce.file_nonce = "xyz";
  // A nonce that cannot be parsed is no ground for refusal on a plain Hello; the plan just comes
  // without one. Only the fec rows above turn a missing nonce into a refusal.
  EXPECT_FALSE(std::get<SessionHelloPlan>(check_session_hello(bad_nonce, 1, cat, std::nullopt, false)).nonce);
}

TEST(PendingRequestsTest, KeepsRequestOrderAndRequeuesByKeyAfterAReconnect) {
  PendingRequests pending;
  const auto a = file("d/a.bin", 10), b = file("d/b.bin", 20), c = file("c.bin", 30), lone = file("x", 5);
  core::FileManifest plain = lone;
  // With an empty relative path the request is listed under its plain name, which is why names()
  // gives "x" for it.
  plain.rel_path.clear();
  for (const auto& m : {b, a, c, plain}) EXPECT_TRUE(pending.insert(make_entry(m)));
  // A second insert with the same key returns false and leaves the list and its order as they
  // were.
  EXPECT_FALSE(pending.insert(make_entry(a)));
  EXPECT_EQ(pending.names(), (std::vector<std::string>{"d/b.bin", "d/a.bin", "c.bin", "x"}));

  // The new catalog moved everything, and c.bin changed size.
  HeldCatalog cat;
  // The path is the same, but size and root hash differ, so the old request for c.bin finds no
  // match in the new catalog and is dropped.
  auto c2 = file("c.bin", 31);
  cat.files = EntryList({file("new.bin", 1), plain, a, c2, b});
  auto progress = transfer::TransferProgress::create();
  // The batch starts with the four requests, 20 + 10 + 30 + 5 = 65 bytes. Dropping c.bin must take
  // its 30 bytes out again, which leaves the 35 checked below.
  progress->batch_extend(4, 65);
  std::deque<uint64_t> queue;
  EXPECT_EQ(requeue_pending_after_reconnect(pending, cat, queue, *progress), 3u);
  // The queue holds positions in the new catalog but keeps the order of the requests: b is now at
  // 4, a at 2 and x at 1. Sorting by position would change what is fetched first.
  EXPECT_EQ(queue, (std::deque<uint64_t>{4, 2, 1}));
  EXPECT_EQ(pending.names(), (std::vector<std::string>{"d/b.bin", "d/a.bin", "x"}));
  EXPECT_EQ(pending.positions_in(cat.files), (std::vector<uint64_t>{4, 2, 1}));
  EXPECT_EQ(progress->take_events(),
            (std::vector<std::string>{"c.bin: no longer offered by the sender — removed from the queue"}));
  EXPECT_EQ(progress->batch_figures().bytes, 35);
  EXPECT_TRUE(pending.remove(pending_key(a)));
  EXPECT_FALSE(pending.remove(pending_key(a)));
  EXPECT_FALSE(pending.contains(pending_key(a)));
}

TEST(PublishCatalog, RowsCarryTheirMarkByKey) {
  CatalogView view;
  ReceiveRows rows;
  int repaints = 0;
  rows.repaint = [&] { ++repaints; };
  HeldCatalog cat;
  cat.files = EntryList({file("d/a.bin", 10), file("d/b.bin", 20)});
  publish_catalog_to_screens(view, rows, cat);
  // The mark is set on the row for d/b.bin. The next catalog holds a newly built entry for that
  // file, so the mark survives only if rows are matched by key and not by entry pointer.
  rows.list->rows[1].mark = 7;
  auto pend = file("d/c.bin", 5);
  pend.pending = true;
  pend.hash_eta_ms = 1200;
  cat.files.assign({pend, file("d/b.bin", 20)});
  publish_catalog_to_screens(view, rows, cat);
  EXPECT_EQ(repaints, 2);
  EXPECT_EQ(view.files, cat.files);
  ASSERT_EQ(rows.list->rows.size(), 2u);
  EXPECT_EQ(rows.list->rows[0], (ReceiveRow{make_entry(pend), 5, 1200, true, 0}));
  EXPECT_EQ(rows.list->rows[1], (ReceiveRow{make_entry(file("d/b.bin", 20)), 20, 0, false, 7}));
  // The view and the rows hold the catalog's entries, not copies of them; so does a pending
  // request, which takes the new catalog's entry over once a reconnect finds it there.
  EXPECT_EQ(view.files.entry(1), cat.files.entry(1));
  EXPECT_EQ(rows.list->rows[1].file, cat.files.entry(1));
  PendingRequests pending;
  pending.insert(make_entry(file("d/b.bin", 20)));
  auto progress = transfer::TransferProgress::create();
  std::deque<uint64_t> queue;
  EXPECT_EQ(requeue_pending_after_reconnect(pending, cat, queue, *progress), 1u);
  // The count reaches 4 only if the request gave up the entry it was inserted with and took the
  // catalog's; had it kept its own, the count would be 3.
  EXPECT_EQ(cat.files.entry(1).use_count(), 4) << "the catalog, the view, the row and the request";
}

// The bytes of one PeerInfo frame as it goes on the wire.
rt::Task<std::vector<uint8_t>> frame_bytes(std::string body) {
  auto [a, b] = rt::duplex_pipe();
  std::vector<uint8_t> payload(body.begin(), body.end());
  (void)co_await wire::write_frame(a, wire::FrameType::PeerInfo, payload);
  (void)co_await a.shutdown();
  // The buffer does not grow, so header and body together must fit in 64 KiB. The loop ends on the
  // zero-length read that follows the shutdown above.
  std::vector<uint8_t> out(64 * 1024);
  size_t n = 0;
  for (;;) {
    auto r = co_await b.read_some(std::span<uint8_t>(out).subspan(n));
    if (!r || *r == 0) break;
    n += *r;
  }
  out.resize(n);
  co_return out;
}

TEST(ControlReader, HoldsTheSenderBackWithoutLossAndEndsOnACutFrame) {
  rt::Runtime rt(2, 1);
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = rt::duplex_pipe();
    auto far_end = std::make_shared<rt::PipeStream>(std::move(far));
    auto [tx, rx] = rt::channel<wire::ControlFrame>(kControlQueue);
    auto task = rt::spawn(ex, control_reader_task(far_end, tx));
    // The test lets go of its own stream handle and sender here. A sender kept alive would hold
    // the channel open after the reader ends, and the last recv would run into its timeout instead
    // of seeing the queue close.
    far_end.reset();
    tx = rt::Sender<wire::ControlFrame>();
    // 20 frames while nobody reads: the queue holds 8, the rest waits in the stream.
    for (int i = 0; i < 20; ++i) {
      const std::string body = "{\"n\":" + std::to_string(i) + "}";
      auto b = co_await frame_bytes(body);
      EXPECT_TRUE(co_await rt::write_all(near, b));
    }
    std::function<bool()> full = [&] { return rx.size() == kControlQueue; };
    EXPECT_TRUE(co_await poll_until(full));
    for (int i = 0; i < 20; ++i) {
      auto f = co_await rt::with_timeout(testsupport::kHangBound, rx.recv());
      EXPECT_TRUE(f && *f);
      // ASSERT macros return with a plain return statement, which a coroutine may not contain, so
      // the check is an EXPECT followed by co_return before the empty value could be dereferenced.
      if (!f || !*f) co_return;
      EXPECT_EQ(std::string(core::as_text((*f)->payload)), "{\"n\":" + std::to_string(i) + "}");
    }
    // Half a frame, then the end of the stream: the queue closes.
    const std::string last = "{\"n\":99}";
    auto cut = co_await frame_bytes(last);
    // The header still announces the full length, so the reader is left waiting for three bytes
    // that the shutdown then rules out.
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(co_await rt::write_all(near, cut));
    EXPECT_TRUE(co_await near.shutdown());
    auto end = co_await rt::with_timeout(testsupport::kHangBound, rx.recv());
    EXPECT_TRUE(end);
    // The outer value is set because recv finished in time; the inner one is empty because the
    // channel closed without passing on the cut frame.
    EXPECT_FALSE(end && *end);
    co_await task.join();
  }());
}

TEST(SettleFlight, FrontierMovesInOrderAndLaterFilesLeaveTheQueue) {
  std::vector<CatalogEntry> files = {make_entry(file("a", 10)), make_entry(file("b", 20)), make_entry(file("c", 30))};
  PendingRequests pending;
  for (const auto& m : files) pending.insert(m);
  std::mutex mu;
  FlightSettleState st;
  st.done.assign(3, false);
  // Settling works on positions in the flight, and this maps them to catalog indices: position 0
  // is index 5. Index 9 in the selection below belongs to no file of this flight and must stay.
  st.index = {5, 6, 7};
  auto progress = transfer::TransferProgress::create();
  progress->batch_extend(3, 60);
  progress->set_selection(5, {6, 7, 9});
  ReceivedFiles received;
  FlightSettleContext ctx{&files, &pending, &mu, &st, progress.get(), &received};

  settle_received_file(ctx, 0, std::string("/d/a"));
  EXPECT_EQ(st.frontier, 1u);
  EXPECT_EQ(progress->awaited_index(), std::optional<uint64_t>(6));
  EXPECT_EQ(progress->selection_indices(), (std::vector<uint64_t>{7, 9}));
  // Position 2 settles before position 1. The frontier stays at 1, since it only passes files that
  // are done without a gap, but index 7 leaves the selection at once.
  settle_received_file(ctx, 2, std::nullopt);
  EXPECT_EQ(st.frontier, 1u);
  EXPECT_EQ(progress->selection_indices(), (std::vector<uint64_t>{9}));
  settle_received_file(ctx, 1, std::string("/d/b"));
  // Settling position 1 closes the gap, so the frontier jumps from 1 to 3 over the file already
  // done, and the next awaited index is 9, from outside the flight.
  EXPECT_EQ(st.frontier, 3u);
  EXPECT_EQ(progress->awaited_index(), std::optional<uint64_t>(9));
  EXPECT_TRUE(progress->selection_indices().empty());
  EXPECT_EQ(pending.size(), 0u);
  // Only saved files count, 10 + 20; the 30 bytes of the file that was not saved are left out.
  EXPECT_EQ(st.settled_bytes, 30u);
  EXPECT_EQ(received.paths, (std::deque<std::string>{"/d/a", "/d/b"}));
  EXPECT_EQ(received.files, 2u);
  EXPECT_EQ(received.bytes, 30u) << "the sizes of the saved files";
  const auto fig = progress->batch_figures();
  EXPECT_EQ(fig.done_files, 2);
  EXPECT_EQ(fig.bytes, 30);  // the file not saved left the batch
}

// A saved file of a flight marks the receive row the screens show for it, by its catalog index
// while the rows show that file, else by its saved path; a file not saved marks nothing. Each
// mark asks for a repaint.
TEST(SettleFlight, SavedFilesMarkTheirReceiveRows) {
  EntryList catalog({file("a", 10), file("d/b", 20), file("c", 30)});
  std::vector<CatalogEntry> files = {catalog.entry(0), catalog.entry(1), catalog.entry(2)};
  PendingRequests pending;
  std::mutex mu;
  FlightSettleState st;
  st.done.assign(3, false);
  st.index = {0, 1, 2};
  auto progress = transfer::TransferProgress::create();
  ReceiveRows rows;
  int repaints = 0;
  rows.repaint = [&] { ++repaints; };
  // The rows still show an older catalog: "d/b" sits where "c" is now.
  rows.list->rows = {ReceiveRow{catalog.entry(0), 10}, ReceiveRow{catalog.entry(2), 30}, ReceiveRow{catalog.entry(1), 20}};
  // The received list is null and no request was inserted into pending, so settling has to work
  // without either.
  FlightSettleContext ctx{&files, &pending, &mu, &st, progress.get(), nullptr, &rows};
  auto saved = [&] {
    std::vector<bool> out;
    for (const auto& r : rows.list->rows) out.push_back(r.saved);
    return out;
  };
  // The saved path does not end in the file's name, so only the catalog index can have found row
  // 0.
  settle_received_file(ctx, 0, std::string("/dest/elsewhere"));
  EXPECT_EQ(saved(), (std::vector<bool>{true, false, false})) << "by its catalog index";
  settle_received_file(ctx, 1, std::string("/dest/d/b"));
  EXPECT_EQ(saved(), (std::vector<bool>{true, false, true})) << "row 1 shows another file: by the path";
  settle_received_file(ctx, 2, std::nullopt);
  EXPECT_EQ(saved(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(repaints, 2);
  // A new catalog keeps what was saved.
  HeldCatalog held;
  held.files = catalog;
  CatalogView view;
  publish_catalog_to_screens(view, rows, held);
  // The rows now follow the new catalog's order, and the saved flag moves with its file: "d/b"
  // goes from row 2 to row 1.
  EXPECT_EQ(saved(), (std::vector<bool>{true, true, false}));
}

// A flight paused at position 2 of six: the later files still listed go back in flight order,
// one no longer listed and the paused one leave, and the paused one comes back only when the
// screens asked for it again once the pause had taken effect.
TEST(SettleFlight, PausedFlightRequeuesAndAsksAgainOnlyAfterThePause) {
  FlightSettleState st;
  // Positions 0 and 1 are settled. Position 4 has no catalog index, which stands for a file no
  // longer listed.
  st.done = {true, true, false, false, false, false};
  st.index = {10, 11, 12, 13, std::nullopt, 15};
  // Lists naming settled files, or none of the flight, change nothing.
  note_asked_again(st, {10, 11, 99}, 500);
  EXPECT_TRUE(st.asked_again.empty());
  struct Case {
    const char* what;
    std::vector<uint64_t> asked;
    uint64_t asked_ms, pause_ms;
    std::optional<uint64_t> again;
  };
  const std::vector<Case> cases = {
      {"asked again after the pause", {12, 13}, 900, 800, 12},
      {"asked again at the pause", {12}, 800, 800, 12},
      {"asked before the pause", {12}, 700, 800, std::nullopt},
      {"another file asked for", {13}, 900, 800, std::nullopt},
      {"no pause time known", {12}, 900, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FlightSettleState s = st;
    note_asked_again(s, c.asked, c.asked_ms);
    // The requeue list holds catalog indices, 13 and 15 for positions 3 and 5, while given_up
    // holds flight positions, with the paused one last. A request counts from the pause time on,
    // so 800 against 800 passes, and a pause time of 0 means unknown and never brings the file
    // back.
    const PausedFlight b = book_paused_flight(s, 2, c.pause_ms);
    EXPECT_EQ(b.requeue, (std::vector<uint64_t>{13, 15})) << c.what;
    EXPECT_EQ(b.given_up, (std::vector<size_t>{4, 2})) << c.what;
    EXPECT_EQ(b.again, c.again) << c.what;
  }
  // A later list replaces the earlier one.
  FlightSettleState s = st;
  note_asked_again(s, {12}, 900);
  note_asked_again(s, {13}, 950);
  // The first list alone would bring index 12 back, as 900 is after 800. The second names only 13
  // and replaces it, so nothing is asked for again.
  EXPECT_EQ(book_paused_flight(s, 2, 800).again, std::nullopt);
}

}  // namespace
}  // namespace vorna::recv
