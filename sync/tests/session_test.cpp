// The sync receive session against the real send session over the in-memory connection: what
// a job fetches on its first connection and after a change, what a declined review leaves, and
// what a later connection of the same job asks for when files settled or the catalog changed.
#include "vorna/sync/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../../recv/tests/webseed_util.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/seed_mirror.hpp"
#include "vorna/catalog/hashcache.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/sync/compare.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/multilane.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }

void write_file(const fs::path& p, size_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  testsupport::write_bytes(p, testsupport::pattern_bytes(size, seed));
}

// The catalog of the listed files under root, in the order given, hashed.
catalog::CatalogHandle catalog_of(const fs::path& root, const std::vector<std::string>& rels,
                                  const std::vector<std::string>& empty_dirs = {}) {
  auto c = catalog::catalog_new();
  for (const auto& r : rels) {
    const auto p = root / r;
    const uint64_t idx = catalog::catalog_add_pending(*c, p, r, fs::file_size(p));
    EXPECT_TRUE(catalog::hash_catalog_file(c, idx, p).has_value()) << r;
  }
  if (!empty_dirs.empty()) catalog::catalog_add_empty_dirs(*c, empty_dirs);
  return c;
}

struct Connection {
  Result<std::vector<std::string>> saved = std::vector<std::string>{};
  Result<void> sent;
  int64_t bytes_sent = 0;
  int64_t run_files = 0;               // files the sender announced in runs
  std::vector<std::string> requested;  // the display paths handed to the per-file receive
};

// One sync job into `dst`, run one connection at a time against a fresh send session.
struct SyncJob {
  rt::Runtime rt{4, 4};
  fs::path dst;
  SyncJobHandle job = std::make_shared<SyncJobState>();
  std::shared_ptr<SyncPlan> plan = std::make_shared<SyncPlan>();
  std::shared_ptr<SettledFiles> settled = std::make_shared<SettledFiles>();
  std::function<bool(const std::vector<SyncPlanEntry>&)> answer = [](const auto&) { return true; };
  std::vector<std::vector<SyncPlanEntry>> reviews;
  std::optional<signal::PlanLimit> plan_limit;
  // Off: every file takes the per-file receive, where `requested` sees it (and fail_at can
  // break it); on: small files ride the lane and runs.
  bool pipeline = false;
  catalog::SessionSeedMirrorPtr seeds;  // the sender's web seeds; null: none
  // Stands in front of the sender's per-file sender when given.
  std::function<send::FileSender(send::FileSender)> per_file;

  explicit SyncJob(fs::path d) : dst(std::move(d)) {
    job->destination = dst;
    job->sink = std::make_shared<recv::FolderSink>(dst, std::string("2026-01-02_030405_0a3f"));
    job->progress = transfer::TransferProgress::create();
  }

  // `fail_at`: the per-file receive fails this file (counted from 0) as a lost connection would.
  Connection connect(catalog::CatalogHandle catalog, std::optional<size_t> fail_at = std::nullopt) {
    Connection out;
    std::mutex m;
    auto real = real_file_receivers();
    MakeFileReceivers recording = [&, real](const FileReceiveSetup& s) {
      FileReceivers r = real(s);
      auto inner = r.receive_file;
      r.receive_file = [&, inner](recv::FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
        size_t n;
        {
          std::lock_guard lk(m);
          n = out.requested.size();
          out.requested.push_back(recv::display_name(a.hello.manifest));
        }
        if (fail_at && n == *fail_at) co_return fail(ErrorKind::ConnectionAborted, "connection lost");
        co_return co_await inner(std::move(a));
      };
      return r;
    };
    auto review_answer = [this](const std::vector<SyncPlanEntry>& e) {
      reviews.push_back(e);
      return answer(e);
    };
    SyncEventHook hook = answering_hook(rt.executor(), review_answer);
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto sender_progress = transfer::TransferProgress::create();
    send::SendSessionOptions options;
    options.confirm_sas = [] { return confirmed(); };
    options.poll_period = 10ms;
    options.watcher_timings.decide_wait = 50ms;
    options.watcher_timings.debounce = 1ms;
    options.web_seed_mirror = seeds;
    send::SelectionConfig sc;
    sc.catalog = catalog;
    sc.progress = sender_progress;
    sc.conn = dialler;
    if (per_file) sc.send_file = per_file(send::multilane_file_sender(dialler, sender_progress, sc.level_setting));
    options.on_select = send::make_selection_handler(sc);

    SyncSessionInputs in;
    in.link.conn = listener;
    in.link.transport = "quic";
    in.link.sas = "12345678";
    in.link.peer_fingerprint = std::string(64, 'c');
    in.job = job;
    in.events = &hook;
    in.plan = plan;
    in.settled = settled;
    in.receivers = recording;
    in.plan_limit = plan_limit;
    in.pipeline = pipeline;
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto sender = rt::spawn(ex, send::run_send_session(dialler, catalog, sender_progress, options));
      auto got = co_await rt::with_timeout(testsupport::kHangBound, receive_session(std::move(in)));
      if (!got) listener->close(0, "transfer failed");
      out.saved = std::move(got);
      auto sent = co_await rt::with_timeout(testsupport::kHangBound, sender.join());
      if (!sent) out.sent = fail(std::move(sent).error());
      else out.sent = std::move(*sent);
      listener->close(0, "done");
    }());
    hook.events = {};
    out.bytes_sent = sender_progress->bytes_sent.load();
    out.run_files = sender_progress->run_files_announced.load();
    return out;
  }
};

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::vector<std::string> rel_paths(const std::vector<std::string>& saved, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : saved) out.push_back(fs::path(p).lexically_relative(root).generic_string());
  return out;
}

std::string tree_sums(const fs::path& root, const std::string& excludes = "") {
  return testsupport::checked_output("cd " + testsupport::shell_quote(root.string()) + " && find . -type f " + excludes +
                                     " | LC_ALL=C sort | xargs b3sum");
}

// Both roads: every file through the per-file receive, and small files on the lane in runs
// (big.bin, of several chunks, still goes by itself).
TEST(SyncSession, FirstSyncThenOnlyTheChangesMove) {
  for (const bool pipeline : {false, true}) {
  SCOPED_TRACE(pipeline ? "lane and runs" : "per-file");
  testsupport::TempDir src, dst, receipts;
  write_file(src.path() / "a.txt", 150'000, 1);
  write_file(src.path() / "docs/b.bin", 700'000, 2);
  write_file(src.path() / "c.txt", 40'000, 3);
  write_file(src.path() / "d.txt", 90'000, 4);
  write_file(src.path() / "big.bin", 3'000'000, 5);
  const std::vector<std::string> first{"a.txt", "big.bin", "c.txt", "d.txt", "docs/b.bin"};
  testsupport::ScopedEnv receipt_dir("VORNA_RECEIPT_DIR", receipts.path().string().c_str());

  {
    SyncJob s(dst.path());
    s.pipeline = pipeline;
    auto c = s.connect(catalog_of(src.path(), first, {"empty/one"}));
    ASSERT_TRUE(c.saved) << c.saved.error().text;
    EXPECT_TRUE(c.sent) << c.sent.error().text;
    EXPECT_EQ(as_set(c.requested), pipeline ? std::set<std::string>{"big.bin"} : as_set(first));
    // The small files rode the lane, in a run at least in part.
    if (pipeline) EXPECT_GT(c.run_files, 0);
    else EXPECT_EQ(c.run_files, 0);
    EXPECT_EQ(as_set(rel_paths(*c.saved, dst.path())), as_set(first));
    EXPECT_EQ(s.job->progress->files_finished.load(), 5);
    EXPECT_EQ(c.saved->size(), first.size());
    EXPECT_TRUE(s.job->confirmed.load());
    ASSERT_EQ(s.reviews.size(), 1u);
    for (const auto& e : s.reviews[0]) EXPECT_EQ(e.kind, PlanKind::New) << e.name;
    EXPECT_TRUE(fs::is_directory(dst.path() / "empty/one"));
    EXPECT_EQ(testsupport::run_command("diff -r " + src.path().string() + " " + dst.path().string() +
                                       " -x empty")
                  .exit_code,
              0);
    EXPECT_EQ(tree_sums(src.path()), tree_sums(dst.path()));

    // The receipt lists every saved file with its root, keys in order, two-space indentation.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(receipts.path())) found.push_back(e.path());
    ASSERT_EQ(found.size(), 1u);
    const std::string r = testsupport::shell_quote(found[0].string());
    EXPECT_EQ(testsupport::checked_output("jq -c keys_unsorted " + r),
              R"(["schema","transferId","receivedAtMs","transport","relayed","keyExchange","postQuantum","sas","peerFingerprint","files"])");
    EXPECT_EQ(testsupport::checked_output("jq -r '.files|length' " + r), "5");
    EXPECT_EQ(testsupport::checked_output("jq -r '.sas + \" \" + .transport' " + r), "12345678 quic");
    const std::string big_root = testsupport::checked_output(
        "jq -r '.files[]|select(.relPath==\"big.bin\")|.rootHash' " + r);
    EXPECT_EQ(big_root, testsupport::b3sum(src.path() / "big.bin"));
    EXPECT_EQ(testsupport::checked_output("jq . --indent 2 " + r + " | diff - " + r + " && echo same"), "same");
  }

  // One edited (same size), one added, one removed, one renamed.
  write_file(src.path() / "a.txt", 150'000, 11);
  write_file(src.path() / "e.txt", 60'000, 12);
  fs::remove(src.path() / "c.txt");
  fs::rename(src.path() / "d.txt", src.path() / "d2.txt");
  const std::vector<std::string> second{"a.txt", "big.bin", "d2.txt", "docs/b.bin", "e.txt"};
  {
    SyncJob s(dst.path());
    s.pipeline = pipeline;
    auto c = s.connect(catalog_of(src.path(), second));
    ASSERT_TRUE(c.saved) << c.saved.error().text;
    const std::set<std::string> moved{"a.txt", "d2.txt", "e.txt"};
    EXPECT_EQ(as_set(c.requested), pipeline ? std::set<std::string>{} : moved);
    EXPECT_EQ(as_set(rel_paths(*c.saved, dst.path())), moved);
    ASSERT_EQ(s.reviews.size(), 1u);
    std::map<std::string, PlanKind> kinds;
    for (const auto& e : s.reviews[0]) kinds[e.name] = e.kind;
    EXPECT_EQ(kinds, (std::map<std::string, PlanKind>{{"a.txt", PlanKind::Changed},
                                                      {"big.bin", PlanKind::Unchanged},
                                                      {"d2.txt", PlanKind::New},
                                                      {"docs/b.bin", PlanKind::Unchanged},
                                                      {"e.txt", PlanKind::New}}));
    // Only the three files' bytes travel, with a little framing.
    const int64_t changed = 150'000 + 90'000 + 60'000;
    EXPECT_GE(c.bytes_sent, changed);
    EXPECT_LT(c.bytes_sent, changed + 64 * 1024) << "the unchanged files moved too";
    // The destination keeps what the sender no longer has; the old a.txt is kept aside.
    EXPECT_EQ(tree_sums(src.path()), tree_sums(dst.path(), "! -name c.txt ! -name d.txt ! -path './.vorna-old/*'"));
    EXPECT_TRUE(fs::exists(dst.path() / "c.txt"));
    EXPECT_TRUE(fs::exists(dst.path() / "d.txt"));
    const auto old = dst.path() / ".vorna-old" / "2026-01-02_030405_0a3f" / "a.txt";
    ASSERT_TRUE(fs::exists(old));
    EXPECT_EQ(fs::file_size(old), 150'000u);
    EXPECT_NE(testsupport::b3sum(old), testsupport::b3sum(dst.path() / "a.txt"));
  }
}
}

// The roots of the files a sync saved go into the hash cache under their time on disk, so the
// next comparison of the folder reads none of them; on both roads.
TEST(SyncSession, SavedFilesAreTrustedByTheNextComparison) {
  for (const bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "lane and runs" : "per-file");
    testsupport::TempDir src, dst;
    const std::vector<std::string> files{"a.bin", "b/c.bin", "b/d.bin", "big.bin", "e.bin"};
    for (size_t i = 0; i < files.size(); ++i) {
      write_file(src.path() / files[i], files[i] == "big.bin" ? 3'000'000 : 20'000 + 1000 * i, 40 + i);
      fs::last_write_time(src.path() / files[i], fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    catalog::HashCacheContext cache;
    {
      SyncJob s(dst.path());
      s.pipeline = pipeline;
      s.job->cache = &cache;
      auto c = s.connect(catalog_of(src.path(), files));
      ASSERT_TRUE(c.saved) << c.saved.error().text;
      ASSERT_EQ(c.saved->size(), files.size());
      EXPECT_EQ(cache.stats().inserts, files.size());
    }
    const auto hits = cache.stats().hits;
    SyncJob again(dst.path());
    again.pipeline = pipeline;
    again.job->cache = &cache;
    auto c = again.connect(catalog_of(src.path(), files));
    ASSERT_TRUE(c.saved) << c.saved.error().text;
    EXPECT_TRUE(c.saved->empty());
    ASSERT_EQ(again.reviews.size(), 1u);
    for (const auto& e : again.reviews[0]) EXPECT_EQ(e.kind, PlanKind::Unchanged) << e.name;
    EXPECT_EQ(cache.stats().hits, hits + files.size()) << "every file was known";
    EXPECT_EQ(cache.stats().inserts, files.size()) << "nothing was hashed again";
    // A file rewritten since (same size, new time) is read again and found changed.
    write_file(dst.path() / "a.bin", 20'000, 99);
    SyncJob third(dst.path());
    third.pipeline = pipeline;
    third.job->cache = &cache;
    auto t = third.connect(catalog_of(src.path(), files));
    ASSERT_TRUE(t.saved) << t.saved.error().text;
    EXPECT_EQ(rel_paths(*t.saved, dst.path()), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(testsupport::b3sum(dst.path() / "a.bin"), testsupport::b3sum(src.path() / "a.bin"));
  }
}

// With the hash cache kept on disk, the session writes it out before it ends, the roots of the
// files it saved included: another process opening the profile knows every one of them.
TEST(SyncSession, SavedRootsAreOnDiskWhenTheSessionEnds) {
  if (catalog::hash_cache_mode() != catalog::HashCacheMode::Disk) GTEST_SKIP() << "the hash cache is off the disk";
  testsupport::TempDir src, dst, profile;
  testsupport::ScopedEnv config("VORNA_CONFIG_ROOT", profile.path().string().c_str());
  core::set_active_account("sync-hc-" + std::to_string(::getpid()));
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::string> files{"a.bin", "b/c.bin", "big.bin"};
  for (size_t i = 0; i < files.size(); ++i) {
    write_file(src.path() / files[i], files[i] == "big.bin" ? 3'000'000 : 30'000, 60 + i);
    fs::last_write_time(src.path() / files[i], hour_ago);
  }
  // An older a.bin of the same size: the comparison hashes it.
  write_file(dst.path() / "a.bin", 30'000, 7);
  fs::last_write_time(dst.path() / "a.bin", hour_ago);
  auto handle = catalog_of(src.path(), files);
  const auto manifests = catalog::catalog_file_manifests_at(*handle);
  ASSERT_EQ(manifests.size(), files.size());
  {
    catalog::HashCacheContext cache;
    cache.set_persistence(true);
    SyncJob s(dst.path());
    s.job->cache = &cache;
    auto c = s.connect(handle);
    ASSERT_TRUE(c.saved) << c.saved.error().text;
    ASSERT_EQ(c.saved->size(), files.size());
    EXPECT_FALSE(cache.stats().dirty) << "written out after the saved roots went in";
  }  // its writer stops here without a last save
  catalog::HashCacheContext other;
  other.set_persistence(true);
  for (const auto& m : manifests) {
    SCOPED_TRACE(m.rel_path);
    const fs::path p = dst.path() / m.rel_path;
    auto info = platform::file_info(p, platform::FollowLinks::No);
    ASSERT_TRUE(info);
    auto hit = other.lookup(p.native(), info->size, catalog::mtime_ms_from(info->modified.sec, info->modified.nsec),
                            compare_chunk_size(m.chunk_size));
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.root, m.root_hash);
  }
  core::set_active_account(std::nullopt);
}

TEST(SyncSession, DeclinedReviewLeavesTheFolderAndLaterConnectionsAskNothing) {
  testsupport::TempDir src, dst;
  write_file(src.path() / "x.bin", 200'000, 1);
  write_file(src.path() / "sub/y.bin", 5'000, 2);
  const std::vector<std::string> files{"x.bin", "sub/y.bin"};
  SyncJob s(dst.path());
  s.answer = [](const auto&) { return false; };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto c = s.connect(catalog_of(src.path(), files, {"empty"}));
    ASSERT_TRUE(c.saved) << c.saved.error().text;
    EXPECT_TRUE(c.saved->empty());
    EXPECT_TRUE(c.sent) << c.sent.error().text;
    EXPECT_TRUE(c.requested.empty());
    EXPECT_EQ(c.bytes_sent, 0);
  }
  EXPECT_EQ(s.reviews.size(), 1u) << "the review is shown once per job";
  EXPECT_TRUE(s.job->sink->frozen()) << "the sink is frozen";
  EXPECT_FALSE(s.job->confirmed.load());
  EXPECT_TRUE(fs::is_empty(dst.path())) << "no folder was made";
  std::lock_guard lk(s.plan->mu);
  ASSERT_TRUE(s.plan->files.has_value());
  EXPECT_TRUE(s.plan->files->empty());
}

// Twelve files, two already in the destination: a plan of ten. The first connection breaks at
// the fourth file, so three settled; the second asks for what is left of the plan, found by
// identity in whatever catalog the sender shows then.
TEST(SyncSession, LaterConnectionAsksForThePlanLessTheSettledFiles) {
  struct Case {
    const char* what;
    bool reorder;       // the second catalog lists the files in reverse, behind a new file
    bool drop_planned;  // ... and no longer holds one planned file
    size_t expected;
  } cases[] = {{"same catalog", false, false, 7}, {"catalog changed between connections", true, true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir src, dst;
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) {
      files.push_back("f" + std::to_string(10 + i) + ".bin");
      write_file(src.path() / files.back(), 20'000 + i, uint64_t(i));
    }
    for (int i : {3, 8}) fs::copy_file(src.path() / files[i], dst.path() / files[i]);
    SyncJob s(dst.path());
    auto first = s.connect(catalog_of(src.path(), files), 3);
    ASSERT_FALSE(first.saved);
    EXPECT_EQ(first.requested.size(), 4u);
    ASSERT_EQ(s.reviews.size(), 1u);
    size_t unchanged = 0;
    for (const auto& e : s.reviews[0]) unchanged += e.kind == PlanKind::Unchanged;
    EXPECT_EQ(unchanged, 2u);
    {
      std::lock_guard lk(s.settled->mu);
      EXPECT_EQ(s.settled->files.size(), 3u);
    }
    std::set<std::string> settled_names(first.requested.begin(), first.requested.begin() + 3);

    std::vector<std::string> later = files;
    std::string dropped;
    if (c.reorder) {
      std::reverse(later.begin(), later.end());
      write_file(src.path() / "new-after-review.bin", 1000, 99);
      later.insert(later.begin(), "new-after-review.bin");
    }
    if (c.drop_planned) {
      for (auto it = later.begin(); it != later.end(); ++it) {
        if (*it == files[3] || *it == files[8] || settled_names.count(*it) || *it == "new-after-review.bin") continue;
        dropped = *it;
        later.erase(it);
        break;
      }
    }
    auto second = s.connect(catalog_of(src.path(), later));
    ASSERT_TRUE(second.saved) << second.saved.error().text;
    EXPECT_EQ(s.reviews.size(), 1u) << "no second review";
    EXPECT_EQ(second.requested.size(), c.expected);
    for (const auto& r : second.requested) {
      EXPECT_FALSE(settled_names.count(r)) << r << " was settled";
      EXPECT_NE(r, files[3]);
      EXPECT_NE(r, files[8]);
      EXPECT_NE(r, "new-after-review.bin") << "not part of the review";
    }
    for (const auto& f : later) {
      if (f == "new-after-review.bin") continue;
      EXPECT_EQ(testsupport::b3sum(dst.path() / f), testsupport::b3sum(src.path() / f))
          << f;
    }
    if (c.drop_planned) {
      auto [notices, more] = s.job->progress->notices();
      bool told = false;
      for (const auto& n : notices) told |= n.name == dropped && n.text == kNoLongerOffered;
      EXPECT_TRUE(told) << dropped;
    }
  }
}

// A planned file that was still being hashed at the review, or was edited at the sender before
// a reconnect, is fetched as the sender now offers it: the job does not end as a success
// without it.
TEST(SyncSession, APlannedFileHashedOrEditedSinceTheReviewIsStillFetched) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited after the review" : "still being hashed at the review");
    testsupport::TempDir src, dst;
    const std::vector<std::string> files{"a.bin", "b.bin", "c.bin"};
    for (size_t i = 0; i < files.size(); ++i) write_file(src.path() / files[i], 30'000 + i, i + 1);
    auto first_catalog = catalog::catalog_new();
    for (const auto& r : files) {
      const auto p = src.path() / r;
      const uint64_t idx = catalog::catalog_add_pending(*first_catalog, p, r, fs::file_size(p));
      if (edited || r != "c.bin") ASSERT_TRUE(catalog::hash_catalog_file(first_catalog, idx, p).has_value()) << r;
    }
    SyncJob s(dst.path());
    auto first = s.connect(first_catalog, 1);  // a.bin settles, then the link breaks
    ASSERT_FALSE(first.saved);
    ASSERT_EQ(s.reviews.size(), 1u);
    for (const auto& e : s.reviews[0]) EXPECT_EQ(e.kind, PlanKind::New) << e.name;
    if (edited) write_file(src.path() / "c.bin", 41'000, 77);

    auto second = s.connect(catalog_of(src.path(), files));
    ASSERT_TRUE(second.saved) << second.saved.error().text;
    EXPECT_EQ(as_set(second.requested), (std::set<std::string>{"b.bin", "c.bin"}));
    for (const auto& f : files)
      EXPECT_EQ(testsupport::b3sum(dst.path() / f), testsupport::b3sum(src.path() / f)) << f;
    auto [notices, more] = s.job->progress->notices();
    for (const auto& n : notices) EXPECT_NE(n.text, kNoLongerOffered) << n.name;
  }
}

// A file cut short after the sender checked it (it shrinks while it is sent): the sender passes
// it over as changed on its side, the sync goes on with the files after it, the file is
// reported as not synced with the sender's text, and the next connection fetches it as it now is.
TEST(SyncSession, AFileTheSenderCannotReadIsReportedAndTheRestSyncs) {
  testsupport::TempDir src, dst;
  const std::vector<std::string> files{"a.bin", "m-shrinks.bin", "z.bin"};
  constexpr size_t kChunk = 4u << 20;
  write_file(src.path() / "a.bin", kChunk + 10, 1);
  write_file(src.path() / "m-shrinks.bin", 3 * kChunk + 5, 2);
  write_file(src.path() / "z.bin", kChunk + 7, 3);
  const fs::path shrinks = src.path() / "m-shrinks.bin";
  SyncJob s(dst.path());
  s.per_file = [shrinks](send::FileSender inner) -> send::FileSender {
    return [inner, shrinks](send::ControlChannel& ch, uint64_t index, const catalog::ServedFile& f,
                            const send::Negotiated& neg) {
      if (f.manifest.rel_path == "m-shrinks.bin" && fs::file_size(shrinks) > kChunk + 100)
        fs::resize_file(shrinks, kChunk + 100);
      return inner(ch, index, f, neg);
    };
  };
  auto first = s.connect(catalog_of(src.path(), files));
  ASSERT_TRUE(first.saved) << first.saved.error().text;
  EXPECT_TRUE(first.sent) << first.sent.error().text;
  EXPECT_EQ(as_set(rel_paths(*first.saved, dst.path())), (std::set<std::string>{"a.bin", "z.bin"}));
  for (const auto& f : {"a.bin", "z.bin"})
    EXPECT_EQ(testsupport::b3sum(dst.path() / f), testsupport::b3sum(src.path() / f)) << f;
  EXPECT_FALSE(fs::exists(dst.path() / "m-shrinks.bin"));
  bool told = false;
  for (const auto& n : s.job->progress->notices().first)
    if (n.name == "m-shrinks.bin" && n.text.find("changed on the sending side") != std::string::npos) told = true;
  EXPECT_TRUE(told) << "the sender's text is the file's notice";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dst.path()))
    if (e.path().filename().string().find("m-shrinks") != std::string::npos) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << "the skipped file leaves nothing behind: " << left.front();

  auto second = s.connect(catalog_of(src.path(), files));
  ASSERT_TRUE(second.saved) << second.saved.error().text;
  EXPECT_EQ(second.requested, std::vector<std::string>{"m-shrinks.bin"});
  EXPECT_EQ(testsupport::b3sum(dst.path() / "m-shrinks.bin"), testsupport::b3sum(shrinks));
}

// The sender's web seeds serve the sync as they serve a receive: a file the seed holds comes from
// it, and an origin that failed once is not asked again in the job, for this file or another.
TEST(SyncSession, WebSeedsServeFilesAndAFailedOriginIsLeftForTheJob) {
  testsupport::ScopedEnv local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  testsupport::TempDir src, dst;
  const std::vector<std::string> files{"a.bin", "b.bin", "c.bin"};
  for (size_t i = 0; i < files.size(); ++i) write_file(src.path() / files[i], 9'000'000 + i, 40 + i);
  recv::test::FaultSeed good(src.path() / "a.bin"), bad(src.path() / "b.bin");
  SyncJob s(dst.path());
  s.seeds = catalog::SessionSeedMirror::make({{"a.bin", good.url("/a.bin")},
                                              {"b.bin", bad.url("/b.bin?mode=status&code=500")},
                                              {"c.bin", bad.url("/c.bin?mode=status&code=500")}});
  auto c = s.connect(catalog_of(src.path(), files));
  ASSERT_TRUE(c.saved) << c.saved.error().text;
  for (const auto& f : files)
    EXPECT_EQ(testsupport::b3sum(dst.path() / f), testsupport::b3sum(src.path() / f)) << f;
  EXPECT_EQ(good.per_chunk(4 << 20).size(), 3u) << "every chunk of a.bin from its seed";
  EXPECT_LT(c.bytes_sent, 2 * 9'000'000 + 1'000'000) << "the sender did not send a.bin";
  std::set<std::string> asked;
  for (const auto& r : bad.requests()) asked.insert(r.path);
  EXPECT_EQ(asked, std::set<std::string>{"/b.bin"}) << "its origin failed for b.bin: c.bin does not ask it";
}

// The security-code prompt on the sending side that nobody answers.
rt::Task<Result<void>> never_answered(rt::Receiver<int> answer) {
  (void)co_await answer.recv();
  co_return fail("the prompt went away");
}

// A real sender held at its security-code gate opens no control stream: the sync session
// gives up once its wait for the file list has passed.
TEST(SyncSession, ASenderHeldAtItsSecurityCodeIsGivenUp) {
  testsupport::TempDir src, dst;
  write_file(src.path() / "a.txt", 10, 1);
  auto catalog = catalog_of(src.path(), {"a.txt"});
  SyncJob j(dst.path());
  auto conns = testsupport::memory_conn_pair();
  auto answer = rt::channel<int>(1);
  send::SendSessionOptions options;
  options.confirm_sas = [rx = answer.second] { return never_answered(rx); };
  SyncSessionInputs in;
  in.link.conn = conns.second;
  in.job = j.job;
  in.plan = j.plan;
  in.settled = j.settled;
  in.receivers = real_file_receivers();
  in.catalog_waits = {300ms, testsupport::kHangBound};
  std::optional<Result<std::vector<std::string>>> got;
  j.rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sender = rt::spawn(ex, send::run_send_session(conns.first, catalog, transfer::TransferProgress::create(), options));
    auto r = co_await rt::select_timeout(testsupport::kHangBound, receive_session(std::move(in)));
    if (r) got = std::move(*r);
    conns.second->close(0, "transfer failed");
    answer.first = {};  // the prompt goes away with the connection
    (void)co_await rt::select_timeout(testsupport::kHangBound, sender.join());
  }());
  ASSERT_TRUE(got) << "the session did not end";
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text, "read catalog: the sender did not start sending its file list within 300 ms");
  EXPECT_TRUE(fs::is_empty(dst.path()));
}

// Only a file the job fetches is held against the plan's size limit.
TEST(SyncSession, PlanLimitRefusesOnlyWantedFiles) {
  testsupport::TempDir src, dst;
  write_file(src.path() / "large.bin", 300'000, 1);
  write_file(src.path() / "small.bin", 1'000, 2);
  fs::copy_file(src.path() / "large.bin", dst.path() / "large.bin");
  {
    SyncJob s(dst.path());
    s.plan_limit = signal::PlanLimit{"Free", 1'000};  // equal to small.bin: passes
    auto c = s.connect(catalog_of(src.path(), {"large.bin", "small.bin"}));
    ASSERT_TRUE(c.saved) << c.saved.error().text;
    EXPECT_EQ(c.requested, std::vector<std::string>{"small.bin"});
  }
  fs::remove(dst.path() / "large.bin");
  {
    SyncJob s(dst.path());
    s.plan_limit = signal::PlanLimit{"Free", 299'999};
    auto c = s.connect(catalog_of(src.path(), {"large.bin", "small.bin"}));
    ASSERT_FALSE(c.saved);
    EXPECT_EQ(c.saved.error().text,
              "offered file \"large.bin\" (300000 bytes) exceeds your Free plan limit (299999 bytes)");
    ASSERT_FALSE(c.sent);
    EXPECT_NE(c.sent.error().text.find("plan limit"), std::string::npos) << c.sent.error().text;
    EXPECT_TRUE(c.requested.empty());
  }
}

TEST(SyncSession, SettledTextsFollowThePlanElseTheCatalogIndex) {
  SettledFiles settled;
  // Path order (a, b, c) is not index order (c, b, a).
  store_reconnect_hint(settled, {"", "c.txt"}, 0, "/dst/c.txt");
  store_reconnect_hint(settled, {"", "b.txt"}, 1, "/dst/b.txt");
  store_reconnect_hint(settled, {"", "a.txt"}, 2, "/dst/a.txt");
  store_reconnect_hint(settled, {"", "skipped.txt"}, 3, std::nullopt);
  struct Case {
    const char* what;
    std::optional<std::vector<FileKey>> plan;
    std::vector<std::string> texts;
  } cases[] = {
      {"no plan", std::nullopt, {"/dst/c.txt", "/dst/b.txt", "/dst/a.txt"}},
      {"the plan's order", std::vector<FileKey>{{"", "a.txt"}, {"", "skipped.txt"}, {"", "c.txt"}},
       {"/dst/a.txt", "/dst/c.txt"}},
      {"nothing planned was saved", std::vector<FileKey>{{"", "skipped.txt"}},
       {"/dst/c.txt", "/dst/b.txt", "/dst/a.txt"}},
  };
  for (const auto& c : cases) {
    SyncPlan plan;
    plan.files = c.plan;
    EXPECT_EQ(settled_file_texts(settled, plan), c.texts) << c.what;
  }
}

TEST(SyncSession, SelectAndWantedList) {
  auto indices = [](size_t n) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
  };
  struct Case {
    size_t catalog, wanted;
    bool all;
  } cases[] = {{5000, 5000, true}, {4096, 4096, false}, {4097, 4097, true}, {5000, 4999, false}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.catalog) + "/" + std::to_string(c.wanted));
    auto s = sync_select(indices(c.wanted), c.catalog, {"skip"});
    EXPECT_EQ(s.all, c.all);
    EXPECT_EQ(s.indices.size(), c.all ? 0u : c.wanted);
    EXPECT_EQ(s.features, core::FeatureList{"skip"});
  }

  core::Catalog cat;
  for (int i = 0; i < 4; ++i) {
    core::FileManifest m;
    m.name = "n" + std::to_string(i);
    m.size = i;
    m.root_hash[0] = uint8_t(i);
    cat.files.push_back(m);
  }
  cat.files.push_back(cat.files[1]);  // listed twice
  // n2 as the review saw it: still being hashed, of another size. Its path decides.
  auto reviewed = cat.files[2];
  reviewed.size = 99;
  reviewed.root_hash = {};
  reviewed.pending = true;
  const std::vector<FileKey> plan{file_key(cat.files[3]), file_key(cat.files[1]), file_key(cat.files[1]),
                                  file_key(cat.files[0]), file_key(reviewed)};
  auto gone_file = cat.files[2];
  gone_file.name = "n9";
  std::vector<FileKey> with_gone = plan;
  with_gone.push_back(file_key(gone_file));
  std::map<FileKey, std::optional<std::string>> settled{{file_key(cat.files[0]), std::nullopt}};
  std::vector<FileKey> gone;
  EXPECT_EQ(wanted_indices(cat, with_gone, settled, &gone), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(gone, std::vector<FileKey>{file_key(gone_file)});
}

}  // namespace
}  // namespace vorna::sync

namespace vorna::sync {
namespace {

// A large file changed in the middle: only the chunks around the change travel; the rest is
// taken from the copy already in the destination.
TEST(SyncSession, ChangedLargeFileMovesOnlyItsChangedChunks) {
  testsupport::TempDir src, dst;
  const size_t size = 40u << 20;
  auto bytes = testsupport::pattern_bytes(size, 3);
  testsupport::write_bytes(src.path() / "disk.img", bytes);
  testsupport::write_bytes(dst.path() / "disk.img", bytes);
  const size_t at = size / 2 + 12345, len = 200'000;
  for (size_t i = at; i < at + len; ++i) bytes[i] ^= 0x5a;
  testsupport::write_bytes(src.path() / "disk.img", bytes);

  SyncJob s(dst.path());
  auto catalog = catalog_of(src.path(), {"disk.img"});
  const int64_t chunk = catalog::catalog_file_manifests_at(*catalog).at(0).chunk_size;
  auto c = s.connect(catalog);
  ASSERT_TRUE(c.saved) << c.saved.error().text;
  EXPECT_EQ(c.requested, std::vector<std::string>{"disk.img"});
  EXPECT_EQ(testsupport::b3sum(dst.path() / "disk.img"), testsupport::b3sum(src.path() / "disk.img"));
  // Only the chunks the change touches travel, with a little framing.
  const int64_t touched = int64_t((at + len - 1) / size_t(chunk) - at / size_t(chunk) + 1);
  EXPECT_GE(c.bytes_sent, int64_t(len));
  EXPECT_LE(c.bytes_sent, touched * chunk + 64 * 1024) << "chunk size " << chunk;
}

}  // namespace
}  // namespace vorna::sync
