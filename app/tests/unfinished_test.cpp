// The unfinished-downloads dialog's logic: when it opens, the record that outlives the window,
// and what Keep, Resume now and Delete do to the files and the notices.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "unanswered_runners.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/unfinished.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A journal beside `final` saying which of the chunks are there.
void write_journal(const fs::path& final, uint64_t size, uint64_t chunk, const std::vector<int>& have) {
  catalog::Sidecar s;
  s.name = final.filename().string();
  s.size = size;
  s.chunk_size = chunk;
  s.chunk_count = (size + chunk - 1) / chunk;
  s.have_bitmap.assign((s.chunk_count + 7) / 8, 0);
  for (int i : have) s.have_bitmap[static_cast<size_t>(i) / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  s.mac_key.assign(32, 7);
  s.mac = catalog::bitmap_mac(std::span<const uint8_t, 32>(s.mac_key.data(), 32), s.have_bitmap);
  write(catalog::resume_journal_path(final), catalog::sidecar_to_json(s));
}

// One download's three files in `dir`; the row that names them.
UnfinishedRow leftover(const fs::path& dir, const std::string& name, bool journal = true, bool temp = true) {
  const fs::path final = dir / name;
  write(fs::path(final.string() + ".vorna"), "partial bytes");
  if (journal) write_journal(final, 100, 40, {0});
  if (temp) write(fs::path(final.string() + ".vorna-resume.tmp"), "t");
  return {name, final.string() + ".vorna", final.string() + ".vorna-resume", 40, 100};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnfinishedRows, JournalBesideEachPartialAndTheBytesItRecords) {
  const auto rows = unfinished_rows({{"a/b.bin", "/d/a/b.bin.vorna", "a/b.bin", 10, 4}, {"web", "", "web", 5, 0}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (UnfinishedRow{"a/b.bin", "/d/a/b.bin.vorna", "/d/a/b.bin.vorna-resume", 4, 10}));
  EXPECT_EQ(rows[1].journal_path, "");

  testsupport::TempDir dir{"vorna-journal"};
  struct Case {
    uint64_t size, chunk;
    std::vector<int> have;
    uint64_t bytes;
  } cases[] = {
      {100, 40, {}, 0}, {100, 40, {0}, 40}, {100, 40, {2}, 20}, {100, 40, {0, 1, 2}, 100}, {80, 40, {1}, 40},
  };
  for (const auto& c : cases) {
    write_journal(dir.path() / "f", c.size, c.chunk, c.have);
    EXPECT_EQ(journal_bytes(catalog::resume_journal_path(dir.path() / "f")), c.bytes) << c.size << " " << c.have.size();
  }
  write(dir.path() / "bad.vorna-resume", "{not a journal");
  EXPECT_EQ(journal_bytes(dir.path() / "bad.vorna-resume"), 0u);
  EXPECT_EQ(journal_bytes(dir.path() / "missing.vorna-resume"), 0u);
}

// A journal planted by another local user (a link to a real journal, a second name of one,
// another user's copy, a pipe) is not read: the row shows nothing held, and nothing waits.
TEST(UnfinishedRows, APlantedJournalIsNotRead) {
  testsupport::TempDir dir{"vorna-journal"};
  const fs::path real = dir.path() / "elsewhere" / "real";
  write_journal(real, 100, 40, {0, 1});
  const fs::path real_journal = catalog::resume_journal_path(real);
  ASSERT_EQ(journal_bytes(real_journal), 80u);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(real_journal, at); }},
      {"a second name", [&](const fs::path& at) { fs::create_hard_link(real_journal, at); }},
      {"another user's file",
       [&](const fs::path& at) {
         fs::copy_file(real_journal, at);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         } else {
           fs::remove(at);
           fs::create_symlink(real_journal, at);  // without root a link stands in
         }
       }},
      {"a pipe", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = catalog::resume_journal_path(dir.path() / ("f" + std::to_string(n++)));
    c.plant(at);
    EXPECT_EQ(journal_bytes(at), 0u);
  }
}

TEST(DeletePartials, OnlyTheProgramsOwnFilesAndNeverOneADownloadHolds) {
  testsupport::TempDir dir{"vorna-delete"};
  const fs::path d = dir.path();
  const UnfinishedRow plain = leftover(d, "plain.bin");
  const UnfinishedRow no_journal = leftover(d, "nojournal.bin", false, false);
  UnfinishedRow foreign = leftover(d, "foreign.bin");
  write(d / "foreign.bin.part", "not ours");
  foreign.partial_path = (d / "foreign.bin.part").string();
  const UnfinishedRow held = leftover(d, "held.bin");
  UnfinishedRow folder = leftover(d, "folder.bin", true, false);
  fs::remove(folder.partial_path);
  fs::create_directory(folder.partial_path);
  UnfinishedRow link = leftover(d, "link.bin", false, false);
  write(d / "target.txt", "keep me");
  fs::remove(link.partial_path);
  fs::create_symlink(d / "target.txt", link.partial_path);
  const UnfinishedRow pathless{"streamed.bin", "", "", 0, 9};

  auto hold = recv::PartialsInUse::acquire(recv::partial_key(fs::absolute(held.partial_path)));
  const auto errors = delete_partial_rows({plain, no_journal, foreign, held, folder, link, pathless});
  EXPECT_EQ(errors, (std::vector<std::string>{
                        foreign.partial_path + ": not a vorna partial",
                        held.partial_path + ": a download is using this file right now",
                        folder.partial_path + ": not a regular file",
                        link.partial_path + ": not a regular file",
                        "streamed.bin: its partial is not a file at a path (the sink it went through removes it)",
                    }));
  // What is left: the foreign partial (its journals went) and the ".vorna" it does not name,
  // everything of the held row, the folder, the link and its target.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"folder.bin.vorna", "foreign.bin.part", "foreign.bin.vorna", "held.bin.vorna",
                                                   "held.bin.vorna-resume", "held.bin.vorna-resume.tmp", "link.bin.vorna",
                                                   "target.txt"}));
  hold.release();
  // Once the download let go, the claim is free again and the row goes.
  EXPECT_TRUE(delete_partial_rows({held}).empty());
  EXPECT_FALSE(fs::exists(held.partial_path));
}

// A journal write cut short between its temporary's creation and its rename, when the usual
// temporary's name was taken, leaves the temporary under a random name: it goes with its row.
// Only this user's regular files of exactly that pattern for that journal do.
TEST(DeletePartials, TheJournalsTemporariesUnderRandomNamesGoToo) {
  testsupport::TempDir dir{"vorna-delete"};
  const fs::path d = dir.path();
  const UnfinishedRow row = leftover(d, "plain.bin");
  write(d / "target.txt", "keep me");
  enum Kind { File, Link, Folder, Foreign };
  struct Case {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {"plain.bin.Ab3dE9.vorna-resume.tmp", File, true},
      {"plain.bin.zz0000.vorna-resume.tmp", File, true},
      {"plain.bin.Ab3dE.vorna-resume.tmp", File, false},    // five letters
      {"plain.bin.Ab3dE9x.vorna-resume.tmp", File, false},  // seven
      {"plain.bin.Ab-dE9.vorna-resume.tmp", File, false},   // not a letter or digit
      {"plain.bin.Ab3dE9.vorna-resume", File, false},
      {"other.bin.Ab3dE9.vorna-resume.tmp", File, false},
      {"xplain.bin.Ab3dE9.vorna-resume.tmp", File, false},
      {"plain.bin.Link00.vorna-resume.tmp", Link, false},
      {"plain.bin.Fold00.vorna-resume.tmp", Folder, false},
      {"plain.bin.Other0.vorna-resume.tmp", Foreign, false},
  };
  std::vector<std::string> kept{"target.txt"};
  for (const auto& c : cases) {
    const fs::path p = d / c.name;
    if (c.kind == Link) fs::create_symlink(d / "target.txt", p);
    else if (c.kind == Folder) fs::create_directory(p);
    else write(p, "temp");
    // Another user's file only where this one may give it away.
    if (c.kind == Foreign && ::chown(p.c_str(), 65534, 65534) != 0) {
      fs::remove(p);
      continue;
    }
    if (!c.removed) kept.push_back(c.name);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(delete_partial_rows({row}), std::vector<std::string>{});
  EXPECT_EQ(names_in(d), kept);
}

// A row whose partial another delete has claimed is left to it, without an error; a download
// that wants the partial meanwhile is refused a writer's hold.
TEST(DeletePartials, ARowAnotherDeleteClaimedIsNoError) {
  testsupport::TempDir dir{"vorna-delete"};
  const UnfinishedRow claimed = leftover(dir.path(), "claimed.bin"), free = leftover(dir.path(), "free.bin");
  const std::string key = recv::partial_key(fs::absolute(claimed.partial_path));
  auto other = recv::PartialsInUse::try_claim(key);
  ASSERT_TRUE(std::holds_alternative<recv::PartialsInUse::Hold>(other));
  EXPECT_FALSE(recv::PartialsInUse::try_acquire(key)) << "no writer while it is claimed";
  EXPECT_EQ(std::get<recv::PartialsInUse::Holder>(recv::PartialsInUse::try_claim(key)), recv::PartialsInUse::Holder::Claim);
  EXPECT_TRUE(delete_partial_rows({claimed, free}).empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"claimed.bin.vorna", "claimed.bin.vorna-resume",
                                                            "claimed.bin.vorna-resume.tmp"}));
  std::get<recv::PartialsInUse::Hold>(other).release();
  EXPECT_TRUE(recv::PartialsInUse::try_acquire(key)) << "a released claim frees the key";
}

struct Dialog : ::testing::Test {
  AppFixture fx;
  fs::path dl = fx.dir.path() / "dl";
  void SetUp() override { set_language("en"); }

  // A receive on the Receive page whose progress holds rows for these downloads.
  void receive(std::vector<UnfinishedRow> rows, uint8_t phase) {
    AppState& app = *fx.app;
    app.code = std::string(30, 'A');
    begin_transfer(app, Page::Receive, transfer::TransferProgress::create());
    for (const auto& r : rows) app.progress->book_file_row({r.name, r.partial_path, r.name, r.size, r.have});
    fx.set_phase(phase);
  }
};

TEST_F(Dialog, OpensOnceTheReceiveEndedAndKeepLeavesTheFilesForGood) {
  AppState& app = *fx.app;
  const UnfinishedRow a = leftover(dl, "a.bin"), b = leftover(dl, "b.bin");
  receive({a, b}, 2);
  transfer_bookkeeping(app);
  EXPECT_FALSE(app.unfinished.prompt) << "not while the receive runs";
  EXPECT_TRUE(modal_open(app) == false);
  fx.set_phase(3);
  transfer_bookkeeping(app);
  ASSERT_TRUE(app.unfinished.prompt);
  EXPECT_EQ(app.unfinished.prompt->size(), 2u);
  EXPECT_TRUE(modal_open(app));
  EXPECT_TRUE(resume_possible(app));

  answer_unfinished(app, UnfinishedChoice::Keep);
  EXPECT_FALSE(app.unfinished.prompt);
  transfer_bookkeeping(app);
  EXPECT_FALSE(app.unfinished.prompt) << "the same rows do not bring it back";
  EXPECT_TRUE(fs::exists(a.partial_path) && fs::exists(a.journal_path) && fs::exists(b.partial_path));
  EXPECT_TRUE(app.notices.empty());
  EXPECT_FALSE(fs::exists(*unfinished_record_path()));
}

TEST_F(Dialog, DeleteSaysHowManyOrOnlyWhatFailed) {
  AppState& app = *fx.app;
  const UnfinishedRow a = leftover(dl, "a.bin"), b = leftover(dl, "b.bin", false, false);
  receive({a, b}, 4);
  transfer_bookkeeping(app);
  ASSERT_TRUE(app.unfinished.prompt);
  answer_unfinished(app, UnfinishedChoice::Delete);
  EXPECT_EQ(app.notices, std::vector<std::string>{"Deleted the partial files of 2 download(s)."});
  EXPECT_TRUE(names_in(dl).empty());

  app.notices.clear();
  UnfinishedRow c = leftover(dl, "c.bin");
  write(dl / "c.bin.partial", "x");
  c.partial_path = (dl / "c.bin.partial").string();
  receive({c}, 3);
  transfer_bookkeeping(app);
  answer_unfinished(app, UnfinishedChoice::Delete);
  EXPECT_EQ(app.notices, std::vector<std::string>{"Could not delete a partial file: " + c.partial_path +
                                                  ": not a vorna partial"});
  // The row's journal is looked for beside the partial it names, so c.bin's own files stay too.
  EXPECT_EQ(names_in(dl), (std::vector<std::string>{"c.bin.partial", "c.bin.vorna", "c.bin.vorna-resume",
                                                    "c.bin.vorna-resume.tmp"}));
}

// A Resume that cannot start says why and closes the question; the files stay for a later one.
TEST_F(Dialog, AResumeThatCannotStartSaysWhyAndKeepsTheFiles) {
  struct Case {
    const char* what;
    std::function<void(AppState&)> arrange;
    std::string notice;
  } cases[] = {
      {"a session runs", [this](AppState&) { fx.set_phase(1); },
       "A transfer session is already running \u2014 stop it before starting another."},
      {"no folder to save into", [](AppState& app) { app.settings.out_dir = " "; },
       "Choose a folder to save into before resuming."},
      {"an accepted offer waits",
       [](AppState& app) {
         app.unfinished.resume_target->offer = ResumeOffer{"carol", "i1"};
         app.tags.accepted_offer = AcceptedOffer{"t#in", "dave", "i2", 1};
       },
       "An accepted offer waits to be received \u2014 receive it before resuming."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppState& app = *fx.app;
    app.notices.clear();
    fx.set_phase(0);
    receive({leftover(dl, "a.bin")}, 3);
    transfer_bookkeeping(app);
    ASSERT_TRUE(app.unfinished.prompt);
    ASSERT_TRUE(app.unfinished.resume_target);
    const std::string folder = app.settings.out_dir;
    c.arrange(app);
    answer_unfinished(app, UnfinishedChoice::Resume);
    EXPECT_FALSE(app.unfinished.prompt) << "answered";
    EXPECT_EQ(app.notices, std::vector<std::string>{c.notice});
    EXPECT_TRUE(app.unfinished.auto_request.empty());
    EXPECT_TRUE(fs::exists(dl / "a.bin.vorna"));
    app.settings.out_dir = folder;
    app.tags.accepted_offer.reset();
  }
}

TEST_F(Dialog, ASendClearsWhatAResumeWouldReconnectTo) {
  AppState& app = *fx.app;
  receive({leftover(dl, "a.bin")}, 3);
  transfer_bookkeeping(app);
  ASSERT_TRUE(app.unfinished.prompt);
  begin_transfer(app, Page::Send, transfer::TransferProgress::create());
  EXPECT_FALSE(app.unfinished.prompt) << "starting a session removes the question";
  EXPECT_FALSE(resume_possible(app));
}

// The record in the profile folder follows the files in flight, so a window that was killed
// asks about them at its next start, with what their journals hold.
TEST_F(Dialog, AKilledWindowAsksAgainAtItsNextStart) {
  const UnfinishedRow a = leftover(dl, "big.bin"), gone = leftover(dl, "gone.bin");
  receive({a, gone}, 2);
  transfer_bookkeeping(*fx.app);
  ASSERT_TRUE(fs::exists(*unfinished_record_path()));
  fs::remove(gone.partial_path);

  // The next window on the same profile, with no session of its own.
  testsupport::ScopedEnv same_root{"VORNA_CONFIG_ROOT", (fx.dir.path() / "config").string()};
  AppFixture next;
  testsupport::ScopedEnv root_again{"VORNA_CONFIG_ROOT", (fx.dir.path() / "config").string()};
  transfer_bookkeeping(*next.app);
  ASSERT_TRUE(next.app->unfinished.prompt);
  ASSERT_EQ(next.app->unfinished.prompt->size(), 1u);
  EXPECT_EQ((*next.app->unfinished.prompt)[0].name, "big.bin");
  EXPECT_EQ((*next.app->unfinished.prompt)[0].have, 40u);  // what the journal records
  EXPECT_EQ(partial_progress_text((*next.app->unfinished.prompt)[0]), "40 B of 100 B (40%)");
  ASSERT_TRUE(next.app->unfinished.resume_target);
  EXPECT_EQ(next.app->unfinished.resume_target->code, std::string(30, 'A'));
  EXPECT_TRUE(resume_possible(*next.app));

  answer_unfinished(*next.app, UnfinishedChoice::Keep);
  EXPECT_FALSE(fs::exists(*unfinished_record_path()));
  EXPECT_TRUE(fs::exists(a.partial_path));
}

TEST_F(Dialog, AReceiveThatEndedWithEverythingSavedLeavesNoRecord) {
  AppState& app = *fx.app;
  const UnfinishedRow a = leftover(dl, "a.bin");
  receive({a}, 2);
  transfer_bookkeeping(app);
  ASSERT_TRUE(fs::exists(*unfinished_record_path()));
  app.progress->forget_file("a.bin");  // saved
  transfer_bookkeeping(app);
  EXPECT_FALSE(fs::exists(*unfinished_record_path()));
  fx.set_phase(3);
  transfer_bookkeeping(app);
  EXPECT_FALSE(app.unfinished.prompt);
}

// "Resume now" after a receive of an @tag offer: back into the offer's room for its sender,
// asking for the unfinished files and then the rest the receive had asked for; the record
// keeps the offer for a window started later.
TEST_F(Dialog, ResumingAnOffersReceiveGoesBackIntoItsRoom) {
  testsupport::ScopedEnv stun{"VORNA_STUN_URL", "stun:127.0.0.1:9"};
  AppState& app = *fx.app;
  app.runners = testing::unanswered_runners(app);
  app.settings.out_dir = dl.string();
  set_page(app, Page::Receive);  // the code field emptied
  app.tags.accepted_offer = AcceptedOffer{"t#in", "carol", "i1", 1};
  start_receive(app);
  ASSERT_TRUE(app.runners->active(ActivityKind::Receive));
  const auto first = app.runners->receive();
  const UnfinishedRow a = leftover(dl, "dir/a.bin");
  first->records.pending->insert(testing::receive_entry("a.bin", 100));
  first->records.pending->insert(testing::receive_entry("q.bin", 50));
  app.progress->book_file_row({a.name, a.partial_path, a.name, a.size, a.have});
  transfer_bookkeeping(app);
  {
    testsupport::ScopedEnv same_root{"VORNA_CONFIG_ROOT", (fx.dir.path() / "config").string()};
    AppFixture next;
    testsupport::ScopedEnv root_again{"VORNA_CONFIG_ROOT", (fx.dir.path() / "config").string()};
    transfer_bookkeeping(*next.app);
    EXPECT_EQ(next.app->unfinished.resume_target, (ResumeTarget{"t#in", ResumeOffer{"carol", "i1"}}));
  }

  app.runners->stop(ActivityKind::Receive);
  ASSERT_TRUE(testsupport::eventually([&] { return !app.runners->stopping(); }));
  transfer_bookkeeping(app);
  ASSERT_TRUE(app.unfinished.prompt);
  app.tags.accepted_offer = AcceptedOffer{"t#other", "dave", "i2", 1};
  EXPECT_FALSE(resume_possible(app)) << "another offer waits for Receive";
  app.tags.accepted_offer.reset();
  EXPECT_TRUE(resume_possible(app));
  app.page = Page::Send;
  app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  answer_unfinished(app, UnfinishedChoice::Resume);
  ASSERT_TRUE(app.runners->active(ActivityKind::Receive));
  EXPECT_NE(app.runners->receive(), first);
  EXPECT_EQ(app.runners->receive()->code, "t#in");
  EXPECT_EQ(app.session_pending->copy().tag, "carol");
  EXPECT_EQ(app.tags.receiving_offer_id, "i1");
  EXPECT_FALSE(app.tags.accepted_offer);
  EXPECT_EQ(app.page, Page::Receive);
  EXPECT_EQ(app.unfinished.auto_request, (std::vector<std::string>{"dir/a.bin", "dir/q.bin"}));
  app.runners.reset();
}

}  // namespace
}  // namespace vorna::app
