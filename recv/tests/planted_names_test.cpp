// What another local user leaves at the working names of a file about to be received: the
// file is still received, into a file of this user's own, and the planted file is never
// written into.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "sink_util.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/platform/fsdir.hpp"

namespace vorna::recv::test {
namespace {

const std::string kBig = std::string(3 * 65536, 'b') + "tail";

enum class Plant { OtherUsersFile, SecondLink, Link };
constexpr uid_t kNobody = 65534;
constexpr std::string_view kPlanted = "planted";

std::string plant_name(const ::testing::TestParamInfo<Plant>& p) {
  switch (p.param) {
    case Plant::OtherUsersFile: return "OtherUsersFile";
    case Plant::SecondLink: return "SecondLink";
    case Plant::Link: return "Link";
  }
  return "?";
}

// The general road as a receive runs it: reserve, the journal, the partial file (reopened
// when the journal holds chunks), every chunk written and marked, verified, published. The
// partial, and the journal when `journal_on_disk`, are files of this user's own.
class JournaledArea : public SinkArea {
 protected:
  Result<fs::path> receive_journaled(FolderSink& sink, std::string_view rel, std::string_view content,
                                     bool journal_on_disk = true) {
    auto c = comps_of(rel);
    auto m = manifest_of(rel, content);
    VORNA_TRY(sink.reserve(c, m));
    auto j = VORNA_TRY(sink.load_journal(c, m));
    auto f = VORNA_TRY(catalog::journal_chunks_present(*j) == 0 ? sink.open_partial(c) : sink.reopen_partial(c));
    VORNA_TRY(f.write_at(0, byte_vector_of(content)));
    for (int64_t i = 0; i < m.chunk_count; ++i) VORNA_TRY(catalog::mark_chunk_received(*j, i));
    VORNA_TRY(catalog::journal_flush(*j));
    expect_own_file(sink.partial_path(c)->first);
    if (journal_on_disk) expect_own_file(sink.partial_path(c)->second);
    if (VORNA_TRY(sink.hash_file(c, m, {})) != m.root_hash) return fail("the partial file does not hold the file");
    VORNA_TRY(catalog::remove_resume_journal(*j));
    return sink.publish(c);
  }

  static void expect_own_file(const fs::path& p) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_nlink, 1u) << p;
  }
  void expect_received(const Result<fs::path>& got, const fs::path& want, std::string_view content) {
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, want);
    expect_own_file(*got);
    EXPECT_EQ(slurp(*got), content);
  }
};

class PlantedNames : public JournaledArea, public ::testing::WithParamInterface<Plant> {
 protected:
  void SetUp() override {
    JournaledArea::SetUp();
    if (GetParam() == Plant::OtherUsersFile && ::geteuid() != 0)
      GTEST_SKIP() << "giving a file to another user needs root";
  }
  void TearDown() override {
    for (auto& f : planted_) {
      std::string got(64 << 10, '\0');
      auto n = f.first.read_at(0, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      ASSERT_TRUE(n);
      got.resize(*n);
      EXPECT_EQ(got, f.second) << "a planted file was written into";
    }
    JournaledArea::TearDown();
  }

  // Another user's file open to anyone, a file with a second name outside the destination, or
  // a link to the sentinel. The planted file stays open, to be read at the end.
  void plant(const fs::path& at, const std::string& content = std::string(kPlanted)) {
    switch (GetParam()) {
      case Plant::OtherUsersFile:
        spit(at, content);
        ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
        break;
      case Plant::SecondLink: {
        const std::string keep = "keep-" + at.filename().string();
        spit(outside() / keep, content);
        expect_outside("outside/" + keep, content);
        fs::create_hard_link(outside() / keep, at);
        break;
      }
      case Plant::Link: fs::create_symlink(outside() / "target.txt", at); return;
    }
    auto f = platform::FdFile::open_read(at);
    ASSERT_TRUE(f);
    planted_.emplace_back(std::move(*f), content);
  }
  // What was planted at `at` is still there as it was.
  void expect_planted(const fs::path& at) {
    if (GetParam() == Plant::Link) {
      EXPECT_EQ(fs::read_symlink(at), outside() / "target.txt");
      return;
    }
    EXPECT_EQ(slurp(at), kPlanted);
  }

  // An earlier receive of `rel` stopped after its first chunk.
  void leave_unfinished(std::string_view rel, std::string_view content) {
    FolderSink first(root());
    auto c = comps_of(rel);
    auto m = manifest_of(rel, content);
    ASSERT_TRUE(first.reserve(c, m));
    auto f = first.open_partial(c);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_at(0, byte_vector_of(content.substr(0, 65536))));
    auto j = first.load_journal(c, m);
    ASSERT_TRUE(j);
    ASSERT_TRUE(catalog::mark_chunk_received(**j, 0));
    ASSERT_TRUE(catalog::journal_flush(**j));
  }

  // With a file planted at the partial names of `rel` and of "synced.bin": outside sync mode
  // `rel` is saved as `saved` and the planted file stays; in sync mode the planted name is
  // replaced.
  void expect_received_around(std::string_view rel, const fs::path& saved) {
    FolderSink sink(root());
    FolderSink sync(root(), "run");
    expect_received(receive_journaled(sink, rel, kBig), saved, kBig);
    expect_planted(root() / (std::string(rel) + ".vorna"));
    expect_received(receive_journaled(sync, "synced.bin", kBig), root() / "synced.bin", kBig);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "synced.bin.vorna")));
  }

  std::vector<std::pair<platform::FdFile, std::string>> planted_;  // and what each holds
};


// Outside sync mode the file takes another name and the planted partial stays; in sync mode
// the planted name is replaced. The direct road of small files does as the plain mode.
TEST_P(PlantedNames, APlantedPartialIsNeverWrittenInto) {
  plant(root() / "fresh.bin.vorna");
  plant(root() / "synced.bin.vorna");
  plant(root() / "small.txt.vorna");
  expect_received_around("fresh.bin", root() / "fresh (1).bin");
  FolderSink sink(root());
  expect_received(receive_direct(sink, "small.txt", "small"), root() / "small (1).txt", "small");
  expect_planted(root() / "small.txt.vorna");
}

// An unfinished download whose partial was swapped for a planted one: its journal does not
// make the planted file the partial to resume into.
TEST_P(PlantedNames, AJournalNeverResumesIntoAPlantedPartial) {
  for (const char* rel : {"resumed.bin", "synced.bin"}) {
    leave_unfinished(rel, kBig);
    const fs::path partial = root() / (std::string(rel) + ".vorna");
    fs::remove(partial);
    plant(partial);
  }
  expect_received_around("resumed.bin", root() / "resumed (1).bin");
}

// An unfinished download whose journal was swapped for a planted copy of it: the copy does not
// tell which chunks the partial holds, so the file starts over, and the copy is not written into.
TEST_P(PlantedNames, APlantedJournalIsNotTrusted) {
  leave_unfinished("resumed.bin", kBig);
  const fs::path journal = root() / "resumed.bin.vorna-resume";
  const std::string copy = slurp(journal);
  fs::remove(journal);
  plant(journal, copy);
  FolderSink sink(root());
  auto c = comps_of("resumed.bin");
  auto m = manifest_of("resumed.bin", kBig);
  ASSERT_TRUE(sink.reserve(c, m));
  auto j = sink.load_journal(c, m);
  ASSERT_TRUE(j) << j.error().text;
  EXPECT_EQ(catalog::journal_chunks_present(**j), 0);
}

// The journal is written through another temporary name; the planted one is left as it is.
TEST_P(PlantedNames, APlantedJournalTempNameIsLeftAsItIs) {
  plant(root() / "big.bin.vorna-resume.tmp");
  plant(root() / "synced.bin.vorna-resume.tmp");
  FolderSink sink(root());
  FolderSink sync(root(), "run");
  expect_received(receive_journaled(sink, "big.bin", kBig), root() / "big.bin", kBig);
  expect_received(receive_journaled(sync, "synced.bin", kBig), root() / "synced.bin", kBig);
  expect_planted(root() / "big.bin.vorna-resume.tmp");
  expect_planted(root() / "synced.bin.vorna-resume.tmp");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"big.bin", "big.bin.vorna-resume.tmp", "synced.bin",
                                         "synced.bin.vorna-resume.tmp"}));
}

// Something at the journal's name that cannot be removed (a folder another user made; when
// running as root, another user's file made immutable, as one in a folder others may write to
// is to its planter's victims): the file is still received, in both modes and also after an
// unfinished first try, with no journal on the disk, and the planted entry is left as it is.
TEST_F(JournaledArea, AJournalNameThatCannotBeClearedLeavesTheFileWithoutResume) {
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path&)> release;
  };
  const Case cases[] = {
      {"a folder with a file in it", false,
       [](const fs::path& at) {
         fs::create_directories(at);
         spit(at / "inside", "planted");
       },
       [](const fs::path&) {}},
      {"another user's immutable file", true,
       [](const fs::path& at) {
         spit(at, "planted");
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         ASSERT_TRUE(testsupport::run_command("chattr +i " + testsupport::shell_quote(at.string()) + " 2>&1").ok());
       },
       [](const fs::path& at) { (void)testsupport::run_command("chattr -i " + testsupport::shell_quote(at.string())); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    const fs::path top = root() / (c.needs_root ? "immutable" : "folder");
    fs::create_directories(top);
    const std::string dir = top.filename().string();
    std::vector<fs::path> planted;
    for (const char* leaf : {"plain.bin", "synced.bin", "again.bin"}) {
      planted.push_back(top / (std::string(leaf) + ".vorna-resume"));
      c.plant(planted.back());
    }
    // An earlier try left the partial of "again.bin" behind.
    spit(top / "again.bin.vorna", kBig.substr(0, 65536));
    FolderSink sink(root());
    FolderSink sync(root(), "run");
    expect_received(receive_journaled(sink, dir + "/plain.bin", kBig, false), top / "plain.bin", kBig);
    expect_received(receive_journaled(sync, dir + "/synced.bin", kBig, false), top / "synced.bin", kBig);
    expect_received(receive_journaled(sync, dir + "/again.bin", kBig, false), top / "again.bin", kBig);
    for (const auto& p : planted) {
      if (fs::is_directory(fs::symlink_status(p))) EXPECT_EQ(slurp(p / "inside"), "planted") << p;
      else EXPECT_EQ(slurp(p), "planted") << p;
      c.release(p);
    }
    EXPECT_FALSE(fs::exists(top / "again.bin.vorna"));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedNames, ::testing::Values(Plant::OtherUsersFile, Plant::SecondLink, Plant::Link),
                         plant_name);

}  // namespace
}  // namespace vorna::recv::test
