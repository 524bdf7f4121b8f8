// Finishing a received file: every way out, what the sender hears, and what stays on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control_util.hpp"
#include "sink_util.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/recv/publish_file.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::recv {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test::frame_texts;

// Runs finish_received_file against a real destination folder and checks its result, the frames
// the sender's side gets, the files left on disk and the progress rows. A test calls start for a
// fresh reservation, brings chunks in with arrive, may damage them with spoil, then calls finish
// once, because finish gives up the intake state. Guards are released before the rows are read,
// since their release settles what remains. Tests that loop over cases first delete the
// destination, empty the frames and clear the reservations. The tests at the end take the journal
// hook and the damaged-chunk text on their own.
constexpr int64_t kChunk = 65536;
using Result3 = Result<std::optional<fs::path>>;

// One file of `chunks` chunks reserved in a fresh destination, its journal, partial and
// intake state, with chosen chunks written (optionally spoiled on the disk) and marked.
class Finish : public ::testing::Test {
 protected:
  // The content is chunks - 1 full chunks and a last one of `tail` bytes: start(10) makes 9 *
  // 65536 + 1000 = 590824 bytes, start(1, 5000) makes 5000.
  void start(int64_t chunks, int64_t tail = 1000, bool with_layer = true) {
    // The guards of an earlier round go before the journal, progress and paths they were made from
    // are replaced. ReadBackFailure needs this, as its rounds end with guard_ still set.
    cleanup_.reset();
    guard_.reset();
    content_ = testsupport::pattern_bytes(static_cast<size_t>((chunks - 1) * kChunk + tail), 11);
    auto src = testsupport::write_bytes(dir_ / "source.bin", content_);
    manifest_.rel_path = "v/file.bin";
    manifest_.name = "file.bin";
    manifest_.size = static_cast<int64_t>(content_.size());
    manifest_.chunk_size = kChunk;
    manifest_.chunk_count = chunks;
    // The expected root is taken from the source file as a whole, not put together from the cv_of
    // values, so a matching root does not rest on the fixture's own per-chunk hashes.
    manifest_.root_hash = *core::parse_hash_hex(testsupport::b3sum(src));
    comps_ = test::comps_of("v/file.bin");
    ASSERT_TRUE(sink_.reserve(comps_, manifest_));
    auto j = sink_.load_journal(comps_, manifest_);
    ASSERT_TRUE(j) << j.error().text;
    journal_ = *j;
    auto p = sink_.open_partial(comps_);
    ASSERT_TRUE(p) << p.error().text;
    auto partial = std::make_shared<platform::FdFile>(std::move(*p));
    // Installed before any chunk is marked, because a mark can already write the journal. The hook
    // and the intake share one partial, the file whose state decides whether the journal may be
    // written.
    install_journal_hook(*journal_, partial);
    intake_ = make_file_intake(partial, manifest_, true);
    partial_path_ = sink_.partial_path(comps_)->first;
    layer_.reset();
    // Without a layer, layer_ stays null and the finishing has nothing to compare single chunks
    // with: it can see that the whole file is wrong, but not where.
    if (with_layer) {
      auto cvs = std::make_shared<std::vector<core::Hash32>>();
      for (int64_t i = 0; i < chunks; ++i) cvs->push_back(cv_of(i));
      layer_ = cvs;
    }
    // The last argument is false for a file whose journal lives in memory only, as that of a
    // single-chunk file does: nothing on disk would let a later request resume it.
    guard_.emplace("v/file.bin", partial_path_, content_.size(), journal_, progress_, !journal_->memory_only());
    cleanup_ = partial_cleanup_guard(journal_->memory_only(), sink_, comps_);
  }
  Bytes chunk(int64_t i) const {
    size_t off = static_cast<size_t>(i * kChunk);
    // The last chunk is cut at the end of the content: after start(10), chunk 9 begins at 589824
    // and has 1000 bytes.
    size_t len = std::min<size_t>(kChunk, content_.size() - off);
    return Bytes(content_.begin() + static_cast<long>(off), content_.begin() + static_cast<long>(off + len));
  }
  core::Hash32 cv_of(int64_t i) const {
    auto b = chunk(i);
    // In BLAKE3 the only chunk of a file is also its root and is finalised differently from an
    // inner node, so its value is the plain hash and not a chaining value.
    if (manifest_.chunk_count < 2) return crypto::blake3(b);
    return *core::chunk_cv(b, static_cast<uint64_t>(i), kChunk);
  }
  // As a stream reader commits a chunk: written, its arrival value kept, marked.
  void arrive(int64_t i) {
    auto b = chunk(i);
    ASSERT_TRUE(intake_->partial->write_at(static_cast<uint64_t>(i * kChunk), b));
    ASSERT_TRUE(intake_->arrival_cvs->set(static_cast<size_t>(i), cv_of(i)));
    // The mark comes last because it may put the journal on disk, and a journal must not name a
    // chunk whose bytes are not in the partial yet.
    ASSERT_TRUE(catalog::mark_chunk_received(*journal_, i));
  }
  void arrive_all() {
    for (int64_t i = 0; i < manifest_.chunk_count; ++i) arrive(i);
  }
  // Changes a byte of chunk i on the disk after it arrived.
  void spoil(int64_t i) {
    uint8_t b = 0;
    ASSERT_TRUE(intake_->partial->read_at(static_cast<uint64_t>(i * kChunk + 7), std::span(&b, 1)));
    // XOR with a non-zero value is certain to change the byte. The arrival value and the journal
    // mark stay as they were, so only reading the disk again can show the damage; spoil(3) hits
    // byte 3 * 65536 + 7 = 196615.
    b ^= 0x55;
    ASSERT_TRUE(intake_->partial->write_at(static_cast<uint64_t>(i * kChunk + 7), std::span<const uint8_t>(&b, 1)));
  }

  // Runs the finishing; the sender's side collects the frames.
  Result3 finish(std::optional<int64_t> skip_index = std::nullopt, bool paused = false, bool skip_sent = false) {
    // Filled in by the receiving coroutine, which run_pair has run to its end by the time the
    // value is taken out below.
    std::optional<Result3> out;
    test::Side recv = [&](transport::BiStream& b) -> rt::Task<void> {
      ControlSend control(*b.send);
      FinishedFileState f;
      f.control = &control;
      f.sink = &sink_;
      f.file = comps_;
      f.display_name = "v/file.bin";
      f.manifest = manifest_;
      f.progress = progress_;
      f.journal = journal_;
      f.intake = intake_;
      f.cv_layer = layer_;
      f.skip_index = skip_index;
      f.paused = paused;
      f.skip_sent = skip_sent;
      // Counted so that tests can tell how far the finishing got: one stop for a published file,
      // none when it ends before verification.
      f.stop_watchdog = [this]() -> rt::Task<void> {
        ++watchdog_stops_;
        co_return;
      };
      f.row.emplace(progress_->file_entry("v/file.bin", 0, std::nullopt));
      // Plain pointers to the fixture's guards: finish settles their fate, but they act only when
      // the test resets them or the next start does.
      f.progress_guard = &*guard_;
      f.cleanup = cleanup_ ? &*cleanup_ : nullptr;
      out = co_await finish_received_file(f);
    };
    test::run_pair(recv, test::collect(frames_));
    // Drops the fixture's hold on the partial's open handle. After this arrive and spoil have no
    // intake to work on until start runs again.
    intake_.reset();
    return std::move(*out);
  }
  // The journal as a later request for the same file would find it.
  std::vector<int64_t> journal_on_disk() {
    // Opens the journal anew from its path instead of asking journal_, so marks that were never
    // flushed do not show. A journal that is gone or cannot be opened gives an empty list.
    auto j = catalog::open_resume_journal_at(sink_.root() / "v" / "file.bin", manifest_);
    std::vector<int64_t> out;
    if (!j) return out;
    for (int64_t i = 0; i < manifest_.chunk_count; ++i)
      if (catalog::journal_has_chunk(**j, i)) out.push_back(i);
    return out;
  }
  std::vector<int64_t> all_but(std::initializer_list<int64_t> gone) const {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < manifest_.chunk_count; ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(i);
    return out;
  }
  fs::path journal_path() const { return sink_.root() / "v" / "file.bin.vorna-resume"; }
  fs::path final_path() const { return sink_.root() / "v" / "file.bin"; }
  std::string error_of(const Result3& r) const { return r ? "no error" : r.error().text; }

  // Declared before the sink, so the folder is removed only after the sink is destroyed.
  testsupport::TempDir dir_{"vorna-finish"};
  FolderSink sink_{dir_.path() / "dest"};
  transfer::ProgressHandle progress_ = transfer::TransferProgress::create();
  Bytes content_;
  core::FileManifest manifest_;
  Components comps_;
  catalog::ResumeJournalPtr journal_;
  FileIntakePtr intake_;
  CvList layer_;
  fs::path partial_path_;
  // Members are destroyed in reverse order, so both guards go before the journal, progress and
  // sink they were made from, also when a test stops early.
  std::optional<FileProgressGuard> guard_;
  std::optional<PartialCleanupGuard> cleanup_;
  std::vector<wire::ControlFrame> frames_;
  int watchdog_stops_ = 0;
};

TEST_F(Finish, IntactFileIsPublishedAndAnswered) {
  fs::create_directories(dir_.path() / "dest");
  start(10);
  arrive_all();
  auto r = finish();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, final_path());
  EXPECT_EQ(testsupport::b3sum(final_path()), core::hash_hex(manifest_.root_hash));
  ASSERT_EQ(frame_texts(frames_), (std::vector<std::string>{"done ok"}));
  EXPECT_EQ(core::parse_done(core::as_text(frames_[0].payload))->root_hash, manifest_.root_hash);
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_FALSE(fs::exists(partial_path_));
  EXPECT_EQ(watchdog_stops_, 1);
  // The row belongs to the guard until it is released; only then do the rows show whether the file
  // counts as unfinished.
  guard_.reset();
  EXPECT_TRUE(progress_->file_rows().empty());  // finished: no unfinished-download row
  ASSERT_EQ(progress_->finished_files().size(), 1u);
  EXPECT_EQ(progress_->finished_files()[0].note, final_path().string());
  EXPECT_EQ(progress_->waiting.load(), 0);
}

// Without a Skip index the sender gets a failed Done and an error, and the result is that error.
// With one it gets a single skip answer, and the result is a success without a path. The index is
// echoed back and is no chunk number: another test uses 5 with a file of four chunks.
TEST_F(Finish, DamagedChunksAreClearedAndOnlyThoseAskedForAgain) {
  struct Case {
    std::optional<int64_t> skip;
    std::vector<std::string> answers;
    std::string error;
  } cases[] = {
      {std::nullopt, {"done fail root hash mismatch", "hash_mismatch/whole-file root hash mismatch"},
       "whole-file root hash mismatch"},
      {3, {"skip 3 hash_mismatch/the file did not match its checksum"}, "no error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.skip ? "with Skip" : "without Skip");
    fs::remove_all(dir_.path() / "dest");
    frames_.clear();
    sink_.clear_reservations();
    start(10);
    arrive_all();
    spoil(3);
    spoil(7);
    testsupport::DiagCapture diag;
    auto r = finish(c.skip);
    EXPECT_EQ(error_of(r), c.error);
    if (r) EXPECT_FALSE(*r);
    EXPECT_EQ(frame_texts(frames_), c.answers);
    if (!c.skip) {
      // The Done carries the root that read back, which b3sum sees in the partial.
      EXPECT_EQ(core::hash_hex(core::parse_done(core::as_text(frames_[0].payload))->root_hash),
                testsupport::b3sum(partial_path_));
    }
    EXPECT_NE(diag.text().find("file.bin: 2 of 10 chunk(s) did not read back from disk as they arrived ([3, 7])"),
              std::string::npos)
        << diag.text();
    EXPECT_NE(diag.text().find("every chunk verified on arrival"), std::string::npos);
    EXPECT_TRUE(fs::exists(partial_path_));
    // The marks of the two damaged chunks are gone from the disk too, so a later request finds the
    // other eight and fetches only 3 and 7.
    EXPECT_EQ(journal_on_disk(), all_but({3, 7}));
    guard_.reset();
    auto rows = progress_->file_rows();
    ASSERT_EQ(rows.size(), 1u);  // still an unfinished download
    // Eight of ten chunks remain, seven full ones and the tail: 7 * 65536 + 1000 = 459752 bytes.
    // Counting eight full chunks would give 524288.
    EXPECT_EQ(rows[0].present, static_cast<uint64_t>(7 * kChunk + 1000));  // the short last chunk is kept
  }
}

// Keeping a partial pays only if some chunk is known to be good. Here either all four are bad or
// there is no layer to tell which one is, so partial and journal both go.
TEST_F(Finish, FilesThatCannotBeRepairedAreDropped) {
  struct Case {
    std::string what;
    bool layer;
    std::vector<int64_t> spoiled;
    std::optional<int64_t> skip;
    std::vector<std::string> answers;
  } cases[] = {
      {"every chunk damaged", true, {0, 1, 2, 3}, std::nullopt,
       {"done fail root hash mismatch", "hash_mismatch/whole-file root hash mismatch"}},
      {"no CV layer to tell the chunks apart", false, {1}, 5, {"skip 5 hash_mismatch/the file did not match its checksum"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "dest");
    frames_.clear();
    sink_.clear_reservations();
    // A fresh progress for each case, as the row and notice counts below would otherwise include
    // those of the case before.
    progress_ = transfer::TransferProgress::create();
    start(4, 1000, c.layer);
    arrive_all();
    for (auto i : c.spoiled) spoil(i);
    auto r = finish(c.skip);
    EXPECT_EQ(frame_texts(frames_), c.answers);
    EXPECT_EQ(error_of(r), c.skip ? "no error" : "whole-file root hash mismatch");
    EXPECT_FALSE(fs::exists(partial_path_));
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_FALSE(fs::exists(final_path()));
    guard_.reset();
    EXPECT_TRUE(progress_->file_rows().empty());
    // With a Skip the result carries no error, so the notice is what records that the file was
    // lost.
    if (c.skip) {
      ASSERT_EQ(progress_->notices().first.size(), 1u);
      EXPECT_NE(progress_->notices().first[0].text.find("nothing of it was kept"), std::string::npos);
    }
  }
}

TEST_F(Finish, EndsBeforeVerification) {
  struct Case {
    std::string what;
    bool paused;
    core::ProtoError failure;
    bool skip_sent;
    std::string error;
    std::vector<std::string> answers;
    bool kept;  // partial and journal stay for a later request
  } cases[] = {
      {"paused", true, {}, false, "__vorna_paused__", {}, true},
      {"a reader's failure", false, {"io_error", "disk full"}, false, "io_error: disk full", {"io_error/disk full"}, true},
      {"a bad chunk after the mid-intake Skip", false, {"hash_mismatch", "chunk 2 differs"}, true, "no error", {}, false},
      {"chunks missing", false, {}, false, "incomplete transfer",
       {"incomplete/the receiver is still missing chunks (incomplete transfer)"}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "dest");
    frames_.clear();
    sink_.clear_reservations();
    progress_ = transfer::TransferProgress::create();
    start(6);
    // Below the journal's own write threshold after its first mark: only the finishing's flush
    // puts the others on disk.
    for (int64_t i : {0, 1, 4}) arrive(i);
    ASSERT_EQ(journal_on_disk(), std::vector<int64_t>{0});
    // An empty code stands for no reader failure. Replacing the slot has to be awaited, so a small
    // runtime runs it to completion before finish looks at the slot.
    if (!c.failure.code.empty()) {
      auto& slot = intake_->failure;
      rt::Runtime rt{1, 1};
      rt.block_on([](FailureSlot& s, core::ProtoError e) -> rt::Task<void> { co_await s.replace(std::move(e)); }(
          slot, c.failure));
    }
    // When the Skip went out during the intake, the sender already has its answer: the finishing
    // sends no frame, reports no error and drops the file.
    auto r = finish(c.skip_sent ? std::optional<int64_t>(2) : std::nullopt, c.paused, c.skip_sent);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(frame_texts(frames_), c.answers);
    EXPECT_EQ(fs::exists(partial_path_), c.kept);
    EXPECT_EQ(journal_on_disk(), (c.kept ? std::vector<int64_t>{0, 1, 4} : std::vector<int64_t>{}));
    guard_.reset();
    EXPECT_EQ(progress_->file_rows().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(watchdog_stops_, 0);
  }
}

TEST_F(Finish, ReadBackFailure) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    fs::remove_all(dir_.path() / "dest");
    frames_.clear();
    sink_.clear_reservations();
    start(3);
    arrive_all();
    // On POSIX the handle in intake_ outlives the removed name, so the failure expected below
    // shows that verification opens the file by its path.
    fs::remove(partial_path_);  // gone from under the receiver
    auto r = finish(skip ? std::optional<int64_t>(1) : std::nullopt);
    if (skip) {
      EXPECT_EQ(error_of(r), "no error");
      EXPECT_EQ(frame_texts(frames_),
                (std::vector<std::string>{"skip 1 io_error/the receiver could not read the file back to verify it"}));
    } else {
      // Only the prefix is compared, since the rest of the text depends on how the read failed.
      EXPECT_TRUE(error_of(r).starts_with("verify: ")) << error_of(r);
      EXPECT_EQ(frame_texts(frames_),
                (std::vector<std::string>{"io_error/the receiver could not read the file back to verify it"}));
    }
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(Finish, SingleChunkFileLeavesNothingBehindWhenItFails) {
  start(1, 5000);
  ASSERT_TRUE(journal_->memory_only());
  arrive(0);
  spoil(0);
  {
    auto r = finish();
    EXPECT_EQ(error_of(r), "whole-file root hash mismatch");
  }
  EXPECT_FALSE(fs::exists(partial_path_));  // dropped: no damaged-chunk search without a journal file
  EXPECT_FALSE(fs::exists(journal_path()));
  guard_.reset();
  cleanup_.reset();
  EXPECT_TRUE(progress_->file_rows().empty());
}

TEST_F(Finish, SingleChunkFileIsPublishedAndItsGuardKeepsIt) {
  start(1, 5000);
  arrive(0);
  auto r = finish();
  ASSERT_TRUE(r && *r) << error_of(r);
  cleanup_.reset();  // disarmed by the publish: the published file stays
  EXPECT_EQ(testsupport::b3sum(final_path()), core::hash_hex(manifest_.root_hash));
}

TEST_F(Finish, UnpublishedSingleChunkPartialGoesWithItsGuard) {
  start(1, 5000);
  arrive(0);
  ASSERT_TRUE(fs::exists(partial_path_));
  // finish is not run here, so the open handle is let go by hand before the guard removes the
  // file.
  intake_.reset();
  cleanup_.reset();
  EXPECT_FALSE(fs::exists(partial_path_));
}

TEST(JournalHook, NoJournalWriteWithoutDurablePartial) {
  testsupport::TempDir dir{"vorna-hook"};
  core::FileManifest m;
  m.name = "big.bin";
  m.size = 2000 * kChunk;
  m.chunk_size = kChunk;
  m.chunk_count = 2000;
  m.root_hash[0] = 1;
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    // The round with an open partial leaves a journal behind, which would make the last check of
    // the second round fail.
    fs::remove(dir / "big.bin.vorna-resume");
    auto j = catalog::open_resume_journal_at(dir / "big.bin", m);
    ASSERT_TRUE(j);
    // A default FdFile has no file open, which stands for a partial that cannot be made durable:
    // marks, flush and journal file must then all fail to happen.
    auto partial = std::make_shared<platform::FdFile>();
    if (open) *partial = std::move(*platform::FdFile::open_rw(dir / "big.bin.vorna"));
    install_journal_hook(**j, partial);
    // Enough marks to reach the journal's own write threshold.
    Result<void> last;
    // Stops at the first mark that fails, so `last` holds that error and no later success can hide
    // it.
    for (int64_t i = 0; i < (*j)->flush_threshold() && last; ++i) last = catalog::mark_chunk_received(**j, i);
    EXPECT_EQ(last.has_value(), open);
    EXPECT_EQ(catalog::journal_flush(**j).has_value(), open);
    EXPECT_EQ(fs::exists(dir / "big.bin.vorna-resume"), open);
  }
}

TEST(DamagedListText, FirstEightThenEllipsis) {
  std::vector<int64_t> two = {3, 7}, nine = {1, 2, 3, 4, 5, 6, 7, 8, 9}, eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(damaged_list_text(two), "[3, 7]");
  EXPECT_EQ(damaged_list_text(eight), "[1, 2, 3, 4, 5, 6, 7, 8]");
  // Eight entries are printed in full with no ellipsis; from the ninth on, the ellipsis after the
  // bracket takes the place of the rest.
  EXPECT_EQ(damaged_list_text(nine), "[1, 2, 3, 4, 5, 6, 7, 8], \xe2\x80\xa6");
}

}  // namespace
}  // namespace vorna::recv
