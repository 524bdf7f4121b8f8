/*
 * Tests both halves of catalog updating: reading Catalog and CatalogDelta frames off streams into
 * a channel, and checking and applying updates to a local copy. For the first half, read_streams()
 * writes frames into a MemoryCatalogConn, runs read_catalog_updates() on the other end and
 * collects what it hands on. A stream that breaks a rule is dropped from the offending message on,
 * while later streams are still read. For the second half, check_catalog_delta() turns a delta
 * into shifts or an error, and update_catalog_copy() applies it and moves the sequence number on.
 */
#include "vorna/catalog/catalog_update.hpp"

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "vorna/catalog/watcher.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::catalog {
namespace {

using namespace std::chrono_literals;
using testing::MemoryCatalogConn;
using wire::FrameType;

core::FileManifest row(int i) {
  core::FileManifest m;
  m.name = "f" + std::to_string(i);
  m.size = 1;
  m.chunk_size = 4194304;
  m.chunk_count = 1;
  return m;
}

// Builds a delta that fills an empty catalog, with one op for each number in op_rows. Each op
// starts where the one before ended: {4000, 96} gives ops at 0 and 4000 and a total of 4096.
std::string delta_with_rows(std::vector<size_t> op_rows) {
  core::CatalogDelta d;
  d.seq = 1;
  uint64_t at = 0;
  for (size_t n : op_rows) {
    core::CatalogOp op;
    op.at = at;
    for (size_t i = 0; i < n; ++i) op.files.push_back(row(int(i)));
    at += n;
    d.ops.push_back(op);
  }
  d.total = at;
  return write_catalog_delta_json(d);
}

std::string delta_with_dirs(std::vector<std::string> dirs) {
  core::CatalogDelta d;
  d.seq = 1;
  d.empty_dirs = std::move(dirs);
  return write_catalog_delta_json(d);
}

std::string catalog_with_files(size_t n) {
  core::Catalog c;
  c.transfer_id = "t";
  for (size_t i = 0; i < n; ++i) c.files.push_back(row(int(i)));
  return core::catalog_to_json(c);
}

struct Frame {
  FrameType type;
  std::string payload;
};

// Runs the reader over the given streams (each written and finished in turn) and gives the
// updates it handed on.
std::vector<CatalogUpdate> read_streams(const std::vector<std::vector<Frame>>& streams) {
  rt::Runtime runtime(2, 2);
  // Nothing is taken from rx until all streams are written, so once the queue is full the
  // remaining bytes have to fit in the 1 MiB pipes, or the writes would wait for good.
  auto [sender, receiver] = MemoryCatalogConn::pair(1 << 20);
  auto [tx, rx] = rt::channel<CatalogUpdate>(kCatalogUpdateQueue);
  // tx is moved into the reader, so the channel closes when the reader ends, and recv() below then
  // gives nothing.
  auto reader = runtime.spawn(read_catalog_updates(receiver, std::move(tx)));
  std::vector<CatalogUpdate> got;
  runtime.block_on([&]() -> rt::Task<void> {
    for (auto& frames : streams) {
      auto s = co_await sender->open_uni();
      EXPECT_TRUE(s);
      if (!s) co_return;
      for (auto& f : frames) {
        auto w = co_await wire::write_frame(
            **s, f.type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size()));
        if (!w) break;  // the reader dropped the stream
      }
      (void)co_await (*s)->shutdown();
    }
    // A last stream marks the end of the case.
    auto s = co_await sender->open_uni();
    // seq 999 marks the end and is not returned, so no case may use it for itself.
    std::string end = R"({"seq":999,"total":0})";
    (void)co_await wire::write_frame(**s, FrameType::CatalogDelta,
                                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(end.data()), end.size()));
    for (;;) {
      auto u = co_await rx.recv();
      if (!u) break;
      if (auto* d = std::get_if<core::CatalogDelta>(&*u); d && d->seq == 999) break;
      got.push_back(std::move(*u));
    }
  }());
  sender->close();
  return got;
}

TEST(CatalogUpdates, MessagesThatBreakTheRulesDropTheirStream) {
  const std::string ok = R"({"seq":1,"total":0})";
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    // Counts what the first stream hands on. A good delta placed after a bad message belongs to
    // the same stream and must not arrive, hence 0 for the cases that add one.
    size_t handed_on;
  } cases[] = {
      {"only seq and total", {{FrameType::CatalogDelta, ok}}, 1},
      {"no total", {{FrameType::CatalogDelta, R"({"seq":1})"}, {FrameType::CatalogDelta, ok}}, 0},
      {"op without at", {{FrameType::CatalogDelta, R"({"seq":1,"ops":[{"remove":1}],"total":0})"}}, 0},
      {"key twice", {{FrameType::CatalogDelta, R"({"seq":1,"seq":2,"total":0})"}}, 0},
      {"wrong type", {{FrameType::CatalogDelta, R"({"seq":"1","total":0})"}}, 0},
      {"unknown key", {{FrameType::CatalogDelta, R"({"seq":1,"future":{"a":[1,{}]},"total":0})"}}, 1},
      {"4,096 rows", {{FrameType::CatalogDelta, delta_with_rows({4000, 96})}}, 1},
      {"4,097 rows", {{FrameType::CatalogDelta, delta_with_rows({4000, 97})}, {FrameType::CatalogDelta, ok}}, 0},
      {"4,097 folders", {{FrameType::CatalogDelta, delta_with_dirs(std::vector<std::string>(4097, "a"))}}, 0},
      {"empty folder path", {{FrameType::CatalogDelta, delta_with_dirs({"a", ""})}}, 0},
      {"component ending in a dot", {{FrameType::CatalogDelta, delta_with_dirs({"a/b."})}}, 0},
      {"other frame type", {{FrameType::Ack, ok}, {FrameType::CatalogDelta, ok}}, 0},
      {"catalog of 4,096", {{FrameType::Catalog, catalog_with_files(4096)}}, 1},
      {"catalog of 4,097", {{FrameType::Catalog, catalog_with_files(4097)}}, 0},
      {"several on one stream", {{FrameType::CatalogDelta, ok}, {FrameType::Catalog, catalog_with_files(2)},
                                 {FrameType::CatalogDelta, ok}}, 3},
  };
  for (auto& k : cases) {
    // The stream after a dropped one is read as usual.
    auto got = read_streams({k.frames, {{FrameType::CatalogDelta, R"({"seq":7,"total":0})"}}});
    ASSERT_EQ(got.size(), k.handed_on + 1) << k.what;
    auto* last = std::get_if<core::CatalogDelta>(&got.back());
    ASSERT_TRUE(last) << k.what;
    EXPECT_EQ(last->seq, 7u) << k.what;
  }
  auto only = read_streams({{{FrameType::CatalogDelta, ok}}});
  ASSERT_EQ(only.size(), 1u);
  auto& d = std::get<core::CatalogDelta>(only[0]);
  EXPECT_TRUE(d.ops.empty());
  EXPECT_FALSE(d.dirs_reset);
  EXPECT_TRUE(d.empty_dirs.empty());
}

TEST(CatalogUpdates, PagedCatalogsArriveWhole) {
  core::Catalog p0, p1;
  p0.transfer_id = p1.transfer_id = "t";
  p0.files = {row(0), row(1)};
  p0.mtimes = {5, 6};
  p0.more = true;
  // Both pages state the total of the whole catalog, 2 + 1 files, not of their own part.
  p0.total_files = p1.total_files = 3;
  p1.files = {row(2)};
  p1.empty_dirs = {"d"};
  auto pages = [&](std::vector<core::Catalog> ps) {
    std::vector<Frame> f;
    for (auto& p : ps) f.push_back({FrameType::Catalog, core::catalog_to_json(p)});
    return f;
  };
  auto got = read_streams({pages({p0, p1})});
  ASSERT_EQ(got.size(), 1u);
  auto& c = std::get<core::Catalog>(got[0]);
  EXPECT_EQ(c.files.size(), 3u);
  // The second page has no times, so its row is filled up with 0 to keep one time for each file.
  EXPECT_EQ(c.mtimes, (std::vector<int64_t>{5, 6, 0}));
  EXPECT_EQ(c.empty_dirs, (std::vector<std::string>{"d"}));
  EXPECT_FALSE(c.more);

  // A stream that ends after the first page hands on nothing: the copy stays as it was.
  EXPECT_TRUE(read_streams({pages({p0})}).empty());
  // Pages that do not add up, or a delta between them, drop the stream.
  core::Catalog wrong = p1;
  wrong.total_files = 4;
  EXPECT_TRUE(read_streams({pages({p0, wrong})}).empty());
  auto mixed = pages({p0, p1});
  mixed.insert(mixed.begin() + 1, Frame{FrameType::CatalogDelta, R"({"seq":1,"total":0})"});
  EXPECT_TRUE(read_streams({mixed}).empty());
}

TEST(CatalogUpdates, AFullChannelStopsTheReader) {
  rt::Runtime runtime(2, 2);
  auto [sender, receiver] = MemoryCatalogConn::pair(1 << 16);
  auto [tx, rx] = rt::channel<CatalogUpdate>(kCatalogUpdateQueue);
  auto reader = runtime.spawn(read_catalog_updates(receiver, std::move(tx)));
  // The connection comes in as a parameter, which the coroutine frame keeps; a capture would die
  // with the temporary lambda while the task still runs.
  auto writer = runtime.spawn([](std::shared_ptr<MemoryCatalogConn> s) -> rt::Task<void> {
    // st stays in scope during the long sleep below, so the stream does not end before
    // writer.abort().
    auto st = co_await s->open_uni();
    for (int i = 1; i <= 12; ++i) {
      std::string j = R"({"seq":)" + std::to_string(i) + R"(,"total":0})";
      (void)co_await wire::write_frame(**st, FrameType::CatalogDelta,
                                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(j.data()), j.size()));
    }
    (void)co_await rt::sleep_for(std::chrono::hours(1));
  }(sender));
  auto wait_size = [&](size_t n) {
    for (int i = 0; i < 6000 && rx.size() != n; ++i) std::this_thread::sleep_for(10ms);
    return rx.size();
  };
  EXPECT_EQ(wait_size(8), 8u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rx.size(), 8u);
  for (uint64_t want = 1; want <= 12; ++want) {
    // There are two layers: an empty u is a timeout, an empty *u a closed channel. Taking updates
    // frees room, so the four held back follow in order.
    auto u = runtime.block_on(rt::select_timeout(5s, rx.recv()));
    ASSERT_TRUE(u && *u);
    EXPECT_EQ(std::get<core::CatalogDelta>(**u).seq, want);
  }
  // The connection goes, and its streams with it: the reader ends and the channel says so.
  writer.abort();
  sender->close();
  auto end = runtime.block_on(rt::select_timeout(5s, rx.recv()));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(CatalogUpdates, DeltaChecksTable) {
  auto op = [](uint64_t at, uint64_t remove, size_t files) {
    core::CatalogOp o;
    o.at = at;
    o.remove = remove;
    for (size_t i = 0; i < files; ++i) o.files.push_back(row(int(i)));
    return o;
  };
  // The first text is for a sequence number that does not follow last_seq by one, the second for
  // ops or totals that do not fit the row count.
  const std::string lost(kDeltaLost), step(kDeltaOutOfStep);
  struct Case {
    const char* what;
    uint64_t count, last_seq;
    // "ops overlap" and "beyond the end" have totals that add up, 10 + 3 = 13 and 10 - 3 = 7, so
    // the position check itself must catch them. In "overflow", UINT64_MAX + 2 would wrap to 1 and
    // look in range.
    core::CatalogDelta d;
    std::string error;
    // Each pair holds an old position and the running shift. In "shifts add up" the first op
    // removes 2 rows at 1, giving {1, -2}; the second starts at 5 in the new list, which is 5 + 2
    // = 7 in the old one, and its 3 rows make the shift -2 + 3 = 1.
    std::vector<OpShift> shifts;
  } cases[] = {
      {"next seq", 10, 3, {4, {op(2, 1, 1)}, 10, false, {}}, "", {{2, 0}}},
      {"shifts add up", 10, 3, {4, {op(1, 2, 0), op(5, 0, 3)}, 11, false, {}}, "", {{1, -2}, {7, 1}}},
      {"seq skipped", 10, 3, {5, {}, 10, false, {}}, lost, {}},
      {"seq repeated", 10, 3, {3, {}, 10, false, {}}, lost, {}},
      {"first seq must be 1", 0, 0, {0, {}, 0, false, {}}, lost, {}},
      {"ops overlap", 10, 0, {1, {op(5, 0, 2), op(6, 0, 1)}, 13, false, {}}, step, {}},
      {"beyond the end", 10, 0, {1, {op(8, 3, 0)}, 7, false, {}}, step, {}},
      {"wrong total", 10, 0, {1, {op(0, 1, 0)}, 10, false, {}}, step, {}},
      {"overflow", 10, 0, {1, {op(UINT64_MAX, 2, 0)}, 10, false, {}}, step, {}},
      {"too many files", 999999, 0, {1, {op(999999, 0, 2)}, 1000001, false, {}}, step, {}},
      {"exactly the most", 999999, 0, {1, {op(999999, 0, 1)}, 1000000, false, {}}, "", {{999999, 1}}},
  };
  for (auto& k : cases) {
    auto r = check_catalog_delta(k.d, k.count, k.last_seq);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << k.what << ": " << r.error().text;
      EXPECT_EQ(*r, k.shifts) << k.what;
    } else {
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().text, k.error) << k.what;
    }
  }
}

TEST(CatalogUpdates, ApplyingKeepsTimesAndSeedsAlignedWithRows) {
  CatalogCopy copy;
  copy.files = {row(0), row(1), row(2)};
  copy.empty_dirs = {"old"};
  uint64_t seq = 0;
  // Row 1 is replaced by a row timed 5. copy.mtimes starts empty, so zeros are filled in around
  // it, while web_seeds stays empty because the op brings none.
  core::CatalogDelta d{1, {core::CatalogOp{1, 1, {row(7)}, {5}, {}}}, 3, false, {"new"}};
  update_catalog_copy(copy, seq, d);
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(copy.files[1].name, "f7");
  EXPECT_EQ(copy.mtimes, (std::vector<int64_t>{0, 5, 0}));
  EXPECT_TRUE(copy.web_seeds.empty());
  EXPECT_EQ(copy.empty_dirs, (std::vector<std::string>{"old", "new"}));

  // The first op drops f0 and leaves two rows, so position 2 of the second op is the end of that
  // list. It names one seed for two rows, and the other rows get empty strings. With dirs_reset
  // true the folders are replaced instead of added to.
  core::CatalogDelta d2{2, {core::CatalogOp{0, 1, {}, {}, {}}, core::CatalogOp{2, 0, {row(8), row(9)}, {}, {"u8"}}}, 4,
                        true, {"x"}};
  ASSERT_TRUE(check_catalog_delta(d2, copy.files.size(), seq));
  update_catalog_copy(copy, seq, d2);
  ASSERT_EQ(copy.files.size(), 4u);
  EXPECT_EQ(copy.files[0].name, "f7");
  EXPECT_EQ(copy.files[2].name, "f8");  // the second op works on the list the first one left
  EXPECT_EQ(copy.mtimes, (std::vector<int64_t>{5, 0, 0, 0}));
  EXPECT_EQ(copy.web_seeds, (std::vector<std::string>{"", "", "u8", ""}));
  EXPECT_EQ(copy.empty_dirs, (std::vector<std::string>{"x"}));

  core::Catalog whole;
  whole.files = {row(1)};
  // A whole catalog replaces rows, times, seeds and folders together, so nothing of the old copy
  // is left.
  update_catalog_copy(copy, seq, whole);
  EXPECT_EQ(seq, 2u);  // a whole catalog leaves the sequence alone
  EXPECT_EQ(copy, catalog_copy_of(whole));
}

}  // namespace
}  // namespace vorna::catalog
