#include "vorna/catalog/watcher.hpp"

#include <random>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "vorna/catalog/catalog_msg.hpp"
#include "vorna/catalog/catalog_update.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/core/proto.hpp"

namespace vorna::catalog {
namespace {

using namespace std::chrono_literals;
using testing::MemoryCatalogConn;

// --- building catalogs ------------------------------------------------------------------------

uint64_t add_file(SharedCatalog& c, const std::string& name, uint64_t size) {
  return catalog_add_pending(c, "/src/" + name, "Top/" + name, size);
}

// Hashes the pending entry with this index in place (as the hashing thread would).
void finish_hashing(SharedCatalog& c, uint64_t index, uint8_t root, int64_t mtime) {
  HashedEntry h;
  {
    auto e = c.find(index);
    ASSERT_TRUE(e);
    h.manifest = entry_manifest(*e);
  }
  h.manifest.pending = false;
  h.manifest.hash_eta_ms = 0;
  h.manifest.root_hash.fill(root);
  h.path = "/src/" + h.manifest.name;
  h.index = index;
  h.hashed_size = static_cast<uint64_t>(h.manifest.size);
  h.mtime_ms = mtime;
  ASSERT_TRUE(catalog_replace_pending(c, std::move(h)));
}

// Puts a hashed entry back to pending (as serving does for a changed file).
void make_pending_again(SharedCatalog& c, size_t pos, uint64_t size) {
  auto e = c.at(pos);
  ASSERT_TRUE(e && !entry_pending(*e));
  ASSERT_TRUE(c.make_pending(entry_index(*e), size));
}

// --- the receiver's side ----------------------------------------------------------------------

// Writes, reads back and applies a delta as the receiving session would; fails on refusal.
void apply_wire(CatalogCopy& copy, uint64_t& seq, const core::CatalogDelta& d) {
  std::string json = write_catalog_delta_json(d);
  auto back = core::parse_catalog_delta(json);
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(core::catalog_delta_acceptable(*back)) << json.substr(0, 200);
  auto checked = check_catalog_delta(*back, copy.files.size(), seq);
  ASSERT_TRUE(checked) << checked.error().text;
  update_catalog_copy(copy, seq, CatalogUpdate(*back));
}

// The copy holds exactly the sender's rows (estimates aside), times and folders.
::testing::AssertionResult same_as_sender(const CatalogCopy& copy, SharedCatalog& c) {
  auto m = catalog_file_manifests(c);
  auto dirs = catalog_empty_dirs(c);
  if (copy.files.size() != m.manifests.size())
    return ::testing::AssertionFailure() << "files " << copy.files.size() << " vs " << m.manifests.size();
  for (size_t i = 0; i < copy.files.size(); ++i) {
    auto a = copy.files[i], b = m.manifests[i];
    a.hash_eta_ms = b.hash_eta_ms = 0;
    if (!(a == b)) return ::testing::AssertionFailure() << "row " << i << ": " << a.name << " vs " << b.name;
    int64_t t = i < copy.mtimes.size() ? copy.mtimes[i] : 0;
    if (t != m.mtimes[i]) return ::testing::AssertionFailure() << "mtime " << i;
  }
  if (copy.empty_dirs != dirs) return ::testing::AssertionFailure() << "folders differ";
  return ::testing::AssertionSuccess();
}

// The copy a receiver holds after the session's first catalog (every page of it).
CatalogCopy initial_copy(SharedCatalog& c, DeltaState* state = nullptr) {
  auto m = catalog_file_manifests(c);
  auto dirs = catalog_empty_dirs(c);
  if (state) {
    state->known_stamps = m.stamps;
    state->known_dirs = dirs;
  }
  CatalogPager pager("t", m.manifests, m.mtimes, dirs);
  CatalogStreamReader reader;
  for (size_t p = 0; p < pager.page_count(); ++p) {
    std::string json = pager.page_json(p);
    auto r = reader.take({wire::FrameType::Catalog, std::vector<uint8_t>(json.begin(), json.end())});
    EXPECT_TRUE(r);
    if (r && *r) return catalog_copy_of(std::get<core::Catalog>(**r));
  }
  ADD_FAILURE() << "no whole catalog";
  return {};
}

// --- the comparison and the cutting -----------------------------------------------------------

TEST(CatalogDeltaPass, SpecimenChanges) {
  auto c = catalog_new();
  for (int i = 0; i < 10; ++i) add_file(*c, "f" + std::to_string(i), 100 + i);
  DeltaState st;
  initial_copy(*c, &st);

  // A pending file at position 3 finishes hashing.
  finish_hashing(*c, 3, 0x33, 1234);
  auto msgs = catalog_delta_pass(st, *c);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].ops.size(), 1u);
  EXPECT_EQ(msgs[0].ops[0].at, 3u);
  EXPECT_EQ(msgs[0].ops[0].remove, 1u);
  ASSERT_EQ(msgs[0].ops[0].files.size(), 1u);
  EXPECT_FALSE(msgs[0].ops[0].files[0].pending);
  EXPECT_EQ(msgs[0].ops[0].mtimes, (std::vector<int64_t>{1234}));
  EXPECT_EQ(msgs[0].total, 10u);
  EXPECT_EQ(msgs[0].seq, 1u);

  // Only an estimate moved: nothing to send.
  std::get<PendingEntry>(c->at(5).value()).eta_ms->store(777);
  EXPECT_TRUE(catalog_delta_pass(st, *c).empty());

  // Three files appended: one op at 10 with three pending rows and no times.
  for (int i = 0; i < 3; ++i) add_file(*c, "g" + std::to_string(i), 1);
  msgs = catalog_delta_pass(st, *c);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].ops.size(), 1u);
  EXPECT_EQ(msgs[0].ops[0].at, 10u);
  EXPECT_EQ(msgs[0].ops[0].remove, 0u);
  EXPECT_EQ(msgs[0].ops[0].files.size(), 3u);
  EXPECT_TRUE(msgs[0].ops[0].mtimes.empty());
  EXPECT_TRUE(msgs[0].ops[0].web_seeds.empty());
  EXPECT_EQ(msgs[0].total, 13u);
  EXPECT_EQ(msgs[0].seq, 2u);
  std::string json = write_catalog_delta_json(msgs[0]);
  EXPECT_EQ(json.find("mtimes"), std::string::npos);
  EXPECT_EQ(json.find("webSeeds"), std::string::npos);

  // The file at position 4 removed.
  ASSERT_TRUE(catalog_remove_pending(*c, 4));
  msgs = catalog_delta_pass(st, *c);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(write_catalog_delta_json(msgs[0]), R"({"seq":3,"ops":[{"at":4,"remove":1}],"total":12})");
}

TEST(CatalogDeltaPass, DiffOfStampListsTable) {
  auto entry = [](uint64_t index) {
    return CatalogEntry(PendingEntry{"n" + std::to_string(index), "", std::make_shared<std::atomic<int64_t>>(-1),
                                     index, 1, {}});
  };
  auto stamps_of = [](const std::vector<CatalogEntry>& es) {
    std::vector<EntryStamp> s;
    for (auto& e : es) s.push_back(entry_stamp(e));
    return s;
  };
  struct Case {
    std::vector<uint64_t> before, after;
    std::vector<std::tuple<uint64_t, uint64_t, size_t>> ops;  // at, remove, files
  } cases[] = {
      {{0, 1, 2}, {0, 1, 2}, {}},
      {{0, 1, 2}, {0, 2, 5}, {{1, 1, 0}, {2, 0, 1}}},
      {{0, 5, 6}, {0, 3, 6}, {{1, 1, 1}}},  // [X, R, Y] to [X, A, Y]: one op
      {{0, 5, 6}, {0, 3, 5}, {{1, 0, 1}, {3, 1, 0}}},
      {{}, {4, 7}, {{0, 0, 2}}},
      {{1, 2, 3}, {}, {{0, 3, 0}}},
      {{0, 9}, {1, 2, 3, 9}, {{0, 1, 3}}},
  };
  for (auto& k : cases) {
    std::vector<CatalogEntry> before, after;
    for (auto i : k.before) before.push_back(entry(i));
    for (auto i : k.after) after.push_back(entry(i));
    std::vector<EntryStamp> stamps;
    auto ops = diff_catalog_entries(stamps_of(before), after, stamps);
    ASSERT_EQ(ops.size(), k.ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(ops[i].at, std::get<0>(k.ops[i]));
      EXPECT_EQ(ops[i].remove, std::get<1>(k.ops[i]));
      EXPECT_EQ(ops[i].files.size(), std::get<2>(k.ops[i]));
    }
    EXPECT_EQ(stamps, stamps_of(after));
  }
}

TEST(CatalogDeltaPass, TenThousandNewFilesTravelInThreeMessages) {
  auto c = catalog_new();
  DeltaState st;
  for (int i = 0; i < 10000; ++i) add_file(*c, "f" + std::to_string(i), 1);
  auto msgs = catalog_delta_pass(st, *c);
  ASSERT_EQ(msgs.size(), 3u);
  uint64_t ats[] = {0, 4096, 8192}, rows[] = {4096, 4096, 1808}, totals[] = {4096, 8192, 10000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].seq, i + 1);
    ASSERT_EQ(msgs[i].ops.size(), 1u);
    EXPECT_EQ(msgs[i].ops[0].at, ats[i]);
    EXPECT_EQ(msgs[i].ops[0].files.size(), rows[i]);
    EXPECT_EQ(msgs[i].total, totals[i]);
  }
}

TEST(CatalogDeltaPass, FolderChangesTable) {
  struct Case {
    std::vector<std::string> known, current;
    bool reset;
    std::vector<std::string> sent;
  } cases[] = {
      {{"a", "b"}, {"a", "b", "c"}, false, {"c"}},
      {{"a", "b"}, {"a", "c"}, true, {"a", "c"}},
      {{"a", "b"}, {}, true, {}},
      {{}, {"x"}, false, {"x"}},
  };
  for (auto& k : cases) {
    auto c = catalog_new();
    c->add_empty_dirs(k.current);
    DeltaState st{{}, k.known, 4};
    auto msgs = catalog_delta_pass(st, *c);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].ops.empty());
    EXPECT_EQ(msgs[0].dirs_reset, k.reset);
    EXPECT_EQ(msgs[0].empty_dirs, k.sent);
    EXPECT_EQ(msgs[0].seq, 5u);
    EXPECT_EQ(st.known_dirs, k.current);
  }
  auto c = catalog_new();
  c->add_empty_dirs({"a", "b"});
  DeltaState st{{}, {"a", "b"}, 0};
  EXPECT_TRUE(catalog_delta_pass(st, *c).empty());

  auto empty_reset = catalog_new();
  DeltaState st2{{}, {"gone"}, 0};
  EXPECT_EQ(write_catalog_delta_json(catalog_delta_pass(st2, *empty_reset).at(0)),
            R"({"seq":1,"total":0,"dirsReset":true})");
}

TEST(CatalogDeltaPass, ManyFoldersWithoutFileChangesMakeMessagesWithoutOps) {
  auto c = catalog_new();
  for (int i = 0; i < 3; ++i) add_file(*c, "f" + std::to_string(i), 1);
  DeltaState st;
  initial_copy(*c, &st);
  std::vector<std::string> dirs;
  for (int i = 0; i < 5000; ++i) dirs.push_back("Top/d" + std::to_string(i));
  catalog_add_empty_dirs(*c, dirs);
  auto msgs = catalog_delta_pass(st, *c);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].empty_dirs.size(), 4096u);
  EXPECT_EQ(msgs[1].empty_dirs.size(), 904u);
  for (auto& m : msgs) {
    EXPECT_TRUE(m.ops.empty());
    EXPECT_FALSE(m.dirs_reset);
    EXPECT_EQ(m.total, 3u);
  }
}

TEST(CatalogDeltaPass, CuttingKeepsRowsOpsAndBytesWithinBounds) {
  // Many small ops: at most 16,384 per message.
  std::vector<core::CatalogOp> removals;
  for (uint64_t i = 0; i < 20000; ++i) removals.push_back(core::CatalogOp{i, 1, {}, {}, {}});
  uint64_t seq = 0;
  auto msgs = cut_delta_messages(removals, 20000, {}, false, seq);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ops.size(), 16384u);
  EXPECT_EQ(msgs[1].ops.size(), 3616u);
  EXPECT_EQ(msgs[1].total, 0u);

  // One op of deep rows with times: cut by bytes as well, the remove staying on the first part.
  core::CatalogOp big;
  big.at = 2;
  big.remove = 7;
  std::string comp(250, 'p');
  for (int i = 0; i < 5000; ++i) {
    core::FileManifest m;
    m.name = std::to_string(i) + std::string(200, 'n');
    for (int j = 0; j < 14; ++j) m.rel_path += comp + "/";
    m.rel_path += m.name;
    m.size = 1;
    m.chunk_size = 4194304;
    m.chunk_count = 1;
    big.files.push_back(m);
    big.mtimes.push_back(i);
  }
  seq = 10;
  msgs = cut_delta_messages({big}, 9, {}, true, seq);
  ASSERT_GT(msgs.size(), 2u);
  uint64_t next_at = 2, rows = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].seq, 11 + i);
    EXPECT_EQ(msgs[i].dirs_reset, i == 0);
    ASSERT_EQ(msgs[i].ops.size(), 1u);
    auto& op = msgs[i].ops[0];
    EXPECT_EQ(op.at, next_at);
    EXPECT_EQ(op.remove, i == 0 ? 7u : 0u);
    EXPECT_EQ(op.mtimes.size(), op.files.size());
    EXPECT_EQ(op.mtimes.front(), int64_t(rows));
    EXPECT_LE(op.files.size(), 4096u);
    EXPECT_LT(write_catalog_delta_json(msgs[i]).size(), wire::kMaxFramePayload);
    next_at += op.files.size();
    rows += op.files.size();
  }
  EXPECT_EQ(rows, 5000u);
  EXPECT_EQ(msgs.back().total, 9 - 7 + 5000u);
}

// Random edits; after every pass the receiver's copy, fed the pass's messages through their
// wire form, equals the sender's catalog.
TEST(CatalogDeltaPass, ReceiverCopyFollowsRandomEdits) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    if (seed % 4 == 0)
      install_web_seed_mirror(std::make_shared<const WebSeedMirror>(
          [](std::string_view n) { return n.size() % 2 ? "https://m/" + std::string(n) : std::string(); }));
    auto c = catalog_new();
    for (int i = 0; i < 20; ++i) add_file(*c, "s" + std::to_string(i), 10);
    DeltaState st;
    CatalogCopy copy = initial_copy(*c, &st);
    uint64_t seq = 0;
    int names = 0;
    for (int step = 0; step < 100; ++step) {
      int edits = 1 + int(pick(4));
      for (int e = 0; e < edits; ++e) {
        size_t n = catalog_snapshot(*c).size();
        switch (pick(8)) {
          case 0: {  // a folder added: sometimes a large one
            size_t count = pick(20) == 0 ? 4500 : 1 + pick(30);
            for (size_t i = 0; i < count; ++i) add_file(*c, "n" + std::to_string(names++), pick(3) * (5u << 20));
            break;
          }
          case 1:
          case 2: {  // hashing finishes for some pending files
            for (auto& r : catalog_snapshot(*c))
              if (r.pending && pick(3) == 0) finish_hashing(*c, r.index, uint8_t(pick(256)), int64_t(pick(1000)) - 500);
            break;
          }
          case 3:  // a hashing failure
            for (auto& r : catalog_snapshot(*c))
              if (r.pending && pick(10) == 0) catalog_remove_pending(*c, r.index);
            break;
          case 4:  // the plan's size limit
            if (pick(4) == 0) catalog_drop_oversized(*c, 5u << 20);
            break;
          case 5:  // a changed file goes back to pending
            if (n) {
              size_t pos = pick(n);
              if (!catalog_snapshot(*c)[pos].pending) make_pending_again(*c, pos, pick(100));
            }
            break;
          case 6: {  // empty folders
            std::vector<std::string> dirs;
            size_t count = pick(30) == 0 ? 4200 : 1 + pick(3);
            for (size_t i = 0; i < count; ++i) dirs.push_back("Top/e" + std::to_string(pick(20000)));
            catalog_add_empty_dirs(*c, dirs);
            break;
          }
          case 7:  // a folder leaves the list (a reset on the receiver)
            if (pick(3) == 0) {
              auto listed = c->empty_dirs();
              if (!listed.empty()) c->remove_empty_dir(listed[pick(listed.size())]);
            }
            break;
        }
      }
      for (auto& msg : catalog_delta_pass(st, *c)) {
        ASSERT_LE(msg.ops.size(), kDeltaOpsPerMessage);
        apply_wire(copy, seq, msg);
        if (HasFatalFailure()) return;
      }
      ASSERT_TRUE(same_as_sender(copy, *c)) << "seed " << seed << " step " << step;
      EXPECT_EQ(seq, st.seq);
    }
    install_web_seed_mirror(nullptr);
  }
}

// --- the task ---------------------------------------------------------------------------------

struct Session {
  rt::Runtime runtime{2, 2};
  CatalogHandle catalog = catalog_new();
  std::shared_ptr<MemoryCatalogConn> sender, receiver;
  rt::Watch<uint8_t> delta_support{kDeltaUndecided};
  rt::Receiver<CatalogUpdate> updates;
  std::optional<rt::JoinHandle<void>> watcher, reader;
  CatalogCopy copy;
  uint64_t seq = 0;
  size_t wholes = 0, deltas = 0;

  Session() { std::tie(sender, receiver) = MemoryCatalogConn::pair(); }

  // The session has written its first catalog: the receiver holds all of it.
  void start(WatcherTimings timings) {
    auto rx = catalog_subscribe(*catalog);
    DeltaState st;
    copy = initial_copy(*catalog, &st);
    auto [tx, urx] = rt::channel<CatalogUpdate>(kCatalogUpdateQueue);
    updates = std::move(urx);
    watcher = runtime.spawn(watch_catalog("t", st.known_stamps, st.known_dirs, sender, catalog, rx,
                                          delta_support.subscribe(), timings));
    reader = runtime.spawn(read_catalog_updates(receiver, std::move(tx)));
  }

  // Applies arriving updates until the copy equals the sender's catalog.
  ::testing::AssertionResult settle(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (same_as_sender(copy, *catalog) && updates.size() == 0) return ::testing::AssertionSuccess();
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return ::testing::AssertionFailure() << same_as_sender(copy, *catalog).message();
      auto u = runtime.block_on(rt::select_timeout(std::min<rt::Clock::duration>(left, 200ms), updates.recv()));
      if (!u || !*u) continue;
      if (auto* d = std::get_if<core::CatalogDelta>(&**u)) {
        auto ok = check_catalog_delta(*d, copy.files.size(), seq);
        if (!ok) return ::testing::AssertionFailure() << ok.error().text;
        ++deltas;
      } else {
        ++wholes;
      }
      update_catalog_copy(copy, seq, **u);
    }
  }

  ~Session() {
    watcher.reset();
    reader.reset();
    runtime.shutdown();
  }
};

TEST(CatalogWatcher, DeltasKeepTheReceiverInStep) {
  Session s;
  for (int i = 0; i < 50; ++i) add_file(*s.catalog, "f" + std::to_string(i), 100);
  s.delta_support.set(kDeltaYes);
  s.start({5000ms, 5ms});
  std::mt19937 rng(7);
  for (int round = 0; round < 15; ++round) {
    for (auto& r : catalog_snapshot(*s.catalog))
      if (r.pending && rng() % 3 == 0) finish_hashing(*s.catalog, r.index, uint8_t(rng()), int64_t(rng() % 100));
    for (int i = 0; i < int(rng() % 40); ++i) add_file(*s.catalog, "r" + std::to_string(round) + "-" + std::to_string(i), 1);
    if (round == 5) {
      for (int i = 0; i < 5000; ++i) add_file(*s.catalog, "big" + std::to_string(i), 1);
    }
    catalog_add_empty_dirs(*s.catalog, {"Top/d" + std::to_string(round)});
    catalog_changed(*s.catalog);
    ASSERT_TRUE(s.settle()) << "round " << round;
  }
  EXPECT_EQ(s.wholes, 0u);
  EXPECT_GT(s.deltas, 15u);
  EXPECT_EQ(s.sender->streams_opened(), 1);  // one delta stream for the whole session
}

TEST(CatalogWatcher, AFullResendBeforeTheFirstSelectionKeepsAllTenThousandFiles) {
  Session s;
  for (int i = 0; i < 10000; ++i) add_file(*s.catalog, "f" + std::to_string(i), 100);
  s.start({50ms, 5ms});
  ASSERT_EQ(s.copy.files.size(), 10000u);
  // The receiver has not answered on deltas yet: the change goes out as the whole catalog.
  finish_hashing(*s.catalog, 9999, 0x99, 42);
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.wholes, 1u);
  EXPECT_EQ(s.copy.files.size(), 10000u);
  // Once the receiver takes deltas, the next pass starts them at seq 1 from the full list.
  s.delta_support.set(kDeltaYes);
  add_file(*s.catalog, "late", 5);
  finish_hashing(*s.catalog, 0, 0x01, 1);  // one change for both edits
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.wholes, 1u);
  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(s.copy.files.size(), 10001u);
}

TEST(CatalogWatcher, AReceiverWithoutDeltasGetsWholeCatalogsAndEndsWithAllFiles) {
  Session s;
  for (int i = 0; i < 6000; ++i) add_file(*s.catalog, "f" + std::to_string(i), 100);
  s.delta_support.set(kDeltaNo);
  s.start({5000ms, 5ms});
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i) add_file(*s.catalog, "n" + std::to_string(round * 1000 + i), 7);
    catalog_remove_pending(*s.catalog, uint64_t(round) * 3);
    finish_hashing(*s.catalog, 5000 + round, 0x50, 3);
    ASSERT_TRUE(s.settle()) << round;
  }
  EXPECT_EQ(s.copy.files.size(), 6000u + 1200u - 4u);
  EXPECT_GE(s.wholes, 4u);
  EXPECT_EQ(s.deltas, 0u);
}

TEST(CatalogWatcher, EndsWhenTheConnectionClosesWithoutSending) {
  Session s;
  add_file(*s.catalog, "a", 1);
  s.delta_support.set(kDeltaYes);
  s.start({});
  s.sender->close();
  auto done = s.runtime.block_on(rt::select_timeout(5s, s.watcher->join()));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(s.sender->streams_opened(), 0);
}

TEST(CatalogWatcher, EndsWhenNoStreamCanBeOpened) {
  Session s;
  add_file(*s.catalog, "a", 1);
  s.delta_support.set(kDeltaYes);
  s.start({5000ms, 1ms});
  s.sender->fail_opens();
  add_file(*s.catalog, "b", 1);
  catalog_changed(*s.catalog);
  auto done = s.runtime.block_on(rt::select_timeout(5s, s.watcher->join()));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace vorna::catalog
