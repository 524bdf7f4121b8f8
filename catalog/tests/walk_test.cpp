#include "vorna/catalog/walk.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"

namespace vorna::catalog {
namespace {

using testing::ScratchDir;
using testing::write_text;
namespace fs = std::filesystem;

WalkOutput walk(const fs::path& folder, bool skip_junk = false) {
  WalkOutput out;
  walk_filter_source(folder, folder.filename().string(), "", WalkFilter{skip_junk}, out);
  return out;
}

std::vector<std::string> rels(const WalkOutput& o) {
  std::vector<std::string> v;
  for (auto& f : o.files) v.push_back(f.rel_path);
  return v;
}

TEST(GlobMatch, PatternRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.txt", "a.txt", true},     {"*.txt", ".txt", true},    {"*.txt", "a.txt.bak", false},
      {"[a-c]x", "bx", true},       {"[a-c]x", "dx", false},    {"[!a]", "b", true},
      {"[!a]", "a", false},         {"[^a]", "b", true},        {"[]]", "]", true},
      {"[ab", "[ab", true},         {"[ab", "a", false},        {"[a-]", "-", true},
      {"?", "\xC3\xA4", true},      {"??", "\xC3\xA4", false},  {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},   {"", "", true},             {"*", "", true},
      {".~lock.*#", ".~lock.data.ods#", true},                  {"~$*", "~$report.docx", true},
  };
  for (auto& k : cases) EXPECT_EQ(glob_match(k.pattern, k.name), k.match) << k.pattern << " / " << k.name;
}

TEST(SourceWalk, NamesAreFilteredByKindAndSetting) {
  // name, is a folder, offered without skip_junk, offered with it; artefacts count as leftovers
  struct Case {
    const char* name;
    bool folder;
    bool offered_plain, offered_junk, leftover;
  } cases[] = {
      {"THUMBS.DB", false, true, false, false},
      {"._IMG_0001.jpg", false, true, false, false},
      {"~$report.docx", false, true, false, false},
      {".~lock.data.ods#", false, true, false, false},
      {"movie.mkv.vorna", false, false, false, true},
      {"movie.mkv.vorna-resume", false, false, false, true},
      {"movie.mkv.vorna-resume.tmp", false, false, false, true},
      {"movie.VORNA", false, true, true, false},
      {"__MACOSX", false, true, true, false},        // a folder pattern, but a file
      {"Temporary Items", true, true, false, false},  // folder pattern
      {"Thumbs.db", true, true, true, false},         // a file pattern, but a folder
      {".vorna-old", true, false, false, true},
      {".Trash-1000", true, true, false, false},
  };
  for (bool skip : {false, true}) {
    for (auto& k : cases) {
      ScratchDir d("walk");
      fs::path top = d / "Top";
      if (k.folder) write_text(top / k.name / "inside.txt", "x");
      else write_text(top / k.name, "x");
      auto out = walk(top, skip);
      bool offered = !out.files.empty();
      EXPECT_EQ(offered, skip ? k.offered_junk : k.offered_plain) << k.name << " skip=" << skip;
      EXPECT_EQ(out.leftovers, k.leftover ? 1u : 0u) << k.name;
      EXPECT_EQ(out.excluded, (!offered && !k.leftover) ? 1u : 0u) << k.name;
    }
  }
}

TEST(SourceWalk, UnusableNamesAndLongPathsAreLeftOutWithAReason) {
  ScratchDir d("walk");
  fs::path top = d / "Top";
  write_text(top / "CON", "x");
  write_text(top / "a:b", "x");
  write_text(top / "ends.", "x");
  write_text(top / "ok", "x");
  auto out = walk(top);
  EXPECT_EQ(rels(out), (std::vector<std::string>{"Top/ok"}));
  std::string r(kReasonUnusableName);
  EXPECT_EQ(out.left_out, (std::vector<LeftOutItem>{{"Top/CON", r}, {"Top/a:b", r}, {"Top/ends.", r}}));

  // Relative paths are measured in bytes: 4,096 is the longest kept.
  fs::create_directories(top / "subdir");
  WalkOutput deep;
  std::string rel(4092, 'r');
  walk_filter_source(top, rel, "", WalkFilter{}, deep);
  ASSERT_EQ(deep.files.size(), 1u);
  EXPECT_EQ(deep.files[0].rel_path, rel + "/ok");  // 4,095 bytes
  auto too_long = std::find(deep.left_out.begin(), deep.left_out.end(),
                            LeftOutItem{rel + "/ends.", r});  // names are judged before length
  EXPECT_NE(too_long, deep.left_out.end());
  EXPECT_NE(std::find(deep.left_out.begin(), deep.left_out.end(),
                      LeftOutItem{rel + "/subdir", std::string(kReasonPathTooLong)}),
            deep.left_out.end());

  // An empty folder whose own path is too long is not recorded.
  WalkOutput empty_long, empty_ok;
  walk_filter_source(top / "subdir", std::string(4097, 'e'), "", WalkFilter{}, empty_long);
  walk_filter_source(top / "subdir", std::string(4096, 'e'), "", WalkFilter{}, empty_ok);
  EXPECT_TRUE(empty_long.empty_dirs.empty());
  EXPECT_EQ(empty_ok.empty_dirs.size(), 1u);
}

TEST(SourceWalk, EmptyFoldersAreTheOnesThatContributedNothing) {
  ScratchDir d("walk");
  fs::create_directories(d / "Photos");
  EXPECT_EQ(walk(d / "Photos").empty_dirs, (std::vector<std::string>{"Photos"}));

  write_text(d / "Photos" / "a.jpg", "x");
  fs::create_directories(d / "Photos" / "Raw");
  fs::create_directories(d / "Photos" / "Deep" / "Er");
  write_text(d / "Photos" / "Junk" / "Thumbs.db", "x");
  auto out = walk(d / "Photos", true);
  EXPECT_EQ(rels(out), (std::vector<std::string>{"Photos/a.jpg"}));
  // A folder of only empty folders is not itself recorded; one of only litter is.
  EXPECT_EQ(out.empty_dirs, (std::vector<std::string>{"Photos/Deep/Er", "Photos/Junk", "Photos/Raw"}));
  EXPECT_EQ(out.files[0].path, d / "Photos" / "a.jpg");
}

TEST(SourceWalk, EntriesAreVisitedInByteOrder) {
  ScratchDir d("walk");
  for (const char* n : {"b", "B", "a", "\xC3\xA4", "ab", "a0"}) write_text(d / "T" / n, n);
  EXPECT_EQ(rels(walk(d / "T")), (std::vector<std::string>{"T/B", "T/a", "T/a0", "T/ab", "T/b", "T/\xC3\xA4"}));
}

TEST(SourceWalk, LinksAreListedAndNeverFollowed) {
  ScratchDir d("walk");
  write_text(d / "outside" / "secret.txt", "x");
  fs::create_directories(d / "Photos");
  fs::create_directory_symlink(d / "outside", d / "Photos" / "Link");
  fs::create_symlink(d / "outside" / "secret.txt", d / "Photos" / "file-link");
  auto out = walk(d / "Photos");
  EXPECT_TRUE(out.files.empty());
  EXPECT_EQ(out.symlinks, (std::vector<std::string>{"Photos/Link (symlink)", "Photos/file-link (symlink)"}));
  EXPECT_EQ(out.empty_dirs, (std::vector<std::string>{"Photos"}));
}

TEST(SourceWalk, SpecialFilesAreLeftOutWithoutBeingOpened) {
  ScratchDir d("walk");
  fs::create_directories(d / "T");
  ASSERT_EQ(::mkfifo((d / "T" / "pipe").c_str(), 0644), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = (d / "T" / "sock").string();
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  write_text(d / "T" / "real", "x");
  auto out = walk(d / "T");
  ::close(s);
  EXPECT_EQ(rels(out), (std::vector<std::string>{"T/real"}));
  EXPECT_EQ(out.left_out, (std::vector<LeftOutItem>{{"T/pipe", std::string(kReasonSpecialFile)},
                                                    {"T/sock", std::string(kReasonSpecialFile)}}));
}

TEST(SourceWalk, NamesThatAreNotUtf8KeepTheirBytesForReading) {
  ScratchDir d("walk");
  fs::path top = d / "T";
  write_text(top / "caf\xE9.txt", "latin-1 name");        // alone: offered under its shown text
  write_text(top / "x\xFF", "one");                        // these two read the same as "x\uFFFD"
  write_text(top / "x\xFE", "two");
  write_text(top / "y\xEF\xBF\xBD", "a real replacement character");
  write_text(top / "y\xFF", "reads like the one before");
  auto out = walk(top);
  ASSERT_EQ(out.files.size(), 2u);
  EXPECT_EQ(out.files[0].rel_path, "T/caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(out.files[0].path, top / "caf\xE9.txt");  // the native bytes, not the shown text
  EXPECT_EQ(out.files[1].rel_path, "T/y\xEF\xBF\xBD");
  EXPECT_EQ(out.files[1].path, top / "y\xEF\xBF\xBD");
  std::string reason(kReasonAmbiguousName);
  EXPECT_EQ(out.left_out, (std::vector<LeftOutItem>{{"T/x\xEF\xBF\xBD", reason},
                                                    {"T/x\xEF\xBF\xBD", reason},
                                                    {"T/y\xEF\xBF\xBD", reason}}));
}

TEST(SourceWalk, UnreadableFoldersAreLeftOutAndTheWalkGoesOn) {
  ScratchDir d("walk");
  write_text(d / "T" / "locked" / "f", "x");
  write_text(d / "T" / "open" / "g", "y");
  ::chmod((d / "T" / "locked").c_str(), 0);
  WalkOutput out;
  testing::run_without_file_override([&] { out = walk(d / "T"); });
  EXPECT_EQ(rels(out), (std::vector<std::string>{"T/open/g"}));
  EXPECT_EQ(out.left_out, (std::vector<LeftOutItem>{{"T/locked", "cannot read the folder: Permission denied"}}));
  EXPECT_TRUE(out.empty_dirs.empty());

  WalkOutput missing = walk(d / "nothing-here");
  EXPECT_EQ(missing.left_out,
            (std::vector<LeftOutItem>{{"nothing-here", "cannot read the folder: No such file or directory"}}));
}

TEST(SourceWalk, SizesAndTimesComeFromTheListing) {
  ScratchDir d("walk");
  write_text(d / "T" / "f", "12345");
  testing::set_mtime(d / "T" / "f", -2, 500'000'000);  // 1.5 s before 1970
  auto out = walk(d / "T");
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].size, 5u);
  EXPECT_EQ(out.files[0].mtime_ms, -1500);
}

TEST(SourceWalk, MillisecondsRoundTowardZero) {
  struct Case {
    int64_t sec, nsec, ms;
  } cases[] = {{0, 0, 0}, {1, 999'999'999, 1999}, {-1, 999'999'999, 0}, {-2, 500'000'000, -1500}, {-1, 0, -1000}};
  for (auto& k : cases) EXPECT_EQ(mtime_ms_from(k.sec, k.nsec), k.ms) << k.sec << "." << k.nsec;
}

class DownloadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"USERPROFILE", "HOME"}) {
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    const char* names[] = {"USERPROFILE", "HOME"};
    for (size_t i = 0; i < 2; ++i) {
      if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(DownloadDir, ProfileThenHomeWithDownloadsCreated) {
  ScratchDir d("dl");
  ::setenv("USERPROFILE", (d / "profile").c_str(), 1);
  ::setenv("HOME", (d / "home").c_str(), 1);
  EXPECT_EQ(default_download_dir(), (d / "profile" / "Downloads").string());
  EXPECT_TRUE(fs::is_directory(d / "profile" / "Downloads"));

  ::unsetenv("USERPROFILE");
  EXPECT_EQ(default_download_dir(), (d / "home" / "Downloads").string());

  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(default_download_dir(), "");
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(default_download_dir(), "");
}

}  // namespace
}  // namespace vorna::catalog
