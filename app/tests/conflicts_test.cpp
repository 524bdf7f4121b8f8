// The name-conflict replacement on real files, the panel's decisions, the other page's session
// panel and strip, and the update banner's address.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/conflicts.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// Runs the conflict replacement on real files in a temporary folder, then checks the decisions and
// views built around it. Most replacement tests write an old file and its received copy, change
// something on disk, call the replacement directly and compare file contents and notices. The
// panel test instead goes through the app state, where a thread does the work and the test has to
// wait for it. The remaining tests set page, session or server notice fields and read the
// resulting view, with no files involved.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Creates missing parent folders first, so tests need no setup of their own, and replaces the text
// of a file that exists. The temporary stream closes at the end of the statement, so the content
// can be read back at once.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives a test its own temporary folder, with "dl" inside it as the download folder. "dl" does not
// exist until the first write creates it.
struct Folder {
  testsupport::TempDir dir{"vorna-conflicts"};
  fs::path root() const { return dir.path() / "dl"; }
  // "<name>" holding "old <name>" and "<stem> (1)<ext>" holding "new <name>".
  CopyConflict pair(const std::string& name, const std::string& copy_name) const {
    // Also overwrites a file left under this name by an earlier replacement, so calling pair again
    // for one name starts from "old" text once more.
    write(root() / name, "old " + name);
    write(root() / copy_name, "new " + name);
    return {name, (root() / name).string(), (root() / copy_name).string()};
  }
};

// Runs the replacement on the calling thread, so files and notices are final when it returns. The
// result holds the notices for the user; empty means that there was nothing to report. With no
// rename function given, the files are really moved.
std::vector<std::string> run(const std::vector<CopyConflict>& batch, const transfer::ProgressHandle& progress = nullptr,
                             const RenameFn& rename = nullptr) {
  auto queued = make_shared_record<std::vector<std::string>>();
  conflict_replace(batch, progress, queued, nullptr, rename);
  return queued->copy();
}

TEST(ConflictReplace, TheNewFileTakesTheNameAndTheOldOneIsKeptInVornaOld) {
  set_language("en");
  Folder f;
  auto progress = transfer::TransferProgress::create();
  const CopyConflict c = f.pair("report.pdf", "report (1).pdf");
  // Both records carry the path of the copy and differ in the sent flag, so only the direction can
  // decide which one is rewritten.
  progress->file_update(progress->file_entry("report.pdf", 0, std::nullopt), "report.pdf", 12, false, c.copy, 0);
  progress->file_update(progress->file_entry("other", 0, std::nullopt), "other", 1, true, c.copy, 0);

  EXPECT_TRUE(run({c}, progress).empty());
  EXPECT_EQ(read(f.root() / "report.pdf"), "new report.pdf");
  EXPECT_EQ(read(f.root() / ".vorna-old" / "report.pdf"), "old report.pdf");
  EXPECT_FALSE(fs::exists(c.copy));
  // The received file's record now shows the final name; a sent file's record is not touched.
  const auto records = progress->finished_files();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].note, c.existing);
  EXPECT_EQ(records[1].note, c.copy);

  // A second replacement of the same name keeps both old versions.
  const CopyConflict again = f.pair("report.pdf", "report (2).pdf");
  // The progress is null here: a replacement works without records to update.
  EXPECT_TRUE(run({again}).empty());
  EXPECT_EQ(read(f.root() / "report.pdf"), "new report.pdf");
  EXPECT_EQ(read(f.root() / ".vorna-old" / "report.pdf"), "old report.pdf");
  // The name is already taken in .vorna-old, so the second old file gets ".2" appended instead of
  // overwriting the first.
  EXPECT_EQ(read(f.root() / ".vorna-old" / "report.pdf.2"), "old report.pdf");
}

TEST(ConflictReplace, WhatChangedMeanwhileDecidesEachRow) {
  set_language("en");
  struct Case {
    std::string what;
    // Runs after the pair is written and before the replacement, standing for a change made while
    // the panel was open.
    std::function<void(const CopyConflict&)> meanwhile;
    std::string notice;  // a part of the one notice; empty: none
    std::string at_name;  // what the name holds afterwards; empty: a folder
    bool copy_stays;
  } cases[] = {
      {"the old file was deleted", [](const CopyConflict& c) { fs::remove(c.existing); }, "", "new a.txt", false},
      {"the copy was deleted", [](const CopyConflict& c) { fs::remove(c.copy); }, "Not replaced: a.txt \u2014 ", "old a.txt",
       false},
      {"a folder stands at the old name",
       [](const CopyConflict& c) {
         fs::remove(c.existing);
         fs::create_directory(c.existing);
       },
       "no longer a plain file \u2014 not replaced", "", true},
      {"the copy became a link",
       [](const CopyConflict& c) {
         // The link points at the old file, so a check that followed it would see a plain file.
         // The entry itself has to be examined.
         fs::remove(c.copy);
         fs::create_symlink(c.existing, c.copy);
       },
       "(1).txt: no longer a plain file \u2014 nothing was replaced", "old a.txt", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Folder f;
    const CopyConflict c = f.pair("a.txt", "a (1).txt");
    tc.meanwhile(c);
    const auto notices = run({c});
    if (tc.notice.empty()) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find(tc.notice), std::string::npos) << notices[0];
      // rfind from position 0 tests the start of the text: each notice begins with the name of the
      // row it is about.
      EXPECT_EQ(notices[0].rfind("Not replaced: a.txt \u2014 ", 0), 0u) << notices[0];
    }
    // An empty at_name stands for the folder case, where there is no text to read.
    if (tc.at_name.empty()) EXPECT_TRUE(fs::is_directory(c.existing));
    else EXPECT_EQ(read(c.existing), tc.at_name);
    // symlink_status looks at the link itself; plain exists would follow it and answer for the old
    // file.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.copy)), tc.copy_stays);
    // Nothing went into the old-versions folder unless a file was replaced.
    EXPECT_FALSE(fs::exists(f.root() / ".vorna-old" / "a.txt"));
  }
}

TEST(ConflictReplace, AFailedMoveIsOneNoticeAndTheOthersAreStillReplaced) {
  set_language("en");
  Folder f;
  // The failing row is in the middle, so the test shows both that the row before it is kept and
  // that the row after it still runs.
  const std::vector<CopyConflict> batch = {f.pair("1.txt", "1 (1).txt"), f.pair("2.txt", "2 (1).txt"),
                                           f.pair("3.txt", "3 (1).txt")};
  // The received copy of the second cannot be moved (held open elsewhere, on the retries' last try).
  RenameFn rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    // Only a move that starts at the second copy fails. Moving its old file aside, or back again,
    // still works, so the row can be returned to its starting state.
    if (from == batch[1].copy) return fail(ErrorKind::PermissionDenied, "Permission denied");
    return platform::rename_path(from, to, platform::Replace::Yes);
  };
  const auto notices = run(batch, nullptr, rename);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Not replaced: 2.txt \u2014 Permission denied");
  EXPECT_EQ(read(f.root() / "1.txt"), "new 1.txt");
  EXPECT_EQ(read(f.root() / "3.txt"), "new 3.txt");
  // Both files of the failed row stay where they were; its old file is not left in .vorna-old.
  EXPECT_EQ(read(f.root() / "2.txt"), "old 2.txt");
  EXPECT_EQ(read(f.root() / "2 (1).txt"), "new 2.txt");
  EXPECT_FALSE(fs::exists(f.root() / ".vorna-old" / "2.txt"));
}

TEST(ConflictReplace, AVornaOldThatIsNotAFolderStopsTheRow) {
  set_language("en");
  Folder f;
  const CopyConflict c = f.pair("x.bin", "x (1).bin");
  write(f.root() / "elsewhere" / "keep", "");
  // The link leads to a real folder, so a check that follows links would accept it and move the
  // old file into "elsewhere". The row must stop before any move.
  fs::create_directory_symlink(f.root() / "elsewhere", f.root() / ".vorna-old");
  const auto notices = run({c});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("not a folder"), std::string::npos) << notices[0];
  EXPECT_EQ(read(c.existing), "old x.bin");
  EXPECT_FALSE(fs::exists(f.root() / "elsewhere" / "x.bin"));
}

// The panel's decisions on the window's list.
TEST(ConflictPanel, DecisionsTakeTheirRowsAtOnce) {
  AppFixture fx;
  Folder f;
  std::vector<CopyConflict> five;
  // Makes "f0" with copy "f0 (1)" up to "f4"; names without an extension work as well.
  for (int i = 0; i < 5; ++i) five.push_back(f.pair("f" + std::to_string(i), "f" + std::to_string(i) + " (1)"));

  fx.app->conflicts.copies = five;
  // The argument false means keep both files. The rows are still returned and leave the list,
  // since they have been decided.
  auto taken = apply_conflict_decision(*fx.app, ConflictDecision::all(false));
  EXPECT_EQ(taken.size(), 5u);
  EXPECT_TRUE(fx.app->conflicts.copies.empty());
  for (const auto& c : five) EXPECT_EQ(read(c.existing), "old " + c.name);  // Keep all changes no file

  // The same five rows can be listed again because Keep all left their files as they were.
  fx.app->conflicts.copies = five;
  taken = apply_conflict_decision(*fx.app, ConflictDecision::one(2, true));
  ASSERT_EQ(taken, std::vector<CopyConflict>{five[2]});
  // The list is already shorter here, whether or not the thread has finished, and the rest keep
  // their order. The row after the taken one moves up to index 2.
  EXPECT_EQ(fx.app->conflicts.copies, (std::vector<CopyConflict>{five[0], five[1], five[3], five[4]}));
  // The thread replaces exactly that file and asks for a repaint when done.
  EXPECT_TRUE(testsupport::eventually([&] { return fx.repaint->now.load() > 0 && !fs::exists(five[2].copy); }));
  EXPECT_EQ(read(five[2].existing), "new f2");
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(read(five[static_cast<size_t>(i)].existing), "old f" + std::to_string(i));

  // A decision for a row that is gone takes nothing.
  EXPECT_TRUE(apply_conflict_decision(*fx.app, ConflictDecision::one(9, true)).empty());
  EXPECT_EQ(fx.app->conflicts.copies.size(), 4u);
}

// ---------------------------------------------------------------- the other page's session

TEST(SessionConflict, PanelStripOrNothingByPageSessionAndChoice) {
  AppFixture fx;
  AppState& app = *fx.app;
  // Phases 1 and 2 count as a running session and 3 as an ended one. The panel needs a running
  // session of the other transfer kind than the page's own.
  struct Case {
    Page page;
    uint8_t last_kind;
    uint8_t phase;
    bool kept;
    SessionConflict want;
  } cases[] = {
      {Page::Receive, kKindSend, 2, false, SessionConflict::Panel},
      {Page::Send, kKindReceive, 1, false, SessionConflict::Panel},
      {Page::Receive, kKindSend, 2, true, SessionConflict::Strip},
      {Page::Send, kKindSend, 2, false, SessionConflict::None},       // its own page
      {Page::Receive, kKindSend, 3, false, SessionConflict::None},    // ended
      {Page::Cloud, kKindSend, 2, false, SessionConflict::None},      // not a transfer page
      {Page::Receive, kKindNone, 2, false, SessionConflict::None},
  };
  for (const auto& c : cases) {
    app.page = c.page;
    app.last_kind = c.last_kind;
    // Clears the choice made by an earlier row; otherwise a kept send session would stay kept for
    // the rows that follow.
    app.conflict_kept_kind = kKindNone;
    fx.set_phase(c.phase);
    if (c.kept) keep_conflicting_session(app);
    EXPECT_EQ(session_conflict(app), c.want) << int(c.page) << " " << int(c.phase) << " " << c.kept;
  }
  app.page = Page::Receive;
  app.last_kind = kKindSend;
  fx.set_phase(2);
  // Page, kind and phase are those of the first row, which gave the panel, and no choice is kept.
  // The open overlay alone makes the result None.
  app.overlay = Overlay::Activity;
  EXPECT_EQ(session_conflict(app), SessionConflict::None);
}

TEST(SessionConflict, TheStripShowsAPercentageOnlyOnceThereIsATotal) {
  set_language("en");
  AppFixture fx;
  AppState& app = *fx.app;
  app.last_kind = kKindSend;
  // A new progress has no total yet, so the strip shows its label and leaves the percentage empty.
  app.progress = transfer::TransferProgress::create();
  SessionStripView v = session_strip_view(app);
  EXPECT_EQ(v.label, "Send session running");
  EXPECT_EQ(v.progress, "");
  app.progress->bytes_total = 1000;
  // 255 of 1000 bytes is 25.5 %, shown rounded as 26%.
  app.progress->bytes_done = 255;
  app.live_rate.rate = 0;
  v = session_strip_view(app);
  // Only the start is compared; what follows the dot is left open.
  EXPECT_EQ(v.progress.rfind("26%  \u00B7  ", 0), 0u) << v.progress;
  app.last_kind = kKindReceive;
  EXPECT_EQ(session_strip_view(app).label, "Receive session running");
}

// ---------------------------------------------------------------- update required

TEST(UpdateBanner, OnlyHttpsOnTheReleaseSiteGoesToTheOpener) {
  struct Case {
    std::string url;
    bool kept;
  } cases[] = {
      {"https://vorna.app/download/9.1", true},
      {"https://vorna.app", true},
      {"https://vorna.app?from=signal", true},
      {"", false},
      {"http://vorna.app/download", false},
      {"file:///etc/passwd", false},
      {"vorna://r/abc", false},
      {"https://vorna.app.example.com/x", false},
      {"https://vorna.app@evil.example/x", false},
      {"https://vorna.app:8443/x", false},
      {"https://vorna.apps/x", false},
      {"https://evil.example/https://vorna.app/", false},
      {"https://vorna.app/a b", false},
      {"https://vorna.app/\n", false},
  };
  // A refused address becomes the built-in download page, not an empty text, so the banner has
  // somewhere to lead.
  for (const auto& c : cases) EXPECT_EQ(update_address(c.url), c.kept ? c.url : std::string(kDownloadPage)) << c.url;
}

TEST(UpdateBanner, ShowsWhileTheServerRefusesThisVersion) {
  set_language("en");
  // Notices are kept outside the fixture and could remain from another test, so this one clears
  // them at the start and again at the end.
  signal::clear_server_notices();
  EXPECT_FALSE(update_banner_view());
  signal::NoticeOwner owner;
  // The message is empty and the address is not https, so both the text and the address shown must
  // be the built-in ones.
  signal::store_upgrade_notice(owner, {"", "upgradeRequired", "9.9.9", "file:///tmp/x.sh"});
  auto v = update_banner_view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->title, "Update required");
  // Without the server's message the built-in text names no version, even when minApp is set.
  EXPECT_EQ(v->body, "The server refused this Vorna version \u2014 update to the latest version or newer. Open Settings "
                     "\u2192 Update.");
  EXPECT_EQ(v->address, kDownloadPage);
  // A second notice from the same owner takes the place of the first. This one has its own message
  // and an accepted address, and both are shown unchanged.
  signal::store_upgrade_notice(owner, {"too old here", "upgradeRequired", "", "https://vorna.app/get"});
  v = update_banner_view();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body, "too old here");
  EXPECT_EQ(v->address, "https://vorna.app/get");
  signal::clear_server_notices();
}

}  // namespace
}  // namespace vorna::app
