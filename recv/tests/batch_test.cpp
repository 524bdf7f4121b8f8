/*
 * Drives the receiver's request logic and its catalog updates without a network or a real sender.
 * request_next writes Selects into an in-memory pipe and the tests read them from the other end,
 * so the frames sent and the state left in the RequestBook are both compared. Session holds that
 * book with the control stream, the progress handle and the unsent files, which request_next and
 * apply_catalog_update share. A test that wants a second request from request_next has to call
 * end_request in between. The change tests compare index maps, remapped queues and the updated
 * catalog copy with lists worked out by hand or built from random ops.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
constexpr int64_t KiB = 1024, MiB = 1024 * 1024;

// The chunk count is the size divided by the chunk size, rounded up: 10 bytes give 1 chunk, 0
// bytes give 0. The root hash depends only on the length of the name, so "f0" and "f1" share one;
// name, path and size tell these files apart, not the root.
core::FileManifest file(std::string name, int64_t size, int64_t chunk_size = 4 * MiB) {
  core::FileManifest m;
  m.name = name;
  m.rel_path = "d/" + name;
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = (size + chunk_size - 1) / chunk_size;
  m.root_hash.fill(static_cast<uint8_t>(name.size()));
  return m;
}

// The file at index i is named "f" plus i and has path "d/f" plus i, so a test can tell from a key
// or a notice which original index it came from, even after the list has moved.
core::Catalog catalog_of(std::vector<int64_t> sizes) {
  core::Catalog c;
  c.transfer_id = "t";
  for (size_t i = 0; i < sizes.size(); ++i) c.files.push_back(file("f" + std::to_string(i), sizes[i]));
  return c;
}

// The receiver's request state with its control stream read back by the test.
struct Session {
  // Declaration order matters here: control is built on pipe.first, so the pipe has to exist
  // before it, and members are destroyed in reverse, which ends the pipe while the runtime is
  // still alive.
  rt::Runtime rt{2};
  std::pair<rt::PipeStream, rt::PipeStream> pipe = rt::duplex_pipe(1 << 20);
  ControlSend control{pipe.first};
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  UnsentFiles unsent;
  RequestBook book;

  // Among the default switches, the fourth is the one the request table turns with its batches
  // column, and the second decides in OneShotSender whether a one-shot selection may go as a
  // flight. The third is on only in the one-shot sessions.
  explicit Session(core::Catalog c, RequestSwitches s = {true, true, false, true, false}) {
    book.catalog = std::move(c);
    set_request_switches(book, s, {"skip"});
  }
  RequestStart next() { return rt.block_on(request_next(book, control, *progress, unsent)); }
  // The Selects written so far (the pipe holds them all).
  std::vector<core::Select> selects(size_t n) {
    // Blocks until n frames have come, so n must not exceed the number of Selects written. A
    // failed read or parse leaves the result shorter than n, which is why callers that index
    // further check the size first.
    std::vector<core::Select> out;
    for (size_t i = 0; i < n; ++i) {
      auto f = rt.block_on(wire::read_frame(pipe.second));
      EXPECT_TRUE(f.has_value());
      if (!f) break;
      EXPECT_EQ(f->type, wire::FrameType::Select);
      auto s = core::parse_select(core::as_text(f->payload));
      EXPECT_TRUE(s.has_value());
      if (s) out.push_back(*s);
    }
    return out;
  }
  // Gives an empty optional both when 50 ms pass without a frame and when the read fails. A frame
  // that does arrive is taken off the pipe, so a later selects call will not see it.
  std::optional<wire::ControlFrame> pending_frame() {
    auto r = rt.block_on(rt::select_timeout(50ms, wire::read_frame(pipe.second)));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // Clears only the in-flight mark. The book's current file and flight stay as they were until the
  // next request replaces them.
  void end_request() { book.in_flight = false; }
};

std::vector<int64_t> iota_indices(int64_t from, int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Each row gives a queue and the one Select it must produce. Indices go out sorted and without
// repeats, whatever the queue order: {7, 3, 7} becomes {3, 7}. A file that cannot ride ends the
// flight and stays queued: with {1, 2, 0} and file 0 one byte over 1 MiB, files 1 and 2 go and 0
// is left. An index past the catalog also ends a flight, but at the front of the queue it is
// dropped, so {5, 6, 0} over one file requests 0.
TEST(RequestNext, FlightsAndSingleFiles) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    std::deque<uint64_t> queue;
    bool batches;
    std::vector<int64_t> want_indices;
    uint64_t want_req;  // 0: a single-file Select
    size_t left_in_queue;
  } cases[] = {
      {"three small files", {100 * KiB, 100 * KiB, 100 * KiB}, {2, 0, 1}, true, {0, 1, 2}, 1, 0},
      {"large front file", {2 * MiB, 10, 10}, {0, 1, 2}, true, {0}, 0, 2},
      {"one small file", {10}, {0}, true, {0}, 0, 0},
      {"duplicates", {10, 10, 10, 10, 10, 10, 10, 10}, {7, 3, 7}, true, {3, 7}, 1, 0},
      {"no batches", {10, 10, 10}, {0, 1, 2}, false, {0}, 0, 2},
      {"exactly 1 MiB rides", {MiB, MiB}, {0, 1}, true, {0, 1}, 1, 0},
      {"1 MiB + 1 does not", {MiB + 1, 10, 10}, {1, 2, 0}, true, {1, 2}, 1, 1},
      {"index past the catalog ends the flight", {10, 10, 10}, {0, 1, 9, 2}, true, {0, 1}, 1, 2},
      {"indices past the catalog are dropped", {10}, {5, 6, 0}, false, {0}, 0, 0},
  };
  for (const auto& c : cases) {
    Session s(catalog_of(c.sizes), {true, true, false, c.batches, false});
    s.book.queue = c.queue;
    ASSERT_EQ(s.next(), RequestStart::Started) << c.what;
    auto sel = s.selects(1);
    ASSERT_EQ(sel.size(), 1u) << c.what;
    EXPECT_EQ(sel[0].indices, c.want_indices) << c.what;
    EXPECT_EQ(sel[0].req, c.want_req) << c.what;
    EXPECT_FALSE(sel[0].all);
    EXPECT_EQ(s.book.queue.size(), c.left_in_queue) << c.what;
    EXPECT_TRUE(s.book.in_flight);
    // A numbered request is tracked in state.flight with no current file, an unnumbered one in
    // this table through current. The awaited index is the lowest in the flight, not the front of
    // the queue: {2, 0, 1} waits for 0.
    if (c.want_req) {
      EXPECT_FALSE(s.book.current) << c.what;
      ASSERT_TRUE(s.book.state.flight) << c.what;
      EXPECT_EQ(s.book.state.flight->files.size(), c.want_indices.size());
      EXPECT_EQ(s.progress->awaited_index(), static_cast<uint64_t>(c.want_indices[0])) << c.what;
    } else {
      EXPECT_EQ(s.book.current, static_cast<uint64_t>(c.want_indices[0])) << c.what;
    }
    // Nothing more is sent while the request is outstanding.
    EXPECT_EQ(s.next(), RequestStart::Nothing);
    EXPECT_FALSE(s.pending_frame()) << c.what;
  }
}

// Two separate bounds end a flight. 4096 files of 4 KiB are only 16 MiB, so the first block meets
// the bound on the number of files; 256 files of 1 MiB are far below 4096, so the second meets the
// bound on bytes, 256 MiB.
TEST(RequestNext, FlightBoundsAndNumbering) {
  {
    Session s(catalog_of(std::vector<int64_t>(5000, 4 * KiB)));
    for (uint64_t i = 0; i < 5000; ++i) s.book.queue.push_back(i);
    ASSERT_EQ(s.next(), RequestStart::Started);
    // Without this the second next() would return Nothing, since the first flight still counts as
    // outstanding. The second flight then takes the remaining 5000 - 4096 = 904 files.
    s.end_request();
    ASSERT_EQ(s.next(), RequestStart::Started);
    auto sel = s.selects(2);
    ASSERT_EQ(sel.size(), 2u);
    EXPECT_EQ(sel[0].indices, iota_indices(0, 4096));
    EXPECT_EQ(sel[1].indices, iota_indices(4096, 904));
    // Every flight is numbered, the first included, so the sender closes each with SelectEnd.
    EXPECT_EQ(sel[0].req, 1u);
    EXPECT_EQ(sel[1].req, 2u);
    EXPECT_EQ(s.book.state.flight->req, 2u);
  }
  {
    Session s(catalog_of(std::vector<int64_t>(300, MiB)));
    for (uint64_t i = 0; i < 300; ++i) s.book.queue.push_back(i);
    ASSERT_EQ(s.next(), RequestStart::Started);
    auto sel = s.selects(1);
    EXPECT_EQ(sel[0].indices.size(), 256u);
    EXPECT_EQ(s.book.queue.front(), 256u);
  }
  {
    auto c = catalog_of({10, 10, 10});
    // A pending file ends the run like a large one. File 2 could ride, but it is not pulled
    // forward past file 1, so only index 0 is requested.
    c.files[1].pending = true;
    Session s(c);
    s.book.queue = {0, 1, 2};
    ASSERT_EQ(s.next(), RequestStart::Started);
    EXPECT_EQ(s.selects(1)[0].indices, std::vector<int64_t>{0});
  }
  {
    // An empty queue must leave no trace: no frame on the pipe and no in-flight mark, which would
    // otherwise block later requests.
    Session s(catalog_of({10}));
    EXPECT_EQ(s.next(), RequestStart::Nothing);
    EXPECT_FALSE(s.pending_frame());
    EXPECT_FALSE(s.book.in_flight);
  }
}

TEST(RequestNext, WriteFailureIsConnectionLost) {
  for (bool batch : {false, true}) {
    Session s(catalog_of({10, 10}));
    // Two small files go out as a flight and one as a single-file Select, so the failure is seen
    // on both ways of writing a request.
    s.book.queue = batch ? std::deque<uint64_t>{0, 1} : std::deque<uint64_t>{0};
    { auto gone = std::move(s.pipe.second); }
    EXPECT_EQ(s.next(), RequestStart::ConnectionLost) << batch;
    EXPECT_FALSE(s.book.in_flight);
    EXPECT_TRUE(s.book.queue.empty()) << "taken files are not put back";
  }
}

TEST(RequestNext, OneShotSender) {
  // Runs not allowed: one plain Select with every file, then the pending list is walked.
  Session s(catalog_of({10, 20, 30, 40}), {true, false, true, true, false});
  // The selection is cleaned before it goes out: 9 is past the four files, the second 2 is a
  // repeat, and the rest is sorted into {0, 2}.
  s.book.queue = {2, 0, 9, 2};
  ASSERT_EQ(s.next(), RequestStart::Started);
  auto sel = s.selects(1);
  EXPECT_EQ(sel[0].indices, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(sel[0].req, 0u);
  EXPECT_EQ(s.book.current, 0u);
  s.end_request();
  s.book.queue = {3, 1};  // asked for later: not sent
  // Started here means that the walk moved on to file 2 of the selection already sent, with no new
  // frame. The same call empties the late queue into unsent, with one event per file.
  ASSERT_EQ(s.next(), RequestStart::Started);
  EXPECT_EQ(s.book.current, 2u);
  EXPECT_FALSE(s.pending_frame());
  EXPECT_TRUE(s.unsent.contains(file_key(s.book.catalog.files[3])));
  EXPECT_TRUE(s.unsent.contains(file_key(s.book.catalog.files[1])));
  auto events = s.progress->take_events();
  ASSERT_EQ(events.size(), 2u);
  // Events keep the order of the queue {3, 1}, so the first is about f3.
  EXPECT_EQ(events[0],
            "d/f3: not sent — this sender serves one selection per send, and it was already under way. Ask them to "
            "send it again");
  s.end_request();
  EXPECT_EQ(s.next(), RequestStart::Nothing);

  // Runs allowed: the selection goes as one unnumbered flight.
  Session r(catalog_of({10, 20, 30}), {true, true, true, true, false});
  r.book.queue = {1, 2};
  ASSERT_EQ(r.next(), RequestStart::Started);
  auto fl = r.selects(1);
  EXPECT_EQ(fl[0].indices, (std::vector<int64_t>{1, 2}));
  // Zero on the wire does not always mean a single file: this flight has two. In the book the
  // number is then absent rather than 0, as the check on state.flight shows.
  EXPECT_EQ(fl[0].req, 0u);
  ASSERT_TRUE(r.book.state.flight);
  EXPECT_FALSE(r.book.state.flight->req);
  EXPECT_TRUE(r.book.one_shot.selection_sent);
}

// --- catalog changes ----------------------------------------------------------------------------

core::CatalogOp op(uint64_t at, uint64_t remove, std::vector<core::FileManifest> files) {
  // An op removes `remove` files at `at` and puts `files` in their place. Positions count in the
  // list as the earlier ops of the same delta left it, so the next op may start no earlier than at
  // plus the number of files put in.
  core::CatalogOp o;
  o.at = at;
  o.remove = remove;
  o.files = std::move(files);
  return o;
}

// The total is the length of the list after all ops, and seq has to be one above the number the
// receiver holds.
core::CatalogDelta delta(uint64_t seq, uint64_t total, std::vector<core::CatalogOp> ops) {
  core::CatalogDelta d;
  d.seq = seq;
  d.total = total;
  d.ops = std::move(ops);
  return d;
}

// The held list has 10 files at number 3, so only 4 can follow. In the overlap row the first op
// fills positions 2 and 3 and the second starts at 3; its total, 10 + 2 - 1 + 1 = 12, is right, so
// the overlap alone refuses it. In the overflow row 2 + UINT64_MAX wraps to 1, which a plain sum
// would take for a position inside the list.
TEST(CatalogIndexMap, RefusedChanges) {
  const EntryList old(catalog_of(std::vector<int64_t>(10, 1)).files);
  struct Case {
    const char* what;
    core::CatalogDelta d;
    std::string_view want;
  } cases[] = {
      {"seq gap", delta(5, 10, {}), kLostChange},
      {"seq repeated", delta(3, 10, {}), kLostChange},
      {"second op inside the first", delta(4, 12, {op(2, 0, {file("x", 1), file("y", 1)}), op(3, 1, {file("z", 1)})}),
       kOutOfStep},
      {"remove past the end", delta(4, 9, {op(8, 3, {})}), kOutOfStep},
      {"at + remove overflows", delta(4, 9, {op(2, UINT64_MAX, {})}), kOutOfStep},
      {"total differs", delta(4, 12, {op(10, 0, {file("x", 1)})}), kOutOfStep},
  };
  for (const auto& c : cases) {
    CatalogUpdate u = c.d;
    auto m = CatalogIndexMap::make(old, 3, u);
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error().text, c.want) << c.what;
  }
  // 10 + 999991 = 1000001 agrees with the announced total, so it is the length of the resulting
  // list that gets this delta refused.
  CatalogUpdate big = delta(4, 1000001, {op(10, 0, std::vector<core::FileManifest>(999991, file("x", 1)))});
  auto m = CatalogIndexMap::make(old, 3, big);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text, kOutOfStep);
}

// Random deltas over files with unique keys, checked against applying the ops to the list and
// finding each old file in the result.
TEST(CatalogIndexMap, AgreesWithApplyingTheOps) {
  std::mt19937 rng(7);
  // Counts on through all rounds, so an added file never shares a key with another added file or
  // with an "o" file.
  int fresh = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<core::FileManifest> old;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) old.push_back(file("o" + std::to_string(i), 1 + i));
    std::vector<core::FileManifest> cur = old;
    core::CatalogDelta d;
    d.seq = 1;
    // The first position the next op may touch. Since each op starts at or after it, the files it
    // removes are still files of the old list, not ones an earlier op put in.
    uint64_t pos = 0;
    while (pos <= cur.size() && rng() % 3 != 0) {
      core::CatalogOp o;
      o.at = pos + rng() % (cur.size() - pos + 1);
      o.remove = rng() % (cur.size() - o.at + 1);
      for (uint64_t k = 0; k < o.remove; ++k)  // some removed files come back in the same op
        if (rng() % 3 == 0) o.files.push_back(cur[o.at + k]);
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) o.files.push_back(file("n" + std::to_string(fresh++), 5));
      // Files that come back land in a different order, so the map has to find them by key and
      // cannot rely on their offset inside the op.
      std::shuffle(o.files.begin(), o.files.end(), rng);
      cur.erase(cur.begin() + static_cast<long>(o.at), cur.begin() + static_cast<long>(o.at + o.remove));
      cur.insert(cur.begin() + static_cast<long>(o.at), o.files.begin(), o.files.end());
      pos = o.at + o.files.size();
      d.ops.push_back(std::move(o));
    }
    d.total = cur.size();
    CatalogUpdate u = d;
    const EntryList held(old);
    auto m = CatalogIndexMap::make(held, 0, u);
    ASSERT_TRUE(m.has_value()) << round << ": " << m.error().text;
    for (uint64_t i = 0; i < old.size(); ++i) {
      // Keys are unique within the list, so at most one j matches; a file that was removed and not
      // put back leaves this empty.
      std::optional<uint64_t> want;
      for (uint64_t j = 0; j < cur.size(); ++j)
        if (file_key(cur[j]) == file_key(old[i])) want = j;
      EXPECT_EQ(m->map(i), want) << "round " << round << " index " << i;
    }
    EXPECT_FALSE(m->map(old.size()));
    // The copy ends up as the list the ops made.
    HeldCatalog copy;
    copy.files = held;
    uint64_t seq = 0;
    update_catalog_copy(copy, seq, u);
    EXPECT_TRUE(copy.files == cur) << round;
    EXPECT_EQ(seq, 1u);
  }
}

TEST(CatalogChange, QueueCarriedOver) {
  // A delta that removes the queued file at index 10: it is dropped with a notice, 12 moves to 11.
  Session s(catalog_of(std::vector<int64_t>(20, 10)));
  // The queue is deliberately unsorted: the remapped one must keep the order of the requests, {11,
  // 3}, and not sort it.
  s.book.queue = {10, 12, 3};
  auto res = s.rt.block_on(apply_catalog_update(s.book, delta(1, 19, {op(10, 1, {})}), s.control, *s.progress, s.unsent));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(s.book.queue, (std::deque<uint64_t>{11, 3}));
  EXPECT_EQ(s.book.catalog.files.size(), 19u);
  EXPECT_EQ(s.book.catalog_seq, 1u);
  EXPECT_TRUE(s.unsent.contains({"f10", "d/f10", 10}));
  EXPECT_EQ(s.progress->take_events(),
            std::vector<std::string>{"d/f10: no longer offered by the sender — removed from the queue"});
  EXPECT_EQ(s.progress->selection_indices(), (std::vector<uint64_t>{11, 3}));

  // Appending only at the end moves nothing.
  auto appended = delta(2, 21, {op(19, 0, {file("new1", 1), file("new2", 2)})});
  {
    // This delta is only mapped, never applied, so the held number stays 1 and the next block can
    // use 2 again.
    CatalogUpdate u = appended;
    auto m = CatalogIndexMap::make(s.book.catalog.files, 1, u);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->identity());
    std::optional<uint64_t> cur;
    EXPECT_FALSE(remap_request_queue(*m, s.book.queue, cur, *s.progress, s.unsent));
  }
  // An insertion inside the list moves the later files.
  {
    // Everything from position 5 on moves up by one: 11 becomes 12, while 3 stays.
    auto inserted = delta(2, 20, {op(5, 0, {file("mid", 7)})});
    auto res2 = s.rt.block_on(apply_catalog_update(s.book, inserted, s.control, *s.progress, s.unsent));
    ASSERT_TRUE(res2.has_value());
    EXPECT_EQ(s.book.queue, (std::deque<uint64_t>{12, 3}));
  }
  // Two queued entries of one file keep the first; an entry equal to the current file goes.
  {
    const EntryList old({file("a", 1), file("a", 1), file("b", 2)});
    auto full = catalog_of({});
    full.files = {file("a", 1), file("b", 2)};
    CatalogUpdate u = full;
    auto m = CatalogIndexMap::make(old, 0, u);
    ASSERT_TRUE(m.has_value());
    // Both copies of a map to 0 and b maps to 1. So 1 gives 0, 0 repeats it and goes, and both
    // entries for 2 become 1, which is the current file, and go too.
    std::deque<uint64_t> q = {1, 0, 2, 2};
    std::optional<uint64_t> cur = 2;
    EXPECT_TRUE(remap_request_queue(*m, q, cur, *s.progress, s.unsent));
    EXPECT_EQ(q, std::deque<uint64_t>{0});
    EXPECT_EQ(cur, 1u);
  }
  // A full catalog that moves a queued file keeps it under its new index; of two equal keys the
  // lower index wins; a queued file no longer there is dropped.
  {
    auto full = catalog_of({1, 2, 3});
    full.files = {file("b", 2), file("a", 1), file("a", 1)};
    const EntryList old({file("a", 1), file("b", 2), file("c", 3)});
    CatalogUpdate u = full;
    // A full catalog is accepted whatever number is held, 0 above and 9 here, and is matched by
    // key. File a goes from 0 to 1, the lower of its two places, b from 1 to 0, and c is gone.
    auto m = CatalogIndexMap::make(old, 9, u);
    ASSERT_TRUE(m.has_value());
    std::deque<uint64_t> q = {0, 2, 1};
    std::optional<uint64_t> cur;
    EXPECT_TRUE(remap_request_queue(*m, q, cur, *s.progress, s.unsent));
    EXPECT_EQ(q, (std::deque<uint64_t>{1, 0}));
    EXPECT_TRUE(s.unsent.contains(file_key(old[2])));
  }
}

TEST(CatalogChange, CurrentFileGoneStartsTheNext) {
  // Files of 2 MiB are too large for a flight, so file 1 is requested alone and becomes the
  // current file.
  Session s(catalog_of({10, 2 * MiB, 2 * MiB}));
  s.book.queue = {1, 2};
  ASSERT_EQ(s.next(), RequestStart::Started);
  s.book.request_start = rt::Clock::now();
  ASSERT_EQ(s.book.current, 1u);
  auto res = s.rt.block_on(apply_catalog_update(s.book, delta(1, 2, {op(1, 1, {})}), s.control, *s.progress, s.unsent));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(*res, UpdateOutcome::Applied);
  // The first Select is the one for the removed file. The second was written by
  // apply_catalog_update itself, with no call to next() in between.
  auto sel = s.selects(2);
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[1].indices, std::vector<int64_t>{1});  // the old index 2, now 1
  EXPECT_EQ(s.book.current, 1u);
  EXPECT_TRUE(s.book.request_start);
  EXPECT_TRUE(s.unsent.contains({"f1", "d/f1", 2 * MiB}));

  // A change that cannot be applied leaves everything as it was.
  auto before = s.book.catalog;
  // The held number is 1 after the first update, so 7 leaves a gap.
  auto bad = s.rt.block_on(apply_catalog_update(s.book, delta(7, 2, {}), s.control, *s.progress, s.unsent));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, kLostChange);
  EXPECT_EQ(s.book.catalog, before);
}

TEST(CatalogChange, CopyListsFollowTheOps) {
  HeldCatalog copy = catalog_of({1, 2, 3});
  copy.web_seeds = {"u0", "u1"};  // shorter than the list
  copy.empty_dirs = {"e1"};
  // One file is replaced at position 1, so "ux" takes the place of "u1". "extra" has no file and
  // is cut, and the third file, which had no seed, gets an empty one.
  auto d = delta(1, 3, {op(1, 1, {file("x", 9)})});
  d.ops[0].web_seeds = {"ux", "extra"};
  d.ops[0].mtimes = {};
  d.empty_dirs = {"e2"};
  uint64_t seq = 0;
  update_catalog_copy(copy, seq, d);
  EXPECT_EQ(copy.web_seeds, (std::vector<std::string>{"u0", "ux", ""}));
  EXPECT_TRUE(copy.mtimes.empty());
  EXPECT_EQ(copy.empty_dirs, (std::vector<std::string>{"e1", "e2"}));
  auto d2 = delta(2, 3, {op(0, 0, {})});
  // A single time in an op is enough to bring the times list into being, filled with 0 for the
  // three files. The 5 itself belongs to no file, since the op adds none, and is dropped.
  d2.ops[0].mtimes = {5};
  d2.dirs_reset = true;
  update_catalog_copy(copy, seq, d2);
  EXPECT_EQ(copy.mtimes, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_TRUE(copy.empty_dirs.empty());
  EXPECT_EQ(seq, 2u);

  auto rf = requested_file(copy, 1);
  EXPECT_EQ(rf.web_seed, "ux");
  copy.web_seeds[1] = "  ";
  EXPECT_FALSE(requested_file(copy, 1).web_seed);
}

TEST(CatalogChange, PublicationPacingAndFlightSelection) {
  const auto t0 = rt::Clock::now();
  CatalogPublishPacer small, large;
  // Up to 512 files each change may be shown at once. From 513 on, changes inside 250 ms are held
  // back, and the due time counts from the last showing, so the change at 200 ms does not push it
  // beyond t0 + 250 ms.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(small.changed(512, t0 + i * 1ms));
  EXPECT_TRUE(large.changed(513, t0));
  EXPECT_FALSE(large.changed(513, t0 + 100ms));
  EXPECT_FALSE(large.changed(513, t0 + 200ms));
  ASSERT_TRUE(large.due());
  EXPECT_EQ(*large.due(), t0 + 250ms);
  large.shown(t0 + 250ms);
  EXPECT_FALSE(large.due());
  EXPECT_TRUE(large.changed(513, t0 + 500ms));

  auto progress = transfer::TransferProgress::create();
  // The entry with its flag set and the one without an index are passed over. The first one left,
  // 6, is awaited, and the rest of the flight followed by the queue makes up the selection.
  publish_flight_selection({{4, true}, {std::nullopt, false}, {6, false}, {7, false}}, 0, {9}, *progress);
  EXPECT_EQ(progress->awaited_index(), 6u);
  EXPECT_EQ(progress->selection_indices(), (std::vector<uint64_t>{7, 9}));

  // Of these values only a 0, with spaces around it ignored, turns the switch off; "00" and "off"
  // leave it on.
  EXPECT_TRUE(runs_switch_on(std::nullopt));
  EXPECT_FALSE(runs_switch_on(" 0 "));
  EXPECT_TRUE(runs_switch_on("00"));
  EXPECT_TRUE(runs_switch_on("off"));
}

}  // namespace
}  // namespace vorna::recv
