#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sink_util.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::recv::test {
namespace {

std::string name_of(std::string_view prefix, size_t n, char c) { return std::string(prefix) + std::string(n, c); }

TEST(SinkPaths, HostileNamesAreRefused) {
  const std::string rel_err = "bad_manifest: invalid relative path";
  const std::string name_err = "bad_manifest: invalid file name";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", name_err},
      {".", name_err},
      {"..", name_err},
      {"a/../b", rel_err},
      {"a/./b", rel_err},
      {"a//b", rel_err},
      {"/a", rel_err},
      {"a/", rel_err},
      {"a\\b", name_err},
      {"x/a\\b", rel_err},
      {"a:b", name_err},
      {"CON", name_err},
      {"con.txt", name_err},
      {"d/Lpt9.log", rel_err},
      {"COM1", name_err},
      {"nul", name_err},
      {"PRN.tar.gz", name_err},
      {"aux", name_err},
      {"trailing ", name_err},
      {"trailing.", name_err},
      {"d/trailing./x", rel_err},
      {std::string("a\x01") + "b", name_err},
      {"a\x7f", name_err},
      {"a\xc2\x85", name_err},          // C1 control
      {"a\xd8\x9c", name_err},          // U+061C
      {"a\xe2\x80\x8e", name_err},      // U+200E
      {"a\xe2\x80\x8f", name_err},      // U+200F
      {"a\xe2\x80\xa8", name_err},      // U+2028
      {"a\xe2\x80\xae.txt", name_err},  // U+202E
      {"a\xe2\x81\xa6", name_err},      // U+2066
      {"a\xe2\x81\xa9", name_err},      // U+2069
      {"\xef\xbb\xbf" "a", name_err},   // U+FEFF
      {"a\xef\xbf\xb9", name_err},      // U+FFF9
      {"a\xef\xbf\xbb", name_err},      // U+FFFB
      {"a\xff", name_err},              // not UTF-8
      {std::string(256, 'n'), name_err},
      {"d/" + std::string(256, 'n'), rel_err},
      {[] {
         std::string p;
         while (p.size() < 4097) p += "abcdefg/";
         return p.substr(0, 4096) + "x";
       }(),
       rel_err},
  };
  for (const auto& c : cases) {
    auto r = rel_path_components(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  const std::vector<std::string> fine = {"a.txt", "a/b/c.txt", "CONSOLE.txt", "com10", "what?.txt",
                                         std::string(255, 'n'), ".profile", "d/\xc3\xa9t\xc3\xa9.txt"};
  for (const auto& t : fine) EXPECT_TRUE(rel_path_components(t).has_value()) << t;
}

TEST_F(SinkArea, HostileNamesCreateNothing) {
  FolderSink sink(root());
  FolderSink sync(root(), "run1");
  for (std::string text : {"a/../../outside/x", "../outside/target.txt", "a//b", "con/x", "x/nul", "a\\..\\b"}) {
    core::FileManifest m = manifest_of("x", "x");
    m.rel_path = text;
    Components c;
    for (size_t s = 0, e; s <= text.size(); s = e + 1) {
      e = text.find('/', s);
      if (e == std::string::npos) e = text.size();
      c.emplace_back(text.substr(s, e - s));
    }
    EXPECT_FALSE(sink.reserve(c, m)) << text;
    EXPECT_FALSE(sync.reserve(c, m)) << text;
    EXPECT_EQ(sink.create_empty_dirs(std::vector<std::string>{text}).size(), 1u) << text;
  }
  EXPECT_TRUE(tree_of(root()).empty());
}

TEST_F(SinkArea, WalkCreatesFoldersAndRefusesWhatIsNotAFolder) {
  FolderSink sink(root() / "deep" / "er");  // a missing root is made with its ancestors
  auto c = comps_of("a/b/c.txt");
  ASSERT_TRUE(sink.reserve(c, manifest_of("a/b/c.txt", "abc")));
  EXPECT_EQ(*sink.partial_path(c), std::make_pair(fs::path(root() / "deep/er/a/b/c.txt.vorna"),
                                                  fs::path(root() / "deep/er/a/b/c.txt.vorna-resume")));
  EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{
                                 {"deep", "d"}, {"deep/er", "d"}, {"deep/er/a", "d"}, {"deep/er/a/b", "d"}}));

  spit(root() / "file", "x");
  FolderSink s2(root());
  auto r = s2.reserve(comps_of("file/y.txt"), manifest_of("file/y.txt", "y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "bad_manifest: destination component exists and is not a directory: " +
                                (root() / "file").string());

  auto problems = s2.create_empty_dirs(std::vector<std::string>{"ok/one", "bad//two", "ok/three"});
  EXPECT_EQ(problems, std::vector<std::string>{"bad//two: invalid path"});
  EXPECT_TRUE(fs::is_directory(root() / "ok/one"));
  EXPECT_TRUE(fs::is_directory(root() / "ok/three"));
  // Frozen, the sink makes no folder and names no problem.
  s2.freeze();
  EXPECT_TRUE(s2.create_empty_dirs(std::vector<std::string>{"later/dir", "bad//again"}).empty());
  EXPECT_FALSE(fs::exists(root() / "later"));
}

// Links planted inside the destination are never followed, on either road and in either mode.
TEST_F(SinkArea, PlantedLinksAreNeverFollowed) {
  fs::create_directory_symlink(outside() / "folder", root() / "mid");
  fs::create_symlink(outside() / "target.txt", root() / "atd.txt");
  fs::create_symlink(outside() / "target.txt", root() / "partial.txt.vorna");
  fs::create_symlink(outside() / "folder", root() / "direct.txt.vorna");

  FolderSink sink(root());
  FolderSink sync(root(), "run");
  const std::string link_text = "bad_manifest: refusing to follow a symlink in the destination: ";

  // Mid-path: both modes, both roads, and create_empty_dirs.
  auto r = sink.reserve(comps_of("mid/f.txt"), manifest_of("mid/f.txt", "f"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, link_text + (root() / "mid").string());
  EXPECT_FALSE(sync.reserve(comps_of("mid/f.txt"), manifest_of("mid/f.txt", "f")));
  auto d = receive_direct(sink, "mid/f.txt", "f");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, link_text + "mid");
  EXPECT_EQ(sink.create_empty_dirs(std::vector<std::string>{"mid/sub"}).size(), 1u);

  // At D: outside sync mode the file takes another name, in sync mode it is refused.
  auto p = receive(sink, "atd.txt", "new");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(*p, root() / "atd (1).txt");
  EXPECT_EQ(slurp(*p), "new");
  auto s = sync.reserve(comps_of("atd.txt"), manifest_of("atd.txt", "new"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "atd.txt: a link is at this path in the destination — not replaced");
  auto dd = receive_direct(sink, "atd.txt", "direct");
  ASSERT_TRUE(dd) << dd.error().text;
  EXPECT_EQ(*dd, root() / "atd (2).txt");

  // At D.vorna: the file takes another name and the link stays. One that appears after the
  // reservation is never opened; a fresh partial replaces it.
  auto c = comps_of("partial.txt");
  ASSERT_TRUE(sink.reserve(c, manifest_of("partial.txt", "p")));
  const fs::path taken = root() / "partial (1).txt.vorna";
  EXPECT_EQ(sink.partial_path(c)->first, taken);
  fs::create_symlink(outside() / "target.txt", taken);
  auto o = sink.reopen_partial(c);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, "refusing to follow a symlink in the destination: " + taken.string());
  EXPECT_FALSE(sink.hash_file(c, manifest_of("partial.txt", "p"), {}));
  EXPECT_FALSE(sink.hash_file_mapped(c));
  ASSERT_TRUE(sink.open_partial(c));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(taken)));
  EXPECT_TRUE(fs::is_symlink(root() / "partial.txt.vorna"));
  auto dp = receive_direct(sink, "direct.txt", "x");
  ASSERT_TRUE(dp) << dp.error().text;
  EXPECT_EQ(*dp, root() / "direct (1).txt");
  EXPECT_TRUE(fs::is_symlink(root() / "direct.txt.vorna"));

  // A folder swapped for a link after the reservation: the partial is not reached through it.
  auto c2 = comps_of("swap/f.txt");
  ASSERT_TRUE(sink.reserve(c2, manifest_of("swap/f.txt", "f")));
  fs::remove(root() / "swap");
  fs::create_directory_symlink(outside() / "folder", root() / "swap");
  auto o2 = sink.open_partial(c2);
  ASSERT_FALSE(o2);
  EXPECT_NE(o2.error().text.find("refusing to follow a symlink"), std::string::npos) << o2.error().text;
  EXPECT_FALSE(sink.publish(c2));
}

TEST_F(SinkArea, AFolderSwappedForALinkMidReceiveKeepsTheJournalInside) {
  std::string content(3 * 65536 + 10, 'j');
  auto m = manifest_of("swap/big.bin", content);
  spit(outside() / "folder" / "big.bin.vorna-resume", "theirs");
  expect_outside("outside/folder/big.bin.vorna-resume", "theirs");
  FolderSink sink(root());
  auto c = comps_of("swap/big.bin");
  ASSERT_TRUE(sink.reserve(c, m));
  auto f = sink.open_partial(c);
  ASSERT_TRUE(f);
  auto j = sink.load_journal(c, m);
  ASSERT_TRUE(j) << j.error().text;
  // While the file is received, its folder is moved aside and a link put in its place.
  fs::rename(root() / "swap", root() / "moved");
  fs::create_directory_symlink(outside() / "folder", root() / "swap");
  ASSERT_TRUE(f->write_at(0, byte_vector_of(content)));
  for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(catalog::mark_chunk_received(**j, i));
  ASSERT_TRUE(catalog::journal_flush(**j));
  EXPECT_TRUE(fs::exists(root() / "moved" / "big.bin.vorna-resume"));
  ASSERT_TRUE(catalog::remove_resume_journal(**j));
  EXPECT_FALSE(fs::exists(root() / "moved" / "big.bin.vorna-resume"));
  // A journal opened now is not reached through the link; the sentinel check at the end shows
  // that nothing outside was written, replaced or removed.
  auto again = sink.load_journal(c, m);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("refusing to follow a symlink"), std::string::npos) << again.error().text;
}

TEST_F(SinkArea, AFileAlreadySavedIsKnownByItsSizeAndRoot) {
  const std::string content = "the same bytes";
  spit(root() / "d" / "same.txt", content);
  spit(root() / "d" / "other.txt", "other bytes!!!");
  spit(root() / "d" / "short.txt", "short");
  fs::create_symlink(root() / "d" / "same.txt", root() / "d" / "link.txt");
  fs::create_directory_symlink(root() / "d", root() / "linked");
  ASSERT_EQ(::mkfifo((root() / "d" / "pipe.txt").c_str(), 0644), 0);
  FolderSink sink(root());
  FolderSink sync(root(), "run");
  struct Case {
    const char* rel;
    FolderSink* sink;
    bool pending = false;
    bool saved;
  };
  const Case cases[] = {
      {"d/same.txt", &sink, false, true},
      {"d/other.txt", &sink, false, false},  // the same size, other bytes
      {"d/short.txt", &sink, false, false},
      {"d/link.txt", &sink, false, false},   // a link to an equal file
      {"linked/same.txt", &sink, false, false},
      {"d/pipe.txt", &sink, false, false},   // not read, not waited on
      {"d/missing.txt", &sink, false, false},
      {"nowhere/same.txt", &sink, false, false},
      {"d/same.txt", &sink, true, false},    // the sender has not hashed it yet
      {"d/same.txt", &sync, false, false},   // the sync review compares there
  };
  // Each case alone, then all in turn through one kept look, as the check over a run's files
  // keeps it: a file in another folder than the one before never finds it in the old folder.
  FolderSink::SavedLook look;
  for (FolderSink::SavedLook* kept : {static_cast<FolderSink::SavedLook*>(nullptr), &look}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (c.pending ? " pending" : "") + (c.sink == &sync ? " sync" : "") +
                   (kept ? " kept look" : ""));
      auto m = manifest_of(c.rel, content);
      m.pending = c.pending;
      auto saved = kept && c.sink == &sink ? c.sink->already_saved(comps_of(c.rel), m, *kept)
                                           : c.sink->already_saved(comps_of(c.rel), m);
      EXPECT_EQ(saved.has_value(), c.saved);
      if (saved) EXPECT_EQ(*saved, root() / "d" / "same.txt");
    }
  }
  fs::remove(root() / "d" / "pipe.txt");  // the area's final look reads every file
}

TEST(SinkNames, CollisionNameForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile (1)"},     {"README", "README (1)"},
      {"a.b.", "a.b (1)."},             {"..x", ". (1).x"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(collision_name(in, 1), out) << in;
  EXPECT_EQ(collision_name("report.pdf", 999999), "report (999999).pdf");
}

TEST_F(SinkArea, CollisionsAndNameChanges) {
  auto records = std::make_shared<SinkRecords>();
  FolderSink sink(root(), std::nullopt, records);
  spit(root() / "a.txt", "old a");
  spit(root() / "a (1).txt", "old a1");
  auto a = receive(sink, "a.txt", "new a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, root() / "a (2).txt");
  // b.txt on disk and a sender file named "b (1).txt" reserved first.
  spit(root() / "b.txt", "old b");
  ASSERT_TRUE(sink.reserve(comps_of("b (1).txt"), manifest_of("b (1).txt", "x")));
  auto b = receive(sink, "b.txt", "new b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, root() / "b (2).txt");
  // A sender file whose name is another reserved file's partial name is refused.
  ASSERT_TRUE(sink.reserve(comps_of("c.txt"), manifest_of("c.txt", "c")));
  auto cv = receive(sink, "c.txt.vorna", "cv");
  ASSERT_FALSE(cv);
  EXPECT_TRUE(cv.error().text.starts_with("bad_manifest: ")) << cv.error().text;
  // Direct road, same rules and records.
  auto ad = receive_direct(sink, "a.txt", "direct a");
  ASSERT_TRUE(ad);
  EXPECT_EQ(*ad, root() / "a (3).txt");

  EXPECT_EQ(records->name_changes(),
            (std::vector<NameChange>{{"a.txt", (root() / "a.txt").string(), (root() / "a (2).txt").string()},
                                     {"b.txt", (root() / "b.txt").string(), (root() / "b (2).txt").string()},
                                     {"a.txt", (root() / "a.txt").string(), (root() / "a (3).txt").string()}}));
  EXPECT_EQ(slurp(root() / "a.txt"), "old a");
  EXPECT_EQ(slurp(root() / "a (1).txt"), "old a1");
  EXPECT_EQ(slurp(root() / "b.txt"), "old b");
}

TEST_F(SinkArea, NameChangeListStopsAtItsLimit) {
  auto records = std::make_shared<SinkRecords>();
  for (size_t i = 0; i < SinkRecords::kMaxNameChanges; ++i) records->add_name_change({"k", "f", "s"});
  FolderSink sink(root(), std::nullopt, records);
  spit(root() / "n.txt", "old");
  auto p = receive(sink, "n.txt", "new");
  ASSERT_TRUE(p);
  EXPECT_EQ(slurp(*p), "new");
  EXPECT_EQ(records->name_changes().size(), SinkRecords::kMaxNameChanges);
  EXPECT_EQ(records->name_changes().back(), (NameChange{"k", "f", "s"}));
}

TEST_F(SinkArea, SameFileReservedAgainKeepsItsDestination) {
  FolderSink sink(root());
  auto c = comps_of("r.txt");
  auto m = manifest_of("r.txt", "content");
  ASSERT_TRUE(sink.reserve(c, m));
  ASSERT_TRUE(sink.open_partial(c));
  ASSERT_TRUE(sink.reserve(c, m));
  EXPECT_EQ(sink.partial_path(c)->first, root() / "r.txt.vorna");
  ASSERT_TRUE(sink.reserve(c, manifest_of("r.txt", "other content")));
  EXPECT_EQ(sink.partial_path(c)->first, root() / "r (1).txt.vorna");
  EXPECT_EQ(FolderSink::reservation_id(c, m.root_hash), FolderSink::reservation_id(comps_of("r.txt"), m.root_hash));
  EXPECT_NE(FolderSink::reservation_id(c, m.root_hash), FolderSink::reservation_id(comps_of("d/r.txt"), m.root_hash));
}

TEST_F(SinkArea, OperationsWithoutReservationAndReadBack) {
  FolderSink sink(root());
  auto c = comps_of("u.txt");
  auto m = manifest_of("u.txt", "0123456789");
  auto r = sink.open_partial(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "destination was not reserved");
  EXPECT_FALSE(sink.publish(c));
  EXPECT_FALSE(sink.sync_destination(c));
  ASSERT_TRUE(sink.reserve(c, m));
  EXPECT_TRUE(sink.delete_partial(c));  // never created
  ASSERT_TRUE(sink.reserve(c, m));
  auto f = sink.open_partial(c);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, byte_vector_of("012345678")));  // one byte short
  auto reader = [&](uint64_t off, std::span<uint8_t> b) { return f->read_at(off, b); };
  EXPECT_EQ(*sink.read_back_root(c, m, reader), std::nullopt);
  ASSERT_TRUE(f->write_at(9, byte_vector_of("9")));
  EXPECT_EQ(*sink.read_back_root(c, m, reader), m.root_hash);
  EXPECT_EQ(*sink.hash_file(c, m, {}), m.root_hash);
}

// The finished file's hash reads with one buffer as large as the file, up to 64 MiB: progress
// comes once per read, and a file just above 64 MiB takes two.
TEST_F(SinkArea, FinishedFileIsHashedInFewLargeReads) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t size;
    std::vector<uint64_t> progress;
  } cases[] = {
      {3 * kMiB + 5, {3 * kMiB + 5}},
      {64 * kMiB + 1, {64 * kMiB, 64 * kMiB + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FolderSink sink(root());
    const std::string name = "big" + std::to_string(c.size) + ".bin";
    std::string content(c.size, '\0');
    for (uint64_t i = 0; i < c.size; i += 4096) content[i] = char(i / 4096);
    auto comps = comps_of(name);
    auto m = manifest_of(name, content);
    ASSERT_TRUE(sink.reserve(comps, m));
    spit(root() / (name + ".vorna"), content);
    std::vector<uint64_t> seen;
    auto h = sink.hash_file(comps, m, [&](uint64_t n) { seen.push_back(n); });
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(*h, m.root_hash);
    EXPECT_EQ(seen, c.progress);
  }
}

// The mapped hash finds the partial file as the plain one does and gives the same hash on
// either side of the size it maps from; without a reservation there is nothing to hash.
TEST_F(SinkArea, MappedHashOfTheFinishedFile) {
  FolderSink sink(root());
  for (size_t size : {size_t{0}, size_t{100}, size_t{16 * 1024}, size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string name = "m" + std::to_string(size) + ".bin";
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 7 + i / 251);
    auto comps = comps_of(name);
    auto m = manifest_of(name, content);
    auto before = sink.hash_file_mapped(comps);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text, "destination was not reserved");
    ASSERT_TRUE(sink.reserve(comps, m));
    spit(root() / (name + ".vorna"), content);
    auto h = sink.hash_file_mapped(comps);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(*h, m.root_hash);
  }
}

// A stale partial, longer than the new file, is replaced when writing starts from nothing.
TEST_F(SinkArea, StaleLongerPartialIsReplaced) {
  spit(root() / "s.txt.vorna", std::string(100000, 'z'));
  FolderSink sink(root());
  auto c = comps_of("s.txt");
  auto m = manifest_of("s.txt", "short");
  ASSERT_TRUE(sink.reserve(c, m));
  EXPECT_EQ(sink.partial_path(c)->first, root() / "s.txt.vorna");
  auto f = sink.open_partial(c);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_at(0, byte_vector_of("short")));
  EXPECT_EQ(*sink.hash_file(c, m, {}), m.root_hash);
  ASSERT_TRUE(sink.publish(c));
  EXPECT_EQ(slurp(root() / "s.txt"), "short");
}

// An unfinished download of another file keeps its name; the same file resumes into it.
TEST_F(SinkArea, UnfinishedDownloadOfAnotherFileKeepsItsName) {
  std::string old_content(3 * 65536, 'o');
  auto old_m = manifest_of("big.bin", old_content);
  {
    FolderSink first(root());
    auto c = comps_of("big.bin");
    ASSERT_TRUE(first.reserve(c, old_m));
    auto f = first.open_partial(c);
    ASSERT_TRUE(f->write_at(0, byte_vector_of(old_content.substr(0, 65536))));
    auto j = first.load_journal(c, old_m);
    ASSERT_TRUE(catalog::mark_chunk_received(**j, 0));
    ASSERT_TRUE(catalog::journal_flush(**j));
  }
  const auto before = tree_of(root());
  FolderSink next(root());
  auto c = comps_of("big.bin");
  auto other = manifest_of("big.bin", std::string(3 * 65536, 'n'));
  ASSERT_TRUE(next.reserve(c, other));
  EXPECT_EQ(next.partial_path(c)->first, root() / "big (1).bin.vorna");
  auto d = receive_direct(next, "big.bin", "small other");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(*d, root() / "big (2).bin");
  EXPECT_EQ(tree_of(root())["big.bin.vorna"], before.at("big.bin.vorna"));
  EXPECT_EQ(tree_of(root())["big.bin.vorna-resume"], before.at("big.bin.vorna-resume"));

  FolderSink again(root());
  ASSERT_TRUE(again.reserve(c, old_m));
  EXPECT_EQ(again.partial_path(c)->first, root() / "big.bin.vorna");
  auto j = again.load_journal(c, old_m);
  ASSERT_TRUE(j);
  EXPECT_TRUE(catalog::journal_has_chunk(**j, 0));
}

// Outside sync mode what appears at the destination after the reservation is never replaced.
TEST_F(SinkArea, PublishNeverReplacesWhatAppearedMeanwhile) {
  auto records = std::make_shared<SinkRecords>();
  FolderSink sink(root(), std::nullopt, records);
  auto c = comps_of("late.txt");
  auto m = manifest_of("late.txt", "received");
  ASSERT_TRUE(sink.reserve(c, m));
  auto f = sink.open_partial(c);
  ASSERT_TRUE(f->write_at(0, byte_vector_of("received")));
  spit(root() / "late.txt", "user file");
  auto p = sink.publish(c);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(*p, root() / "late (1).txt");
  EXPECT_EQ(slurp(root() / "late.txt"), "user file");
  EXPECT_EQ(slurp(*p), "received");
  EXPECT_FALSE(fs::exists(root() / "late.txt.vorna"));
  EXPECT_EQ(records->name_changes(), (std::vector<NameChange>{{"late.txt", (root() / "late.txt").string(), p->string()}}));

  auto pf = sink.prepare_file(comps_of("dl.txt"), manifest_of("dl.txt", "direct"), 0);
  ASSERT_TRUE(pf && *pf);
  ASSERT_TRUE((*pf)->create());
  ASSERT_TRUE((*pf)->write_all(byte_vector_of("direct")));
  spit(root() / "dl.txt", "user dl");
  auto dp = (*pf)->publish();
  ASSERT_TRUE(dp);
  EXPECT_EQ(*dp, root() / "dl (1).txt");
  EXPECT_EQ(slurp(root() / "dl.txt"), "user dl");
  EXPECT_EQ(slurp(*dp), "direct");
}

// A file given up after its partial was deleted frees its name for the retry.
TEST_F(SinkArea, RetryAfterDeletedPartialKeepsFirstChoice) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "plain");
    FolderSink sink(root(), sync ? std::optional<std::string>("run") : std::nullopt);
    const std::string rel = sync ? "retry-sync.txt" : "retry.txt";
    auto c = comps_of(rel);
    auto m = manifest_of(rel, "data");
    ASSERT_TRUE(sink.reserve(c, m));
    ASSERT_TRUE(sink.open_partial(c));
    ASSERT_TRUE(sink.delete_partial(c));
    EXPECT_FALSE(fs::exists(root() / (rel + ".vorna")));
    auto p = receive(sink, rel, "data");
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(*p, root() / rel);
  }
}

// A sender may not plant the receiver's own working names, whether syncing or not: they would
// pass for a partial, a journal or the old versions' folder.
TEST_F(SinkArea, EveryRoadRefusesWorkingNames) {
  FolderSink sync(root(), "run");
  FolderSink plain(root());
  for (std::string rel : {"foo.vorna", "d/foo.vorna-resume", "foo.vorna-resume.tmp", ".vorna-old/run/x.txt",
                          "x.vorna/y.txt"}) {
    for (FolderSink* sink : {&sync, &plain}) {
      auto r = sink->reserve(comps_of(rel), manifest_of(rel, "x"));
      ASSERT_FALSE(r) << rel;
      EXPECT_TRUE(r.error().text.starts_with("bad_manifest: ")) << r.error().text;
    }
    auto direct = plain.prepare_file(comps_of(rel), manifest_of(rel, "x"), 0);
    ASSERT_FALSE(direct) << rel;
    EXPECT_TRUE(direct.error().text.starts_with("bad_manifest: ")) << direct.error().text;
  }
  for (FolderSink* sink : {&sync, &plain})
    EXPECT_EQ(sink->create_empty_dirs(std::vector<std::string>{".vorna-old/run", "a.vorna"}).size(), 2u);
  EXPECT_FALSE(fs::exists(root() / ".vorna-old"));
  EXPECT_FALSE(fs::exists(root() / "a.vorna"));
  // Deeper ".vorna-old" folders and names that only contain ".vorna" are ordinary.
  for (std::string rel : {"d/.vorna-old/x.txt", "my.vorna.txt"}) {
    EXPECT_TRUE(sync.reserve(comps_of(rel), manifest_of(rel, "x"))) << rel;
    EXPECT_TRUE(plain.reserve(comps_of(rel), manifest_of(rel, "x"))) << rel;
  }
}

TEST_F(SinkArea, SyncKeepsOldVersionsWithNumberedSuffixes) {
  auto progress = transfer::TransferProgress::create();
  FolderSink sink(root(), "run-7", nullptr, SinkOptions{}, progress);
  spit(root() / "docs/a.txt", "v1");
  for (std::string v : {"v2", "v3", "v4"}) {
    sink.clear_reservations();
    auto p = receive(sink, "docs/a.txt", v);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(*p, root() / "docs/a.txt");
    EXPECT_EQ(slurp(*p), v);
  }
  const fs::path old = root() / ".vorna-old/run-7/docs";
  EXPECT_EQ(slurp(old / "a.txt"), "v1");
  EXPECT_EQ(slurp(old / "a.txt.2"), "v2");
  EXPECT_EQ(slurp(old / "a.txt.3"), "v3");
  auto kept = sink.kept_versions();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2], std::make_pair(std::string("docs/a.txt"), old / "a.txt.3"));
  EXPECT_EQ(progress->old_versions(), std::make_pair(uint64_t{3}, std::optional<std::string>((root() / ".vorna-old/run-7").string())));
  EXPECT_EQ(measure_old_versions(root()), std::make_pair(uint64_t{3}, uint64_t{6}));
  fs::create_symlink(outside() / "target.txt", old / "link.txt");
  fs::create_directory_symlink(outside() / "folder", old / "linked-folder");
  EXPECT_EQ(measure_old_versions(root()), std::make_pair(uint64_t{3}, uint64_t{6}));
  // An old-versions folder that is a link is not measured.
  fs::create_directories(root() / "other");
  fs::create_directory_symlink(old, root() / "other" / ".vorna-old");
  EXPECT_EQ(old_versions_dir(root() / "other"), std::nullopt);
  EXPECT_EQ(measure_old_versions(root() / "other"), std::make_pair(uint64_t{0}, uint64_t{0}));
  fs::remove(old / "link.txt");
  fs::remove(old / "linked-folder");
  // A new file at a free path keeps nothing.
  ASSERT_TRUE(receive(sink, "docs/b.txt", "b"));
  EXPECT_EQ(progress->old_versions().first, 3u);
  // Two files for one path in one run: the first is taken.
  auto second = sink.reserve(comps_of("docs/b.txt"), manifest_of("docs/b.txt", "b2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "docs/b.txt: the sender offered two files for this path — only the first is taken");
  // A folder at the path is never replaced.
  fs::create_directories(root() / "dir.txt");
  auto folder = sink.reserve(comps_of("dir.txt"), manifest_of("dir.txt", "x"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "dir.txt: a folder is at this path in the destination — not replaced");
}

TEST_F(SinkArea, SyncFailedMovePutsTheOldFileBack) {
  FolderSink sink(root(), "run", std::make_shared<SinkRecords>(), SinkOptions{std::chrono::milliseconds(200)});
  spit(root() / "k.txt", "keep me");
  auto c = comps_of("k.txt");
  auto m = manifest_of("k.txt", "new");
  ASSERT_TRUE(sink.reserve(c, m));
  ASSERT_TRUE(sink.open_partial(c));
  fs::remove(root() / "k.txt.vorna");  // the new file cannot take the place
  auto p = sink.publish(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(slurp(root() / "k.txt"), "keep me");
  EXPECT_FALSE(fs::exists(root() / ".vorna-old/run/k.txt"));
  EXPECT_TRUE(sink.kept_versions().empty());

  // The destination turned into a folder since the reservation.
  auto c2 = comps_of("g.txt");
  spit(root() / "g.txt", "g");
  ASSERT_TRUE(sink.reserve(c2, manifest_of("g.txt", "x")));
  ASSERT_TRUE(sink.open_partial(c2));
  fs::remove(root() / "g.txt");
  fs::create_directory(root() / "g.txt");
  auto g = sink.publish(c2);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text, (root() / "g.txt").string() + ": no longer a plain file — not replaced");
  EXPECT_TRUE(fs::exists(root() / "g.txt.vorna"));
}

TEST_F(SinkArea, ModificationTimes) {
  const int64_t ms = 1'600'000'000'123;
  FolderSink sync(root(), "run");
  auto c = comps_of("m.txt");
  sync.remember_mtime(c, ms);
  ASSERT_TRUE(receive(sync, "m.txt", "m"));
  struct stat st;
  ASSERT_EQ(::stat((root() / "m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);

  FolderSink plain(root());
  auto d = receive_direct(plain, "dm.txt", "dm", ms + 1000);
  ASSERT_TRUE(d);
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'001);

  const std::vector<std::pair<std::optional<std::string_view>, bool>> switch_cases = {
      {std::nullopt, true}, {"0", false}, {" 0 ", false}, {"00", true}, {"1", true}, {"", true}, {"off", true}};
  for (auto& [v, on] : switch_cases) EXPECT_EQ(parse_keep_mtime(v), on) << (v ? *v : "unset");
}

TEST_F(SinkArea, DirectRoadLimitsAndDrop) {
  FolderSink sink(root());
  FolderSink sync(root(), "run");
  core::FileManifest m = manifest_of("big.bin", "");
  m.size = kDirectMaxSize;
  EXPECT_TRUE(*sink.prepare_file(comps_of("big.bin"), m, 0));
  m.size = kDirectMaxSize + 1;
  EXPECT_FALSE(*sink.prepare_file(comps_of("big2.bin"), m, 0));
  EXPECT_FALSE(*sink.prepare_file(comps_of("what?.txt"), manifest_of("what?.txt", "q"), 0));
  EXPECT_FALSE(*sink.prepare_file(comps_of("w/x|y.txt"), manifest_of("w/x|y.txt", "q"), 0));
  EXPECT_FALSE(*sync.prepare_file(comps_of("s.txt"), manifest_of("s.txt", "q"), 0));

  // Created but dropped unpublished: nothing stays and the name is free again. The file has no
  // name in the folder until it is published.
  {
    auto p = *sink.prepare_file(comps_of("drop.txt"), manifest_of("drop.txt", "d"), 0);
    ASSERT_TRUE(p->create());
    ASSERT_TRUE(p->write_all(byte_vector_of("d")));
    EXPECT_TRUE(fs::is_empty(root()));
  }
  EXPECT_TRUE(fs::is_empty(root()));
  auto again = *sink.prepare_file(comps_of("drop.txt"), manifest_of("drop.txt", "d"), 0);
  EXPECT_EQ(again->final_path(), root() / "drop.txt");

  // After clear_reservations an older prepared file does not free a name claimed since.
  sink.clear_reservations();
  auto newer = *sink.prepare_file(comps_of("drop.txt"), manifest_of("drop.txt", "d"), 0);
  EXPECT_EQ(newer->final_path(), root() / "drop.txt");
  again.reset();
  auto third = *sink.prepare_file(comps_of("drop.txt"), manifest_of("drop.txt", "d"), 0);
  EXPECT_EQ(third->final_path(), root() / "drop (1).txt");

  // A wrong read-back is reported by its own hash: other bytes, one byte more, one byte less.
  for (std::string on_disk : {"abd", "abcd", "ab"}) {
    SCOPED_TRACE(on_disk);
    auto rb = *sink.prepare_file(comps_of("rb.txt"), manifest_of("rb.txt", "abc"), 0);
    ASSERT_TRUE(rb->create());
    ASSERT_TRUE(rb->write_all(byte_vector_of(on_disk)));
    auto h = rb->read_back_root(byte_vector_of("abc"), manifest_of("rb.txt", "abc").root_hash);
    EXPECT_EQ(*h, crypto::blake3(byte_vector_of(on_disk)));
  }
}

// Leftovers of an earlier run beside the names of the direct road.
TEST_F(SinkArea, DirectRoadReplacesAStalePartialAndItsJournal) {
  spit(root() / "sub/st.txt.vorna", "stale stale stale");
  spit(root() / "sub/st.txt.vorna-resume", "not a journal of anything");
  spit(root() / "sub/st2.txt.vorna", "stale");
  FolderSink sink(root());
  // A journal that belongs to no file of this size makes the name occupied.
  auto p = receive_direct(sink, "sub/st.txt", "fresh");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, root() / "sub/st (1).txt");
  // Without a journal the stale partial is simply replaced.
  auto q = receive_direct(sink, "sub/st2.txt", "fresh2");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, root() / "sub/st2.txt");
  EXPECT_EQ(slurp(*q), "fresh2");
  EXPECT_FALSE(fs::exists(root() / "sub/st2.txt.vorna"));
  // One that appears while the folder is open and in use is met as well, not left beside.
  spit(root() / "sub/st3.txt.vorna", "stale");
  auto r = receive_direct(sink, "sub/st3.txt", "fresh3");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root() / "sub/st3.txt");
  EXPECT_EQ(slurp(*r), "fresh3");
  EXPECT_FALSE(fs::exists(root() / "sub/st3.txt.vorna"));
}

// The direct road and the general road use one key for a partial file: a direct writer waits
// while a general-road writer holds the same partial.
TEST_F(SinkArea, OneKeyForPartialsOnBothRoads) {
  FolderSink general(root());
  FolderSink direct(root());
  auto c = comps_of("shared.txt");
  ASSERT_TRUE(general.reserve(c, manifest_of("shared.txt", "general")));
  auto live = general.open_partial(c);
  ASSERT_TRUE(live->write_at(0, byte_vector_of("general")));
  const std::string key = partial_key(general.partial_path(c)->first);
  auto hold = PartialsInUse::acquire(key);
  EXPECT_FALSE(PartialsInUse::try_acquire(key));

  auto p = *direct.prepare_file(c, manifest_of("shared.txt", "direct"), 0);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->final_path(), root() / "shared.txt");  // another sink: its own claims
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(p->create());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(slurp(root() / "shared.txt.vorna"), "general");
  hold.release();
  t.join();
  EXPECT_TRUE(done.load());
  p.reset();
  auto again = PartialsInUse::try_acquire(key);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held());
  EXPECT_TRUE(PartialsInUse::in_use(key));
}

// Folder handles: at most 16 subfolders stay open besides the root; a deleted folder clears
// the cache and is made again by a later file.
TEST_F(SinkArea, FolderHandleCache) {
  FolderSink sink(root());
  auto open_under_root = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && (target == root() || target.string().starts_with(root().string() + "/"))) ++n;
    }
    return n;
  };
  for (int i = 0; i < 17; ++i) {
    auto rel = "f" + std::to_string(i) + "/x.txt";
    ASSERT_TRUE(receive_direct(sink, rel, rel));
  }
  EXPECT_EQ(open_under_root(), 17);  // the root and 16 folders
  sink.release_cached_folders();
  EXPECT_EQ(open_under_root(), 0);

  ASSERT_TRUE(receive_direct(sink, "gone/a.txt", "a"));
  fs::remove_all(root() / "gone");
  auto lost = receive_direct(sink, "gone/b.txt", "b");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::NotFound);
  auto back = receive_direct(sink, "gone/c.txt", "c");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(slurp(root() / "gone/c.txt"), "c");
}

TEST_F(SinkArea, OwnProgramFolderIsRefused) {
  const fs::path own = own_program_folder();
  ASSERT_FALSE(own.empty());
  const std::string text = "refusing to save into the folder vorna itself runs from — choose a different destination folder";
  FolderSink sink(own);
  auto r = sink.reserve(comps_of("never-written.txt"), manifest_of("never-written.txt", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, text);
  auto d = sink.prepare_file(comps_of("never-written.txt"), manifest_of("never-written.txt", "x"), 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, text);
  EXPECT_FALSE(fs::exists(own / "never-written.txt"));
  // A subfolder of it is allowed.
  testsupport::TempDir sub("sink-own-sub", own);
  FolderSink inside(sub.path());
  EXPECT_TRUE(inside.reserve(comps_of("ok.txt"), manifest_of("ok.txt", "x")));
}

TEST_F(SinkArea, ConcurrentFilesNeverShareAName) {
  spit(root() / "same.txt", "existing");
  FolderSink sink(root());
  std::vector<std::thread> threads;
  std::vector<fs::path> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto p = receive_direct(sink, "same.txt", "d" + std::to_string(i));
      if (p) got[i] = *p;
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_FALSE(distinct.contains(fs::path()));
  EXPECT_EQ(slurp(root() / "same.txt"), "existing");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slurp(got[i]), "d" + std::to_string(i));
}

}  // namespace
}  // namespace vorna::recv::test
